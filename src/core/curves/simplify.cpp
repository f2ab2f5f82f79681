// Douglas-Peucker simplification of point runs: which points a straight
// stretch keeps, within eps of the dropped ones.
#include "core/curves/curves_imp.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace plotmill {

namespace {

using curves_imp::norm;

// Mask of the points Douglas-Peucker keeps; n >= 3.
template <class T>
std::vector<uint8_t> dp_keep(std::span<const T> P, double eps) {
  const size_t n = P.size() / 2;
  std::vector<uint8_t> keep(n, 0);
  keep[0] = keep[n - 1] = 1;
  std::vector<std::pair<size_t, size_t>> stack{{0, n - 1}};
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    if (b <= a + 1) continue;
    // Offsets are taken in the input's own type first: exact for grid rows.
    const T ax = P[2 * a], ay = P[2 * a + 1];
    const double dx = static_cast<double>(P[2 * b] - ax);
    const double dy = static_cast<double>(P[2 * b + 1] - ay);
    const double len = norm(dx, dy);
    double best = -1.0;
    size_t m = a;
    for (size_t k = a + 1; k < b; ++k) {
      const double px = static_cast<double>(P[2 * k] - ax);
      const double py = static_cast<double>(P[2 * k + 1] - ay);
      // A coinciding pair of ends (a closed ring given with its start
      // repeated) has no line: measure from its first end instead.
      const double d = len == 0.0 ? norm(px, py) : std::abs(dx * py - dy * px) / len;
      if (d > best) {
        best = d;
        m = k;
      }
    }
    if (best > eps) {
      keep[m] = 1;
      stack.emplace_back(a, m);
      stack.emplace_back(m, b);
    }
  }
  return keep;
}

template <class T>
std::vector<T> dp_impl(std::span<const T> P, double eps) {
  if (P.size() < 6) return {P.begin(), P.end()};
  const std::vector<uint8_t> keep = dp_keep(P, eps);
  std::vector<T> out;
  for (size_t k = 0; k < keep.size(); ++k)
    if (keep[k]) {
      out.push_back(P[2 * k]);
      out.push_back(P[2 * k + 1]);
    }
  return out;
}

}  // namespace

std::vector<int64_t> dp_simplify(std::span<const int64_t> P, double eps) {
  return dp_impl(P, eps);
}

std::vector<double> dp_simplify(std::span<const double> P, double eps) {
  return dp_impl(P, eps);
}

}  // namespace plotmill
