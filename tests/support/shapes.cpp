#include "support/shapes.h"

namespace testsupport {

plotmill::Ring scribble(double x0, double y0, double side, int n, uint32_t seed) {
  plotmill::Ring r;
  uint32_t s = seed;
  // A linear congruential sequence: the same points on every platform.
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return static_cast<double>(s >> 8) / static_cast<double>(1u << 24);
  };
  for (int i = 0; i < n; ++i) {
    const double x = x0 + side * next();
    r.push_back({x, y0 + side * next()});
  }
  return r;
}

}  // namespace testsupport
