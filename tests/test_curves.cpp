#include "core/curves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <tuple>
#include <numbers>
#include <string>
#include <vector>

namespace plotmill {
namespace {

constexpr double PI = std::numbers::pi;

using Pts = std::vector<double>;  // 2 per point

// Points on the circle (cx, cy, r) at the given angles in degrees.
Pts on_circle(double cx, double cy, double r, const std::vector<double>& deg) {
  Pts p;
  for (double d : deg) {
    p.push_back(cx + r * std::cos(d * PI / 180.0));
    p.push_back(cy + r * std::sin(d * PI / 180.0));
  }
  return p;
}

std::vector<double> degrees(double from, double to, double step) {
  std::vector<double> d;
  const int n = static_cast<int>(std::lround((to - from) / step));
  for (int k = 0; k <= n; ++k) d.push_back(from + k * step);
  return d;
}

Pts reversed(const Pts& p) {
  Pts r;
  for (size_t k = p.size(); k >= 2; k -= 2) {
    r.push_back(p[k - 2]);
    r.push_back(p[k - 1]);
  }
  return r;
}

Pts cat(std::initializer_list<Pts> parts) {
  Pts r;
  for (const Pts& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

std::vector<int64_t> rounded(const Pts& p) {
  std::vector<int64_t> r;
  for (double v : p) r.push_back(round_even(v));
  return r;
}

// ------------------------------------------------------------ dp_simplify

TEST(DpSimplify, Cases) {
  struct Case {
    const char* name;
    Pts in;
    double eps;
    Pts want;
  } cases[] = {
      {"two points untouched", {0, 0, 0.1, 0}, 1.5, {0, 0, 0.1, 0}},
      {"offset at eps is dropped", {0, 0, 5, 1.5, 10, 0}, 1.5, {0, 0, 10, 0}},
      {"offset above eps is kept", {0, 0, 5, 1.6, 10, 0}, 1.5, {0, 0, 5, 1.6, 10, 0}},
      // Two points equally far from the chord: the first one splits, and the
      // second then lies within eps of the new chord.
      {"ties go to the lowest index", {0, 0, 2, 2, 8, 2, 10, 0}, 1.5, {0, 0, 2, 2, 10, 0}},
      // Distances are to the line, not the segment: a point far beyond the
      // chord's end but on its line is dropped.
      {"distance to the infinite line", {0, 0, 30, 0.5, 10, 0}, 1.5, {0, 0, 10, 0}},
      // A ring with its start repeated has a zero-length chord: the first
      // split is measured from the start point.
      {"closed ring, repeated start",
       {0, 0, 10, 0, 10, 10, 0, 10, 0, 0},
       1.5,
       {0, 0, 10, 0, 10, 10, 0, 10, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(dp_simplify(std::span<const double>(c.in), c.eps), c.want) << c.name;
}

TEST(DpSimplify, IntegerRowsStayExact) {
  // Large coordinates that a float round trip could not hold exactly.
  const std::vector<int64_t> in{9007199254740993, 0, 9007199254740995, 1, 9007199254740997, 900};
  const std::vector<int64_t> out = dp_simplify(std::span<const int64_t>(in), 1.5);
  EXPECT_EQ(out, in);
}

// ------------------------------------------------------------ circle fits

TEST(CircleFits, Circle3) {
  auto c = detail::circle3(10, 0, 0, 10, -10, 0);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->cx, 0, 1e-12);
  EXPECT_NEAR(c->cy, 0, 1e-12);
  EXPECT_NEAR(c->r, 10, 1e-12);
  EXPECT_FALSE(detail::circle3(0, 0, 5, 5, 10, 10));
  EXPECT_FALSE(detail::circle3(0, 0, 0, 0, 3, 1));
}

TEST(CircleFits, LeastSquares) {
  // Far from the origin: the fit works about the mean, so it stays exact.
  const Pts ring = on_circle(4e6, -3e6, 250, degrees(0, 330, 30));
  auto c = detail::fit_ls(ring);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->cx, 4e6, 1e-6);
  EXPECT_NEAR(c->cy, -3e6, 1e-6);
  EXPECT_NEAR(c->r, 250, 1e-6);

  // Three points of a short arc: still the unique circle through them.
  c = detail::fit_ls(on_circle(0, 0, 100, {0, 20, 40}));
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->r, 100, 1e-9);

  const Pts same{5, 5, 5, 5, 5, 5, 5, 5};
  EXPECT_FALSE(detail::fit_ls(same));
  const Pts bad{0, 0, std::nan(""), 1, 2, 0, 1, 1};
  EXPECT_FALSE(detail::fit_ls(bad));
  EXPECT_FALSE(detail::fit_ls(Pts{}));
}

// ---------------------------------------------------------------- ArcFitter

TEST(ArcFitter, FitsEachTest) {
  Pts off = on_circle(0, 0, 500, {0, 15, 30, 45, 60});
  off[2] *= 1.006, off[3] *= 1.006;  // point 1 pushed 3 units outwards
  struct Case {
    const char* name;
    Pts pts;
    size_t i, j;
    bool fits;
    double r;
  } cases[] = {
      {"four points, 10 degrees apart", on_circle(0, 0, 500, {10, 20, 30, 40}), 0, 3, true, 500},
      {"inner run of a longer arc", on_circle(7, 9, 800, degrees(0, 90, 10)), 2, 8, true, 800},
      {"three points", on_circle(0, 0, 500, {10, 20, 30, 40}), 0, 2, false, 0},
      {"turn too sharp", on_circle(0, 0, 500, {0, 50, 100, 150}), 0, 3, false, 0},
      {"turns of both signs", {0, 0, 100, 10, 200, 0, 300, 10}, 0, 3, false, 0},
      {"edge lengths beyond a factor of 6", on_circle(0, 0, 500, {0, 5, 10, 50}), 0, 3, false, 0},
      {"radius above RMAX", on_circle(0, 0, 2e6, {0, 6, 12, 18}), 0, 3, false, 0},
      {"radius below 1", on_circle(0, 0, 0.8, {0, 30, 60, 90}), 0, 3, false, 0},
      {"a point off the circle", off, 0, 4, false, 0},
      {"sweep below 0.2 rad", on_circle(0, 0, 500, {10, 15, 20, 25}), 0, 3, false, 0},
  };
  for (const Case& c : cases) {
    ArcFitter af(c.pts, false);
    auto f = af.fits(c.i, c.j);
    EXPECT_EQ(f.has_value(), c.fits) << c.name;
    if (f && c.fits) {
      EXPECT_NEAR(f->r, c.r, 1e-6) << c.name;
      EXPECT_EQ(f->sign, 1) << c.name;
    }
  }
}

TEST(ArcFitter, ClosedTurnsIncludeVertexZero) {
  const Pts sq{0, 0, 500, 0, 500, 500, 0, 500};
  ArcFitter af(sq, true);
  ASSERT_EQ(af.tr.size(), 4u);
  ASSERT_EQ(af.L.size(), 4u);
  for (double t : af.tr) EXPECT_NEAR(t, PI / 2, 1e-12);
  // Clockwise traversal turns right: negative turns, negative sign.
  ArcFitter cw(reversed(sq), true);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(cw.tr[k], -PI / 2, 1e-12);
    EXPECT_EQ(cw.sg[k], -1);
  }
}

// ------------------------------------------------------------- fit_polyline

// The expected fit: kind and its defining values.
struct Want {
  EntityKind kind;
  Pts v;           // line: x1 y1 x2 y2; circle: cx cy r; arc: cx cy r start end; pl: vertices
  Pts bulges = {};  // pl only
  bool closed = false;
};

void expect_fit(const Entity& e, const Want& w, double tol, const std::string& name) {
  ASSERT_EQ(entity_kind_name(e.kind), std::string(entity_kind_name(w.kind))) << name;
  Pts got;
  switch (e.kind) {
    case EntityKind::Line: got = {e.x1, e.y1, e.x2, e.y2}; break;
    case EntityKind::Circle: got = {e.cx, e.cy, e.r}; break;
    case EntityKind::Arc: got = {e.cx, e.cy, e.r, e.start, e.end}; break;
    default: got = e.pts; break;
  }
  ASSERT_EQ(got.size(), w.v.size()) << name;
  for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], w.v[k], tol) << name << " value " << k;
  ASSERT_EQ(e.bulges.size(), w.bulges.size()) << name;
  for (size_t k = 0; k < e.bulges.size(); ++k) EXPECT_NEAR(e.bulges[k], w.bulges[k], 1e-6) << name;
  if (e.kind == EntityKind::Pl) {
    EXPECT_EQ(e.closed, w.closed) << name;
  }
}

// A straight run into a quarter circle (radius 500 around the origin, from
// 90° to 180°, flattened every 10°) and out of it again, turning left.
Pts straight_arc_straight(double scale = 1.0) {
  Pts p = cat({{2000, 500, 1000, 500}, on_circle(0, 0, 500, degrees(90, 180, 10)),
               {-500, -1000, -500, -2000}});
  for (double& v : p) v *= scale;
  return p;
}

Pts regular_polygon(int n, double r) {
  return on_circle(0, 0, r, degrees(0, 360.0 - 360.0 / n, 360.0 / n));
}

TEST(FitPolyline, Cases) {
  const double q = std::tan(PI / 8);  // bulge of a quarter circle
  const Pts square{0, 0, 500, 0, 500, 500, 0, 500};
  const Pts arc10 = on_circle(0, 0, 500, degrees(10, 70, 10));
  const Pts arc5 = on_circle(0, 0, 500, degrees(10, 70, 5));
  struct Case {
    const char* name;
    Pts pts;
    bool closed, arcs;
    Want want;
    double tol;
  } cases[] = {
      {"two points are a line, however short", {3, 4, 3, 4.5}, false, true,
       {EntityKind::Line, {3, 4, 3, 4.5}}, 0},
      {"near-collinear triple", {0, 0, 50, 1.5, 100, 0}, false, true,
       {EntityKind::Line, {0, 0, 100, 0}}, 0},
      {"three points on an arc stay straight", on_circle(0, 0, 500, {0, 30, 60}), false, true,
       {EntityKind::Pl, on_circle(0, 0, 500, {0, 30, 60})}, 1e-9},
      {"square starts at its sharpest corner", square, true, true,
       {EntityKind::Pl, {500, 0, 500, 500, 0, 500, 0, 0}, {}, true}, 0},
      {"square keeps its start with arcs off", square, true, false,
       {EntityKind::Pl, square, {}, true}, 0},
      // Collinear extra point at the start: opening at the corner makes it an
      // inner point that the simplification drops.
      {"ring opened at a corner loses a collinear start", {250, 0, 500, 0, 500, 500, 0, 500, 0, 0},
       true, true, {EntityKind::Pl, {500, 0, 500, 500, 0, 500, 0, 0}, {}, true}, 0},
      {"collinear start stays with arcs off", {250, 0, 500, 0, 500, 500, 0, 500, 0, 0}, true,
       false, {EntityKind::Pl, {250, 0, 500, 0, 500, 500, 0, 500, 0, 0}, {}, true}, 0},
      {"9-gon is a circle", regular_polygon(9, 1000), true, true,
       {EntityKind::Circle, {0, 0, 1000}}, 1e-6},
      {"9-gon with arcs off", regular_polygon(9, 1000), true, false,
       {EntityKind::Pl, regular_polygon(9, 1000), {}, true}, 1e-9},
      {"arc 10..70", arc10, false, true, {EntityKind::Arc, {0, 0, 500, 10, 70}}, 1e-6},
      {"arc 70..10", reversed(arc10), false, true, {EntityKind::Arc, {0, 0, 500, 10, 70}}, 1e-6},
      {"arc 10..70, arcs off", arc10, false, false, {EntityKind::Pl, arc10}, 1e-9},
      {"5 degree spacing stays straight", arc5, false, true, {EntityKind::Pl, arc5}, 1e-9},
      {"arc across the negative x axis", on_circle(10, 20, 300, degrees(150, 210, 10)), false,
       true, {EntityKind::Arc, {10, 20, 300, 150, -150}}, 1e-6},
      {"straight, left arc, straight", straight_arc_straight(), false, true,
       {EntityKind::Pl, {2000, 500, 0, 500, -500, 0, -500, -2000}, {0, q, 0, 0}}, 1e-9},
      {"straight, right arc, straight", reversed(straight_arc_straight()), false, true,
       {EntityKind::Pl, {-500, -2000, -500, 0, 0, 500, 2000, 500}, {0, -q, 0, 0}}, 1e-9},
  };
  for (const Case& c : cases) expect_fit(fit_polyline(c.pts, c.closed, 1.5, c.arcs), c.want, c.tol, c.name);
}

// A closed slot: two half circles joined by straight sides; whatever corner
// the ring is opened at, its arcs must add up to one full counter-clockwise
// turn and its sides stay straight.
TEST(FitPolyline, ClosedSlotKeepsItsArcs) {
  const Pts slot = cat({on_circle(1000, 0, 400, degrees(-90, 90, 10)),
                        on_circle(-1000, 0, 400, degrees(90, 270, 10))});
  for (bool ccw : {true, false}) {
    const Entity e = fit_polyline(ccw ? slot : reversed(slot), true, 1.5);
    ASSERT_EQ(e.kind, EntityKind::Pl);
    EXPECT_TRUE(e.closed);
    ASSERT_EQ(e.bulges.size(), e.pts.size() / 2);
    double sweep = 0;
    int straight = 0;
    for (double b : e.bulges) {
      sweep += 4 * std::atan(b);
      straight += b == 0;
      EXPECT_GE(ccw ? b : -b, 0);
    }
    EXPECT_NEAR(sweep, ccw ? 2 * PI : -2 * PI, 1e-9);
    EXPECT_EQ(straight, 2);
  }
}

TEST(FitPolyline, OctagonIsNoCircle) {
  // Its turns of 45° exceed MAX_TURN; all corners tie, so only the shape is
  // fixed, not the starting corner.
  const Entity e = fit_polyline(regular_polygon(8, 1000), true, 1.5);
  ASSERT_EQ(e.kind, EntityKind::Pl);
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(e.pts.size(), 16u);
  EXPECT_TRUE(e.bulges.empty());
  for (size_t k = 0; k < 8; ++k) EXPECT_NEAR(std::hypot(e.pts[2 * k], e.pts[2 * k + 1]), 1000, 1e-9);
}

TEST(FitPolyline, DegenerateInputStaysStraight) {
  // Repeated points and a ring doubling back on itself: no circle, no arc,
  // no crash; always one of the four forms.
  const Pts repeated{0, 0, 0, 0, 0, 0, 0, 0, 10, 0};
  EXPECT_NE(fit_polyline(repeated, false, 1.5).kind, EntityKind::Arc);
  const Pts back{0, 0, 100, 0, 200, 0, 100, 0};
  const Entity e = fit_polyline(back, true, 1.5);
  EXPECT_EQ(e.kind, EntityKind::Pl);
  EXPECT_TRUE(e.bulges.empty());
}

TEST(FitPolyline, IntegerInputMatchesFloat) {
  const Pts p = straight_arc_straight(10);
  const std::vector<int64_t> ip = rounded(p);
  const Entity a = fit_polyline(std::span<const int64_t>(ip), false, 1.5);
  const Pts fp(ip.begin(), ip.end());
  const Entity b = fit_polyline(fp, false, 1.5);
  EXPECT_EQ(a.pts, b.pts);
  EXPECT_EQ(a.bulges, b.bulges);
}

// The search grows an arc by doubling and bisection: about 2·log2(L) probes
// for a run of L points, not one per point.
TEST(FitPolyline, ArcSearchProbesLogarithmically) {
  // 6° per vertex, just above the 0.2 rad a four-point probe must sweep.
  for (double to : {42.0, 90.0, 186.0, 348.0}) {
    const Pts arc = on_circle(0, 0, 20000, degrees(0, to, 6));
    const double L = static_cast<double>(arc.size() / 2);
    FitStats st;
    const Entity e = fit_polyline(arc, false, 1.5, true, 0.0, &st);
    EXPECT_EQ(e.kind, EntityKind::Arc) << L;
    EXPECT_EQ(st.arc_pieces, 1u) << L;
    EXPECT_LE(static_cast<double>(st.fits_calls), 2 * std::log2(L) + 1) << L;
  }
}

// ---------------------------------------------------------- build_entities

ChainedPolyline chained(const Pts& p, bool closed, int64_t seq) {
  return {closed, rounded(p), seq};
}

// The counts as text, keys in their fixed order.
std::string counts_text(int line, int pl, int circle, int arc, int bulge, bool hit) {
  Json j = Json::object();
  j["line"] = line;
  j["pl"] = pl;
  j["circle"] = circle;
  j["arc"] = arc;
  j["bulge_pl"] = bulge;
  j["arc_budget_hit"] = hit;
  return j.dump();
}

TEST(BuildEntities, KindsCountsAndPaintOrder) {
  std::map<int64_t, std::vector<ChainedPolyline>> pls;
  pls[5] = {chained({0, 0, 1, 0}, false, 7),
            chained(on_circle(0, 0, 5000, degrees(0, 60, 10)), false, 3)};
  pls[2] = {chained(regular_polygon(36, 2000), true, 11),
            chained(straight_arc_straight(10), false, 2),
            chained({0, 0, 500, 0, 500, 500, 0, 500}, true, 0)};
  for (bool arcs : {true, false}) {
    Options opts;
    opts.arcs = arcs;
    const auto [set, counts] = build_entities(pls, opts, nullptr);
    ASSERT_EQ(set.size(), 2u);
    for (const auto& [sid, recs] : set) {
      const auto& src = pls.at(sid);
      ASSERT_EQ(recs.size(), src.size());
      for (size_t k = 0; k < recs.size(); ++k) EXPECT_EQ(recs[k].seq, src[k].seq);
    }
    EXPECT_EQ(set.begin()->first, 2);
    if (arcs) {
      EXPECT_EQ(counts.dump(), counts_text(1, 2, 1, 1, 1, false));
      EXPECT_EQ(set.at(2)[0].kind, EntityKind::Circle);
      EXPECT_EQ(set.at(5)[1].kind, EntityKind::Arc);
    } else {
      EXPECT_EQ(counts.dump(), counts_text(1, 4, 0, 0, 0, false));
    }
  }
}

TEST(BuildEntities, EmptyPage) {
  double t = 0;
  Progress progress(1, [&t] { return t += 60.0; });
  testing::internal::CaptureStdout();
  const auto [set, counts] = build_entities({}, Options{}, &progress);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(counts.dump(), counts_text(0, 0, 0, 0, 0, false));
  EXPECT_NE(out.find("\"stage\": \"curves\""), std::string::npos) << out;
}

// Progress and the clock are sampled every 8192 polylines: below that a page
// never runs out of budget; above it, a budget of 0 runs out at the first
// check and every later polyline is straight, across styles.
TEST(BuildEntities, ArcBudget) {
  struct Case {
    size_t n;
    double budget;
    int arcs;
    bool hit;
  } cases[] = {
      {8191, 0.0, 8191, false},
      {8200, 0.0, 8192, true},
      {8200, 1e9, 8200, false},
  };
  const ChainedPolyline arc = chained(on_circle(0, 0, 5000, degrees(0, 60, 10)), false, 1);
  for (const Case& c : cases) {
    std::map<int64_t, std::vector<ChainedPolyline>> pls;
    pls[0].assign(5000, arc);
    pls[3].assign(c.n - 5000, arc);
    const auto [set, counts] = build_entities(pls, Options{}, nullptr, 1.5, c.budget);
    EXPECT_EQ(counts["arc"], c.arcs) << c.n;
    EXPECT_EQ(counts["pl"], static_cast<int>(c.n) - c.arcs) << c.n;
    EXPECT_EQ(counts["arc_budget_hit"], c.hit) << c.n;
    // The first polylines in style and sequence order keep their arcs.
    const auto& last = set.at(3);
    if (c.hit) {
      EXPECT_EQ(last[8191 - 5000].kind, EntityKind::Arc) << c.n;
      EXPECT_EQ(last[8192 - 5000].kind, EntityKind::Pl) << c.n;
    }
  }
}

TEST(BuildEntities, ProgressAtEveryCheckAndAtTheEnd) {
  // A clock that jumps a minute per reading lets every report through.
  double t = 0;
  Progress progress(1, [&t] { return t += 60.0; });
  std::map<int64_t, std::vector<ChainedPolyline>> pls;
  pls[0].assign(2 * 8192 + 5, chained({0, 0, 10, 0}, false, 0));
  testing::internal::CaptureStdout();
  build_entities(pls, Options{}, &progress);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t n = 0;
  for (size_t p = out.find("\"curves\""); p != std::string::npos; p = out.find("\"curves\"", p + 1)) ++n;
  EXPECT_EQ(n, 3u) << out;
}

// ------------------------------------------------------------ tolerant fit

// Grid steps of plotters at 1200, 600 and 300 dpi, in grid units.
constexpr double DPI1200 = 2540.0 / 1200, DPI600 = 2540.0 / 600, DPI300 = 2540.0 / 300;

// A curve (t from 0 to 1 to a point, grid units) as a plotter that flattens
// it on its own grid prints it and cleaning chains it: points every tenth of
// a grid step along the curve, each rounded to the plotter's grid of step g,
// repeats dropped, the inner points of straight runs dropped (collinear
// pieces are merged), then rounded to the 0.01 mm grid.
Pts plotted(const std::function<std::pair<double, double>(double)>& curve, double length, double g,
            bool closed = false) {
  const int n = static_cast<int>(length / (0.1 * g));
  std::vector<std::pair<int64_t, int64_t>> cells;
  for (int k = 0; k <= n - (closed ? 1 : 0); ++k) {
    const auto [x, y] = curve(static_cast<double>(k) / n);
    const std::pair<int64_t, int64_t> c{std::llround(x / g), std::llround(y / g)};
    if (cells.empty() || cells.back() != c) cells.push_back(c);
  }
  if (closed && cells.size() > 1 && cells.front() == cells.back()) cells.pop_back();
  std::vector<std::pair<int64_t, int64_t>> kept;
  const size_t m = cells.size();
  for (size_t k = 0; k < m; ++k) {
    if ((k == 0 || k + 1 == m) && !closed) {
      kept.push_back(cells[k]);
      continue;
    }
    const auto& a = cells[(k + m - 1) % m];
    const auto& b = cells[k];
    const auto& c = cells[(k + 1) % m];
    if ((b.first - a.first) * (c.second - b.second) != (b.second - a.second) * (c.first - b.first)) kept.push_back(b);
  }
  Pts p;
  for (const auto& [x, y] : kept) {
    p.push_back(static_cast<double>(round_even(static_cast<double>(x) * g)));
    p.push_back(static_cast<double>(round_even(static_cast<double>(y) * g)));
  }
  return p;
}

// An arc of sweep degrees (signed) from a0 degrees round (cx, cy), plotted.
Pts plotted_arc(double cx, double cy, double r, double a0, double sweep, double g) {
  const double s = sweep * PI / 180, a = a0 * PI / 180;
  return plotted([=](double t) { return std::pair{cx + r * std::cos(a + s * t), cy + r * std::sin(a + s * t)}; },
                 std::abs(s) * r, g);
}

// Arcs with centre and angles as a plotter's grid leaves them: one arc each,
// within 0.1 mm of centre and radius, its ends within a degree.
TEST(TolerantFit, PlottedArcs) {
  struct Case {
    const char* name;
    double r, a0, sweep, g;
  } cases[] = {
      {"1 mm quarter at 1200 dpi", 100, 12, 90, DPI1200},
      {"8 mm half circle at 1200 dpi", 800, 0, 180, DPI1200},
      {"8 mm half circle at 300 dpi", 800, 0, 180, DPI300},
      {"50 mm, 60 degrees at 600 dpi", 5000, 30, 60, DPI600},
      {"100 mm, 30 degrees at 300 dpi", 10000, 200, 30, DPI300},
      {"20 mm, 300 degrees clockwise at 600 dpi", 2000, 100, -300, DPI600},
      {"200 mm, 40 degrees at 1200 dpi", 20000, 70, 40, DPI1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pts p = plotted_arc(1234, 5678, c.r, c.a0, c.sweep, c.g);
    // The strict search never starts on such a staircase.
    EXPECT_NE(fit_polyline(p, false, 1.5).kind, EntityKind::Arc);
    const Entity e = fit_polyline_tolerant(p, false, 1.5);
    ASSERT_EQ(e.kind, EntityKind::Arc);
    EXPECT_NEAR(e.cx, 1234, 10);
    EXPECT_NEAR(e.cy, 5678, 10);
    EXPECT_NEAR(e.r, c.r, 10);
    // Ends within the grid's noise of the drawn ones.
    const double lo = c.sweep > 0 ? c.a0 : c.a0 + c.sweep, hi = c.sweep > 0 ? c.a0 + c.sweep : c.a0;
    auto gap = [&](double got, double want) { return c.r * std::abs(std::remainder(got - want, 360.0)) * PI / 180; };
    EXPECT_LE(gap(e.start, lo), c.g) << e.start << " " << lo;
    EXPECT_LE(gap(e.end, hi), c.g) << e.end << " " << hi;
  }
}

// Closed runs: plotted circles are circles; polygons, plotted or exact,
// keep their corners and never make a circle or an arc; a rounded
// rectangle keeps four quarter arcs between straight sides.
TEST(TolerantFit, ClosedRuns) {
  const auto circle = [](double r, double g) {
    return plotted([=](double t) { return std::pair{300 + r * std::cos(2 * PI * t), -70 + r * std::sin(2 * PI * t)}; },
                   2 * PI * r, g, true);
  };
  for (const auto& [r, g] : {std::pair{150.0, DPI1200}, {1500.0, DPI1200}, {6000.0, DPI300}}) {
    const Entity e = fit_polyline_tolerant(circle(r, g), true, 1.5);
    ASSERT_EQ(e.kind, EntityKind::Circle) << r;
    EXPECT_NEAR(e.cx, 300, 5) << r;
    EXPECT_NEAR(e.cy, -70, 5) << r;
    EXPECT_NEAR(e.r, r, 5) << r;
  }
  for (int sides : {6, 8}) {
    for (double r : {200.0, 2000.0, 20000.0}) {
      const Pts exact = regular_polygon(sides, r);
      const Pts plot = plotted(
          [&](double t) {
            // Walk the polygon's edges at constant speed.
            const double u = t * sides;
            const int k = std::min(static_cast<int>(u), sides - 1);
            const double f = u - k;
            return std::pair{(1 - f) * exact[2 * k] + f * exact[2 * ((k + 1) % sides)],
                             (1 - f) * exact[2 * k + 1] + f * exact[2 * ((k + 1) % sides) + 1]};
          },
          2 * sides * r, DPI1200, true);
      for (const Pts& p : {exact, plot}) {
        const Entity e = fit_polyline_tolerant(p, true, 1.5);
        ASSERT_EQ(e.kind, EntityKind::Pl) << sides << " sides, r " << r;
        EXPECT_TRUE(e.bulges.empty()) << sides << " sides, r " << r;
        EXPECT_EQ(e.pts.size(), 2u * sides) << sides << " sides, r " << r;
      }
    }
  }
  // 60 x 40 mm with corners of 5 mm radius, at 1200 dpi: side k runs into
  // the quarter round corner k, whose arc starts at angle (k - 1) × 90°.
  const double w = 6000, h = 4000, rc = 500, per = 2 * (w + h) - 8 * rc + 2 * PI * rc;
  const double ccx[4] = {w - rc, w - rc, rc, rc}, ccy[4] = {rc, h - rc, h - rc, rc};
  const Pts rounded_rect = plotted(
      [&](double t) {
        double s = t * per;
        for (int k = 0; k < 4; ++k) {
          const double a = (k - 1) * PI / 2, ux = std::cos(a), uy = std::sin(a);
          const int prev = (k + 3) % 4;
          const double side = std::hypot(ccx[k] - ccx[prev], ccy[k] - ccy[prev]);
          if (s <= side) {
            const double f = s / side;
            return std::pair{(1 - f) * ccx[prev] + f * ccx[k] + rc * ux, (1 - f) * ccy[prev] + f * ccy[k] + rc * uy};
          }
          s -= side;
          if (s <= PI / 2 * rc || k == 3)
            return std::pair{ccx[k] + rc * std::cos(a + s / rc), ccy[k] + rc * std::sin(a + s / rc)};
          s -= PI / 2 * rc;
        }
        return std::pair{0.0, 0.0};
      },
      per, DPI1200, true);
  const Entity e = fit_polyline_tolerant(rounded_rect, true, 1.5);
  ASSERT_EQ(e.kind, EntityKind::Pl);
  EXPECT_TRUE(e.closed);
  int arcs = 0;
  for (double b : e.bulges)
    if (b != 0) {
      ++arcs;
      EXPECT_NEAR(b, std::tan(PI / 8), 0.005);
    }
  EXPECT_EQ(arcs, 4);
  EXPECT_EQ(e.pts.size(), 16u);
}

// Straight lines stay lines; arcs divided more finely than the strict
// search accepts become arcs; freeform curves are not shattered into arcs.
TEST(TolerantFit, LinesFineArcsAndFreeform) {
  const Pts stair = plotted([](double t) { return std::pair{t * 3000, 17 + t * 1100}; }, 3200, DPI1200);
  const Entity line = fit_polyline_tolerant(stair, false, 1.5);
  ASSERT_EQ(line.kind, EntityKind::Line);
  EXPECT_NEAR(line.x2 - line.x1, 3000, 3);
  EXPECT_NEAR(line.y2 - line.y1, 1100, 3);
  // A zig-zag of long edges turning by 10°: corners, not arcs.
  const Pts zigzag{0, 0, 1000, 0, 1985, 174, 2970, 0, 3955, 174, 4940, 0};
  EXPECT_TRUE(fit_polyline_tolerant(zigzag, false, 1.5).bulges.empty());

  const Pts arc5 = on_circle(0, 0, 500, degrees(10, 70, 5));
  expect_fit(fit_polyline_tolerant(arc5, false, 1.5), {EntityKind::Arc, {0, 0, 500, 10, 70}}, 1e-6, "5° spacing");
  const std::vector<int64_t> arc1 = rounded(on_circle(100, 100, 20000, degrees(0, 90, 1)));
  const Entity fine = fit_polyline_tolerant(Pts(arc1.begin(), arc1.end()), false, 1.5);
  ASSERT_EQ(fine.kind, EntityKind::Arc);
  EXPECT_NEAR(fine.r, 20000, 2);

  // Freeform curves, no more than one arc per 5 mm (500 grid units).
  const auto sine = [](double t) { return std::pair{t * 10000, 500 * std::sin(2 * PI * t * 5)}; };
  const auto spiral = [](double t) {
    const double a = 4 * PI * t, r = 1000 + 150 * a;
    return std::pair{r * std::cos(a), r * std::sin(a)};
  };
  for (const auto& [name, curve, length] :
       {std::tuple{"sine", std::function<std::pair<double, double>(double)>(sine), 14000.0},
        std::tuple{"spiral", std::function<std::pair<double, double>(double)>(spiral), 26000.0}}) {
    for (double g : {0.0, DPI1200}) {
      Pts p;
      if (g == 0) {
        for (int k = 0; k <= 2000; ++k) {
          const auto [x, y] = curve(k / 2000.0);
          p.push_back(std::round(x));
          p.push_back(std::round(y));
        }
      } else {
        p = plotted(curve, length, g);
      }
      const Entity e = fit_polyline_tolerant(p, false, 1.5);
      ASSERT_EQ(e.kind, EntityKind::Pl) << name;
      int arcs = 0;
      for (double b : e.bulges) arcs += b != 0;
      EXPECT_LE(arcs, length / 500) << name << " grid " << g;
    }
  }
}

// Arcs drawn as Béziers keep their own circle, which the points, rounded to
// the grid, only approximate; a nearby circle of another radius is passed by.
TEST(TolerantFit, BezierCircleGivesCentreAndRadius) {
  const double cx = 1234.567, cy = -987.25, r = 500.4321;
  const std::vector<int64_t> arc = rounded(on_circle(cx, cy, r, degrees(20, 50, 5)));
  const Pts p(arc.begin(), arc.end());
  const Pts circles{cx - 3, cy, r + 9, cx, cy, r, cx + 2, cy + 1, r};
  const Entity e = fit_polyline_tolerant(p, false, 1.5, circles);
  ASSERT_EQ(e.kind, EntityKind::Arc);
  EXPECT_EQ(e.cx, cx);
  EXPECT_EQ(e.cy, cy);
  EXPECT_EQ(e.r, r);
  const Entity own = fit_polyline_tolerant(p, false, 1.5);
  ASSERT_EQ(own.kind, EntityKind::Arc);
  EXPECT_NEAR(own.r, r, 15);
  // Through the page's entity building, which sorts the circles itself.
  std::map<int64_t, std::vector<ChainedPolyline>> pls;
  pls[0] = {ChainedPolyline{false, arc, 4}};
  Options opts;
  opts.arc_fit = ArcFitMode::Tolerant;
  const Pts unsorted{cx + 2, cy + 1, r, cx, cy, r, cx - 3, cy, r + 9};
  const auto [set, counts] = build_entities(pls, opts, nullptr, 1.5, 120.0, unsorted);
  EXPECT_EQ(set.at(0)[0].r, r);
  EXPECT_EQ(set.at(0)[0].seq, 4);
  // Strict ignores them.
  opts.arc_fit = ArcFitMode::Strict;
  const auto strict = build_entities(pls, opts, nullptr, 1.5, 120.0, unsorted).first;
  EXPECT_NE(strict.at(0)[0].kind, EntityKind::Arc);
}

TEST(TolerantFit, DegenerateInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    Pts p;
    bool closed;
    bool arc_allowed;
  } cases[] = {
      {"repeated points", {0, 0, 0, 0, 0, 0, 0, 0, 10, 0}, false, false},
      {"all one point, closed", Pts(20, 7.0), true, false},
      {"doubling back", {0, 0, 100, 0, 200, 0, 100, 0}, true, false},
      {"there and back again", {0, 0, 100, 0, 200, 0, 300, 0, 200, 0, 100, 0, 0, 0}, false, false},
      {"three points, closed", {0, 0, 100, 0, 0, 100}, true, false},
      {"not a number", {0, 0, nan, 5, 10, 10, 20, 0, 30, 5}, false, false},
      {"far from the origin", on_circle(1e12, -1e12, 800, degrees(0, 90, 2)), false, true},
  };
  for (const auto& c : cases) {
    const Entity e = fit_polyline_tolerant(c.p, c.closed, 1.5);
    EXPECT_NE(e.kind, EntityKind::Circle) << c.name;
    if (!c.arc_allowed) {
      EXPECT_NE(e.kind, EntityKind::Arc) << c.name;
    }
  }
}

TEST(TolerantFit, GridNoise) {
  struct Case {
    const char* name;
    Pts p;
    double lo, hi;
  } cases[] = {
      {"1200 dpi staircase", plotted_arc(0, 0, 3000, 0, 90, DPI1200), 2.9, 3.3},
      {"600 dpi staircase", plotted_arc(0, 0, 3000, 0, 90, DPI600), 4.4, 4.6},
      {"300 dpi staircase", plotted_arc(0, 0, 3000, 0, 90, DPI300), 7.4, 7.6},
      {"coarser grids stop at 0.1 mm", plotted_arc(0, 0, 3000, 0, 90, 20), 10, 10},
      {"long edges show no grid", regular_polygon(7, 5000), 1.5, 1.5},
      {"no edges", {}, 1.5, 1.5},
  };
  for (const auto& c : cases) {
    const double noise = detail::grid_noise(c.p, false);
    EXPECT_GE(noise, c.lo) << c.name;
    EXPECT_LE(noise, c.hi) << c.name;
  }
}

}  // namespace
}  // namespace plotmill
