#include "platform/geos.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bytes of address space the process holds now.
size_t address_space() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * 4096;
}

// In a process whose address space is capped a little above what it holds,
// asks GEOS for a line of 16 million points; exits with 0 on
// std::bad_alloc, 2 on geos::Error.
[[noreturn]] void line_beyond_memory() {
  const std::vector<geos::XY> pts(size_t{1} << 24, geos::XY{1, 2});
  const rlimit cap{address_space() + (size_t{64} << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
  try {
    geos::line(pts);
  } catch (const std::bad_alloc&) {
    std::_Exit(0);
  } catch (const geos::Error& e) {
    std::fprintf(stderr, "geos::Error: %s\n", e.what());
    std::_Exit(2);
  }
  std::_Exit(1);
}

// GEOS failing for lack of memory is std::bad_alloc, which fails a page as
// "MEMORY", never a geos::Error, which would name the geometry operation.
// (Sanitizers reserve far more address space than any cap allows, so their
// builds skip this.)
TEST(Geos, OutOfMemoryIsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space capped: not under AddressSanitizer";
#endif
  EXPECT_EXIT(line_beyond_memory(), ::testing::ExitedWithCode(0), "");
}

// Other failures stay geos::Error, naming the operation and carrying the
// library's message: here the coordinates of a polygon, which has rings
// but no coordinate sequence of its own.
TEST(Geos, OtherFailuresAreErrorsWithTheMessage) {
  const geos::Geom square = geos::box(0, 0, 1, 1);
  try {
    geos::coords(square.get());
    FAIL() << "no error";
  } catch (const geos::Error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("coordinates: ", 0), 0u) << what;
    EXPECT_GT(what.size(), std::string("coordinates: ").size()) << what;
  }
}

// The walk takes a collection's members depth first, first to last or
// exactly the reverse; a multi-line string stays one part, and only
// polygons with area reach for_each_polygon.
TEST(Geos, WalkOverPartsPolygonsAndRings) {
  auto sq = [](double x, double y) { return geos::box(x, y, x + 1, y + 1); };
  auto lines = [] {
    std::vector<geos::Geom> two;
    two.push_back(geos::segment(0, 0, 1, 1));
    two.push_back(geos::segment(2, 2, 3, 3));
    return geos::unary_union(geos::collection(std::move(two)).get());
  };
  std::vector<geos::Geom> inner;
  inner.push_back(sq(1, 0));
  inner.push_back(lines());
  inner.push_back(sq(2, 0));
  std::vector<geos::Geom> outer;
  outer.push_back(sq(0, 0));
  outer.push_back(geos::collection(std::move(inner)));
  outer.push_back(geos::empty_polygon());
  outer.push_back(geos::polygon({{3, 0}, {9, 0}, {9, 6}, {3, 6}}, {{{4, 1}, {5, 1}, {5, 2}}, {{6, 1}, {7, 1}, {7, 2}}}));
  const geos::Geom g = geos::collection(std::move(outer));

  auto walk = [&](geos::Walk w) {
    std::string s;
    geos::for_each_part(g.get(), [&](const GEOSGeometry* p) {
      const int t = geos::type_id(p);
      double x0, y0, x1, y1;
      geos::bounds(p, x0, y0, x1, y1);
      if (t != GEOS_POLYGON) {
        s += 'l';
      } else if (geos::is_empty(p)) {
        s += 'e';
      } else {
        s += 'p';
        s += std::to_string(int(x0));
      }
    }, w);
    return s;
  };
  EXPECT_EQ(walk(geos::Walk::Forward), "p0p1lp2ep3");
  EXPECT_EQ(walk(geos::Walk::Backward), "p3ep2lp1p0");

  std::vector<int> seen;
  geos::for_each_polygon(g.get(), [&](const GEOSGeometry* p) {
    double x0, y0, x1, y1;
    geos::bounds(p, x0, y0, x1, y1);
    seen.push_back(int(x0));
  }, geos::Walk::Backward);
  EXPECT_EQ(seen, (std::vector<int>{3, 2, 1, 0}));

  std::vector<std::pair<double, bool>> rings;  // first x of each ring, exterior or not
  geos::for_each_polygon(g.get(), [&](const GEOSGeometry* p) {
    geos::for_each_ring(p, [&](const GEOSGeometry* ring, bool exterior) {
      rings.emplace_back(geos::coords(ring)[0].x, exterior);
    });
  });
  const std::vector<std::pair<double, bool>> want = {{0, true}, {1, true}, {2, true}, {3, true}, {4, false}, {6, false}};
  EXPECT_EQ(rings.size(), want.size());
  for (size_t i = 0; i < std::min(rings.size(), want.size()); ++i) {
    EXPECT_EQ(rings[i].second, want[i].second) << i;
    if (!want[i].second) {
      EXPECT_EQ(rings[i].first, want[i].first) << i;
    }
  }
}

}  // namespace
