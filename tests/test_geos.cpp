#include "platform/geos.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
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

}  // namespace
