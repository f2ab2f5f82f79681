// Collinearity keys: segments on one straight line share (kind, angle key,
// offset) and measure positions along one common direction.
#include "core/clean/clean_imp.h"
#include "core/rounding.h"

#include <cmath>

namespace plotmill {
namespace clean_imp {

LineKey line_key(const int64_t* r, size_t i) {
  const int64_t x1 = r[0], y1 = r[1], x2 = r[2], y2 = r[3];
  const int64_t dx = x2 - x1, dy = y2 - y1;
  if (dy == 0) return {0, 0, y1, x1, x2};
  if (dx == 0) return {1, 0, x1, y1, y2};
  const int64_t a =
      round_even(std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * 20000.0);
  const double th = static_cast<double>(a) / 20000.0;
  const double c = std::cos(th), s = std::sin(th);
  const double fx1 = static_cast<double>(x1), fy1 = static_cast<double>(y1);
  const double fx2 = static_cast<double>(x2), fy2 = static_cast<double>(y2);
  // Under 0.3 mm the direction is too uncertain to share a line.
  const bool short_seg = std::abs(dx) < 30 && std::abs(dy) < 30 && dx * dx + dy * dy < 900;
  return {2, short_seg ? -1'000'000'000 - static_cast<int64_t>(i) : a, round_even(fx1 * s - fy1 * c),
          round_even(fx1 * c + fy1 * s), round_even(fx2 * c + fy2 * s)};
}

PackedKeys packed_keys(const std::vector<int64_t>& S) {
  const size_t n = S.size() / 4;
  PackedKeys K;
  K.ka.resize(n);
  K.off.resize(n);
  K.t1.resize(n);
  K.t2.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const LineKey k = line_key(&S[4 * i], i);
    K.ka[i] = kind_angle(k.kind, k.akey);
    K.off[i] = k.off;
    K.t1[i] = k.t1;
    K.t2[i] = k.t2;
  }
  return K;
}

}  // namespace clean_imp
}  // namespace plotmill
