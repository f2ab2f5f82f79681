/*
 * Checks the path from recorded PDF drawing and text to grid segments, fills and text records,
 * first on hand-built records and then on small PDFs written to disk. The helpers at the top build
 * path items and draw or clip records, and run() feeds them in order to one extractor, so a clip
 * record affects the records after it according to their level. Results are mostly carried back
 * from integer grid units to page points before they are compared, with tolerances that allow for
 * the grid's rounding. The helper functions for curves, colours, dashes, clips and spans are also
 * called directly, with their cases held in tables. The PDF tests write a page, open it again and
 * extract it, and the last one walks a corpus and checks invariants in place of fixed values.
 */
#include "core/extract.h"
#include "core/page_geom.h"
#include "core/page_read.h"
#include "core/rings.h"
#include "core/rounding.h"

#include "support/corpus.h"
#include "support/pdf_fixture.h"
#include "support/run.h"
#include "support/shapes.h"

#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <memory>
#include <numbers>

namespace plotmill {
namespace {

using pdf::DrawRecord;
using pdf::DrawType;
using pdf::PathItem;

// ------------------------------------------------------------------ helpers

PathItem L(double x0, double y0, double x1, double y1) {
  // A line fills two of the four point slots. The other two stay at the origin, so code that walks
  // the points has to look at the kind first.
  return {'l', {{x0, y0}, {x1, y1}, {}, {}}};
}
PathItem C(pdf::Point a, pdf::Point b, pdf::Point c, pdf::Point d) { return {'c', {a, b, c, d}}; }
// The two points are opposite corners and may come in either order. The RectOf cases pass (5, 6)
// before (1, 2) on purpose.
PathItem Re(double x0, double y0, double x1, double y1) {
  return {'r', {{x0, y0}, {x1, y1}, {}, {}}};
}
// Corners in the walk's order: upper-left, upper-right, lower-left, lower-right.
PathItem Qu(pdf::Point ul, pdf::Point ur, pdf::Point ll, pdf::Point lr) { return {'q', {ul, ur, ll, lr}}; }

// Four cubic arcs approximating a circle.
std::vector<PathItem> circle(double cx, double cy, double r) {
  // The usual arm length for a quarter circle, 4/3 · tan(22.5°) ≈ 0.5523 times the radius.
  const double k = 0.5522847498 * r;
  // Each arc starts from the same expression that ended the one before, so the joints are equal to
  // the last bit. That matters because a subpath continues only on exact equality; a gap of one
  // bit would split the circle into several subpaths.
  return {C({cx + r, cy}, {cx + r, cy + k}, {cx + k, cy + r}, {cx, cy + r}),
          C({cx, cy + r}, {cx - k, cy + r}, {cx - r, cy + k}, {cx - r, cy}),
          C({cx - r, cy}, {cx - r, cy - k}, {cx - k, cy - r}, {cx, cy - r}),
          C({cx, cy - r}, {cx + k, cy - r}, {cx + r, cy - k}, {cx + r, cy})};
}

// The box of the control points, not of the curve itself. A Bézier curve lies within the hull of
// its control points, so the box contains it but can be larger. With no items the box comes back
// inverted, from 1e300 to -1e300, which is why clip() avoids calling this on an empty list.
pdf::Rect bounds_of(const std::vector<PathItem>& items) {
  pdf::Rect b{1e300, 1e300, -1e300, -1e300};
  for (const auto& it : items) {
    // Lines and rectangles leave slots 2 and 3 at (0, 0). Reading four points for them would
    // stretch the box to the page's origin.
    const int n = it.kind == 'c' || it.kind == 'q' ? 4 : 2;
    for (int i = 0; i < n; ++i) {
      b.x0 = std::min(b.x0, it.p[i].x);
      b.y0 = std::min(b.y0, it.p[i].y);
      b.x1 = std::max(b.x1, it.p[i].x);
      b.y1 = std::max(b.y1, it.p[i].y);
    }
  }
  return b;
}

// The default seqno of -1 stands for a record without a paint number; the extractor then numbers
// it by its place among the drawing records, as PaintOrderAndFillRecords shows. Both colours start
// as three-component black, so a test sets just what it is about.
DrawRecord path(DrawType type, std::vector<PathItem> items, int level = 0, int64_t seqno = -1) {
  DrawRecord r;
  r.type = type;
  r.level = level;
  // The box has to be taken before the items are moved into the record on the next line, since the
  // vector may be empty afterwards.
  r.rect = bounds_of(items);
  r.items = std::move(items);
  r.seqno = seqno;
  r.color = {3, {0, 0, 0, 0}};
  r.fill = {3, {0, 0, 0, 0}};
  return r;
}

DrawRecord clip(std::vector<PathItem> items, int level = 0) {
  DrawRecord r;
  r.type = DrawType::Clip;
  r.level = level;
  // An empty clip keeps the record's default rect instead of the inverted box that bounds_of()
  // would give for no items.
  if (!items.empty()) r.rect = bounds_of(items);
  r.items = std::move(items);
  return r;
}

// An upright A4 page: page space maps to millimetres by PT2MM, y flipped.
const PageGeom A4(pdf::Matrix{}, 595, 842);

// A result's segments back in page space (points, y down).
std::vector<Seg> segs_pt(const PagePrimitives& p) {
  // The inverse of the grid mapping: units over Q give millimetres, over PT2MM give points, and y
  // is turned over by the page height. For example gx = 2540 is 25.4 mm and so 72 pt, while gy = 0
  // is y = 842 on the A4 page. The rounding to the grid is not undone, so callers compare with a
  // tolerance.
  std::vector<Seg> out;
  for (size_t i = 0; i < p.nseg(); ++i) {
    auto back = [&](int64_t gx, int64_t gy) {
      return std::pair{gx / double(Q) / PT2MM, p.geom.h - gy / double(Q) / PT2MM};
    };
    const auto [x0, y0] = back(p.seg[4 * i], p.seg[4 * i + 1]);
    const auto [x1, y1] = back(p.seg[4 * i + 2], p.seg[4 * i + 3]);
    out.push_back({x0, y0, x1, y1});
  }
  return out;
}

// One extractor sees the whole list, because clips and the count of drawing records carry over
// from one step to the next. Results are complete after finish(), which also turns an empty list
// into an empty result.
PagePrimitives run(const std::vector<DrawRecord>& recs, const PageGeom& geom = A4) {
  VectorExtractor ex(geom);
  for (const auto& r : recs) ex.step(r);
  return ex.finish();
}

// at() throws on a missing key, so a counter that was renamed or dropped fails the test instead of
// reading as 0.
int64_t stat(const PagePrimitives& p, const char* key) { return p.stat.at(key).get<int64_t>(); }

// Area of an even-odd fill's rings (in the rings' unit squared).
double fill_area(const Fill& f) {
  // shape() may give a null geometry, which counts as area 0 here so that geos::area() is not
  // handed a null pointer.
  geos::Geom g = shape(f.polys, f.evenodd);
  return g ? geos::area(g.get()) : 0.0;
}

constexpr double MM2 = PT2MM * PT2MM;  // square millimetres per square point

// ============================================================ path helpers

TEST(Flatten, PieceCountFollowsControlPolygonLength) {
  // The count has a floor of 3 pieces, reached by lengths 1 and 2.8, and a ceiling of 32, reached
  // by 42.9 and kept up to 500. Between them it grows with the length: 9 pieces for 10 pt and 23
  // for 30 pt. Several later tests rest on these numbers.
  struct Case {
    double len;
    size_t pieces;
  } cases[] = {{1, 3}, {2.8, 3}, {10, 9}, {30, 23}, {42.9, 32}, {50, 32}, {500, 32}};
  for (const auto& c : cases) {
    std::vector<PointD> out;
    // A straight control polygon along x of the given length.
    const PointD p0{5, 7}, p1{5 + c.len / 3, 7}, p2{5 + 2 * c.len / 3, 7}, p3{5 + c.len, 7};
    detail::flatten(p0, p1, p2, p3, out);
    EXPECT_EQ(out.size(), c.pieces) << "length " << c.len;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().x, p3.x);  // the end is hit exactly, the start is not repeated
    EXPECT_EQ(out.back().y, p3.y);
    EXPECT_NE(out.front().x, p0.x);
  }
}

// The control points of the usual circular construction of the arc from a0
// over `sweep` (radians, signed) round (cx, cy), with arm factor k·tan(sweep/4)
// (k = 4/3 is the exact one, writers round it).
std::array<PointD, 4> circular_bezier(double cx, double cy, double r, double a0, double sweep, double k = 4.0 / 3.0) {
  // The arm takes the sign of the sweep, so a clockwise arc gets its arms turned round without a
  // case of its own. For a quarter of radius 30 the arm is 4/3 · 0.41421 · 30 ≈ 16.57.
  const double a1 = a0 + sweep, h = k * std::tan(sweep / 4) * r;
  const PointD p0{cx + r * std::cos(a0), cy + r * std::sin(a0)}, p3{cx + r * std::cos(a1), cy + r * std::sin(a1)};
  // The inner points lie on the tangents at the ends: forwards from p0 along (-sin a0, cos a0),
  // and backwards from p3 along the same form at a1. With centre (10, 20), radius 30 and a0 = 0
  // that gives p0 = (40, 20) and a first arm ending at (40, 36.57).
  return {p0, PointD{p0.x - h * std::sin(a0), p0.y + h * std::cos(a0)},
          PointD{p3.x + h * std::sin(a1), p3.y - h * std::cos(a1)}, p3};
}

// Rows that must be refused carry zeros for centre, radius and sweep, which are not read. Dividing
// a factor by tan(π/8) cancels the tangent inside circular_bezier for a quarter turn, so the arm
// is exactly 0.5523 or 0.551915 times the radius. The refused rows cover unequal arms, straight
// and S-shaped curves, and the degenerate cases of zero arms and coinciding ends.
TEST(CircularArc, RecognisesTheCircularConstruction) {
  constexpr double PI = std::numbers::pi;
  struct Case {
    const char* name;
    std::array<PointD, 4> b;
    bool circular;
    double cx, cy, r, sweep;
  } cases[] = {
      {"quarter, counter-clockwise", circular_bezier(10, 20, 30, 0, PI / 2), true, 10, 20, 30, PI / 2},
      {"quarter, clockwise", circular_bezier(10, 20, 30, PI / 2, -PI / 2), true, 10, 20, 30, -PI / 2},
      {"arm factor rounded to 0.5523", circular_bezier(0, 0, 100, 1, PI / 2, 0.5523 / std::tan(PI / 8)), true, 0,
       0, 100, PI / 2},
      {"arm factor that halves the error", circular_bezier(0, 0, 100, 1, PI / 2, 0.551915 / std::tan(PI / 8)),
       true, 0, 0, 100, PI / 2},
      {"half circle in one curve", circular_bezier(-5, 5, 2.8, 0.3, PI), true, -5, 5, 2.8, PI},
      {"small sweep", circular_bezier(50, 50, 170, 2, 0.1), true, 50, 50, 170, 0.1},
      {"quarter of an ellipse", {PointD{10, 0}, {10, 3.3}, {5.5, 6}, {0, 6}}, false, 0, 0, 0, 0},
      {"arms of unequal length", {PointD{10, 0}, {10, 6}, {5.5, 10}, {0, 10}}, false, 0, 0, 0, 0},
      {"straight", {PointD{0, 0}, {1, 1}, {2, 2}, {3, 3}}, false, 0, 0, 0, 0},
      {"S curve", {PointD{0, 0}, {5, 5}, {5, -5}, {10, 0}}, false, 0, 0, 0, 0},
      {"arms of length 0", {PointD{0, 0}, {0, 0}, {10, 10}, {10, 10}}, false, 0, 0, 0, 0},
      {"start and end equal", {PointD{0, 0}, {5, 5}, {-5, 5}, {0, 0}}, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = detail::circular_arc(c.b[0], c.b[1], c.b[2], c.b[3]);
    ASSERT_EQ(a.has_value(), c.circular);
    if (!a) continue;
    // Centre and radius are allowed an error in proportion to the radius, as rows run from 2.8 to
    // 170 pt. The rounded arm factors must still give back the exact circle, because the ends and
    // the tangents fix it.
    EXPECT_NEAR(a->cx, c.cx, 1e-6 * c.r);
    EXPECT_NEAR(a->cy, c.cy, 1e-6 * c.r);
    EXPECT_NEAR(a->r, c.r, 1e-6 * c.r);
    // The sweep is compared with its sign, so a clockwise quarter has to come back as -π/2 and not
    // as its positive twin.
    EXPECT_NEAR(a->sweep, c.sweep, 1e-9);
    // The start angle is expected in atan2's range from -π to π. The start angles used in the
    // accepted rows (0, π/2, 1, 0.3 and 2) lie inside it, so no turn of 2π has to be taken off.
    EXPECT_NEAR(a->a0, std::atan2(c.b[0].y - c.cy, c.b[0].x - c.cx), 1e-9);
  }
}

// The counts follow from the largest step whose sagitta is 0.02 pt, at most 10° and with the total
// held between 2 and 64. For radius 100 the step is 2 · acos(1 - 0.0002) ≈ 0.04 rad, so a quarter
// of 1.571 rad needs 39.3, rounded up to 40. Radius 600 would need 97 and stops at 64; a sweep of
// 0.01 would need one and gets 2.
TEST(CircularArc, FlattenedOnTheCircle) {
  constexpr double PI = std::numbers::pi;
  struct Case {
    double r, sweep;
    size_t pieces;
  } cases[] = {
      {1, PI / 2, 9},     // 10° pieces on small circles
      {30, PI / 2, 22},   // a sagitta of 0.02 pt
      {100, PI / 2, 40},
      {600, PI / 2, 64},  // at most 64
      {100, -0.1, 3},
      {100, 0.01, 2},     // at least 2
  };
  for (const auto& c : cases) {
    const auto b = circular_bezier(3, 4, c.r, 0.7, c.sweep);
    const auto a = detail::circular_arc(b[0], b[1], b[2], b[3]);
    ASSERT_TRUE(a) << c.r;
    std::vector<PointD> out;
    // The curve's own end point is handed over besides the arc. An end computed from centre and
    // angle could differ in its last bits, and the next item would then start a new subpath.
    detail::flatten_arc(*a, b[3], out);
    EXPECT_EQ(out.size(), c.pieces) << c.r;
    // The points must lie on the circle itself, to within rounding. A flattened Bézier curve with
    // a rounded arm would deviate by far more than 1e-9 of the radius.
    for (const PointD& p : out) EXPECT_NEAR(std::hypot(p.x - 3, p.y - 4), c.r, 1e-9 * c.r) << c.r;
    EXPECT_EQ(out.back().x, b[3].x);  // the end exactly, so that the subpath continues
    EXPECT_EQ(out.back().y, b[3].y);
  }
}

TEST(Subpaths, SplittingAndClosing) {
  // The smallest possible gap, to show that joining compares coordinates exactly and has no
  // tolerance.
  const double nudge = std::nextafter(20.0, 30.0);  // one bit away from 20
  struct Case {
    const char* name;
    std::vector<PathItem> items;
    // Plays the part of a record's close_path flag. It acts on the last subpath alone, and on an
    // empty list it has nothing to close.
    bool close_last;
    std::vector<std::vector<PointD>> pts;
    std::vector<bool> closed;
  } cases[] = {
      {"rectangle", {Re(0, 0, 10, 5)}, false, {{{0, 0}, {10, 0}, {10, 5}, {0, 5}}}, {true}},
      {"quad walks ul ur lr ll",
       {Qu({0, 0}, {10, 1}, {1, 10}, {11, 11})},
       false,
       {{{0, 0}, {10, 1}, {11, 11}, {1, 10}}},
       {true}},
      {"joined lines", {L(0, 0, 20, 0), L(20, 0, 20, 5)}, false, {{{0, 0}, {20, 0}, {20, 5}}}, {false}},
      {"last-bit gap starts anew",
       {L(0, 0, 20, 0), L(nudge, 0, 20, 5)},
       false,
       {{{0, 0}, {20, 0}}, {{nudge, 0}, {20, 5}}},
       {false, false}},
      {"a-b-a becomes a closed pair", {L(0, 0, 9, 9), L(9, 9, 0, 0)}, false, {{{0, 0}, {9, 9}}}, {true}},
      {"explicit return closes", {L(0, 0, 9, 0), L(9, 0, 9, 9), L(9, 9, 0, 0)}, false,
       {{{0, 0}, {9, 0}, {9, 9}}}, {true}},
      {"closePath closes only the last",
       {L(0, 0, 9, 0), L(9, 0, 9, 9), L(20, 0, 29, 0), L(29, 0, 29, 9)},
       true,
       {{{0, 0}, {9, 0}, {9, 9}}, {{20, 0}, {29, 0}, {29, 9}}},
       {false, true}},
      {"rectangle ends the open subpath",
       {L(0, 0, 5, 0), Re(1, 1, 2, 2), L(5, 0, 5, 5)},
       false,
       {{{0, 0}, {5, 0}}, {{1, 1}, {2, 1}, {2, 2}, {1, 2}}, {{5, 0}, {5, 5}}},
       {false, true, false}},
      {"no items", {}, true, {}, {}},
  };
  for (const auto& c : cases) {
    const Subpaths sp = detail::subpaths(c.items, c.close_last);
    // The sizes are asserted, not merely expected, because the loops below index the expected
    // lists by the actual sizes.
    ASSERT_EQ(sp.size(), c.pts.size()) << c.name;
    for (size_t i = 0; i < sp.size(); ++i) {
      const auto p = sp.points(i);
      ASSERT_EQ(p.size(), c.pts[i].size()) << c.name << " subpath " << i;
      for (size_t k = 0; k < p.size(); ++k) {
        // Exact equality is meant: splitting copies coordinates and must not compute with them.
        EXPECT_EQ(p[k].x, c.pts[i][k].x) << c.name << " subpath " << i << " point " << k;
        EXPECT_EQ(p[k].y, c.pts[i][k].y) << c.name << " subpath " << i << " point " << k;
      }
      EXPECT_EQ(sp.runs[i].closed, c.closed[i]) << c.name << " subpath " << i;
    }
  }
}

TEST(Subpaths, CurvesContinueTheSubpath) {
  // Line, then a 10 pt curve from its end: one subpath of 1 + 1 + 9 points.
  const std::vector<PathItem> items{L(0, 0, 10, 0), C({10, 0}, {10, 3}, {14, 3}, {14, 0})};
  const Subpaths sp = detail::subpaths(items, false);
  ASSERT_EQ(sp.size(), 1u);
  // The curve's control polygon is 3 + 4 + 3 = 10 pt long, which the flattening turns into 9
  // points without its start. The start is already there as the end of the line.
  EXPECT_EQ(sp.runs[0].n, 11u);
  EXPECT_EQ(sp.points(0).back().x, 14);
}

// The first number is the count of components and decides how the rest are read: 0 none, 1 grey, 3
// RGB, 4 CMYK. Components are held to 0..1 and scaled by 255 with halves to even, so 0.5 gives
// 127.5 and then 128. In CMYK each channel is (1 - ink)(1 - key): yellow 1 with key 0.5 gives 128,
// 128, 0.
TEST(Colour, Conversion) {
  struct Case {
    const char* name;
    pdf::Colour in;
    std::optional<Rgb> out;
  } cases[] = {
      {"missing", {0, {}}, std::nullopt},
      {"grey half rounds to even", {1, {0.5f}}, Rgb{128, 128, 128}},
      {"rgb", {3, {1.f, 0.f, 0.2f}}, Rgb{255, 0, 51}},
      {"rgb clamped", {3, {1.5f, -0.2f, 0.f}}, Rgb{255, 0, 0}},
      {"cmyk black", {4, {0.f, 0.f, 0.f, 1.f}}, Rgb{0, 0, 0}},
      {"cmyk cyan", {4, {1.f, 0.f, 0.f, 0.f}}, Rgb{0, 255, 255}},
      {"cmyk half key", {4, {0.f, 0.f, 1.f, 0.5f}}, Rgb{128, 128, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::rgb(c.in), c.out) << c.name;
}

// Unusable lengths go first and the odd count is judged afterwards. So {2, -1, 4} becomes {2, 4}
// and is not doubled, while {NAN, 2, INFINITY} becomes {2} and then {2, 2}. A pattern whose
// lengths add up to next to nothing counts as solid. The phase has no influence on the result, so
// styles that differ just in phase can be shared.
TEST(Dash, LengthsOfAStyle) {
  using V = std::vector<double>;
  struct Case {
    const char* name;
    V lengths;
    double phase;
    std::optional<V> out;
  } cases[] = {
      {"solid", {}, 0, std::nullopt},
      {"solid with a phase", {}, 4, std::nullopt},
      {"nothing on or off", {0, 0}, 0, std::nullopt},
      {"lengths summing to next to nothing", {4e-7, 4e-7}, 0, std::nullopt},
      {"one length repeats", {3}, 0, V{3, 3}},
      {"phase ignored", {3, 2}, 1.5, V{3, 2}},
      {"negative dropped", {2, -1, 4}, 0, V{2, 4}},
      {"odd count doubled", {1, 2, 3}, 0, V{1, 2, 3, 1, 2, 3}},
      {"three decimals", {0.12345, 1}, 0, V{0.123, 1}},
      {"half to even", {0.0625, 1}, 0, V{0.062, 1}},
      {"not finite dropped", {NAN, 2, INFINITY}, 0, V{2, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::dash_lengths(pdf::Dash{c.lengths, c.phase}), c.out) << c.name;
}

// 0.125 and 0.375 are exact in binary and so are true halves, which go to the even digit: 0.12 and
// 0.38. 1.005 and 2.675 are stored slightly below what is written, so they are no halves and go
// down to 1.0 and 2.67. A width that is not a number becomes 0.
TEST(Width, RoundsToTwoDecimalsHalvesToEven) {
  struct Case {
    double in, out;
  } cases[] = {{0.004, 0}, {0.351, 0.35}, {0.349, 0.35}, {0.36, 0.36}, {0.125, 0.12},
               {0.375, 0.38}, {1.005, 1.0}, {2.675, 2.67}, {-0.0, 0}, {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(detail::round_width(c.in), c.out) << c.in;
}

// ============================================================ extraction

TEST(Extract, EmptyPage) {
  // No record is stepped at all, so this covers finish() on an extractor that has only been
  // constructed.
  const PagePrimitives p = run({});
  EXPECT_EQ(p.nseg(), 0u);
  EXPECT_TRUE(p.seg.empty());
  EXPECT_TRUE(p.styles.empty());
  EXPECT_TRUE(p.fills.empty());
  std::vector<std::string> keys;
  // The counters have to exist with value 0 even on an empty page. Their order is part of the
  // check, since the keys are collected into a vector as they are iterated.
  for (const auto& [k, v] : p.stat.items()) {
    keys.push_back(k);
    EXPECT_EQ(v.get<int64_t>(), 0) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"paths", "clipped_out", "clips_shaped", "fills_clipped",
                                            "strokes_shape_clipped", "out_of_range"}));
}

TEST(Extract, LineMapsToTheGrid) {
  // Page space (72, 0) is 25.4 mm right of the left edge, at the top.
  const PagePrimitives p = run({path(DrawType::Stroke, {L(72, 0, 0, 842)}, 0, 5)});
  ASSERT_EQ(p.nseg(), 1u);
  // 72 pt are 25.4 mm and so 2540 units. The start is at y = 0, the top of the page, which the
  // flip turns into the full height: 842 pt ≈ 297.04 mm, or 29704 units. The end at the bottom
  // left corner becomes 0, 0.
  EXPECT_EQ(p.seg, (std::vector<int64_t>{2540, round_even(842 * PT2MM * Q), 0, 0}));
  // A seqno that is given is passed on as the paint order. The style index is 0 because styles are
  // numbered from the first one met.
  EXPECT_EQ(p.ssq[0], 5);
  EXPECT_EQ(p.sst[0], 0);
  EXPECT_EQ(stat(p, "paths"), 1);
}

TEST(Extract, RotatedPageGeometry) {
  // A page turned by 90 degrees: 842 × 595 displayed.
  const PageGeom g(pdf::Matrix{0, 1, -1, 0, 842, 0}, 842, 595);
  const PagePrimitives p = run({path(DrawType::Stroke, {L(0, 0, 10, 0)})}, g);
  ASSERT_EQ(p.nseg(), 1u);
  // Coordinates lie as x0, y0, x1, y1, so k = 0 and k = 2 visit the two ends. The limits include
  // the page's edges, as the line starts in a corner of the page.
  for (int k = 0; k < 4; k += 2) {
    EXPECT_GE(p.seg[k], 0);
    EXPECT_LE(p.seg[k], round_even(g.w_mm * Q));
    EXPECT_GE(p.seg[k + 1], 0);
    EXPECT_LE(p.seg[k + 1], round_even(g.h_mm * Q));
  }
}

// A closed ring gets one more segment from its last point to its first, as in (60, 10) to (50, 0)
// for the closed second subpath. A ring of two points is the exception: its closing segment would
// run back over the first one, so a single segment comes out.
TEST(Extract, StrokeSegmentsPerShape) {
  struct Case {
    const char* name;
    std::vector<PathItem> items;
    bool close_path;
    std::vector<Seg> segs;  // page space
  } cases[] = {
      {"rectangle is a closed loop", {Re(10, 10, 20, 30)}, false,
       {{10, 10, 20, 10}, {20, 10, 20, 30}, {20, 30, 10, 30}, {10, 30, 10, 10}}},
      {"quad in outline order", {Qu({10, 10}, {20, 10}, {10, 30}, {20, 30})}, false,
       {{10, 10, 20, 10}, {20, 10, 20, 30}, {20, 30, 10, 30}, {10, 30, 10, 10}}},
      {"a-b-a is one segment", {L(10, 10, 50, 10), L(50, 10, 10, 10)}, false, {{10, 10, 50, 10}}},
      {"closePath closes the last subpath only",
       {L(0, 0, 10, 0), L(10, 0, 10, 10), L(50, 0, 60, 0), L(60, 0, 60, 10)}, true,
       {{0, 0, 10, 0}, {10, 0, 10, 10}, {50, 0, 60, 0}, {60, 0, 60, 10}, {60, 10, 50, 0}}},
      {"single closed line has no closing twin", {L(10, 10, 50, 10)}, true, {{10, 10, 50, 10}}},
  };
  for (const auto& c : cases) {
    DrawRecord r = path(DrawType::Stroke, c.items);
    r.close_path = c.close_path;
    const auto got = segs_pt(run({r}));
    ASSERT_EQ(got.size(), c.segs.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Rounding to the grid moves a coordinate by up to 0.005 mm, which is 0.0142 pt, so 0.02 is
      // just wide enough.
      EXPECT_NEAR(got[i].x0, c.segs[i].x0, 0.02) << c.name << " " << i;
      EXPECT_NEAR(got[i].y0, c.segs[i].y0, 0.02) << c.name << " " << i;
      EXPECT_NEAR(got[i].x1, c.segs[i].x1, 0.02) << c.name << " " << i;
      EXPECT_NEAR(got[i].y1, c.segs[i].y1, 0.02) << c.name << " " << i;
    }
  }
}

// Paint at 0.04 is dropped and at 0.05 is kept, for stroke and fill apart from each other, so a
// FillStroke can lose one half and keep the other. A missing opacity means fully opaque. A fill of
// 0.98 still counts as opaque; one of 0.5 is kept but marked.
TEST(Extract, Opacity) {
  struct Case {
    const char* name;
    DrawType type;
    std::optional<double> stroke_alpha, fill_alpha;
    size_t segs, fills;
    bool opaque;
  } cases[] = {
      {"stroke 0.04", DrawType::Stroke, 0.04, {}, 0, 0, true},
      {"stroke 0", DrawType::Stroke, 0.0, {}, 0, 0, true},
      {"stroke unset", DrawType::Stroke, {}, {}, 4, 0, true},
      {"stroke 0.05", DrawType::Stroke, 0.05, {}, 4, 0, true},
      {"fill 0.5", DrawType::Fill, {}, 0.5, 0, 1, false},
      {"fill 0.98", DrawType::Fill, {}, 0.98, 0, 1, true},
      {"fill unset", DrawType::Fill, {}, {}, 0, 1, true},
      {"fill 0.04", DrawType::Fill, {}, 0.04, 0, 0, true},
      {"fill 0.04 keeps its stroke", DrawType::FillStroke, 1.0, 0.04, 4, 0, true},
      {"stroke 0.04 keeps its fill", DrawType::FillStroke, 0.04, 1.0, 0, 1, true},
  };
  for (const auto& c : cases) {
    DrawRecord r = path(c.type, {Re(10, 10, 20, 20)});
    r.stroke_opacity = c.stroke_alpha;
    r.fill_opacity = c.fill_alpha;
    const PagePrimitives p = run({r});
    EXPECT_EQ(p.nseg(), c.segs) << c.name;
    ASSERT_EQ(p.fills.size(), c.fills) << c.name;
    // The opaque column has no meaning in rows without a fill, and fills[0] must not be touched
    // there.
    if (c.fills) {
      EXPECT_EQ(p.fills[0].opaque, c.opaque) << c.name;
    }
    // A path too faint to be drawn is still counted as a path, so the counter tells how many were
    // handled and not how many left a trace.
    EXPECT_EQ(stat(p, "paths"), 1) << c.name;
  }
  // The single-line fast path honours the opacity too.
  DrawRecord line = path(DrawType::Stroke, {L(0, 0, 10, 10)});
  line.stroke_opacity = 0.04;
  EXPECT_EQ(run({line}).nseg(), 0u);
}

// A style is found again by its width rounded to two decimals of a point, its RGB, its dash
// lengths and its layer. New styles are numbered in the order they first appear, so the expected
// indices depend on the order of the add() calls. Colour is compared after conversion, which is
// why a record with no colour shares the black style 0.
TEST(Extract, StylesSharedByRoundedWidthColourDashLayer) {
  std::vector<DrawRecord> recs;
  auto add = [&](double w, pdf::Colour col, pdf::Dash dash, std::string layer) {
    DrawRecord r = path(DrawType::Stroke, {L(0, 0, 10, 10)});
    r.width = w;
    r.color = col;
    r.dash = std::move(dash);
    r.layer = std::move(layer);
    recs.push_back(r);
  };
  const pdf::Colour black{3, {0, 0, 0}}, grey{1, {0.5f}}, none{0, {}};
  add(0.351, black, {}, "");     // 0
  add(0.349, black, {}, "");     // 0: same after rounding
  add(0.36, black, {}, "");      // 1
  add(0.35, none, {}, "");       // 0: no colour is black
  add(0.35, grey, {}, "");       // 2
  add(0.35, black, {{3}, 0}, "");  // 3
  add(0.35, black, {{3, 3}, 7}, "");  // 3: same lengths, phase ignored
  add(0.35, black, {}, "Dims");  // 4
  add(0.004, black, {}, "");     // 5: a hairline
  const PagePrimitives p = run(recs);
  // Nine segments use six styles. The dash {3} is repeated to {3, 3} before the lookup, so it
  // falls together with the record that writes both lengths out.
  EXPECT_EQ(p.sst, (std::vector<int64_t>{0, 0, 1, 0, 2, 3, 3, 4, 5}));
  ASSERT_EQ(p.styles.size(), 6u);
  // The width is rounded in points and converted afterwards: 0.351 becomes 0.35 pt and then about
  // 0.1235 mm.
  EXPECT_DOUBLE_EQ(p.styles[0].width_mm, 0.35 * PT2MM);
  EXPECT_EQ(p.styles[2].rgb, (Rgb{128, 128, 128}));
  ASSERT_TRUE(p.styles[3].dash_mm);
  EXPECT_EQ(p.styles[3].dash_mm->size(), 2u);
  EXPECT_DOUBLE_EQ((*p.styles[3].dash_mm)[0], 3 * PT2MM);
  EXPECT_FALSE(p.styles[0].dash_mm);
  EXPECT_EQ(p.styles[4].layer, "Dims");
  EXPECT_EQ(p.styles[5].width_mm, 0.0);
}

TEST(Extract, PaintOrderAndFillRecords) {
  // Two nested rectangles in a single record, with the even-odd rule, make a square with a hole.
  // Being a FillStroke, the record yields one fill and also eight segments.
  DrawRecord fs = path(DrawType::FillStroke, {Re(10, 10, 20, 20), Re(12, 12, 18, 18)}, 0, 41);
  fs.even_odd = true;
  fs.fill = {3, {1.f, 0.5f, 0.f}};
  fs.layer = "Walls";
  DrawRecord noseq = path(DrawType::Stroke, {L(0, 0, 5, 5)});  // the walk's third drawing record
  DrawRecord tri = path(DrawType::Fill, {L(0, 0, 10, 0), L(10, 0, 5, 8)}, 0, 7);  // open: filling closes it
  const PagePrimitives p = run({fs, clip({Re(0, 0, 100, 100)}), tri, noseq});
  ASSERT_EQ(p.fills.size(), 2u);
  const Fill& f = p.fills[0];
  EXPECT_EQ(f.seq, 41);
  EXPECT_TRUE(f.evenodd);
  EXPECT_EQ(f.rgb, (Rgb{255, 128, 0}));
  EXPECT_EQ(f.layer, "Walls");
  ASSERT_EQ(f.polys.size(), 2u);
  EXPECT_NEAR(f.polys[0][0].x, 10 * PT2MM, 1e-12);
  // Fills stay in millimetres as floating-point numbers, unlike segments, which are integers on
  // the grid. That is why 1e-12 can be asked for here.
  EXPECT_NEAR(f.polys[0][0].y, (842 - 10) * PT2MM, 1e-12);
  // The outer square covers 10 · 10 = 100 and the hole 6 · 6 = 36 square points, so 64 are left.
  // Without the even-odd rule the area would come out larger.
  EXPECT_NEAR(fill_area(f), (100 - 36) * MM2, 1e-9);
  EXPECT_FALSE(p.fills[1].evenodd);
  // Two lines give three points, and the ring is not closed by repeating the first one.
  EXPECT_EQ(p.fills[1].polys[0].size(), 3u);
  // fill first, then its 8 stroke segments with the same paint order
  ASSERT_EQ(p.nseg(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p.ssq[i], 41);
  EXPECT_EQ(p.ssq[8], 3);  // clip records do not count
  EXPECT_EQ(stat(p, "paths"), 3);
}

// A fill's rings held flat: more rings than their ends hold in place, of
// different lengths, added both ways. Each ring keeps its own points in
// order, through copies and moves, and the rings can be refilled after
// being cleared.
TEST(FillRings, EachRingKeepsItsPoints) {
  // Five rings of 3, 4, 5, 6 and 7 points, 25 in all. The coordinates encode the ring and the
  // index (x = 10k + j, y = -j), so a point that lands in the wrong ring or place is noticed.
  Rings rings;
  for (int k = 0; k < 5; ++k) {
    Ring ring;
    for (int j = 0; j < 3 + k; ++j) ring.push_back({10.0 * k + j, -1.0 * j});
    // Odd rings are copied in whole; even ones reserve their room with append() and are written
    // through the range it returns. Alternating the two shows that they keep the same bookkeeping.
    if (k % 2 == 1)
      rings.push_back(ring);
    else
      std::copy(ring.begin(), ring.end(), rings.append(ring.size()).begin());
  }
  // Takes the rings by const reference so that the same checks run on the original, the copy and
  // the moved object. The ASSERTs leave this lambda only, not the test around it.
  auto check = [](const Rings& rs) {
    ASSERT_EQ(rs.size(), 5u);
    size_t k = 0, total = 0;
    for (const auto ring : rs) {
      ASSERT_EQ(ring.size(), 3 + k);
      for (size_t j = 0; j < ring.size(); ++j) {
        EXPECT_EQ(ring[j].x, 10.0 * static_cast<double>(k) + static_cast<double>(j));
        EXPECT_EQ(ring[j].y, -1.0 * static_cast<double>(j));
      }
      total += ring.size();
      ++k;
    }
    // The flat point list must hold exactly the rings' points, 25 here, with no gaps or leftovers
    // between rings.
    EXPECT_EQ(rs.points().size(), total);
  };
  check(rings);
  const Rings copy = rings;
  check(copy);
  // Taken after the copy was made and checked, so this also shows that copying left the source's
  // contents alone.
  Rings moved = std::move(rings);
  check(moved);
  // Refilling after clear() must start from offset 0. Ends left over from the five old rings would
  // make the new ring begin in the wrong place or have the wrong size.
  moved.clear();
  EXPECT_TRUE(moved.empty());
  moved.push_back(Ring{{0, 0}, {1, 0}, {1, 1}});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].size(), 3u);
  EXPECT_EQ(moved[0][2].y, 1.0);
}

// The short list of starts holds up to three entries in place and the rest
// in a block of its own: copies and moves between lists of every size on
// either side of that keep each list's entries.
TEST(FillRings, StartsCopyAndMoveAcrossSizes) {
  // Entry i holds 10i + 1, so the values differ from one another and from zero, and a lost or
  // shifted entry does not pass by accident.
  auto make = [](int n) {
    Starts s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<uint32_t>(10 * i + 1));
    return s;
  };
  auto holds = [](const Starts& s, int n) {
    if (s.size() != static_cast<size_t>(n)) return false;
    for (int i = 0; i < n; ++i)
      if (s[static_cast<size_t>(i)] != static_cast<uint32_t>(10 * i + 1)) return false;
    return true;
  };
  // Sizes 0 to 5 on both sides give 36 pairs, covering in place to in place, in place to block,
  // block to in place and block to block. In the last three, a list has to take on or give up a
  // block of its own.
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 6; ++b) {
      SCOPED_TRACE(testing::Message() << a << " <- " << b);
      Starts x = make(a), y = make(b);
      // Copy assignment over a list that already has contents. The source is checked as well,
      // because two lists sharing one block would show up there or in the steps that follow.
      x = y;
      EXPECT_TRUE(holds(x, b));
      EXPECT_TRUE(holds(y, b));
      Starts z = make(a);
      z = std::move(y);
      EXPECT_TRUE(holds(z, b));
      // The class promises more than a valid moved-from state: the source is empty and can be
      // filled again at once. The push_back that follows would go wrong if it still pointed to the
      // block it gave away.
      EXPECT_EQ(y.size(), 0u);
      y.push_back(1);
      EXPECT_TRUE(holds(y, 1));
      Starts m(std::move(z));
      EXPECT_TRUE(holds(m, b));
      m.clear();
      // Refills the cleared list to the size of the other side, so it may now need more or fewer
      // entries than the storage it took over was used for.
      for (int i = 0; i < a; ++i) m.push_back(static_cast<uint32_t>(10 * i + 1));
      EXPECT_TRUE(holds(m, a));
    }
}

TEST(Extract, DegenerateFillsAreDropped) {
  // A line-only fill and a two-point subpath enclose nothing.
  const PagePrimitives p = run({path(DrawType::Fill, {L(0, 0, 10, 10)}),
                                path(DrawType::Fill, {L(0, 0, 10, 0), L(10, 0, 0, 0)})});
  // Neither shape reaches the three distinct points a ring needs: the first is one line, and the
  // second goes out and back and is kept as a closed pair. Both are still counted as paths.
  EXPECT_TRUE(p.fills.empty());
  EXPECT_EQ(stat(p, "paths"), 2);
}

// Regression (issue 41): a segment or fill edge far beyond the page is cut
// where it leaves the page, keeping its direction, instead of being dropped
// (or, long ago, coming out as a short line from x = 0 when the grid
// conversion overflowed); an end that is not a number, or at infinity with
// no direction along an axis, drops it. Every case sits beside a normal
// line, which must come out unchanged. Page space: A4, y down; `want` in
// points, empty when nothing is drawn.
TEST(Extract, CoordinatesFarBeyondThePageAreCut) {
  // How rows follow from the numbers: with x infinite and y going to a finite 250, the rise is
  // nothing against the run, so the line stays at y = 100. From (-1e38, -3e37) to (1e38, 2e37) the
  // slope is 0.25, which puts y at -5e36 where x = 0, far from the page, so nothing is drawn.
  // 2.8e6 pt is large but fits the grid and is left uncut.
  const double inf = INFINITY, nan = std::nan("");
  const struct {
    const char* name;
    PathItem line;
    std::vector<Seg> want;
  } cases[] = {
      {"issue's line to x = 3e37", L(100, 100, 3e37, 100), {{100, 100, 595, 100}}},
      {"to x = +1e38", L(100, 100, 1e38, 100), {{100, 100, 595, 100}}},
      {"to x = -1e38", L(100, 100, -1e38, 100), {{100, 100, 0, 100}}},
      {"from y = -1e38", L(300, -1e38, 300, 400), {{300, 0, 300, 400}}},
      {"slanted to 1e38, direction kept", L(100, 100, 1e38, 1e38), {{100, 100, 595, 595}}},
      {"to x = +inf", L(100, 100, inf, 250), {{100, 100, 595, 100}}},
      {"to y = -inf", L(100, 100, 40, -inf), {{100, 100, 100, 0}}},
      {"from (-inf, -inf)", L(-inf, -inf, 100, 100), {}},
      {"both ends infinite", L(-inf, 100, inf, 100), {}},
      {"NaN end", L(100, 100, nan, 100), {}},
      {"axis-parallel, both ends far", L(-1e38, 420, 1e38, 420), {{0, 420, 595, 420}}},
      {"slanted, both ends far", L(-1e38, -3e37, 1e38, 2e37), {}},
      {"far, missing the page", L(-1e38, -10, 1e38, -10), {}},
      {"988 m off: within range, kept", L(0, 0, 2.8e6, 0), {{0, 0, 2.8e6, 0}}},
  };
  const Seg normal{50, 700, 250, 700};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ordinary line comes first in the same run, so its segment is index 0 and the case's own
    // segment, if there is one, is index 1.
    const PagePrimitives p = run({path(DrawType::Stroke, {L(normal.x0, normal.y0, normal.x1, normal.y1)}),
                                  path(DrawType::Stroke, {c.line})});
    const std::vector<Seg> got = segs_pt(p);
    ASSERT_EQ(got.size(), 1 + c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Seg& w = i == 0 ? normal : c.want[i - 1];
      const double tol = 0.01 / PT2MM;  // the grid holds 0.01 mm
      EXPECT_NEAR(got[i].x0, w.x0, tol) << i;
      EXPECT_NEAR(got[i].y0, w.y0, tol) << i;
      EXPECT_NEAR(got[i].x1, w.x1, tol) << i;
      EXPECT_NEAR(got[i].y1, w.y1, tol) << i;
    }
    // The expected counter is taken from the wording of the case's name, so renaming a row or
    // adding one with "within range" in its name changes what is checked. Cut, dropped and
    // missing-the-page lines count alike, one each.
    const bool in_range = std::string(c.name).find("within range") != std::string::npos;
    EXPECT_EQ(stat(p, "out_of_range"), in_range ? 0 : 1);
  }

  // A fill with one vertex at x = 1e38 (a square's corner dragged off):
  // cut to the page it is the part of the triangle on it; with a NaN vertex
  // it goes. The square beside it stays as it is.
  const PathItem far_fill[] = {L(100, 100, 300, 100), L(300, 100, 1e38, 300), L(1e38, 300, 100, 300),
                               L(100, 300, 100, 100)};
  // The vertex that is not a number appears as the end of one line and the start of the next. NaN
  // is unequal to itself, so these two never join by comparison.
  const PathItem nan_fill[] = {L(100, 100, 300, 100), L(300, 100, nan, 300), L(nan, 300, 100, 100)};
  const PagePrimitives f = run({path(DrawType::Fill, {Re(10, 10, 20, 20)}),
                                path(DrawType::Fill, std::vector<PathItem>(std::begin(far_fill), std::end(far_fill))),
                                path(DrawType::Fill, std::vector<PathItem>(std::begin(nan_fill), std::end(nan_fill)))});
  ASSERT_EQ(f.fills.size(), 2u);
  // The triangle that was cut and the one that was dropped count one each. The small square does
  // not count, and it has to keep its area of 100 square points.
  EXPECT_EQ(stat(f, "out_of_range"), 2);
  EXPECT_NEAR(fill_area(f.fills[0]), 100 * MM2, 1e-6);
  // On the page: from x = 100 to 595 between y = 100 and 300 (the edge
  // towards (1e38, 300) rises by 1e-33 pt on the page).
  EXPECT_NEAR(fill_area(f.fills[1]), 495 * 200 * MM2, 1);
  // Looks at the points of the cut fill's rings in one go. The slack of 1e-9 mm covers the
  // conversion from points.
  for (const PointD& q : f.fills[1].polys.points()) {
    EXPECT_GE(q.x, -1e-9);
    EXPECT_LE(q.x, 595 * PT2MM + 1e-9);
  }

  // A stroke 5e24 pt wide once reached the grid's integers as its width.
  DrawRecord wide = path(DrawType::Stroke, {L(0, 0, 10, 10)});
  // The width is what lies beyond the grid here; the line itself is an ordinary one.
  wide.width = 5e24;
  DrawRecord wide_fill = path(DrawType::FillStroke, {Re(0, 0, 10, 10)});
  wide_fill.width = 5e24;
  const PagePrimitives q = run({wide, wide_fill});
  // Both records are counted, once each, and both lose their stroke. The fill of the second does
  // not depend on the width and remains. No style may be registered for a stroke that is not
  // drawn, so the style list stays empty.
  EXPECT_EQ(stat(q, "out_of_range"), 2);
  EXPECT_EQ(q.nseg(), 0u);
  EXPECT_EQ(q.fills.size(), 1u);
  EXPECT_TRUE(q.styles.empty());
}

// ============================================================ clipping

TEST(Clip, RectangleClipIsBoxOnlyRotatedOneIsExact) {
  // The second argument is the enclosing clip, null at the outermost level. An upright rectangle
  // is described by its box alone, so no geometry is built for it.
  const auto box_entry = detail::make_clip(clip({Re(10, 20, 110, 70)}), nullptr);
  ASSERT_TRUE(box_entry->box);
  EXPECT_FALSE(box_entry->region);
  EXPECT_EQ(box_entry->box->x0, 10);
  EXPECT_EQ(box_entry->box->y1, 70);

  // The same rectangle turned by 10 degrees about its centre.
  const double a = 10 * std::numbers::pi / 180, cx = 60, cy = 45;
  auto rot = [&](double x, double y) {
    return pdf::Point{cx + (x - cx) * std::cos(a) - (y - cy) * std::sin(a),
                      cy + (x - cx) * std::sin(a) + (y - cy) * std::cos(a)};
  };
  const pdf::Point p[4] = {rot(10, 20), rot(110, 20), rot(110, 70), rot(10, 70)};
  DrawRecord rotated = clip({L(p[0].x, p[0].y, p[1].x, p[1].y), L(p[1].x, p[1].y, p[2].x, p[2].y),
                             L(p[2].x, p[2].y, p[3].x, p[3].y)});
  // The path has three drawn sides; this flag supplies the fourth.
  rotated.close_path = true;
  // Once turned, the rectangle no longer equals its box, so an exact region is needed, together
  // with its prepared form. Its area stays 100 · 50 = 5000, which a box round it would exceed.
  const auto exact = detail::make_clip(rotated, nullptr);
  ASSERT_TRUE(exact->region);
  EXPECT_TRUE(exact->prepared);
  EXPECT_NEAR(geos::area(exact->region.get()), 5000, 1e-6);

  // The clip stands at level 0 and the line at level 1, so the clip applies to it. The line passes
  // through the common centre (60, 45) and lies well inside, so it comes out whole.
  const PagePrimitives pp = run({rotated, path(DrawType::Stroke, {L(50, 40, 70, 50)}, 1)});
  EXPECT_EQ(stat(pp, "clips_shaped"), 1);
  EXPECT_EQ(pp.nseg(), 1u);
}

// The corners must follow the outline. The Z-walk visits four proper corners, but in an order
// whose outline crosses itself, so it is refused. Small deviations that vanish at three decimals,
// like 2.0001, are accepted.
TEST(Clip, RectOf) {
  struct Case {
    const char* name;
    std::vector<PathItem> items;
    std::optional<Box> box;
  } cases[] = {
      {"re item", {Re(5, 6, 1, 2)}, Box{1, 2, 5, 6}},
      {"drawn rectangle", {L(1, 2, 5, 2), L(5, 2, 5, 6), L(5, 6, 1, 6), L(1, 6, 1, 2)}, Box{1, 2, 5, 6}},
      {"within 3 decimals", {L(1, 2, 5, 2.0001), L(5, 2.0001, 5, 6), L(5, 6, 1, 6)}, Box{1, 2, 5, 6}},
      {"Z-walk is a bow-tie", {L(1, 2, 5, 2), L(5, 2, 1, 6), L(1, 6, 5, 6)}, std::nullopt},
      {"two rectangles", {Re(0, 0, 1, 1), Re(2, 2, 3, 3)}, std::nullopt},
      {"triangle", {L(0, 0, 5, 0), L(5, 0, 0, 5)}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Closing the path lets the rows with three drawn lines stand for four-sided shapes, and turns
    // the two lines of the triangle into a ring.
    const auto got = detail::rect_of(detail::subpaths(c.items, true));
    ASSERT_EQ(got.has_value(), c.box.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->x0, c.box->x0) << c.name;
      EXPECT_EQ(got->y0, c.box->y0) << c.name;
      EXPECT_EQ(got->x1, c.box->x1) << c.name;
      EXPECT_EQ(got->y1, c.box->y1) << c.name;
    }
  }
}

TEST(Clip, VisibilityUnderClips) {
  // A box clip at (100, 100)-(200, 200) governs level 1.
  const DrawRecord box = clip({Re(100, 100, 200, 200)});
  // A clip at level n governs deeper records until another clip at level n takes its place. The
  // two disjoint boxes share no area, so both of their paths vanish, including the one inside the
  // outer box. A clip that has neither items nor a scissor hides what it governs; it does not lift
  // the clipping.
  struct Case {
    const char* name;
    std::vector<DrawRecord> recs;
    size_t segs;
    int64_t clipped_out;
  } cases[] = {
      {"inside", {box, path(DrawType::Stroke, {L(120, 150, 180, 150)}, 1)}, 1, 0},
      {"outside", {box, path(DrawType::Stroke, {L(20, 150, 80, 150)}, 1)}, 0, 1},
      {"level 0 is never clipped", {box, path(DrawType::Stroke, {L(20, 150, 80, 150)}, 0)}, 1, 0},
      {"deeper than the stack is unclipped", {box, path(DrawType::Stroke, {L(20, 150, 80, 150)}, 3)}, 1, 0},
      {"group inside the clip passes it on",
       {box, [] { DrawRecord g; g.type = DrawType::Group; g.level = 1; return g; }(),
        path(DrawType::Stroke, {L(20, 150, 80, 150)}, 2)},
       0, 1},
      {"nested disjoint clips show nothing",
       {box, clip({Re(300, 300, 400, 400)}, 1), path(DrawType::Stroke, {L(320, 350, 380, 350)}, 2),
        path(DrawType::Stroke, {L(120, 150, 180, 150)}, 2)},
       0, 2},
      {"a sibling clip replaces the first",
       {box, clip({Re(300, 300, 400, 400)}, 0), path(DrawType::Stroke, {L(320, 350, 380, 350)}, 1)},
       1, 0},
      {"clip without items or scissor hides", {clip({}), path(DrawType::Stroke, {L(1, 1, 5, 5)}, 1)}, 0, 1},
      {"scissor-only clip acts as its box",
       {[] { DrawRecord c = clip({}); c.scissor = pdf::Rect{100, 100, 200, 200}; return c; }(),
        path(DrawType::Stroke, {L(120, 150, 180, 150)}, 1), path(DrawType::Stroke, {L(20, 150, 80, 150)}, 1)},
       1, 1},
      {"within 0.01 pt outside counts as inside",
       {box, path(DrawType::Stroke, {L(200.008, 120, 200.008, 180)}, 1)}, 1, 0},
  };
  for (const auto& c : cases) {
    const PagePrimitives p = run(c.recs);
    EXPECT_EQ(p.nseg(), c.segs) << c.name;
    EXPECT_EQ(stat(p, "clipped_out"), c.clipped_out) << c.name;
    // Each drawing record ends up in exactly one of the two counters, so their sum must equal the
    // number of records that are neither clip nor group.
    EXPECT_EQ(stat(p, "paths") + stat(p, "clipped_out"),
              static_cast<int64_t>(std::count_if(c.recs.begin(), c.recs.end(), [](const DrawRecord& r) {
                return r.type != DrawType::Clip && r.type != DrawType::Group;
              })))
        << c.name;
  }
}

TEST(Clip, MarginDecidesBetweenUnchangedAndCut) {
  const DrawRecord box = clip({Re(100, 100, 200, 200)});
  struct Case {
    double over;  // how far the path's box sticks out on the right
    double x1;    // expected end after extraction
  } cases[] = {{0.005, 200.005}, {0.02, 200}, {5, 200}};
  for (const auto& c : cases) {
    // An end left at 205 pt would be 7232 on the grid, against 7056 for one cut at 200.
    DrawRecord s = path(DrawType::Stroke, {L(150, 150, 200 + c.over, 150)}, 1);
    const auto got = segs_pt(run({box, s}, PageGeom(pdf::Matrix{}, 595, 842)));
    ASSERT_EQ(got.size(), 1u) << c.over;
    // Grid units are 0.01 mm (0.028 pt): compare through the grid.
    EXPECT_EQ(round_even(got[0].x1 * PT2MM * Q), round_even(c.x1 * PT2MM * Q)) << c.over;
  }
}

TEST(Clip, StrokeCutAtBox) {
  // Two joined lines give two separate results: cutting leaves gaps, so the pieces are not
  // chained. The second line follows y = x - 100 and meets the box just in its corner (200, 100);
  // it is kept as a segment of length zero.
  const auto got = segs_pt(run({clip({Re(100, 100, 200, 200)}),
                                path(DrawType::Stroke, {L(50, 150, 250, 150), L(250, 150, 150, 50)}, 1)}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0].x0, 100, 0.02);
  EXPECT_NEAR(got[0].x1, 200, 0.02);
  EXPECT_NEAR(got[1].x0, 200, 0.02);  // (250,150)->(150,50) enters at x = 200, y = 100
  EXPECT_NEAR(got[1].y0, 100, 0.02);
  EXPECT_NEAR(got[1].x1, 200, 0.02);
  EXPECT_NEAR(got[1].y1, 100, 0.02);
}

// The border belongs to the box, so a line along it is kept whole. The result runs in the
// direction of the input, as the reversed row shows, and a segment of length zero is kept if it
// lies inside.
TEST(Clip, LiangBarsky) {
  const Box b{0, 0, 10, 10};
  struct Case {
    const char* name;
    Seg in;
    std::optional<Seg> out;
  } cases[] = {
      {"inside", {1, 1, 9, 9}, Seg{1, 1, 9, 9}},
      {"crossing", {-5, 5, 15, 5}, Seg{0, 5, 10, 5}},
      {"diagonal through a corner region", {-5, -5, 5, 5}, Seg{0, 0, 5, 5}},
      {"outside", {11, 0, 20, 10}, std::nullopt},
      {"parallel outside", {-1, -1, -1, 11}, std::nullopt},
      {"on the border", {0, 2, 0, 8}, Seg{0, 2, 0, 8}},
      {"point inside", {3, 3, 3, 3}, Seg{3, 3, 3, 3}},
      {"point outside", {-3, 3, -3, 3}, std::nullopt},
      {"reversed", {15, 5, -5, 5}, Seg{10, 5, 0, 5}},
  };
  for (const auto& c : cases) {
    const auto got = detail::clip_seg(c.in.x0, c.in.y0, c.in.x1, c.in.y1, b);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.name;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->x0, c.out->x0) << c.name;
    EXPECT_DOUBLE_EQ(got->y0, c.out->y0) << c.name;
    EXPECT_DOUBLE_EQ(got->x1, c.out->x1) << c.name;
    EXPECT_DOUBLE_EQ(got->y1, c.out->y1) << c.name;
  }
}

// One clip cuts both halves of a FillStroke, and each half has its own counter. The counters are
// per path: the square's stroke counts once although two of its sides disappear.
TEST(Clip, CircularClipCutsFillAndStroke) {
  const double r = 50;
  DrawRecord circ = clip(circle(100, 100, r));
  // A square whose corner sits at the circle's centre: a quarter disc is left.
  DrawRecord sq = path(DrawType::FillStroke, {Re(100, 100, 200, 200)}, 1, 3);
  const PagePrimitives p = run({circ, sq});
  EXPECT_EQ(stat(p, "clips_shaped"), 1);
  EXPECT_EQ(stat(p, "fills_clipped"), 1);
  EXPECT_EQ(stat(p, "strokes_shape_clipped"), 1);
  ASSERT_EQ(p.fills.size(), 1u);
  // The cut outline is handed back as rings to be read by the even-odd rule, which later steps
  // must respect when they build its area.
  EXPECT_TRUE(p.fills[0].evenodd);
  const double quarter = std::numbers::pi * r * r / 4 * MM2;
  // A quarter disc of radius 50 has π · 2500 / 4 ≈ 1963.5 square points. The clip is a polygon of
  // flattened arcs, hence the margin of one percent.
  EXPECT_NEAR(fill_area(p.fills[0]), quarter, 0.01 * quarter);
  // Only the two square sides from the centre remain, 50 pt each.
  double len = 0;
  for (const Seg& s : segs_pt(p)) len += std::hypot(s.x1 - s.x0, s.y1 - s.y0);
  EXPECT_NEAR(len, 100, 0.5);
  // A path inside the circle is not cut, one across its edge is.
  const PagePrimitives q = run({circ, path(DrawType::Stroke, {Re(90, 90, 110, 110)}, 1),
                                path(DrawType::Stroke, {L(0, 100, 200, 100)}, 1)});
  EXPECT_EQ(stat(q, "strokes_shape_clipped"), 1);
  // Four uncut sides of the small square come first and then the chord, which is therefore index
  // 4. The square's corners are 14.1 pt from the centre, well within the radius.
  ASSERT_EQ(q.nseg(), 5u);
  const Seg cut = segs_pt(q)[4];
  EXPECT_NEAR(std::abs(cut.x1 - cut.x0), 2 * r, 0.1);
}

TEST(Clip, NestedClipsIntersect) {
  // A circle inside a box, then a box inside the circle's region.
  DrawRecord outer = clip({Re(0, 0, 150, 150)});
  DrawRecord circ = clip(circle(150, 150, 50), 1);
  DrawRecord inner = clip({Re(100, 100, 300, 300)}, 2);
  // A clip is built from its parent by raw pointer, outermost first. The entries stay in variables
  // of this test so the parents exist while their children are made.
  const auto e1 = detail::make_clip(outer, nullptr);
  const auto e2 = detail::make_clip(circ, e1.get());
  const auto e3 = detail::make_clip(inner, e2.get());
  ASSERT_TRUE(e2->region);
  EXPECT_NEAR(e2->box->x1, 150, 1e-9);  // a quarter disc
  ASSERT_TRUE(e3->region);              // a box inside an exact region stays exact
  // The inner box, 100 to 300, contains the whole quarter disc, so the intersection changes
  // nothing and the areas must agree.
  EXPECT_NEAR(geos::area(e3->region.get()), geos::area(e2->region.get()), 1e-6);
  // A box nested in a box intersects as numbers.
  const auto b2 = detail::make_clip(clip({Re(100, 50, 300, 120)}, 1), e1.get());
  // Both clips are upright boxes, so no region is built and the sides follow from the larger
  // minima and smaller maxima: x from 100 to 150 and y up to 120.
  EXPECT_FALSE(b2->region);
  EXPECT_EQ(b2->box->x0, 100);
  EXPECT_EQ(b2->box->x1, 150);
  EXPECT_EQ(b2->box->y1, 120);
}

// The triangle's long side is x + y = 10, so the line at y = 2 is inside from x = 0 to x = 8. A
// segment that meets the triangle in one point is dropped here, unlike in the box clip, where such
// a point is kept.
TEST(Clip, SegmentsAgainstRegion) {
  const geos::Geom tri = geos::polygon({{0, 0}, {10, 0}, {0, 10}});
  const std::vector<Seg> in{{-5, 2, 15, 2}, {20, 20, 30, 30}, {10, 0, 12, -2}, {1, 1, 2, 2}};
  const auto out = detail::clip_segs_shape(in, tri.get());
  ASSERT_EQ(out.size(), 2u);  // the touching one leaves only a point
  // The ends are compared through min and max, so the direction of the piece that comes back is
  // left open.
  EXPECT_NEAR(std::min(out[0].x0, out[0].x1), 0, 1e-9);
  EXPECT_NEAR(std::max(out[0].x0, out[0].x1), 8, 1e-9);
  EXPECT_NEAR(out[1].x1, 2, 1e-9);
  EXPECT_TRUE(detail::clip_segs_shape({}, tri.get()).empty());
}

// A box without height or width cannot be a valid polygon, so it becomes a line. This keeps
// perfectly horizontal or vertical paths usable in intersections.
TEST(Shape, RectGeom) {
  EXPECT_EQ(geos::type_id(detail::rect_geom(0, 0, 5, 5).get()), GEOS_POLYGON);
  EXPECT_EQ(geos::type_id(detail::rect_geom(0, 1, 5, 1).get()), GEOS_LINESTRING);
  EXPECT_EQ(geos::type_id(detail::rect_geom(2, 0, 2, 5).get()), GEOS_LINESTRING);
}


// ============================================================ texts

// A span of `text` (code points) starting at `origin`, each glyph `adv`
// points wide along `dir`.
pdf::TextSpan make_span(const std::u32string& text, pdf::Point origin, pdf::Point dir, double adv,
                        double size = 10, std::string font = "Helvetica", int flags = 0,
                        uint32_t color = 0) {
  pdf::TextSpan s;
  s.font = std::move(font);
  s.size = size;
  s.flags = flags;
  s.color = color;
  pdf::Point o = origin;
  for (char32_t c : text) {
    pdf::TextChar ch;
    ch.c = static_cast<int>(c);
    ch.origin = o;
    const pdf::Point e{o.x + dir.x * adv, o.y + dir.y * adv};
    // y runs down the page, so a glyph on a horizontal baseline reaches from y - size to y. The
    // comparison serves as a factor of 1 or 0, which leaves the box of other directions without
    // that height.
    ch.bbox = {std::min(o.x, e.x), std::min(o.y, e.y) - size * (dir.y == 0),
               std::max(o.x, e.x), std::max(o.y, e.y)};
    // For vertical text the height lies along x, so the box is replaced by one that reaches `size`
    // to the left of the baseline.
    if (dir.x == 0) ch.bbox = {o.x - size, std::min(o.y, e.y), o.x, std::max(o.y, e.y)};
    s.chars.push_back(ch);
    // The next glyph starts where this one ended, so a span of n glyphs is n · adv long.
    o = e;
  }
  return s;
}

// Wraps the spans in one line of one block. The direction belongs to the line and not to the span,
// so spans passed together share it.
TextResult texts(std::vector<pdf::TextSpan> spans, pdf::Point dir = {1, 0}, int block_type = 0) {
  pdf::TextLine line;
  line.dir = dir;
  line.spans = std::move(spans);
  pdf::TextBlock block;
  block.type = block_type;
  block.lines.push_back(std::move(line));
  return detail::text_items({block}, A4);
}

// Rotation is counter-clockwise as seen on the page although y runs down, so direction (0, -1) is
// 90 and (0, 1) is 270. Unreadable counts spans and not glyphs: two unmapped glyphs in one span
// give 1, and the span of size 0 is counted although it leaves no record. A record has an end
// point only if it is fitted, which a single glyph or a length of 0.6 pt does not allow.
TEST(Text, SpansToRecords) {
  struct Case {
    const char* name;
    pdf::TextSpan span;
    pdf::Point dir;
    std::optional<std::string> text;  // nullopt: no record
    double rot;
    bool fitted;
    int unreadable;
  } cases[] = {
      {"trimmed", make_span(U"  AB  ", {100, 100}, {1, 0}, 6), {1, 0}, "AB", 0, true, 0},
      {"blanks only", make_span(U"   ", {100, 100}, {1, 0}, 6), {1, 0}, std::nullopt, 0, false, 0},
      {"line break only", make_span(U"\n", {100, 100}, {1, 0}, 6), {1, 0}, std::nullopt, 0, false, 0},
      {"line breaks left out", make_span(U"A\r\nB", {100, 100}, {1, 0}, 6), {1, 0}, "AB", 0, true, 0},
      {"inner blanks kept", make_span(U"\u00a0A  B\t", {100, 100}, {1, 0}, 6), {1, 0}, "A  B", 0, true, 0},
      {"single glyph is not fitted", make_span(U"A", {100, 100}, {1, 0}, 6), {1, 0}, "A", 0, false, 0},
      {"too short to fit", make_span(U"AB", {100, 100}, {1, 0}, 0.3), {1, 0}, "AB", 0, false, 0},
      {"reading upwards", make_span(U"UP", {100, 100}, {0, -1}, 6), {0, -1}, "UP", 90, true, 0},
      {"reading downwards", make_span(U"DN", {100, 100}, {0, 1}, 6), {0, 1}, "DN", 270, true, 0},
      {"upside down", make_span(U"UD", {100, 100}, {-1, 0}, 6), {-1, 0}, "UD", 180, true, 0},
      {"unmapped glyphs", make_span(U"A\ufffdB\ufffd", {100, 100}, {1, 0}, 6), {1, 0}, "A?B?", 0, true, 1},
      {"invisible", [] { auto s = make_span(U"AB", {100, 100}, {1, 0}, 6); s.alpha = 0; return s; }(), {1, 0},
       std::nullopt, 0, false, 0},
      {"size 0 counted, skipped", make_span(U"\ufffd", {100, 100}, {1, 0}, 6, 0), {1, 0}, std::nullopt, 0,
       false, 1},
  };
  for (const auto& c : cases) {
    const TextResult r = texts({c.span}, c.dir);
    EXPECT_EQ(r.unreadable, c.unreadable) << c.name;
    ASSERT_EQ(r.items.size(), c.text ? 1u : 0u) << c.name;
    if (!c.text) continue;
    const TextItem& t = r.items[0];
    EXPECT_EQ(t.text, *c.text) << c.name;
    EXPECT_DOUBLE_EQ(t.rot, c.rot) << c.name;
    EXPECT_EQ(t.x2.has_value(), c.fitted) << c.name;
    EXPECT_EQ(t.y2.has_value(), c.fitted) << c.name;
    // The text height is 0.716 of the font size: 10 pt give 7.16 pt or about 2.526 mm. Rows that
    // produce a record use size 10, so one value serves them.
    EXPECT_NEAR(t.h, 10 * 0.716 * PT2MM, 1e-12) << c.name;
  }
}

TEST(Text, BaselineEndsAndAttributes) {
  // "  AB" at 6 pt per glyph: starts at the A (112, 100), ends after the B.
  const TextResult r = texts({make_span(U"  AB", {100, 100}, {1, 0}, 6, 10, "Arial-BoldMT", 0, 0xFF8000),
                              make_span(U"ok", {200, 100}, {1, 0}, 6, 10, "Helvetica-Black"),
                              make_span(U"ok", {300, 100}, {1, 0}, 6, 10, "Frutiger", 16),
                              make_span(U"ok", {400, 100}, {1, 0}, 6, 10, "")});
  ASSERT_EQ(r.items.size(), 4u);
  const TextItem& t = r.items[0];
  EXPECT_NEAR(t.x, 112 * PT2MM, 1e-12);
  EXPECT_NEAR(t.y, (842 - 100) * PT2MM, 1e-12);
  EXPECT_NEAR(*t.x2, 124 * PT2MM, 1e-12);
  EXPECT_NEAR(*t.y2, t.y, 1e-12);
  // The packed colour 0xFF8000 holds red in the high byte and blue in the low one.
  EXPECT_EQ(t.rgb, (Rgb{255, 128, 0}));
  EXPECT_EQ(t.font, "Arial-BoldMT");
  std::vector<bool> bold;
  std::vector<int64_t> seq;
  for (const auto& i : r.items) {
    bold.push_back(i.bold);
    seq.push_back(i.seq);
  }
  // The first two are bold by their font names, through "Bold" and "Black". The third has a plain
  // name and is bold by its flags value 16. An empty name with no flags is not bold.
  EXPECT_EQ(bold, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(seq, (std::vector<int64_t>{0, 1, 2, 3}));
}

TEST(Text, NonLatinKeepsWidthFactorOne) {
  const TextResult r = texts({make_span(U"\u03b1\u03b2\u03b3", {100, 100}, {1, 0}, 15)});
  ASSERT_EQ(r.items.size(), 1u);
  // These glyphs advance 15 pt at size 10, so they are very wide, but the factor is not derived
  // from them and stays at 1.
  EXPECT_EQ(r.items[0].wf, 1.0);
  EXPECT_EQ(r.items[0].text, "\u03b1\u03b2\u03b3");
}

TEST(Text, ImageBlocksAreSkipped) {
  // Block type 1 marks an image. The same span in a block of type 0 gives a record, as the cases
  // above show.
  EXPECT_TRUE(texts({make_span(U"AB", {100, 100}, {1, 0}, 6)}, {1, 0}, 1).items.empty());
}

// ============================================================ on PDF pages

struct FixturePage {
  // The order of the members matters: they are destroyed from the last to the first, so the page
  // goes before its document, and the document before the directory that holds its file.
  testsupport::TempDir dir;
  std::optional<pdf::Document> doc;
  std::optional<pdf::Page> page;
};

// A one-page PDF of the given content (and resources), opened.
std::unique_ptr<FixturePage> open_fixture(testsupport::PdfFixture& fx, const std::string& content,
                                          double w = 595, double h = 842, int rotate = 0) {
  fx.page(content, w, h, rotate);
  auto f = std::make_unique<FixturePage>();
  const auto file = f->dir / "fixture.pdf";
  // The file must be complete on disk before it is opened on the next line.
  fx.save(file);
  f->doc.emplace(pdf::Document::open(file.string()));
  f->page.emplace(f->doc->load_page(0));
  return f;
}

// The fixture comes by value so that a caller can prepare states and layers in it first. The open
// page ends with this function, while the extracted result is returned and used on its own.
PagePrimitives vectors_of(const std::string& content, testsupport::PdfFixture fx = {}) {
  auto f = open_fixture(fx, content);
  return extract_vectors(*f->page, nullptr);
}

// The far line of Extract.CoordinatesFarBeyondThePageAreCut through MuPDF: user space scaled by 1e36 along x (numbers of a
// content stream cannot be written that large: MuPDF reads a literal beyond
// 2^31 modulo 2^32, so 3e37 written out arrives as 0). The line from 100 pt
// to 3e37 pt is cut at the page's right edge; the normal line is unchanged.
TEST(ExtractPdf, HugeCoordinatesCutToThePage) {
  // One step scales x by 1e9 and y by 1e-9. Used four times, it turns the 30 units of the line
  // into 3e37 pt, while every number written in the stream stays small enough to be read
  // correctly.
  const std::string scale = "1000000000 0 0 0.000000001 0 0 cm ";
  const PagePrimitives p = vectors_of("1 w 100 200 m 300 200 l S q 1 0 0 1 100 742 cm " + scale + scale + scale +
                                      scale + "0 0 m 30 0 l S Q");
  const std::vector<Seg> got = segs_pt(p);
  ASSERT_EQ(got.size(), 2u);
  const double tol = 0.01 / PT2MM;
  EXPECT_NEAR(got[0].x0, 100, tol);
  EXPECT_NEAR(got[0].x1, 300, tol);
  // PDF user space runs y up, page space y down: 842 - 200 = 642 for the normal line, and 842 -
  // 742 = 100 for the far one.
  EXPECT_NEAR(got[0].y0, 642, tol);
  EXPECT_NEAR(got[1].x0, 100, tol);
  EXPECT_NEAR(got[1].x1, 595, tol);
  EXPECT_NEAR(got[1].y0, 100, tol);
  EXPECT_NEAR(got[1].y1, 100, tol);
  EXPECT_EQ(stat(p, "out_of_range"), 1);
}

// The segment counts repeat the flattening table on real content. The 10 pt curve has a control
// polygon of 3 + 4 + 3 and gives 9 segments, with the line before it 10; the 50 pt one has 20 + 10
// + 20 and reaches the ceiling of 32.
TEST(ExtractPdf, PathsFromContentStreams) {
  struct Case {
    const char* name;
    const char* content;
    size_t segs, fills;
  } cases[] = {
      {"empty page", "", 0, 0},
      {"10 pt curve", "10 10 m 10 13 l S 100 100 m 100 103 104 103 104 100 c S", 10, 0},
      {"50 pt curve", "100 100 m 100 120 110 120 110 100 c S", 32, 0},
      {"1 pt curve", "100 100 m 100 100.3 100.4 100.3 100.4 100 c S", 3, 0},
      {"stroked rectangle", "10 10 100 50 re S", 4, 0},
      {"closed triangle", "10 10 m 100 10 l 50 80 l h S", 3, 0},
      {"a-b-a", "10 10 m 100 10 l 10 10 l S", 1, 0},
      {"fill and stroke", "1 0 0 rg 10 10 100 50 re B", 4, 1},
      {"fill only", "10 10 m 100 10 l 50 80 l f", 0, 1},
  };
  for (const auto& c : cases) {
    const PagePrimitives p = vectors_of(c.content);
    EXPECT_EQ(p.nseg(), c.segs) << c.name;
    EXPECT_EQ(p.fills.size(), c.fills) << c.name;
    // The parallel arrays must agree for any content: four coordinates and one paint order for
    // each segment.
    EXPECT_EQ(p.seg.size(), 4 * p.nseg()) << c.name;
    EXPECT_EQ(p.ssq.size(), p.nseg()) << c.name;
  }
}

// A circle of four circular Béziers and an elliptic curve: flattened on the
// circle and recorded once when asked for, as ever otherwise.
TEST(ExtractPdf, CircularBeziersOnTheirCircle) {
  // Radius 72 pt (25.4 mm) round (200, 300), arm 72 × 0.5523.
  const char* content =
      "272 300 m 272 339.77 239.77 372 200 372 c 160.23 372 128 339.77 128 300 c "
      "128 260.23 160.23 228 200 228 c 239.77 228 272 260.23 272 300 c h S "
      "400 100 m 400 140 380 160 300 160 c S "
      "0 0 1 rg 100 600 m 100 639.77 132.23 672 172 672 c 100 672 l f";
  testsupport::PdfFixture fx;
  auto f = open_fixture(fx, content);
  const PagePrimitives usual = extract_vectors(*f->page, nullptr);
  // The third argument asks for circles to be recognised. The same open page is extracted a second
  // time, so the two results differ by this switch alone.
  const PagePrimitives on = extract_vectors(*f->page, nullptr, true);
  EXPECT_TRUE(usual.circles.empty());
  ASSERT_EQ(on.circles.size(), 3u);  // one circle, though drawn in four pieces
  const auto [cx, cy] = on.geom.pt(200, 842 - 300);  // page space runs y down
  // A circle is stored as three numbers in a flat list: centre x, centre y and radius, in grid
  // units but not rounded to whole ones.
  EXPECT_NEAR(on.circles[0], cx * Q, 0.05);
  EXPECT_NEAR(on.circles[1], cy * Q, 0.05);
  EXPECT_NEAR(on.circles[2], 25.4 * Q, 0.05);
  // 4 × 32 pieces the usual way, 4 × 34 on the circle; the elliptic curve
  // keeps its 32 either way; the fill is flattened as ever.
  EXPECT_EQ(usual.nseg(), 4u * 32 + 32);
  // At radius 72 a sagitta of 0.02 pt allows steps of about 0.0471 rad, so a quarter of 1.571 rad
  // needs 33.3, rounded up to 34.
  EXPECT_EQ(on.nseg(), 4u * 34 + 32);
  ASSERT_EQ(on.fills.size(), 1u);
  // The fill's curve has circular proportions too, and its point count must still not change with
  // the switch.
  EXPECT_EQ(on.fills[0].polys[0].size(), usual.fills[0].polys[0].size());
  for (size_t k = 0; k < 4 * 34; ++k) {
    const double x = static_cast<double>(on.seg[4 * k]), y = static_cast<double>(on.seg[4 * k + 1]);
    // Each coordinate is rounded to a whole unit and can be off by 0.5, which puts a point up to
    // 0.707 units from the circle. 0.75 leaves little room beyond that.
    EXPECT_NEAR(std::hypot(x - cx * Q, y - cy * Q), 25.4 * Q, 0.75) << k;
  }
}

TEST(ExtractPdf, StylesFromGraphicsState) {
  testsupport::PdfFixture fx;
  // The graphics state runs on from line to line in the content below. The dash is therefore reset
  // before the line on the layer, and the second extended state replaces the opacity of the first.
  fx.extgstate("Half", 0.5, 0.5).extgstate("Ghost", 0.04, 0.04).layer("L1", "Dimensions");
  const PagePrimitives p = vectors_of(
      "0.5 G 0.351 w 10 10 m 100 10 l S "          // grey, 0.35
      "0 0 0 1 K 0.349 w 10 20 m 100 20 l S "      // CMYK black, 0.35
      "0 0 0 RG 0.36 w [3] 0 d 10 30 m 100 30 l S "  // dashed 0.36
      "[] 0 d /OC /L1 BDC 10 40 m 100 40 l S EMC "  // on a layer
      "/Ghost gs 10 50 m 100 50 l S "               // nearly transparent: gone
      "/Half gs 0 0 1 rg 10 60 50 50 re f",         // half transparent fill
      fx);
  // Five lines are stroked and four arrive, because the one at opacity 0.04 is dropped. It leaves
  // no style behind either.
  ASSERT_EQ(p.nseg(), 4u);
  EXPECT_EQ(p.sst, (std::vector<int64_t>{0, 1, 2, 3}));
  ASSERT_EQ(p.styles.size(), 4u);
  EXPECT_EQ(p.styles[0].rgb, (Rgb{128, 128, 128}));
  EXPECT_DOUBLE_EQ(p.styles[0].width_mm, 0.35 * PT2MM);
  EXPECT_EQ(p.styles[1].rgb, (Rgb{0, 0, 0}));
  ASSERT_TRUE(p.styles[2].dash_mm);
  // The stream gives a single length, so the second entry shows that it was repeated.
  EXPECT_NEAR((*p.styles[2].dash_mm)[1], 3 * PT2MM, 1e-9);
  EXPECT_EQ(p.styles[3].layer, "Dimensions");
  ASSERT_EQ(p.fills.size(), 1u);
  EXPECT_FALSE(p.fills[0].opaque);
  EXPECT_EQ(p.fills[0].rgb, (Rgb{0, 0, 255}));
}

TEST(ExtractPdf, ClipsFromContentStreams) {
  struct Case {
    const char* name;
    const char* content;
    // Lengths are added up instead of counting segments, which keeps the check independent of how
    // a cut divides a line. In the rotated case the line runs along the box's own axis through its
    // centre, so exactly one side length of 100 remains.
    double length;  // total stroke length kept, points
    int64_t clipped_out, clips_shaped;
  } cases[] = {
      {"stroke cut at a box", "q 100 100 100 100 re W n 50 150 m 250 150 l S Q", 100, 0, 0},
      {"disjoint nested boxes",
       "q 100 100 100 100 re W n q 300 300 50 50 re W n 310 310 m 340 340 l S Q Q", 0, 1, 0},
      {"rotated box", "q 1 0 0 1 150 150 cm 0.9848 0.1736 -0.1736 0.9848 0 0 cm -50 -50 100 100 re W n "
                      "-200 0 m 200 0 l S Q", 100, 0, 1},
      {"after the clip is restored", "q 100 100 100 100 re W n Q 50 150 m 250 150 l S", 200, 0, 0},
  };
  for (const auto& c : cases) {
    const PagePrimitives p = vectors_of(c.content);
    double len = 0;
    for (const Seg& s : segs_pt(p)) len += std::hypot(s.x1 - s.x0, s.y1 - s.y0);
    EXPECT_NEAR(len, c.length, 0.1) << c.name;
    EXPECT_EQ(stat(p, "clipped_out"), c.clipped_out) << c.name;
    EXPECT_EQ(stat(p, "clips_shaped"), c.clips_shaped) << c.name;
  }
}

TEST(ExtractPdf, FillCutByCircularClipIsEvenOdd) {
  const PagePrimitives p = vectors_of(
      "q 150 100 m 150 127.6 127.6 150 100 150 c 72.4 150 50 127.6 50 100 c "
      "50 72.4 72.4 50 100 50 c 127.6 50 150 72.4 150 100 c W n "
      "1 0 0 rg 100 100 100 100 re f Q");
  ASSERT_EQ(p.fills.size(), 1u);
  // The content paints with `f`, the nonzero rule, so the flag comes from the cut and not from the
  // page.
  EXPECT_TRUE(p.fills[0].evenodd);
  EXPECT_EQ(stat(p, "fills_clipped"), 1);
  const double quarter = std::numbers::pi * 50 * 50 / 4 * MM2;
  EXPECT_NEAR(fill_area(p.fills[0]), quarter, 0.01 * quarter);
}

TEST(ExtractPdf, FillPaintOrderMatchesTheBoxLog) {
  testsupport::PdfFixture fx;
  auto f = open_fixture(fx, "BT /F1 10 Tf 100 700 Td (Hi) Tj ET 10 10 m 100 10 l S 0 1 0 rg 20 20 30 30 re f");
  const PagePrimitives p = extract_vectors(*f->page, nullptr);
  const auto log = f->page->box_log();
  ASSERT_EQ(p.fills.size(), 1u);
  // The paint order is an index into the page's box log, so it has to be within range before it is
  // used as one below.
  ASSERT_LT(static_cast<size_t>(p.fills[0].seq), log.size());
  EXPECT_EQ(log[p.fills[0].seq].kind, "fill-path");
  ASSERT_EQ(p.nseg(), 1u);
  // The line is painted before the rectangle, and the paint order shared by segments and fills has
  // to show that.
  EXPECT_LT(p.ssq[0], p.fills[0].seq);
}

TEST(ExtractPdf, Texts) {
  testsupport::PdfFixture fx;
  auto f = open_fixture(fx,
                        "BT /F1 10 Tf 100 700 Td (Hello) Tj ET "
                        "q BT /F1 10 Tf 150 Tz 100 650 Td (Hello) Tj ET Q "
                        "q BT /F1 10 Tf 400 Tz 100 600 Td (Hello) Tj ET Q "
                        "BT /F2 10 Tf 1 0.502 0 rg 100 550 Td (Bold) Tj ET "
                        "BT /F1 10 Tf 0 1 -1 0 300 400 Tm (Up) Tj ET "
                        "BT /F1 10 Tf 0 -1 1 0 350 400 Tm (Down) Tj ET "
                        "BT /F1 10 Tf 100 500 Td (  AB  ) Tj ET "
                        "BT /F1 10 Tf 100 450 Td (x) Tj ET "
                        "BT /F1 10 Tf 1 0 0.3 1 100 400 Tm (Slanted) Tj ET "
                        "BT /F1 10 Tf 0.7071 0.7071 -0.7071 0.7071 100 300 Tm (Hello) Tj ET "
                        "q BT /F1 10 Tf 3 Tr 100 350 Td (Hidden) Tj ET Q "
                        "BT /F1 10 Tf 100 -50 Td (Off the page) Tj ET");
  const PageGeom g(*f->page);
  const TextResult r = extract_text(*f->page, g);
  // Twelve strings are shown and ten arrive: the one in text render mode 3, which is invisible,
  // and the one below the page's edge are left out. The indices used below follow the order of the
  // strings in the stream.
  ASSERT_EQ(r.items.size(), 10u);
  EXPECT_EQ(r.unreadable, 0);
  const double h10 = 10 * 0.716 * PT2MM;
  const TextItem& hello = r.items[0];
  EXPECT_EQ(hello.text, "Hello");
  EXPECT_NEAR(hello.x, 100 * PT2MM, 1e-3);
  EXPECT_NEAR(hello.y, 700 * PT2MM, 1e-3);
  ASSERT_TRUE(hello.x2);
  EXPECT_NEAR(*hello.x2, (100 + 22.78) * PT2MM, 1e-2);  // Helvetica "Hello" at 10 pt
  EXPECT_NEAR(*hello.y2, hello.y, 1e-9);
  EXPECT_NEAR(hello.wf, 1.0, 0.01);
  EXPECT_NEAR(hello.h, h10, 1e-9);
  EXPECT_EQ(hello.rot, 0);
  EXPECT_FALSE(hello.bold);
  // Stretched by half: the height stays that of 10 pt.
  EXPECT_NEAR(r.items[1].wf, 1.5, 0.01);
  EXPECT_NEAR(r.items[1].h, h10, 1e-3);
  EXPECT_NEAR(*r.items[1].x2, (100 + 1.5 * 22.78) * PT2MM, 1e-2);
  EXPECT_EQ(r.items[2].wf, 1.0);  // four times wider is beyond belief
  EXPECT_TRUE(r.items[3].bold);
  // 0.502 · 255 = 128.01, so the green channel comes to 128.
  EXPECT_EQ(r.items[3].rgb, (Rgb{255, 128, 0}));
  EXPECT_NEAR(r.items[4].rot, 90, 1e-9);
  EXPECT_NEAR(r.items[5].rot, 270, 1e-9);
  EXPECT_EQ(r.items[6].text, "AB");
  EXPECT_NEAR(r.items[6].x, (100 + 2 * 2.78) * PT2MM, 1e-2);  // after two blanks of 2.78 pt
  EXPECT_EQ(r.items[7].text, "x");
  // One glyph gives no length to fit, so the end point is missing.
  EXPECT_FALSE(r.items[7].x2);
  EXPECT_EQ(r.items[8].text, "Slanted");
  // The text matrix only shears the glyphs sideways, so neither height nor width factor may
  // change.
  EXPECT_NEAR(r.items[8].h, h10, 1e-3);
  EXPECT_NEAR(r.items[8].wf, 1.0, 0.01);
  // Turned by 45 degrees: fitted over its own length.
  const TextItem& diag = r.items[9];
  EXPECT_NEAR(diag.rot, 45, 0.01);
  ASSERT_TRUE(diag.x2);
  EXPECT_NEAR(std::hypot(*diag.x2 - diag.x, *diag.y2 - diag.y), 22.78 * PT2MM, 1e-2);
  EXPECT_NEAR(diag.wf, 1.0, 0.01);
}

// Regression (issue 41): texts honour the clips the PDF paints them under
// and the page's edge, glyph by glyph (by the middle of each glyph's box):
// a label a viewport clips away gave a TEXT over the view, letters cut at
// the page's edge gave TEXT of their own. Helvetica 10 pt from x = 100:
// "ABCDEFGH" has its glyph middles at 103.3, 110.0, 117.0, 124.2, 131.1,
// 137.5, 144.4 and 151.9 pt, F ending at 140.55.
TEST(ExtractPdf, TextsUnderClips) {
  const std::string span = "BT /F1 10 Tf 100 500 Td (ABCDEFGH) Tj ET ";
  // The expected strings follow from the middles given above. The window from 50 to 140 keeps F at
  // 137.5 and loses G at 144.4; the inner limit of 135 loses F as well. The triangle's side is
  // near x = 115 at the text's height, between B at 110.0 and C at 117.0. The hole from 120 to 140
  // takes D, E and F, and the rest splits into two texts.
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  } cases[] = {
      {"no clip", span, {"ABCDEFGH"}},
      {"wholly outside a viewport clip", "q 300 300 200 200 re W n " + span + "Q", {}},
      {"half outside: the visible glyphs", "q 50 50 90 700 re W n " + span + "Q", {"ABCDEF"}},
      {"clip lifted by a later restore", "q 300 300 200 200 re W n Q " + span, {"ABCDEFGH"}},
      {"clip from a later save", span + "q 300 300 200 200 re W n Q", {"ABCDEFGH"}},
      {"nested clips intersect", "q 50 50 500 700 re W n q 0 0 135 842 re W n " + span + "Q Q", {"ABCDE"}},
      {"shaped clip: the triangle's side cuts", "q 100 400 m 130 400 l 100 600 l h W n " + span + "Q", {"AB"}},
      {"a hole in the middle makes two texts", "q 0 0 595 842 re 120 0 20 842 re W* n " + span + "Q",
       {"ABC", "GH"}},
      {"letters beyond the page's edge", "BT /F1 10 Tf 585 500 Td (Edge) Tj ET", {"Ed"}},
      {"wholly off the page", "BT /F1 10 Tf 700 500 Td (Gone) Tj ET", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PdfFixture fx;
    auto f = open_fixture(fx, c.content);
    const PageRead r = read_page(*f->page, nullptr, false, true, false);
    std::vector<std::string> got;
    for (const TextItem& t : r.texts.items) got.push_back(t.text);
    EXPECT_EQ(got, c.want);
  }
  // The half-visible span is fitted over its visible glyphs: from A's origin
  // to F's end, at the width factor of the whole.
  testsupport::PdfFixture fx;
  auto f = open_fixture(fx, "q 50 50 90 700 re W n " + span + "Q");
  const PageRead r = read_page(*f->page, nullptr, false, true, false);
  ASSERT_EQ(r.texts.items.size(), 1u);
  const TextItem& t = r.texts.items[0];
  EXPECT_NEAR(t.x, 100 * PT2MM, 1e-3);
  ASSERT_TRUE(t.x2);
  // The end is F's right edge at 140.55, slightly beyond the clip's edge at 140, because a glyph
  // is kept or dropped whole and not cut.
  EXPECT_NEAR(*t.x2, 140.55 * PT2MM, 0.01);
  EXPECT_NEAR(t.wf, 1.0, 0.01);
}

// A font half as wide again as Helvetica, and one four times as wide.
TEST(ExtractPdf, WidthFactorAgainstHelvetica) {
  const double helv[] = {7.22, 5.56, 2.22, 2.22, 5.56};  // "Hello" at 10 pt
  for (double stretch : {1.5, 4.0}) {
    // The advance of 0 is a placeholder: the loop below gives each glyph its own origin and box.
    pdf::TextSpan s = make_span(U"Hello", {100, 100}, {1, 0}, 0, 10, "WideSans");
    double x = 100;
    for (int i = 0; i < 5; ++i) {
      s.chars[i].origin.x = x;
      s.chars[i].bbox = {x, 92, x + helv[i] * stretch, 102};
      // Origins advance by the stretched width, so the glyphs adjoin and the span is 22.78 ·
      // stretch points long.
      x += helv[i] * stretch;
    }
    const TextResult r = texts({s});
    ASSERT_EQ(r.items.size(), 1u);
    // The measured factor is used at 1.5, but at 4 it is taken as implausible and replaced by 1.
    EXPECT_NEAR(r.items[0].wf, stretch < 3 ? stretch : 1.0, 0.01) << stretch;
  }
}

TEST(ExtractPdf, TextOnRotatedPage) {
  testsupport::PdfFixture fx;
  auto f = open_fixture(fx, "BT /F1 10 Tf 100 700 Td (Hello) Tj ET", 595, 842, 90);
  const PageGeom g(*f->page);
  const TextResult r = extract_text(*f->page, g);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_NEAR(r.items[0].rot, 270, 1e-9);  // the page turns clockwise, its text reads downwards
  // Position is checked against the page as displayed, with width and height exchanged by the
  // rotation, so text placed by the unrotated size would fall outside.
  EXPECT_GE(r.items[0].x, 0);
  EXPECT_LE(r.items[0].x, g.w_mm);
  EXPECT_GE(r.items[0].y, 0);
  EXPECT_LE(r.items[0].y, g.h_mm);
}

// Every page of every drawing in the corpus extracts without failing.
TEST(ExtractPdf, Corpus) {
  // The corpus may be absent on a machine. The test is then reported as skipped instead of passing
  // without having looked at a page.
  if (testsupport::corpus_pdfs().empty()) GTEST_SKIP() << "no corpus";
  const int pages = testsupport::for_each_corpus_page([](const pdf::Page& page, const std::string&) {
    PagePrimitives p;
    // The result is declared outside the macro, since the assignment is wrapped in the macro's own
    // block. An ASSERT that fails here leaves the callback for this page and not the whole test.
    ASSERT_NO_THROW(p = extract_vectors(page, nullptr));
    EXPECT_EQ(p.seg.size(), 4 * p.nseg());
    EXPECT_EQ(p.ssq.size(), p.nseg());
    // Style indices are used directly to look up the style table, so an index past its end would
    // be read out of bounds later.
    for (int64_t s : p.sst) ASSERT_LT(static_cast<size_t>(s), p.styles.size());
    for (const Fill& f : p.fills)
      for (const auto ring : f.polys) ASSERT_GE(ring.size(), 3u);
    TextResult t;
    // The text uses the geometry found while extracting the vectors, so both share one page
    // mapping.
    ASSERT_NO_THROW(t = extract_text(page, p.geom));
    for (const TextItem& ti : t.items) {
      ASSERT_FALSE(ti.text.empty());
      ASSERT_GE(ti.rot, 0);
      // Rotations are kept in a half-open range: a full turn has to be given as 0.
      ASSERT_LT(ti.rot, 360);
    }
  });
  // Guards against a corpus that lists files but yields no pages, where the checks above would not
  // have run.
  EXPECT_GT(pages, 0);
}

}  // namespace
}  // namespace plotmill
