// Strokes of a traced scan: each pixel path gets its width class from the
// median stroke width of its pixels, is simplified, mapped onto the page and
// cut into segments.
#include "core/page_geom.h"
#include "core/rounding.h"
#include "core/scan/scan_imp.h"

#include "core/curves.h"

#include <algorithm>

namespace plotmill {
namespace {

// Class limits of the median stroke width, millimetres.
constexpr double THIN_BELOW = 0.3;
constexpr double MEDIUM_BELOW = 0.6;
// Simplification tolerance, pixels: within the stair-steps of a traced
// slanted line.
constexpr double SIMPLIFY_PX = 0.9;

}  // namespace

namespace scan_imp {

double stroke_width_mm(uint16_t radius, double px_mm) {
  // The radius runs from the pixel's centre to the centre of the first
  // pixel outside the stroke, half a pixel beyond its edge on either side.
  return std::max(0.0, 2.0 * radius / RADIUS_ONE - 1.0) / px_mm;
}

}  // namespace scan_imp

namespace detail {

int width_class(double median_mm) {
  if (median_mm < THIN_BELOW) return 0;
  if (median_mm < MEDIUM_BELOW) return 1;
  return 2;
}

double median(std::span<double> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + std::ptrdiff_t(mid));
  return (lower + upper) / 2;
}

}  // namespace detail

namespace scan_imp {

void add_strokes(const TracedPaths& paths, const RadiusMap& radius, int dpi,
                 int pix_x, int pix_y, const PageGeom& geom, PagePrimitives& prim) {
  const double px_mm = dpi / 25.4;
  const double pt_per_px = 72.0 / dpi;
  std::vector<double> widths, pts;  // reused from path to path
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::span<const int32_t> path = paths.path(i);
    widths.clear();
    pts.clear();
    for (const int32_t v : path) {
      const int32_t r = paths.row[size_t(v)], c = paths.col[size_t(v)];
      widths.push_back(stroke_width_mm(radius.at(r, c), px_mm));
      pts.push_back(c);
      pts.push_back(r);
    }
    const int64_t cls = detail::width_class(detail::median(widths));
    const std::vector<double> kept = dp_simplify(pts, SIMPLIFY_PX);
    int64_t px = 0, py = 0;
    for (size_t k = 0; k < kept.size(); k += 2) {
      // The pixel's centre in page space, then on the page as displayed.
      const auto [x_mm, y_mm] =
          geom.pt((kept[k] + pix_x + 0.5) * pt_per_px, (kept[k + 1] + pix_y + 0.5) * pt_per_px);
      const int64_t gx = round_even(x_mm * double(Q)), gy = round_even(y_mm * double(Q));
      if (k > 0) {
        prim.seg.insert(prim.seg.end(), {px, py, gx, gy});
        prim.sst.push_back(cls);
        prim.ssq.push_back(int64_t(prim.ssq.size()));
      }
      px = gx;
      py = gy;
    }
  }
}

}  // namespace scan_imp
}  // namespace plotmill
