// Wide polylines and donuts: the recognisers of single fills, their exact
// paths against GEOS, recovery on pages drawn the way a CAD plotter draws
// (strip fills plus the hairline outlines of their triangles), the joining
// of pieces, the entity records, bad input, and whole conversions read back
// by other programs.
#include "core/extract.h"
#include "core/rings.h"
#include "core/rounding.h"
#include "core/wide.h"

#include "support/pdf_fixture.h"
#include "support/readers.h"
#include "support/run.h"
#include "support/shapes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>

namespace plotmill {
namespace {

constexpr double PI = std::numbers::pi;

// ------------------------------------------------------------------ shapes

// The strip vertex sequence of a straight band from a to b of width w: the
// left and the right edge point at each end, L0 R0 L1 R1.
std::vector<PointD> band(PointD a, PointD b, double w) {
  const double len = std::hypot(b.x - a.x, b.y - a.y);
  const double nx = -(b.y - a.y) / len * w / 2, ny = (b.x - a.x) / len * w / 2;
  return {{a.x + nx, a.y + ny}, {a.x - nx, a.y - ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}};
}

// The strip of an arc band round c of mid radius r and width w, from angle
// a0 to a1 (radians) in n steps: outer point then inner point at each step.
std::vector<PointD> arc_band(PointD c, double r, double w, double a0, double a1, int n) {
  std::vector<PointD> v;
  for (int k = 0; k <= n; ++k) {
    const double a = a0 + (a1 - a0) * k / n;
    v.push_back({c.x + (r + w / 2) * std::cos(a), c.y + (r + w / 2) * std::sin(a)});
    v.push_back({c.x + (r - w / 2) * std::cos(a), c.y + (r - w / 2) * std::sin(a)});
  }
  return v;
}

// The triangles (v_k, v_k+1, v_k+2) of a strip as the rings of a fill.
std::vector<Ring> triangles(const std::vector<PointD>& v) {
  std::vector<Ring> rings;
  for (size_t k = 0; k + 2 < v.size(); ++k) rings.push_back({v[k], v[k + 1], v[k + 2]});
  return rings;
}

// A regular n-gon of circumradius r round c, counter-clockwise.
Ring ngon(PointD c, double r, int n, double turn = 0) {
  Ring ring;
  for (int k = 0; k < n; ++k) {
    const double a = turn + 2 * PI * k / n;
    ring.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
  return ring;
}

Area area_of(const std::vector<Ring>& rings) {
  Area a;
  for (const Ring& r : rings) a.add_ring(r);
  a.end_polygon();
  return a;
}

// ------------------------------------------------------- PDFs like a plot

// Page content drawing in millimetres (y up from the bottom-left corner).
const std::string IN_MM = "2.8346456693 0 0 2.8346456693 0 0 cm ";

std::string fmt(double v) {
  std::ostringstream o;
  o.precision(10);
  o << v;
  return o.str();
}

std::string colour(const Rgb& rgb, const char* op) {
  return fmt(rgb[0] / 255.0) + " " + fmt(rgb[1] / 255.0) + " " + fmt(rgb[2] / 255.0) + " " + op + " ";
}

// A strip drawn the way a plotter draws it: its triangles as the subpaths of
// one path, filled and stroked with a hairline in the fill colour in the same
// operation (B), so each triangle's outline lies on the fill.
std::string strip(const std::vector<PointD>& v, const Rgb& rgb, bool outline = true) {
  std::string s = colour(rgb, "rg") + colour(rgb, "RG") + "0 w ";
  for (const Ring& t : triangles(v))
    s += fmt(t[0].x) + " " + fmt(t[0].y) + " m " + fmt(t[1].x) + " " + fmt(t[1].y) + " l " +
         fmt(t[2].x) + " " + fmt(t[2].y) + " l h ";
  return s + (outline ? "B\n" : "f\n");
}

// A stroked line in millimetres of the given width and colour.
std::string line(PointD a, PointD b, double w, const Rgb& rgb) {
  return colour(rgb, "RG") + fmt(w) + " w " + fmt(a.x) + " " + fmt(a.y) + " m " + fmt(b.x) + " " +
         fmt(b.y) + " l S\n";
}

// A stroke too faint to be drawn: a painting operation that leaves
// nothing, to space out the paint orders of what follows. A fill and stroke
// (B) takes two paint orders, a plain one one.
const std::string SPACER = "q /Ghost gs 0 0 0 RG 1 1 m 2 2 l S Q\n";

struct Page {
  testsupport::TempDir dir;
  std::filesystem::path pdf;
};

std::unique_ptr<Page> write_page(const std::string& content, testsupport::PdfFixture fx = {}) {
  auto p = std::make_unique<Page>();
  p->pdf = p->dir / "plot.pdf";
  fx.extgstate("Ghost", 0.01, 0.01).page(IN_MM + content);
  fx.save(p->pdf);
  return p;
}

PagePrimitives primitives_of(const std::string& content, testsupport::PdfFixture fx = {},
                             SegmentForm form = SegmentForm::Settled) {
  const auto p = write_page(content, std::move(fx));
  const pdf::Document doc = pdf::Document::open(p->pdf.string());
  const pdf::Page page = doc.load_page(0);
  return extract_vectors(page, nullptr, false, [&page](const DrawingSink& sink) { page.walk_drawings(sink); },
                         form);
}

// ============================================================ recognition

TEST(Recognise, StripVertices) {
  const PointD A{0, 0}, B{1, 0}, C{0, 1}, D{1, 1}, E{0, 2};
  struct Case {
    const char* name;
    std::vector<Ring> rings;
    std::optional<std::vector<PointD>> want;
  } cases[] = {
      {"three triangles in strip order", {{A, B, C}, {B, C, D}, {C, D, E}}, {{A, B, C, D, E}}},
      {"second triangle starts out of order", {{A, B, C}, {C, B, D}}, std::nullopt},
      {"one quadrilateral", {{A, B, D, C}}, std::nullopt},
      {"no rings", {}, std::nullopt},
      {"repeats within 1e-6 per coordinate", {{A, B, C}, {{1 + 9e-7, 9e-7}, {-9e-7, 1 - 9e-7}, D}}, {{A, B, C, D}}},
      {"a repeat 1e-5 off", {{A, B, C}, {{1 + 1e-5, 0}, C, D}}, std::nullopt},
      {"a point that is not a number", {{A, B, C}, {{NAN, 0}, C, D}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = strip_vertices(c.rings);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].x, (*c.want)[i].x);
      EXPECT_EQ((*got)[i].y, (*c.want)[i].y);
    }
  }
}

// A strip of two triangles from x = 0 to x = len whose end edges are wa and
// wb wide, centred on y = 0.
std::vector<PointD> tapered(double len, double wa, double wb) {
  return {{0, wa / 2}, {0, -wa / 2}, {len, wb / 2}, {len, -wb / 2}};
}

TEST(Recognise, StripToPolyline) {
  struct Case {
    const char* name;
    std::vector<PointD> strip;
    std::optional<double> w;      // absent: not a wide polyline
    std::vector<PointD> centre;   // when recognised
  } cases[] = {
      {"10 × 0.5 mm rectangle", tapered(10, 0.5, 0.5), 0.5, {{0, 0}, {10, 0}}},
      {"odd strip of 5 points", {{0, 0.25}, {0, -0.25}, {5, 0.25}, {5, -0.25}, {10, 0.25}}, std::nullopt, {}},
      // End edges cut obliquely (1.12 mm long): the mean width area ÷ length.
      {"oblique ends", {{0, 0.25}, {1, -0.25}, {20, 0.25}, {21, -0.25}}, 0.5, {{0.5, 0}, {20.5, 0}}},
      // Ends 0.8 and 1.2: the band of the mean width 1.0 differs by 10 %.
      {"tapered within 15 %", tapered(10, 0.8, 1.2), 1.0, {{0, 0}, {10, 0}}},
      // Ends 0.6 and 1.4: 20 %.
      {"tapered beyond 15 %", tapered(10, 0.6, 1.4), std::nullopt, {}},
      // A short strip keeps the narrower end's width (0.5, not the mean 0.55).
      {"short strip", tapered(1, 0.5, 0.6), 0.5, {{0, 0}, {1, 0}}},
      {"repeated rungs collapse", {{0, 0.25}, {0, -0.25}, {0, 0.25}, {0, -0.25}}, std::nullopt, {}},
      {"arc of 8 steps", arc_band({0, 0}, 10, 1, 0, PI / 2, 8), 1.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Ring> rings = triangles(c.strip);
    const auto area = detail::shape_of(rings);
    const auto got = strip_to_polyline(rings, area ? &*area : nullptr);
    ASSERT_EQ(got.has_value(), c.w.has_value());
    if (!got) continue;
    EXPECT_NEAR(got->w, *c.w, 0.01);
    for (size_t i = 0; i < c.centre.size(); ++i) {
      EXPECT_NEAR(got->pts[i].x, c.centre[i].x, 1e-9);
      EXPECT_NEAR(got->pts[i].y, c.centre[i].y, 1e-9);
    }
  }
  // Without an area there is nothing to check the band against.
  EXPECT_FALSE(strip_to_polyline(triangles(tapered(10, 0.5, 0.5)), nullptr));
}

TEST(Recognise, CircleFit) {
  auto on_circle = [](int n, double r) {
    std::vector<PointD> p;
    for (int k = 0; k < n; ++k) p.push_back({3 + r * std::cos(0.3 * k), 4 + r * std::sin(0.3 * k)});
    return p;
  };
  EXPECT_FALSE(detail::circle_fit(on_circle(5, 2)));  // five points are not enough
  const auto c = detail::circle_fit(on_circle(6, 2));
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->cx, 3, 1e-9);
  EXPECT_NEAR(c->cy, 4, 1e-9);
  EXPECT_NEAR(c->r, 2, 1e-9);
  std::vector<PointD> off = on_circle(12, 2);
  off[5] = {3 + 2.4 * std::cos(1.5), 4 + 2.4 * std::sin(1.5)};  // 20 % out
  EXPECT_FALSE(detail::circle_fit(off));
  EXPECT_FALSE(detail::circle_fit(std::vector<PointD>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
}

TEST(Recognise, Ovality) {
  // n points on an ellipse of axes a and b turned by `turn`, either way round.
  auto ellipse = [](int n, double a, double b, double turn, bool ccw) {
    std::vector<PointD> p;
    for (int k = 0; k < n; ++k) {
      const double t = (ccw ? 1 : -1) * 2 * PI * k / n, x = a * std::cos(t), y = b * std::sin(t);
      p.push_back({100 + x * std::cos(turn) - y * std::sin(turn), 200 + x * std::sin(turn) + y * std::cos(turn)});
    }
    return p;
  };
  struct Case {
    const char* name;
    std::vector<PointD> ring;
    double want;
  } cases[] = {
      {"circle of 48 points", ellipse(48, 2, 2, 0, true), 1},
      {"hexagon", ellipse(6, 2, 2, 0.1, true), 1},
      {"hexagon, clockwise", ellipse(6, 2, 2, 0.1, false), 1},
      {"ellipse 2:1", ellipse(96, 2, 1, 0, true), 2},
      {"ellipse 1:1.2 turned, clockwise", ellipse(96, 1, 1.2, 0.7, false), 1.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(detail::ovality(c.ring), c.want, 1e-3);
  }
  EXPECT_EQ(detail::ovality(std::vector<PointD>{{0, 0}, {1, 1}, {2, 2}}), INFINITY);
  EXPECT_EQ(detail::ovality(std::vector<PointD>{{0, 0}, {1, 1}}), INFINITY);
}

TEST(Recognise, ShapeToDonut) {
  const PointD c{50, 60};
  struct Case {
    const char* name;
    std::vector<Ring> rings;  // shell, then holes
    double largest;
    std::optional<Donut> want;
  } cases[] = {
      {"octagon (0.90 of its circle)", {ngon(c, 2, 8)}, 12, Donut{50, 60, 2, 0}},
      {"hexagon (0.83)", {ngon(c, 2, 6)}, 12, std::nullopt},
      {"ring with a round hole", {ngon(c, 2, 32), ngon(c, 1, 32)}, 12, Donut{50, 60, 2, 1}},
      {"hole shifted by 0.15 of the radius", {ngon(c, 2, 32), ngon({50.3, 60}, 1, 32)}, 12, std::nullopt},
      {"hole shifted by 0.05", {ngon(c, 2, 32), ngon({50.1, 60}, 1, 32)}, 12, Donut{50, 60, 2, 1}},
      {"two holes", {ngon(c, 4, 32), ngon({48.5, 60}, 1, 16), ngon({51.5, 60}, 1, 16)}, 12, std::nullopt},
      {"disc of 12.5 mm, 12 mm allowed", {ngon(c, 12.5, 32)}, 12, std::nullopt},
      {"disc of 12.5 mm, 13 mm allowed", {ngon(c, 12.5, 32)}, 13, Donut{50, 60, 12.5, 0}},
      {"square", {{{0, 0}, {2, 0}, {2, 2}, {0, 2}}}, 12, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = shape_to_donut(area_of(k.rings), k.largest);
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (!got) continue;
    EXPECT_NEAR(got->cx, k.want->cx, 1e-6);
    EXPECT_NEAR(got->cy, k.want->cy, 1e-6);
    EXPECT_NEAR(got->ro, k.want->ro, 1e-6);
    EXPECT_NEAR(got->ri, k.want->ri, 0.05);
  }
  Area two;  // two polygons are never one donut
  two.add_ring(ngon(c, 2, 8));
  two.end_polygon();
  two.add_ring(ngon({60, 60}, 2, 8));
  two.end_polygon();
  EXPECT_FALSE(shape_to_donut(two, 12));
  EXPECT_FALSE(shape_to_donut(Area{}, 12));
}

// ======================================================= exact paths vs GEOS

// The area of a union of rings as GEOS makes it, cleaned by a zero buffer.
geos::Geom geos_union(const std::vector<Ring>& rings) {
  std::vector<geos::Geom> parts;
  for (const Ring& r : rings) {
    geos::Geom p = ring_polygon(r);
    if (geos::area(p.get()) > 1e-12) parts.push_back(std::move(p));
  }
  const geos::Geom u = geos::union_all(std::move(parts));
  return geos::buffer(u.get(), 0.0);
}

geos::Geom geos_of(const Area& a) {
  std::vector<geos::Geom> polys;
  for (size_t p = 0; p < a.polygons(); ++p) {
    auto xy = [&](uint32_t r) {
      std::vector<geos::XY> v;
      for (const PointD& q : a.ring_points(r)) v.push_back({q.x, q.y});
      return v;
    };
    std::vector<std::vector<geos::XY>> holes;
    for (uint32_t r = a.poly[p] + 1; r < a.poly[p + 1]; ++r) holes.push_back(xy(r));
    polys.push_back(geos::polygon(xy(a.poly[p]), holes));
  }
  return geos::union_all(std::move(polys));
}

// Both areas cover the same ground (the symmetric difference is negligible).
void expect_same_area(const Area& fast, const GEOSGeometry* ref) {
  const geos::Geom g = geos_of(fast);
  const geos::Geom d = geos::sym_difference(g.get(), ref);
  EXPECT_LE(geos::area(d.get()), 1e-9 * std::max(1.0, geos::area(ref)));
  EXPECT_NEAR(fast.measure(), geos::area(ref), 1e-9 * std::max(1.0, geos::area(ref)));
}

// An area of more rings than its starts hold in place: a square with four
// holes and a second square. Every ring keeps its points and orientation,
// and the measure is the shells less the holes.
TEST(AreaRings, ManyRingsKeepTheirStarts) {
  Area a;
  a.add_ring(Ring{{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  for (int k = 0; k < 4; ++k) {
    const double x = 1 + 2.0 * k;
    a.add_ring(Ring{{x, 1}, {x + 1, 1}, {x + 1, 2}, {x, 2}});
  }
  a.end_polygon();
  a.add_ring(Ring{{20, 0}, {20, 3}, {23, 3}, {23, 0}});  // clockwise: turned
  a.end_polygon();
  ASSERT_EQ(a.polygons(), 2u);
  EXPECT_EQ(a.poly[1] - a.poly[0], 5u);
  for (uint32_t r = 0; r < 6; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(a.ring_points(r).size(), 4u);
    EXPECT_EQ(signed_area(a.ring_points(r)) > 0, r == 0 || r == 5);
  }
  EXPECT_EQ(a.ring_points(3)[0].x, 5.0);
  EXPECT_DOUBLE_EQ(a.measure(), 100 - 4 + 9);
  Area b = a;  // copies keep every start
  EXPECT_EQ(b.ring_points(5)[2].x, a.ring_points(5)[2].x);
  EXPECT_DOUBLE_EQ(b.measure(), a.measure());
  const Area c = std::move(b);  // and so do moves
  EXPECT_EQ(c.ring_points(5)[2].x, a.ring_points(5)[2].x);
  EXPECT_EQ(c.polygons(), 2u);
}

// Random strips and fans, many of them folded or crossing themselves: the
// outline the exact path gives is GEOS's union of the triangles, and where
// the exact path declines the answer comes from GEOS all the same.
TEST(ExactPaths, OutlinesAgreeWithGeos) {
  std::mt19937 rng(14);
  std::uniform_real_distribution<double> step(-1.0, 1.0);
  int strips = 0, fans = 0;
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<Ring> rings;
    if (trial % 2 == 0) {
      // A band along a wandering line, its rungs jittered.
      std::vector<PointD> v;
      double x = 10, y = 10, a = 0;
      for (int k = 0; k < 3 + trial % 9; ++k) {
        a += 0.6 * step(rng);
        x += std::cos(a), y += std::sin(a);
        const double w = 0.3 + 0.2 * step(rng) + (trial % 8 == 0 ? 2.0 : 0.0);
        v.push_back({x - w * std::sin(a) + 0.2 * step(rng), y + w * std::cos(a)});
        v.push_back({x + w * std::sin(a), y - w * std::cos(a) + 0.2 * step(rng)});
      }
      rings = triangles(v);
      ++strips;
    } else {
      // A fan round a centre, open or closed, sometimes turning back.
      const PointD c{20, 20};
      const int n = 3 + trial % 7;
      const bool closed = trial % 3 == 0;
      std::vector<PointD> rim;
      for (int k = 0; k <= n; ++k) {
        const double a = (closed ? 2 * PI : PI) * k / n + (trial % 5 == 0 ? 0.8 * step(rng) : 0.0);
        const double r = 1 + 0.3 * step(rng);
        rim.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
      }
      if (closed) rim.back() = rim.front();
      for (int k = 0; k < n; ++k) rings.push_back({rim[k], rim[k + 1], c});
      ++fans;
    }
    const auto fast = detail::shape_of(rings);
    const geos::Geom ref = geos_union(rings);
    ASSERT_TRUE(fast);
    expect_same_area(*fast, ref.get());
  }
  EXPECT_EQ(strips + fans, 400);
  // A ring drawn as one strip that closes on itself, its last rung the
  // first one again: its outline is no simple ring, its triangles' union
  // is the ring with its hole.
  std::vector<PointD> v;
  for (int k = 0; k <= 32; ++k) {
    const double a = 2 * PI * (k % 32) / 32;
    v.push_back({30 + 2 * std::cos(a), 30 + 2 * std::sin(a)});
    v.push_back({30 + 1.5 * std::cos(a), 30 + 1.5 * std::sin(a)});
  }
  const auto ring = detail::shape_of(triangles(v));
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->polygons(), 1u);
  EXPECT_EQ(ring->ring.size(), 3u);  // a shell and a hole
  expect_same_area(*ring, geos_union(triangles(v)).get());
  const auto d = shape_to_donut(*ring, 12);
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->ro, 2, 0.01);
  EXPECT_NEAR(d->ri, 1.5, 0.01);
}

// Unions of a few areas: crossing, sharing an edge or a point, one inside
// another, and apart. The exact union covers what GEOS's covers, and is one
// polygon exactly when GEOS's is.
TEST(ExactPaths, UnionsAgreeWithGeos) {
  const Ring square{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  auto moved = [](Ring r, double dx, double dy) {
    for (PointD& p : r) p.x += dx, p.y += dy;
    return r;
  };
  // Two halves of an octagon-like disc that share their diameter.
  const Ring upper{{1, 0}, {0.7071, 0.7071}, {0, 1}, {-0.7071, 0.7071}, {-1, 0}};
  const Ring lower{{-1, 0}, {-0.7071, -0.7071}, {0, -1}, {0.7071, -0.7071}, {1, 0}};
  // Pieces that share whole edges run both ways, as a plotter cuts a disc
  // or a ring: three wedges round a centre, four quarters of a ring.
  auto at = [](double r, int deg) {
    const double a = (deg % 360) * PI / 180;  // 360° is 0°, to the bit
    return PointD{r * std::cos(a), r * std::sin(a)};
  };
  std::vector<Ring> wedges, quarters;
  for (int k = 0; k < 3; ++k)
    wedges.push_back({{0, 0}, at(1, 120 * k), at(1, 120 * k + 60), at(1, 120 * k + 120)});
  for (int k = 0; k < 4; ++k)
    quarters.push_back({at(2, 90 * k), at(2, 90 * k + 45), at(2, 90 * k + 90), at(1, 90 * k + 90),
                        at(1, 90 * k + 45), at(1, 90 * k)});
  const Ring right = moved(square, 2, 0);
  struct Case {
    const char* name;
    std::vector<Ring> parts;
    size_t polygons;
  } cases[] = {
      {"three wedges round a centre", wedges, 1},
      {"four quarters of a ring", quarters, 1},
      {"a piece sharing an edge the same way from inside", {square, {{0, 0}, {2, 0}, {1, 1}}}, 1},
      {"a piece across two that share an edge", {square, right, {{1, 0.5}, {3, 0.5}, {3, 1.5}, {1, 1.5}}}, 1},
      {"two sharing an edge, a third touching a corner", {square, right, moved(square, 4, 2)}, 2},
      {"crossing squares", {square, moved(square, 1, 0.5)}, 1},
      {"squares sharing an edge", {square, moved(square, 2, 0)}, 1},
      {"squares sharing half an edge", {square, moved(square, 2, 1)}, 1},
      {"a square inside another", {square, {{0.5, 0.5}, {1.5, 0.5}, {1.5, 1.5}, {0.5, 1.5}}}, 1},
      {"squares apart", {square, moved(square, 5, 0)}, 2},
      {"squares touching at a corner", {square, moved(square, 2, 2)}, 2},
      {"half discs sharing their diameter", {upper, lower}, 1},
      {"a ring of four squares round a hole", {{{0, 0}, {3, 0}, {3, 1}, {0, 1}}, {{2, 0}, {3, 0}, {3, 3}, {2, 3}},
                                                 {{0, 2}, {3, 2}, {3, 3}, {0, 3}}, {{0, 0}, {1, 0}, {1, 3}, {0, 3}}}, 1},
      {"a vertex touching another's edge", {square, {{2, 1}, {3, 0}, {3, 2}}}, 2},
      // Bars round a hole, the last one a triangle that touches the first
      // at a corner only: one polygon, its hole touching the outline there.
      {"a ring closed at a point", {{{0, 0}, {3, 0}, {3, 1}, {0, 1}}, {{2, 1}, {3, 1}, {3, 3}, {2, 3}},
                                    {{0, 2}, {2, 2}, {2, 3}, {0, 3}}, {{0, 2}, {0, 1}, {1, 2}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Area> areas;
    for (const Ring& r : c.parts) areas.push_back(area_of({r}));
    std::vector<const Area*> ptrs;
    for (const Area& a : areas) ptrs.push_back(&a);
    const Area u = detail::unite(ptrs);
    EXPECT_EQ(u.polygons(), c.polygons);
    expect_same_area(u, geos_union(c.parts).get());
  }
  // The two halves make a disc: its outline is the rim alone.
  const Area a = area_of({upper}), b = area_of({lower});
  const Area disc = detail::unite(std::vector<const Area*>{&a, &b});
  EXPECT_EQ(disc.pts.size(), 8u);
  EXPECT_TRUE(shape_to_donut(disc, 12));
  // The quarters make a ring: the two rims, nothing of the cuts between.
  std::vector<Area> qa;
  for (const Ring& q : quarters) qa.push_back(area_of({q}));
  const Area ring = detail::unite(std::vector<const Area*>{&qa[0], &qa[1], &qa[2], &qa[3]});
  ASSERT_EQ(ring.ring.size(), 3u);
  EXPECT_EQ(ring.ring_points(0).size(), 8u);
  EXPECT_EQ(ring.ring_points(1).size(), 8u);
}

// Random sets of squares, rectangles and triangles on a small grid, so that
// they overlap, share edges and touch at corners: whichever way the union
// goes, it agrees with GEOS's.
TEST(ExactPaths, RandomUnionsAgreeWithGeos) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    const int n = 2 + static_cast<int>(rng() % 12);
    std::vector<Ring> parts;
    for (int k = 0; k < n; ++k) {
      const double x = static_cast<double>(rng() % 4), y = static_cast<double>(rng() % 4);
      const double w = 1 + static_cast<double>(rng() % 2), h = 1 + static_cast<double>(rng() % 2);
      if (rng() % 3 == 0) parts.push_back({{x, y}, {x + w, y}, {x, y + h}});
      else parts.push_back({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}});
    }
    std::vector<Area> areas;
    for (const Ring& r : parts) areas.push_back(area_of({r}));
    std::vector<const Area*> ptrs;
    for (const Area& a : areas) ptrs.push_back(&a);
    const Area u = detail::unite(ptrs);
    const geos::Geom ref = geos_union(parts);
    const bool multi = geos::type_id(ref.get()) == GEOS_MULTIPOLYGON;
    EXPECT_EQ(u.polygons(), multi ? static_cast<size_t>(geos::num_geometries(ref.get())) : 1u);
    expect_same_area(u, ref.get());
  }
}

// ================================================================ joining

detail::WideDraft piece(std::vector<PointD> pts, double w, int64_t seq, Rgb rgb = {0, 0, 255},
                        std::string layer = "") {
  detail::WideDraft d;
  d.item.pts = std::move(pts);
  d.item.w = w;
  d.item.seq = seq;
  d.item.rgb = rgb;
  d.item.layer = std::move(layer);
  d.parts = {static_cast<size_t>(seq)};
  return d;
}

TEST(Join, PiecesInPaintOrder) {
  const PointD a{0, 0}, b{10, 0}, c{10, 5}, far{50, 50};
  struct Case {
    const char* name;
    std::vector<detail::WideDraft> pieces;
    std::vector<std::vector<PointD>> lines;  // centrelines of the results
  } cases[] = {
      {"end meets start, seq 10 and 12", {piece({a, b}, 0.5, 10), piece({b, c}, 0.52, 12)}, {{a, b, c}}},
      {"seq 10 and 14", {piece({a, b}, 0.5, 10), piece({b, c}, 0.5, 14)}, {{a, b}, {b, c}}},
      {"end meets end", {piece({a, b}, 0.5, 10), piece({c, b}, 0.5, 12)}, {{a, b, c}}},
      {"start meets end: put in front", {piece({b, c}, 0.5, 10), piece({a, b}, 0.5, 12)}, {{a, b, c}}},
      {"start meets start: reversed in front", {piece({b, c}, 0.5, 10), piece({b, a}, 0.5, 12)}, {{a, b, c}}},
      {"within 0.05 per coordinate", {piece({a, b}, 0.5, 10), piece({{10.04, 0.04}, c}, 0.5, 12)}, {{a, b, c}}},
      {"0.06 apart", {piece({a, b}, 0.5, 10), piece({{10.06, 0}, c}, 0.5, 12)}, {{a, b}, {{10.06, 0}, c}}},
      {"widths 0.06 apart", {piece({a, b}, 0.5, 10), piece({b, c}, 0.56, 12)}, {{a, b}, {b, c}}},
      {"another colour", {piece({a, b}, 0.5, 10), piece({b, c}, 0.5, 12, {255, 0, 0})}, {{a, b}, {b, c}}},
      {"another layer", {piece({a, b}, 0.5, 10), piece({b, c}, 0.5, 12, {0, 0, 255}, "L")}, {{a, b}, {b, c}}},
      // Only the polyline made last is tried.
      {"an unrelated piece between",
       {piece({a, b}, 0.5, 10), piece({far, {60, 60}}, 0.5, 11), piece({b, c}, 0.5, 12)},
       {{a, b}, {far, {60, 60}}, {b, c}}},
      {"taken in paint order", {piece({b, c}, 0.5, 12), piece({a, b}, 0.5, 10)}, {{a, b, c}}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = detail::join(std::move(k.pieces));
    ASSERT_EQ(got.size(), k.lines.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].item.pts.size(), k.lines[i].size());
      for (size_t j = 0; j < k.lines[i].size(); ++j) {
        EXPECT_NEAR(got[i].item.pts[j].x, k.lines[i][j].x, 0.05);
        EXPECT_NEAR(got[i].item.pts[j].y, k.lines[i][j].y, 0.05);
      }
      // Pieces run along the polyline, end to end.
      const auto& pieces = got[i].item.pieces;
      EXPECT_TRUE(detail::same(pieces.front().front(), got[i].item.pts.front(), 1e-12));
      for (size_t j = 1; j < pieces.size(); ++j)
        EXPECT_TRUE(detail::same(pieces[j - 1].back(), pieces[j].front(), JOIN_TOL));
    }
  }
}

TEST(Join, WidthSeqAreasAndClosing) {
  // 10 mm of 0.50 and 5 mm of 0.53: the length-weighted mean.
  auto got = detail::join({piece({{0, 0}, {10, 0}}, 0.50, 10), piece({{10, 0}, {10, 5}}, 0.53, 12)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].item.w, (0.50 * 10 + 0.53 * 5) / 15, 1e-12);
  EXPECT_EQ(got[0].item.seq, 12);
  EXPECT_EQ(got[0].parts, (std::vector<size_t>{10, 12}));
  EXPECT_FALSE(got[0].item.closed);
  // A square round: closed, the last point dropped, four pieces.
  got = detail::join({piece({{0, 0}, {10, 0}}, 0.5, 2), piece({{10, 0}, {10, 10}}, 0.5, 4),
                      piece({{10, 10}, {0, 10}}, 0.5, 6), piece({{0, 10}, {0, 0.01}}, 0.5, 8)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].item.closed);
  EXPECT_EQ(got[0].item.pts.size(), 4u);
  EXPECT_EQ(got[0].item.pieces.size(), 4u);
  // Two pieces out and back are no closed polyline (3 points).
  got = detail::join({piece({{0, 0}, {10, 0}}, 0.5, 2), piece({{10, 0}, {0, 0}}, 0.5, 4)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].item.closed);
}

// ======================================================== recovery on pages

struct Recovered {
  PagePrimitives prim;
  WideResult res;
  size_t fills_before = 0, segs_before = 0;
};

Recovered recover(const std::string& content, testsupport::PdfFixture fx = {},
                  SegmentForm form = SegmentForm::Settled, PlotterMode mode = PlotterMode::Faithful) {
  Recovered r;
  r.prim = primitives_of(content, std::move(fx), form);
  r.fills_before = r.prim.fills.size();
  r.segs_before = r.prim.nseg();
  r.res = recover_wide(r.prim, MAX_DONUT_RADIUS, nullptr, mode);
  return r;
}

// A filled circle drawn with four curves.
std::string disc_path(PointD c, double r, const Rgb& rgb) {
  const double k = 0.5522847498 * r;
  auto p = [](double x, double y) { return fmt(x) + " " + fmt(y) + " "; };
  return colour(rgb, "rg") + p(c.x + r, c.y) + "m " + p(c.x + r, c.y + k) + p(c.x + k, c.y + r) +
         p(c.x, c.y + r) + "c " + p(c.x - k, c.y + r) + p(c.x - r, c.y + k) + p(c.x - r, c.y) + "c " +
         p(c.x - r, c.y - k) + p(c.x - k, c.y - r) + p(c.x, c.y - r) + "c " + p(c.x + k, c.y - r) +
         p(c.x + r, c.y - k) + p(c.x + r, c.y) + "c f\n";
}

// A ring round c drawn as four quarter strips painted one after another.
std::string ring_of_quarters(PointD c, double r, double w, const Rgb& rgb) {
  std::string s;
  for (int q = 0; q < 4; ++q) s += strip(arc_band(c, r, w, q * PI / 2, (q + 1) * PI / 2, 8), rgb);
  return s;
}

// Half of a ring (and a step more) as a strip that fails the wide test: its
// last point left out makes its point count odd. Two of them make a ring.
std::string half_ring(PointD c, double r, double w, double from, const Rgb& rgb) {
  std::vector<PointD> v = arc_band(c, r, w, from, from + PI * 13 / 12, 13);
  v.pop_back();
  return strip(v, rgb);
}

// Single-triangle fills in a row, as a printer driver re-prints a plot.
std::string one_fill_per_triangle(const std::vector<Ring>& tris, const Rgb& rgb) {
  std::string s = colour(rgb, "rg");
  for (const Ring& t : tris)
    s += fmt(t[0].x) + " " + fmt(t[0].y) + " m " + fmt(t[1].x) + " " + fmt(t[1].y) + " l " + fmt(t[2].x) +
         " " + fmt(t[2].y) + " l h f\n";
  return s;
}

std::vector<Ring> fan(PointD c, double r, int n) {
  std::vector<Ring> t;
  for (int k = 0; k < n; ++k) {
    const double a0 = 2 * PI * k / n, a1 = 2 * PI * (k + 1) / n;
    t.push_back({{c.x + r * std::cos(a0), c.y + r * std::sin(a0)},
                 {c.x + r * std::cos(a1), c.y + r * std::sin(a1)},
                 c});
  }
  t.back()[1] = t.front()[0];
  return t;
}

TEST(Recover, WhatBecomesWideOrDonut) {
  const Rgb red{200, 0, 0}, blue{0, 0, 200};
  const auto bar = band({10, 10}, {20, 10}, 0.5);
  std::string spacers6, spacers20;
  for (int i = 0; i < 4; ++i) spacers6 += SPACER;
  for (int i = 0; i < 18; ++i) spacers20 += SPACER;
  // A strip bent to an L, 1 mm wide, whose path also strokes a hairline
  // between corners of its first and last triangles, across the bend's
  // inside: the hairline joins strip corners but leaves the strip.
  const std::vector<PointD> ell{{10, 10.5}, {10, 9.5}, {19.5, 10.5}, {20.5, 9.5}, {19.5, 20}, {20.5, 20}};
  std::string bent = strip(ell, red);
  bent = bent.substr(0, bent.size() - 2) + "10 9.5 m 20.5 20 l B\n";
  struct Case {
    const char* name;
    std::string content;
    size_t wides, donuts, replaced, hairlines, fills_left, segs_left;
  } cases[] = {
      {"a strip and its outline", strip(bar, red), 1, 0, 1, 6, 0, 0},
      {"fill opacity 0.9", "/Nine gs " + strip(bar, red), 0, 0, 0, 0, 1, 6},
      {"(250, 250, 250)", strip(bar, {250, 250, 250}), 0, 0, 0, 0, 1, 6},
      {"(249, 255, 255)", strip(bar, {249, 255, 255}), 1, 0, 1, 6, 0, 0},
      // A 0.1 mm line of the colour and a hairline of another colour on
      // the strip stay.
      {"lines that are no outline", strip(bar, red) + line({11, 10}, {19, 10}, 0.1, red) +
                                        line({11, 10}, {19, 10}, 0, blue), 1, 0, 1, 6, 0, 2},
      // The zone reaches 0.02 mm beyond the strip's edge at y = 10.25.
      {"hairline ending 0.01 mm out", strip(bar, red) + line({15, 10}, {15, 10.26}, 0, red), 1, 0, 1, 7, 0, 0},
      {"hairline ending 0.04 mm out", strip(bar, red) + line({15, 10}, {15, 10.29}, 0, red), 1, 0, 1, 6, 0, 1},
      {"hairline between far corners of a bent strip", bent, 1, 0, 1, 12, 0, 1},
      {"filled circle of 3 mm", disc_path({40, 40}, 3, red), 0, 1, 1, 0, 0, 0},
      {"filled circle of 15 mm", disc_path({40, 40}, 15, red), 0, 0, 0, 0, 1, 0},
      {"ring of quarter strips round 5 mm", ring_of_quarters({50, 50}, 5, 1, red), 0, 1, 4, 4 * 48, 0, 0},
      {"ring of quarter strips round 20 mm", ring_of_quarters({50, 50}, 20, 1, red), 1, 0, 4, 4 * 48, 0, 0},
      {"half rings 6 apart", half_ring({50, 50}, 5, 1, 0, red) + spacers6 + half_ring({50, 50}, 5, 1, PI, red),
       0, 1, 2, 2 * 75, 0, 0},
      {"half rings 20 apart", half_ring({50, 50}, 5, 1, 0, red) + spacers20 + half_ring({50, 50}, 5, 1, PI, red),
       0, 0, 0, 0, 2, 2 * 75},
      {"nothing to recognise", "0 0 1 rg 10 10 20 20 re f " + line({0, 0}, {5, 5}, 0, blue), 0, 0, 0, 0, 1, 1},
      {"one fill per triangle of a strip", one_fill_per_triangle(triangles(band({10, 10}, {20, 10}, 0.5)), red),
       1, 0, 2, 0, 0, 0},
      {"one fill per triangle of a fan", one_fill_per_triangle(fan({30, 30}, 0.2, 8), red), 0, 1, 8, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PdfFixture fx;
    fx.extgstate("Nine", 0.9, 0.9);
    const Recovered r = recover(c.content, fx);
    EXPECT_EQ(r.res.wides.size(), c.wides);
    EXPECT_EQ(r.res.donuts.size(), c.donuts);
    EXPECT_EQ(r.res.stats["wide_polylines"], c.wides);
    EXPECT_EQ(r.res.stats["donuts"], c.donuts);
    EXPECT_EQ(r.res.stats["wide_fills_replaced"], c.replaced);
    EXPECT_EQ(r.res.stats["hairlines_removed"], c.hairlines);
    EXPECT_EQ(r.prim.fills.size(), c.fills_left);
    EXPECT_EQ(r.prim.nseg(), c.segs_left);
    EXPECT_EQ(r.prim.seg.size(), 4 * r.prim.nseg());
    EXPECT_EQ(r.prim.ssq.size(), r.prim.nseg());
    // Segments handed on laid come out settled, the same rows.
    const Recovered l = recover(c.content, fx, SegmentForm::Laid);
    EXPECT_EQ(l.segs_before, r.segs_before);
    EXPECT_TRUE(l.prim.laid.empty());
    EXPECT_EQ(l.prim.seg, r.prim.seg);
    EXPECT_EQ(l.prim.sst, r.prim.sst);
    EXPECT_EQ(l.prim.ssq, r.prim.ssq);
    EXPECT_EQ(l.res.stats, r.res.stats);
  }
}

// The outline of an ellipse round c of axes rx and ry, as four curves, either
// way round; no paint operator.
std::string oval_outline(PointD c, double rx, double ry, bool ccw) {
  const double kx = 0.5522847498 * rx, ky = 0.5522847498 * ry, s = ccw ? 1 : -1;
  auto p = [](double x, double y) { return fmt(x) + " " + fmt(y) + " "; };
  return p(c.x + rx, c.y) + "m " + p(c.x + rx, c.y + s * ky) + p(c.x + kx, c.y + s * ry) + p(c.x, c.y + s * ry) +
         "c " + p(c.x - kx, c.y + s * ry) + p(c.x - rx, c.y + s * ky) + p(c.x - rx, c.y) + "c " +
         p(c.x - rx, c.y - s * ky) + p(c.x - kx, c.y - s * ry) + p(c.x, c.y - s * ry) + "c " +
         p(c.x + kx, c.y - s * ry) + p(c.x + rx, c.y - s * ky) + p(c.x + rx, c.y) + "c h ";
}

TEST(Recover, RingDrawnAsOneFill) {
  // One fill of two outlines: where its fill rule cuts the inner one out,
  // a round pair is a ring and an oval one (a glyph) stays a fill.
  const Rgb red{200, 0, 0};
  const PointD c{40, 40};
  auto hexagon = [&](double r, bool ccw) {
    std::string s;
    for (int k = 0; k < 6; ++k) {
      const double t = (ccw ? 1 : -1) * PI / 3 * k;
      s += fmt(c.x + r * std::cos(t)) + " " + fmt(c.y + r * std::sin(t)) + (k == 0 ? " m " : " l ");
    }
    return s + "h ";
  };
  struct Case {
    const char* name;
    std::string content;
    size_t donuts;
    double ro, ri;
  } cases[] = {
      {"even-odd, both one way", oval_outline(c, 3, 3, true) + oval_outline(c, 1.5, 1.5, true) + "f*", 1, 3, 1.5},
      {"non-zero, inner wound back", oval_outline(c, 3, 3, true) + oval_outline(c, 1.5, 1.5, false) + "f", 1, 3, 1.5},
      {"non-zero, both one way: a disc", oval_outline(c, 3, 3, true) + oval_outline(c, 1.5, 1.5, true) + "f", 1, 3,
       0},
      {"hexagons, even-odd", hexagon(3, true) + hexagon(1.5, true) + "f*", 1, 3, 1.5},
      // A "0" and an "O" of a font drawn as outlines, 1.2 mm high.
      {"oval zero", oval_outline(c, 0.52, 0.6, true) + oval_outline(c, 0.36, 0.42, false) + "f", 0, 0, 0},
      {"round O with an oval counter", oval_outline(c, 0.57, 0.6, true) + oval_outline(c, 0.36, 0.45, true) + "f*",
       0, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Recovered r = recover(colour(red, "rg") + k.content + "\n");
    EXPECT_EQ(r.res.donuts.size(), k.donuts);
    EXPECT_EQ(r.prim.fills.size(), 1 - k.donuts);
    if (k.donuts == 0 || r.res.donuts.size() != k.donuts) continue;
    const DonutItem& d = r.res.donuts[0];
    EXPECT_NEAR(d.c.x, c.x, 1e-3);
    EXPECT_NEAR(d.c.y, c.y, 1e-3);
    EXPECT_NEAR(d.ro, k.ro, 0.01);
    EXPECT_NEAR(d.ri, k.ri, 0.01);
  }
}

// The disc a plotter paints at a round joint of a wide polyline: a 32-gon
// of the polyline's width, filled and outlined with a hairline.
std::string round_joint(PointD c, double w, const Rgb& rgb) {
  std::string s = colour(rgb, "rg") + colour(rgb, "RG") + "0 w ";
  for (int k = 0; k < 32; ++k) {
    const double a = 2 * PI * k / 32;
    s += fmt(c.x + w / 2 * std::cos(a)) + " " + fmt(c.y + w / 2 * std::sin(a)) + (k == 0 ? " m " : " l ");
  }
  return s + "h B\n";
}

// A rounded rectangle (20, 20) to (80, 60), corner radius 5, drawn the way
// a plotter draws a closed wide polyline with round joins: each straight
// run and corner arc its own strip, a disc of diameter `disc` (the width
// when 0) at the end of each, `between` painted after the strip `at`.
std::string rounded_rectangle(double w, const Rgb& rgb, const std::string& between = "", int at = -1,
                              double disc = 0) {
  if (disc == 0) disc = w;
  const PointD corner[] = {{75, 25}, {75, 55}, {25, 55}, {25, 25}};
  std::string s;
  for (int q = 0; q < 4; ++q) {
    const double a = -PI / 2 + q * PI / 2;
    const PointD c = corner[q], p0 = corner[(q + 3) % 4];
    const PointD from{p0.x + 5 * std::cos(a), p0.y + 5 * std::sin(a)}, to{c.x + 5 * std::cos(a), c.y + 5 * std::sin(a)};
    s += strip(band(from, to, w), rgb) + (2 * q == at ? between : "") + round_joint(to, disc, rgb);
    s += strip(arc_band(c, 5, w, a, a + PI / 2, 8), rgb) + (2 * q + 1 == at ? between : "") +
         round_joint({c.x + 5 * std::cos(a + PI / 2), c.y + 5 * std::sin(a + PI / 2)}, disc, rgb);
  }
  return s;
}

// Objects mode joins the pieces of a wide polyline across its round joints
// and takes the discs in; anything else painted at a joint keeps the pieces
// apart there. Faithful mode joins only pieces painted right after another.
TEST(Recover, RoundJoints) {
  const Rgb red{200, 0, 0}, blue{0, 0, 200};
  const struct {
    const char* name;
    std::string content;
    PlotterMode mode;
    size_t wides, donuts, absorbed, segments;
    bool closed;  // the first polyline
  } cases[] = {
      {"faithful", rounded_rectangle(0.5, red), PlotterMode::Faithful, 8, 8, 0, 0, false},
      {"objects", rounded_rectangle(0.5, red), PlotterMode::Objects, 1, 0, 8, 0, true},
      {"a disc of another colour", rounded_rectangle(0.5, red, round_joint({78, 20}, 0.5, blue), 0),
       PlotterMode::Objects, 2, 3, 6, 0, false},
      {"a line of another colour", rounded_rectangle(0.5, red, line({0, 0}, {5, 5}, 0.25, blue), 3),
       PlotterMode::Objects, 2, 2, 6, 1, false},
      {"discs narrower than the width", rounded_rectangle(0.5, red, "", -1, 0.3), PlotterMode::Objects, 8, 8, 0,
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Recovered r = recover(c.content, {}, SegmentForm::Settled, c.mode);
    EXPECT_EQ(r.res.wides.size(), c.wides);
    EXPECT_EQ(r.res.donuts.size(), c.donuts);
    EXPECT_EQ(r.res.stats.value("joints_absorbed", size_t{0}), c.absorbed);
    EXPECT_EQ(r.prim.nseg(), c.segments) << "every hairline outline goes";
    ASSERT_FALSE(r.res.wides.empty());
    EXPECT_EQ(r.res.wides[0].closed, c.closed);
  }
  // The closed outline is one polyline whose four corners are arcs.
  const Recovered r = recover(rounded_rectangle(0.5, red), {}, SegmentForm::Settled, PlotterMode::Objects);
  ASSERT_EQ(r.res.wides.size(), 1u);
  std::vector<Style> styles;
  Options opts;
  const auto [ents, counts] = wide_entities(r.res, styles, opts);
  ASSERT_EQ(ents.size(), 1u);
  const Entity& e = ents.begin()->second.at(0);
  EXPECT_EQ(e.kind, EntityKind::Wpl);
  EXPECT_TRUE(e.closed);
  EXPECT_NEAR(e.width, 50, 1);
  EXPECT_EQ(e.pts.size(), 16u);
  ASSERT_EQ(e.bulges.size(), 8u);
  int arcs = 0;
  for (double b : e.bulges)
    if (b != 0) arcs += std::abs(b - std::tan(PI / 8)) < 0.002;
  EXPECT_EQ(arcs, 4);
}

TEST(Recover, ItemValues) {
  const Rgb red{200, 0, 0};
  {
    SCOPED_TRACE("a straight strip");
    const Recovered r = recover("/OC /L1 BDC " + strip(band({10, 10}, {20, 10}, 0.5), red) + "EMC\n",
                                testsupport::PdfFixture().layer("L1", "Tracks"));
    ASSERT_EQ(r.res.wides.size(), 1u);
    const WideItem& w = r.res.wides[0];
    EXPECT_NEAR(w.w, 0.5, 1e-6);
    EXPECT_EQ(w.rgb, red);
    EXPECT_EQ(w.layer, "Tracks");
    EXPECT_FALSE(w.closed);
    ASSERT_EQ(w.pts.size(), 2u);
    EXPECT_NEAR(w.pts[0].x, 10, 1e-6);
    EXPECT_NEAR(w.pts[1].x, 20, 1e-6);
    EXPECT_EQ(w.pieces.size(), 1u);
  }
  {
    SCOPED_TRACE("ring of quarter strips round 5 mm");
    const Recovered r = recover(ring_of_quarters({50, 50}, 5, 1, red));
    ASSERT_EQ(r.res.donuts.size(), 1u);
    const DonutItem& d = r.res.donuts[0];
    EXPECT_NEAR(d.c.x, 50, 1e-4);
    EXPECT_NEAR(d.c.y, 50, 1e-4);
    EXPECT_NEAR(d.ro, 5.5, 0.01);
    EXPECT_NEAR(d.ri, 4.5, 0.01);
    EXPECT_EQ(d.seq, 6);  // the last of four fill-and-stroke operations, two paint orders each
  }
  {
    SCOPED_TRACE("round 20 mm: a closed wide polyline of four pieces");
    const Recovered r = recover(ring_of_quarters({50, 50}, 20, 1, red));
    ASSERT_EQ(r.res.wides.size(), 1u);
    EXPECT_TRUE(r.res.wides[0].closed);
    EXPECT_EQ(r.res.wides[0].pieces.size(), 4u);
    EXPECT_NEAR(r.res.wides[0].w, 1.0, 0.01);
  }
  {
    SCOPED_TRACE("half rings 6 apart: the larger paint order");
    std::string spacers;
    for (int i = 0; i < 4; ++i) spacers += SPACER;
    const Recovered r = recover(half_ring({50, 50}, 5, 1, 0, red) + spacers + half_ring({50, 50}, 5, 1, PI, red));
    ASSERT_EQ(r.res.donuts.size(), 1u);
    EXPECT_EQ(r.res.donuts[0].seq, 6);
    EXPECT_NEAR(r.res.donuts[0].ro, 5.5, 0.01);
    EXPECT_NEAR(r.res.donuts[0].ri, 4.5, 0.01);
  }
  {
    SCOPED_TRACE("a filled circle of 3 mm");
    const Recovered r = recover(disc_path({40, 40}, 3, red));
    ASSERT_EQ(r.res.donuts.size(), 1u);
    EXPECT_NEAR(r.res.donuts[0].ro, 3, 0.01);
    EXPECT_EQ(r.res.donuts[0].ri, 0);
  }
  {
    SCOPED_TRACE("two strips 2 apart join; the fills left keep their order");
    const Recovered r = recover("0 0 1 rg 100 100 5 5 re f\n" + strip(band({10, 10}, {20, 10}, 0.5), red) +
                                strip(band({20, 10}, {20, 30}, 0.52), red) + "0 1 0 rg 120 100 5 5 re f\n");
    ASSERT_EQ(r.res.wides.size(), 1u);
    EXPECT_NEAR(r.res.wides[0].w, (0.5 * 10 + 0.52 * 20) / 30, 1e-6);
    ASSERT_EQ(r.prim.fills.size(), 2u);
    EXPECT_EQ(r.prim.fills[0].rgb, (Rgb{0, 0, 255}));
    EXPECT_EQ(r.prim.fills[1].rgb, (Rgb{0, 255, 0}));
  }
}

// ================================================================== output

// Points (grid units, 2 per point) on an arc round (cx, cy) from angle a0 to
// a1 (degrees) in n steps.
std::vector<int64_t> arc_grid(double cx, double cy, double r, double a0, double a1, int n) {
  std::vector<int64_t> p;
  for (int k = 0; k <= n; ++k) {
    const double a = (a0 + (a1 - a0) * k / n) * PI / 180;
    p.push_back(round_even(cx + r * std::cos(a)));
    p.push_back(round_even(cy + r * std::sin(a)));
  }
  return p;
}

TEST(Output, SingleArc) {
  const double quarter = std::tan(PI / 8);  // tan(22.5°)
  struct Case {
    const char* name;
    std::vector<int64_t> pts;
    std::optional<double> bulge;
    double tol;
  } cases[] = {
      {"quarter counter-clockwise", arc_grid(0, 0, 1000, 0, 90, 8), quarter, 1e-3},
      {"quarter clockwise", arc_grid(0, 0, 1000, 90, 0, 8), -quarter, 1e-3},
      {"half circle", arc_grid(0, 0, 1000, 0, 180, 16), 1.0, 0},
      {"181° is a half circle too", arc_grid(0, 0, 1000, 0, 181, 16), 1.0, 0},
      {"half circle clockwise", arc_grid(0, 0, 1000, 180, 0, 16), -1.0, 0},
      {"three-quarter circle", arc_grid(0, 0, 1000, 0, 270, 24), std::tan(3 * PI / 8), 1e-3},
      {"9° of arc", arc_grid(0, 0, 10000, 0, 9, 6), std::tan(9 * PI / 720), 1e-3},
      {"7° stays straight", arc_grid(0, 0, 10000, 0, 7, 6), std::nullopt, 0},
      {"three points", arc_grid(0, 0, 1000, 0, 90, 2), std::nullopt, 0},
      {"a zig-zag", {0, 0, 100, 50, 200, 0, 300, 50, 400, 0}, std::nullopt, 0},
      {"an S turning both ways", [] {
         std::vector<int64_t> p = arc_grid(0, 0, 1000, 180, 90, 6);
         const auto q = arc_grid(0, 2000, 1000, 270, 360, 6);
         p.insert(p.end(), q.begin() + 2, q.end());
         return p;
       }(), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = detail::single_arc(c.pts);
    ASSERT_EQ(got.has_value(), c.bulge.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.bulge, c.tol);
    }
  }
}

// A piece in millimetres from grid points.
std::vector<PointD> mm(const std::vector<int64_t>& g) {
  std::vector<PointD> p;
  for (size_t i = 0; i + 1 < g.size(); i += 2) p.push_back({g[i] / 100.0, g[i + 1] / 100.0});
  return p;
}

TEST(Output, PiecesToBulges) {
  const double quarter = std::tan(PI / 8);
  struct Case {
    const char* name;
    std::vector<std::vector<PointD>> pieces;
    bool arcs;
    std::vector<double> pts;  // grid units
    std::vector<double> bulges;
  } cases[] = {
      {"three collinear points", {{{0, 0}, {1, 0}, {2, 0}}}, true, {0, 0, 200, 0}, {0, 0}},
      {"a quarter arc", {mm(arc_grid(0, 0, 1000, 0, 90, 8))}, true, {1000, 0, 0, 1000}, {quarter, 0}},
      {"the quarter arc with arcs off", {mm(arc_grid(0, 0, 1000, 0, 90, 2))}, false,
       {1000, 0, 707, 707, 0, 1000}, {0, 0, 0}},
      {"straight then arc", {{{-5, 0}, {10, 0}}, mm(arc_grid(1000, 1000, 1000, -90, 0, 8))}, true,
       {-500, 0, 1000, 0, 2000, 1000}, {0, quarter, 0}},
      {"pieces 4 grid units apart share a vertex", {{{0, 0}, {1, 0}}, {{1.04, 0}, {1.04, 1}}}, true,
       {0, 0, 104, 0, 104, 100}, {0, 0, 0}},
      {"6 apart: a straight segment between", {{{0, 0}, {1, 0}}, {{1.06, 0}, {1.06, 1}}}, true,
       {0, 0, 100, 0, 106, 0, 106, 100}, {0, 0, 0, 0}},
      {"an arc then a gap of 6", {mm(arc_grid(0, 0, 1000, 0, 90, 8)), {{0.06, 10}, {-5, 10}}}, true,
       {1000, 0, 0, 1000, 6, 1000, -500, 1000}, {quarter, 0, 0, 0}},
      {"a piece collapsing to a point is skipped", {{{0, 0}, {1, 0}}, {{3, 3}, {3.001, 3.001}}}, true,
       {0, 0, 100, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = detail::pieces_to_bulges(c.pieces, c.arcs);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->pts.size(), c.pts.size());
    for (size_t i = 0; i < c.pts.size(); ++i) EXPECT_EQ(got->pts[i], c.pts[i]) << i;
    ASSERT_EQ(got->bulges.size(), got->pts.size() / 2);
    for (size_t i = 0; i < c.bulges.size(); ++i) EXPECT_NEAR(got->bulges[i], c.bulges[i], 1e-3) << i;
  }
  EXPECT_FALSE(detail::pieces_to_bulges({{{1, 1}, {1.001, 1}}}, true));
  EXPECT_FALSE(detail::pieces_to_bulges({}, true));
}

TEST(Output, WideEntitiesAndStyles) {
  const Rgb red{200, 0, 0};
  WideResult w;
  // A straight polyline on layer A, an arc on layer B, a closed square.
  WideItem a;
  a.pts = {{0, 0}, {10, 0}};
  a.w = 0.5, a.rgb = red, a.seq = 7, a.layer = "A";
  WideItem b;
  b.pieces = {mm(arc_grid(0, 0, 1000, 0, 180, 16))};
  b.pts = b.pieces[0];
  b.w = 0.25, b.rgb = red, b.seq = 9, b.layer = "B";
  WideItem sq;
  sq.pieces = {{{0, 0}, {10, 0}}, {{10, 0}, {10, 10}}, {{10, 10}, {0, 10}}, {{0, 10}, {0, 0.03}}};
  sq.pts = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  sq.closed = true, sq.w = 1, sq.rgb = red, sq.seq = 11, sq.layer = "A";
  w.wides = {a, b, sq};
  DonutItem d;
  d.c = {5, 6}, d.ro = 2, d.ri = 1, d.rgb = red, d.seq = 12, d.layer = "B";
  DonutItem disc = d;
  disc.ri = 0, disc.layer = "C", disc.seq = 13;
  w.donuts = {d, disc};

  std::vector<Style> styles(3);  // the page's own
  Options opts;
  auto [ents, counts] = wide_entities(w, styles, opts);
  // One style per colour and layer, numbered after the page's, width 0 and
  // marked wide; a polyline and a donut of one layer share it.
  ASSERT_EQ(styles.size(), 6u);
  const char* layers[] = {"A", "B", "C"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(styles[3 + i].layer, layers[i]);
    EXPECT_EQ(styles[3 + i].rgb, red);
    EXPECT_EQ(styles[3 + i].width_mm, 0.0);
    EXPECT_FALSE(styles[3 + i].dash_mm);
    EXPECT_TRUE(styles[3 + i].wide);
  }
  EXPECT_EQ(counts, Json({{"wide_with_arcs", 1}}));
  ASSERT_EQ(ents.size(), 3u);
  ASSERT_EQ(ents[3].size(), 2u);
  const Entity& ea = ents[3][0];
  EXPECT_EQ(ea.kind, EntityKind::Wpl);
  EXPECT_EQ(ea.pts, (std::vector<double>{0, 0, 1000, 0}));
  EXPECT_TRUE(ea.bulges.empty());  // no arc: no bulges at all
  EXPECT_FALSE(ea.closed);
  EXPECT_EQ(ea.width, 50);
  EXPECT_EQ(ea.seq, 7);
  // The square's last vertex lay within 5 grid units of its first: dropped.
  const Entity& esq = ents[3][1];
  EXPECT_TRUE(esq.closed);
  EXPECT_EQ(esq.pts, (std::vector<double>{0, 0, 1000, 0, 1000, 1000, 0, 1000}));
  EXPECT_EQ(esq.width, 100);
  ASSERT_EQ(ents[4].size(), 2u);
  const Entity& eb = ents[4][0];
  EXPECT_EQ(eb.pts, (std::vector<double>{1000, 0, -1000, 0}));
  EXPECT_EQ(eb.bulges, (std::vector<double>{1, 0}));
  const Entity& ed = ents[4][1];
  EXPECT_EQ(ed.kind, EntityKind::Donut);
  EXPECT_EQ(ed.cx, 500);
  EXPECT_EQ(ed.cy, 600);
  EXPECT_EQ(ed.r, 150);  // (2 + 1) / 2 mm
  EXPECT_EQ(ed.width, 100);
  EXPECT_EQ(ed.seq, 12);
  const Entity& edisc = ents[5][0];
  EXPECT_EQ(edisc.r, 100);  // a full disc: mid radius ro / 2, width ro
  EXPECT_EQ(edisc.width, 200);

  // With arcs off nothing is bent.
  std::vector<Style> styles2(3);
  opts.arcs = false;
  auto [flat, counts2] = wide_entities(w, styles2, opts);
  EXPECT_EQ(counts2, Json({{"wide_with_arcs", 0}}));
  EXPECT_TRUE(flat[4][0].bulges.empty());
  EXPECT_GT(flat[4][0].pts.size(), 4u);
}

// ============================================================== bad input

TEST(BadInput, FillsStayFills) {
  const Rgb red{200, 0, 0};
  auto page_of = [&](std::vector<Ring> rings) {
    PagePrimitives p;
    Fill f;
    f.rgb = red;
    f.polys = std::move(rings);
    p.fills.push_back(std::move(f));
    Style hair;
    hair.rgb = red;
    p.styles.push_back(hair);
    p.seg = {1000, 1000, 1100, 1000};
    p.sst = {0};
    p.ssq = {0};
    return p;
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<PointD> nan_strip = band({10, 10}, {20, 10}, 0.5);
  nan_strip[2].x = NAN;
  std::vector<PointD> huge_strip = band({1e300, 10}, {2e300, 10}, 0.5);
  std::vector<PointD> inf_strip = band({10, 10}, {20, 10}, 0.5);
  inf_strip[3].y = inf;
  std::vector<PointD> far_strip = band({1e12, 0}, {1e12 + 10, 0}, 0.5);
  // A million triangles of one strip.
  std::vector<PointD> long_strip;
  for (int k = 0; k < 500001; ++k) {
    long_strip.push_back({k * 0.01, 0.25});
    long_strip.push_back({k * 0.01, -0.25});
  }
  struct Case {
    const char* name;
    std::vector<Ring> rings;
  } cases[] = {
      {"a strip point that is not a number", triangles(nan_strip)},
      {"a strip at 1e300", triangles(huge_strip)},
      {"an infinite strip point", triangles(inf_strip)},
      {"a strip a billion kilometres out", triangles(far_strip)},
      {"a million triangles", triangles(long_strip)},
      // A bow-tie, and a ring that touches itself at a point.
      {"a ring crossing itself", {{{0, 0}, {2, 2}, {2, 0}, {0, 2}}}},
      {"a ring touching itself", {{{0, 0}, {4, 0}, {4, 4}, {2, 0}, {0, 4}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.rings.size();
    PagePrimitives p = page_of(std::move(c.rings));
    const WideResult r = recover_wide(p);
    EXPECT_EQ(r.wides.size() + r.donuts.size(), 0u);
    EXPECT_EQ(r.stats["wide_fills_replaced"], 0);
    ASSERT_EQ(p.fills.size(), 1u);
    EXPECT_EQ(p.fills[0].polys.size(), n);
    EXPECT_EQ(p.nseg(), 1u);
  }
  // The recognisers answer, they do not fail.
  EXPECT_FALSE(strip_to_polyline(triangles(nan_strip), nullptr));
  EXPECT_FALSE(detail::shape_of(triangles(nan_strip)));
  // A ring crossing itself too often to repair is no shape.
  EXPECT_FALSE(detail::shape_of(std::vector<Ring>{testsupport::scribble(0, 0, 5, 400)}));
  const std::vector<Ring> bow_tie{{{0, 0}, {2, 2}, {2, 0}, {0, 2}}};
  const auto bow = detail::shape_of(bow_tie);
  ASSERT_TRUE(bow);
  EXPECT_FALSE(shape_to_donut(*bow, 12));
}

// ======================================================= whole conversions

using OJson = nlohmann::ordered_json;

OJson done_of(const testsupport::RunResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  if (r.messages.empty() || r.messages.back().kind != "DONE") {
    ADD_FAILURE() << "no DONE last:\n" << r.out;
    return OJson::object();
  }
  return r.messages.back().body;
}

// What ezdxf reads from DXF files (tests/read_page_dxf.py), one record per file.
OJson read_dxf(const std::vector<std::string>& files) {
  std::vector<std::string> argv{PLOTMILL_PYTHON, PLOTMILL_SOURCE_DIR "/tests/read_page_dxf.py"};
  argv.insert(argv.end(), files.begin(), files.end());
  const testsupport::RunResult r = testsupport::run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return OJson::parse(r.out, nullptr, false);
}

// A sheet drawn the way a plotter draws it: two wide tracks of straight runs
// and arcs, a donut of four quarter strips, a filled dot, the hairline
// outlines of every triangle, and an ordinary 0.25 mm line.
std::string plotter_sheet() {
  const Rgb red{200, 0, 0}, blue{0, 0, 200}, black{0, 0, 0};
  return strip(band({20, 20}, {60, 20}, 0.6), red) + strip(arc_band({60, 40}, 20, 0.6, -PI / 2, 0, 16), red) +
         strip(band({80, 40}, {80, 80}, 0.6), red) + SPACER + SPACER + SPACER +
         strip(band({100, 60}, {110, 60}, 0.4), red) + strip(arc_band({120, 60}, 10, 0.4, PI, 0, 24), red) +
         SPACER + SPACER + SPACER + ring_of_quarters({40, 120}, 3, 0.8, blue) + disc_path({60, 120}, 1, blue) +
         line({10, 150}, {100, 150}, 0.25, black);
}

struct WantPolyline {
  const char* name;
  double width;
  std::vector<double> pts;  // millimetres
  std::vector<double> bulges;
  bool closed;
};

TEST(ConvertWide, PlotterSheetReadBackInBothReleases) {
  const bool ezdxf = testsupport::run_command({PLOTMILL_PYTHON, "-c", "import ezdxf"}).exit_code == 0;
  if (!ezdxf) GTEST_SKIP() << "python3-ezdxf is not installed";
  const auto page = write_page(plotter_sheet());
  const auto out = page->dir / "out";
  const OJson done = done_of(testsupport::run_plotmill(
      {"convert", OJson{{"pdf", page->pdf.string()}, {"outdir", out.string()}, {"version", "both"}}.dump()}));
  ASSERT_EQ(done["results"].size(), 1u);
  const OJson& res = done["results"][0];
  const OJson& stats = res["stats"];
  EXPECT_EQ(stats["wide_polylines"], 2);
  EXPECT_EQ(stats["donuts"], 2);
  EXPECT_EQ(stats["wide_fills_replaced"], 10);
  EXPECT_EQ(stats["wide_with_arcs"], 2);
  EXPECT_EQ(stats["entities"]["wpl"], 2);
  EXPECT_EQ(stats["entities"]["donut"], 2);
  EXPECT_EQ(stats["entities"]["hatch"], 0);
  EXPECT_EQ(stats["entities"]["line"], 1);  // the 0.25 mm line; every hairline went
  // The counters sit after the cleaning's and before the entities'.
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.items()) keys.push_back(k);
  const auto at = std::find(keys.begin(), keys.end(), "wide_polylines");
  ASSERT_NE(at, keys.end());
  EXPECT_EQ(std::vector<std::string>(at - 1, at + 6),
            (std::vector<std::string>{"fills", "wide_polylines", "donuts", "wide_fills_replaced",
                                      "hairlines_removed", "wide_with_arcs", "entities"}));

  const double tan45 = std::tan(PI / 8);
  const WantPolyline want[] = {
      {"track with a quarter arc", 0.6, {20, 20, 60, 20, 80, 40, 80, 80}, {0, tan45, 0, 0}, false},
      {"track with a half circle", 0.4, {100, 60, 110, 60, 130, 60}, {0, -1, 0}, false},
      {"donut", 0.8, {37, 120, 43, 120}, {1, 1}, true},
      {"filled dot", 1.0, {59.5, 120, 60.5, 120}, {1, 1}, true},
  };
  const std::vector<std::string> files{res["files"]["dxf"], res["files"]["dxf_r12"]};
  const OJson docs = read_dxf(files);
  ASSERT_EQ(docs.size(), 2u);
  for (const OJson& doc : docs) {
    SCOPED_TRACE(doc["file"].get<std::string>());
    ASSERT_FALSE(doc.contains("exception")) << doc["exception"];
    EXPECT_EQ(doc["errors"], OJson::array());
    const bool r12 = doc["dxfversion"] == "AC1009";
    std::vector<OJson> wide;
    for (const OJson& e : doc["entities"])
      if ((e["kind"] == "LWPOLYLINE" || e["kind"] == "POLYLINE") && e["width"].get<double>() > 0) wide.push_back(e);
    ASSERT_EQ(wide.size(), std::size(want));
    for (size_t i = 0; i < wide.size(); ++i) {
      const WantPolyline& w = want[i];
      const OJson& e = wide[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(e["kind"], r12 ? "POLYLINE" : "LWPOLYLINE");
      EXPECT_NEAR(e["width"].get<double>(), w.width, 0.005);
      EXPECT_EQ(e["closed"], w.closed);
      ASSERT_EQ(e["pts"].size() * 2, w.pts.size());
      for (size_t j = 0; j < w.pts.size(); ++j) EXPECT_NEAR(e["pts"][j / 2][j % 2].get<double>(), w.pts[j], 0.01);
      ASSERT_EQ(e["bulges"].size(), w.bulges.size());
      for (size_t j = 0; j < w.bulges.size(); ++j) EXPECT_NEAR(e["bulges"][j].get<double>(), w.bulges[j], 0.002);
    }
  }

  // LibreCAD draws both files.
  if (!testsupport::on_path("librecad")) GTEST_SKIP() << "librecad is not installed";
  const auto lc = testsupport::librecad_dxf2pdf({files[0], files[1]}, page->dir.path());
  EXPECT_EQ(lc.exit_code, 0) << lc.out << lc.err;
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(f).replace_extension(".pdf"))) << f;
}

// Strokes wider than the largest lineweight (2.11 mm) keep their width as
// constant-width polylines, in both releases and whether or not wide
// recovery runs; round ends come as discs. Thinner strokes keep their
// lineweight.
TEST(ConvertWide, StrokesWiderThanTheLargestLineweight) {
  const bool ezdxf = testsupport::run_command({PLOTMILL_PYTHON, "-c", "import ezdxf"}).exit_code == 0;
  if (!ezdxf) GTEST_SKIP() << "python3-ezdxf is not installed";
  const Rgb red{200, 0, 0}, blue{0, 0, 200}, green{0, 150, 0};
  const auto page = write_page(line({10, 10}, {60, 10}, 3.81, red) + line({10, 40}, {60, 40}, 1.27, blue) +
                               "1 J " + line({10, 70}, {60, 70}, 3.0, green) + line({80, 70}, {80, 70}, 3.0, green));
  struct Want {
    const char* name;
    double width;
    std::vector<double> pts;  // millimetres
    bool closed;
  };
  const Want want[] = {
      {"3.81 mm stroke", 3.81, {10, 10, 60, 10}, false},
      {"3.0 mm stroke with round ends", 3.0, {10, 70, 60, 70}, false},
      {"its start", 1.5, {9.25, 70, 10.75, 70}, true},
      {"its end", 1.5, {59.25, 70, 60.75, 70}, true},
      {"a round dot", 1.5, {79.25, 70, 80.75, 70}, true},
  };
  for (const bool wide : {true, false}) {
    const auto out = page->dir / (wide ? "on" : "off");
    const OJson done = done_of(testsupport::run_plotmill(
        {"convert", OJson{{"pdf", page->pdf.string()}, {"outdir", out.string()}, {"version", "both"}, {"wide", wide}}
                        .dump()}));
    ASSERT_EQ(done["results"].size(), 1u);
    const OJson& res = done["results"][0];
    EXPECT_EQ(res["stats"]["wide_strokes"], 3);  // two strokes and a dot
    const OJson docs = read_dxf({res["files"]["dxf"], res["files"]["dxf_r12"]});
    ASSERT_EQ(docs.size(), 2u);
    for (const OJson& doc : docs) {
      SCOPED_TRACE(doc["file"].get<std::string>());
      EXPECT_EQ(doc["errors"], OJson::array());
      const bool r12 = doc["dxfversion"] == "AC1009";
      std::vector<OJson> wides, lines;
      for (const OJson& e : doc["entities"]) {
        if ((e["kind"] == "LWPOLYLINE" || e["kind"] == "POLYLINE") && e["width"].get<double>() > 0) wides.push_back(e);
        if (e["kind"] == "LINE") lines.push_back(e);
      }
      ASSERT_EQ(wides.size(), std::size(want));
      for (size_t i = 0; i < wides.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_NEAR(wides[i]["width"].get<double>(), want[i].width, 0.005);
        EXPECT_EQ(wides[i]["closed"], want[i].closed);
        ASSERT_EQ(wides[i]["pts"].size() * 2, want[i].pts.size());
        for (size_t j = 0; j < want[i].pts.size(); ++j)
          EXPECT_NEAR(wides[i]["pts"][j / 2][j % 2].get<double>(), want[i].pts[j], 0.01);
      }
      ASSERT_EQ(lines.size(), 1u);  // the 1.27 mm stroke
      if (!r12) {
        EXPECT_EQ(doc["layers"][lines[0]["layer"].get<std::string>()]["lineweight"], 120);
      }
    }
  }
}

TEST(ConvertWide, SwitchedOff) {
  const auto page = write_page(plotter_sheet());
  const auto out = page->dir / "out";
  const OJson done = done_of(testsupport::run_plotmill(
      {"convert", OJson{{"pdf", page->pdf.string()}, {"outdir", out.string()}, {"wide", false}}.dump()}));
  ASSERT_EQ(done["results"].size(), 1u);
  const OJson& stats = done["results"][0]["stats"];
  for (const char* k : {"wide_polylines", "donuts", "wide_fills_replaced", "hairlines_removed", "wide_with_arcs"})
    EXPECT_FALSE(stats.contains(k)) << k;
  EXPECT_FALSE(stats["entities"].contains("wpl"));
  EXPECT_FALSE(stats["entities"].contains("donut"));
  EXPECT_EQ(stats["entities"]["hatch"], 10);
}

}  // namespace
}  // namespace plotmill
