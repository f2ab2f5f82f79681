#include "core/rings.h"

#include "support/shapes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace plotmill {
namespace {

Ring square(double x0, double y0, double x1, double y1, bool ccw) {
  Ring r{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  if (!ccw) std::reverse(r.begin(), r.end());
  return r;
}

double ring_area(const std::vector<Ring>& rings, bool evenodd) {
  geos::Geom g = shape(rings, evenodd);
  return g ? geos::area(g.get()) : 0.0;
}

TEST(Shape, FillRules) {
  const double frame = 100 - 36;
  struct Case {
    const char* name;
    std::vector<Ring> rings;
    bool evenodd;
    double area;
  } cases[] = {
      {"non-zero opposite winding", {square(0, 0, 10, 10, true), square(2, 2, 8, 8, false)}, false, frame},
      {"non-zero same winding", {square(0, 0, 10, 10, true), square(2, 2, 8, 8, true)}, false, 100},
      {"non-zero, inner given first", {square(2, 2, 8, 8, false), square(0, 0, 10, 10, true)}, false, frame},
      {"non-zero, opposite ring outside adds",
       {square(0, 0, 10, 10, true), square(20, 0, 25, 5, false)}, false, 125},
      {"even-odd opposite winding", {square(0, 0, 10, 10, true), square(2, 2, 8, 8, false)}, true, frame},
      {"even-odd same winding", {square(0, 0, 10, 10, true), square(2, 2, 8, 8, true)}, true, frame},
      {"even-odd three nested", {square(0, 0, 10, 10, true), square(2, 2, 8, 8, true), square(4, 4, 6, 6, true)},
       true, frame + 4},
      {"bow-tie is repaired", {{{0, 0}, {10, 10}, {10, 0}, {0, 6}}}, false, 42.5},
      {"bow-tie even-odd with a square", {{{0, 0}, {10, 10}, {10, 0}, {0, 6}}, square(20, 0, 22, 2, true)},
       true, 46.5},
      // Its lobes cancel in the signed area, yet the bow-tie is filled.
      {"symmetric bow-tie", {{{0, 0}, {10, 10}, {10, 0}, {0, 10}}}, false, 50},
      {"symmetric bow-tie with a square", {square(20, 0, 22, 2, true), {{0, 0}, {10, 10}, {10, 0}, {0, 10}}},
       true, 54},
      {"tiny rings are ignored", {square(0, 0, 1e-5, 1e-5, true), square(0, 0, 10, 10, true)}, true, 100},
  };
  for (const auto& c : cases) EXPECT_NEAR(ring_area(c.rings, c.evenodd), c.area, 1e-9) << c.name;

  EXPECT_FALSE(shape(std::vector<Ring>{square(0, 0, 1e-5, 1e-5, true)}, true));
  EXPECT_FALSE(shape(std::vector<Ring>{{{0, 0}, {5, 5}}}, false));
  EXPECT_FALSE(shape(std::vector<Ring>{}, false));
}

// A ring whose edges cross too often for a repair in reasonable time is not
// repaired: a geometry failure at once (GEOS takes some 45 s to repair the
// 400-point scribble below, about 20,000 crossings). Fewer crossings are
// repaired as before.
TEST(Shape, RepairStopsPastTheCrossingLimit) {
  const Ring scribble = testsupport::scribble(0, 0, 100, 400);
  EXPECT_THROW(ring_polygon(scribble), geos::TooComplex);
  EXPECT_THROW(shape(std::vector<Ring>{scribble}, true), geos::TooComplex);
  try {
    shape(std::vector<Ring>{scribble}, false);
    ADD_FAILURE() << "repaired";
  } catch (const geos::TooComplex& e) {
    EXPECT_STREQ(e.what(), "an outline crosses itself too often to be repaired");
  }
  EXPECT_GT(geos::area(ring_polygon(testsupport::scribble(0, 0, 100, 60)).get()), 0);
  EXPECT_NEAR(ring_area(std::vector<Ring>{{{0, 0}, {10, 10}, {10, 0}, {0, 6}}}, false), 42.5, 1e-9);
}

TEST(Shape, SignedAreaIsPositiveCounterClockwise) {
  EXPECT_DOUBLE_EQ(signed_area(square(0, 0, 2, 3, true)), 6);
  EXPECT_DOUBLE_EQ(signed_area(square(0, 0, 2, 3, false)), -6);
  EXPECT_EQ(signed_area(std::vector<PointD>{{0, 0}, {1, 1}}), 0);
}

TEST(Shape, RingsOfPolygonWithHole) {
  const auto g = shape(std::vector<Ring>{square(0, 0, 10, 10, true), square(2, 2, 8, 8, false)}, false);
  const auto rs = rings_of(g.get());
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].size(), 4u);  // closing point dropped
  EXPECT_EQ(rs[1].size(), 4u);
  EXPECT_NEAR(ring_area(rs, true), 64, 1e-9);
  EXPECT_TRUE(rings_of(geos::empty_polygon().get()).empty());
}

// Polygons of a multi-polygon or collection come last to first, each
// exterior ring before its holes; lines, points and empty polygons give no
// ring, and a valid ring keeps the orientation it was given.
TEST(Shape, RingsOfCollectionsLastPolygonFirst) {
  std::vector<geos::Geom> parts;
  parts.push_back(ring_polygon(square(0, 0, 1, 1, true)));
  parts.push_back(geos::segment(0, 0, 5, 5));
  parts.push_back(shape(std::vector<Ring>{square(10, 0, 20, 10, true), square(12, 2, 18, 8, false)}, false));
  parts.push_back(geos::empty_polygon());
  parts.push_back(ring_polygon(square(30, 0, 32, 2, false)));
  const geos::Geom g = geos::collection(std::move(parts));
  const std::vector<Ring> rs = rings_of(g.get());
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_DOUBLE_EQ(signed_area(rs[0]), -4);
  EXPECT_NEAR(std::abs(signed_area(rs[1])), 100, 1e-9);
  EXPECT_NEAR(std::abs(signed_area(rs[2])), 36, 1e-9);
  EXPECT_DOUBLE_EQ(signed_area(rs[3]), 1);
}

}  // namespace
}  // namespace plotmill
