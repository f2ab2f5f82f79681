// Resolution of a rendered picture: fine enough for the picture's own
// pixels, never finer than 300 dots per inch, and never more than MAX_PX
// pixels whatever the picture's size.
#include "core/images/images_imp.h"

#include <algorithm>
#include <cmath>

namespace plotmill::detail {

int picture_dpi(double native_dpi, const pdf::Rect& rect) {
  using namespace images_imp;
  double dpi = native_dpi > 0 ? std::clamp(native_dpi, MIN_NATIVE_DPI, MAX_DPI) : MAX_DPI;
  const double sq_in = std::max(std::fabs(rect.width()) / 72.0 * std::fabs(rect.height()) / 72.0, 1e-4);
  const double fits = std::sqrt(MAX_PX / sq_in);
  // The floor of 72 keeps small print legible, but never at the price of
  // the pixel limit: a page some metres wide goes below it.
  dpi = std::min(dpi, fits);
  dpi = std::min(std::max(dpi, MIN_DPI), fits);
  return std::max(1, static_cast<int>(dpi));
}

}  // namespace plotmill::detail
