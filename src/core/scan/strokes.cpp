// Strokes of a traced scan: each pixel path, or chain of paths joined
// through junction dots, gets its width class from the median stroke width
// of its pixels, is simplified, mapped onto the page and cut into segments.
#include "core/page_geom.h"
#include "core/rounding.h"
#include "core/scan/scan_imp.h"

#include "core/curves.h"

#include <algorithm>
#include <array>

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

void add_strokes(const TracedPaths& paths, const std::vector<Dot>& dots, const RadiusMap& radius, int dpi,
                 int pix_x, int pix_y, const PageGeom& geom, PagePrimitives& prim) {
  const double px_mm = dpi / 25.4;
  const double pt_per_px = 72.0 / dpi;
  // A pixel position's centre in page space, then on the page as displayed.
  const auto on_page = [&](double col, double row) {
    return geom.pt((col + pix_x + 0.5) * pt_per_px, (row + pix_y + 0.5) * pt_per_px);
  };
  std::vector<double> widths, pts;  // reused from path to path
  const auto add_pixels = [&](size_t i, bool backwards) {
    const std::span<const int32_t> path = paths.path(i);
    for (size_t j = 0; j < path.size(); ++j) {
      const int32_t v = path[backwards ? path.size() - 1 - j : j];
      const int32_t r = paths.row[size_t(v)], c = paths.col[size_t(v)];
      widths.push_back(stroke_width_mm(radius.at(r, c), px_mm));
      pts.push_back(c);
      pts.push_back(r);
    }
  };
  // The stroke gathered in pts and widths; gives its class.
  const auto emit = [&]() {
    const int64_t cls = detail::width_class(detail::median(widths));
    const std::vector<double> kept = dp_simplify(pts, SIMPLIFY_PX);
    int64_t px = 0, py = 0;
    for (size_t k = 0; k < kept.size(); k += 2) {
      const auto [x_mm, y_mm] = on_page(kept[k], kept[k + 1]);
      const int64_t gx = round_even(x_mm * double(Q)), gy = round_even(y_mm * double(Q));
      if (k > 0) {
        prim.seg.insert(prim.seg.end(), {px, py, gx, gy});
        prim.sst.push_back(cls);
        prim.ssq.push_back(int64_t(prim.ssq.size()));
      }
      px = gx;
      py = gy;
    }
    return cls;
  };
  const DotChains joined = chain_through_dots(paths, dots);
  std::vector<uint8_t> chain_done(joined.chains.size(), 0);
  std::vector<std::array<int, 3>> votes(dots.size(), {0, 0, 0});  // wire classes at each dot
  for (size_t i = 0; i < paths.size(); ++i) {
    widths.clear();
    pts.clear();
    const int32_t id = joined.chain_of[i];
    if (id < 0) {
      add_pixels(i, false);
      emit();
      continue;
    }
    if (chain_done[size_t(id)]) continue;
    chain_done[size_t(id)] = 1;
    for (const int64_t step : joined.chains[size_t(id)]) {
      if (step >= 0) {
        add_pixels(size_t(step / 2), step % 2 != 0);
        continue;
      }
      // The dot's centre; the dot's own width stays out of the median.
      const Dot& d = dots[size_t(-1 - step)];
      pts.insert(pts.end(), {d.col, d.row});
    }
    const int64_t cls = emit();
    for (const int32_t d : joined.dots[size_t(id)]) ++votes[size_t(d)][size_t(cls)];
  }
  // Each dot on the layer of the wires most of whose ends meet it.
  for (size_t k = 0; k < dots.size(); ++k) {
    const auto& v = votes[k];
    const int cls = int(std::max_element(v.begin(), v.end()) - v.begin());
    const auto [x_mm, y_mm] = on_page(dots[k].col, dots[k].row);
    // The radius runs to the centre of the first pixel off the dot.
    const double r_mm = std::max(dots[k].r - 0.5, 0.5) / px_mm;
    prim.junctions.insert(prim.junctions.end(), {x_mm, y_mm, r_mm, double(cls)});
  }
}

}  // namespace scan_imp
}  // namespace plotmill
