// Resolution of a scanned page: 300 dpi where the page allows it, fewer
// dots on large sheets so the raster stays near SCAN_TARGET_PIXELS, and
// never more than MAX_SCAN_PIXELS whatever the page's size.
#include "core/scan/scan_imp.h"

#include <algorithm>
#include <cmath>

namespace plotmill {

int scan_dpi(double w_pt, double h_pt) {
  const double sq_in = std::max(std::fabs(w_pt) / 72.0 * std::fabs(h_pt) / 72.0, 0.001);
  const int dpi = static_cast<int>(std::clamp(std::sqrt(SCAN_TARGET_PIXELS / sq_in), 150.0, 300.0));
  // Beyond about 6200 square inches even 150 dpi passes the hard limit; such
  // a page (some metres of paper) is rendered coarser rather than exhaust
  // memory.
  const double cap = std::sqrt(MAX_SCAN_PIXELS / sq_in);
  if (dpi <= cap) return dpi;
  return std::max(1, static_cast<int>(cap));
}

}  // namespace plotmill
