// Rounding: to integers and to decimals, always to the nearest, halves to
// even.
#pragma once

#include <cmath>
#include <cstdint>

namespace plotmill {

// Nearest integer, halves to even. Below 2^51 in magnitude, adding and
// taking away 1.5 * 2^52 leaves the double rounded in the default rounding
// mode, which is to nearest, halves to even: a few instructions instead of
// a library call, and this runs for every coordinate of a page.
inline int64_t round_even(double v) {
  constexpr double MAGIC = 6755399441055744.0;  // 1.5 * 2^52
  if (std::fabs(v) < 2251799813685248.0)        // 2^51
    return static_cast<int64_t>((v + MAGIC) - MAGIC);
  return static_cast<int64_t>(std::nearbyint(v));
}
// `v` rounded to `decimals` decimals, halves to even on the exact decimal
// value of the double (1.005 is just below the half and gives 1.0).
double round_to(double v, int decimals);

}  // namespace plotmill
