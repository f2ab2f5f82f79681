#include "core/curves.h"
#include "core/progress.h"

#include "support/curve_points.h"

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

using testsupport::curves::cat;
using testsupport::curves::degrees;
using testsupport::curves::expect_fit;
using testsupport::curves::on_circle;
using testsupport::curves::PI;
using testsupport::curves::Pts;
using testsupport::curves::regular_polygon;
using testsupport::curves::reversed;
using testsupport::curves::rounded;
using testsupport::curves::Want;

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
  ASSERT_EQ(af.turns().size(), 4u);
  ASSERT_EQ(af.edge_lengths().size(), 4u);
  for (double t : af.turns()) EXPECT_NEAR(t, PI / 2, 1e-12);
  // Clockwise traversal turns right: negative turns, negative sign.
  ArcFitter cw(reversed(sq), true);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(cw.turns()[k], -PI / 2, 1e-12);
    EXPECT_EQ(cw.turn_signs()[k], -1);
  }
}

// ------------------------------------------------------------- fit_polyline

// A straight run into a quarter circle (radius 500 around the origin, from
// 90° to 180°, flattened every 10°) and out of it again, turning left.
Pts straight_arc_straight(double scale = 1.0) {
  Pts p = cat({{2000, 500, 1000, 500}, on_circle(0, 0, 500, degrees(90, 180, 10)),
               {-500, -1000, -500, -2000}});
  for (double& v : p) v *= scale;
  return p;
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

}  // namespace
}  // namespace plotmill
