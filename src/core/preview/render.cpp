// The preview's pipeline: canvas size, ground, pictures, fills, entities,
// and the PNG data URL; the preview colour and the arc points of a bulge.
#include "core/preview/preview_imp.h"
#include "platform/pdf.h"
#include "platform/png.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace plotmill {

using namespace preview_imp;

namespace {

// Deflate level of the PNG: the usual balance of size and time.
constexpr int PNG_LEVEL = 6;

}  // namespace

namespace detail {

Rgb col(const Rgb& rgb) {
  if (std::max({rgb[0], rgb[1], rgb[2]}) < 40) return {235, 235, 235};
  if (rgb[0] + rgb[1] + rgb[2] > 700) return {200, 200, 200};
  return rgb;
}

cv::Size preview_size(double page_w_mm, double page_h_mm, int max_px) {
  if (!(page_w_mm > 0 && page_h_mm > 0 && std::isfinite(page_w_mm) && std::isfinite(page_h_mm)))
    throw std::invalid_argument("page size is not positive: " + std::to_string(page_w_mm) + " x " +
                                std::to_string(page_h_mm) + " mm");
  if (max_px < 1) throw std::invalid_argument("preview size below one pixel");
  const double s = max_px / std::max(page_w_mm, page_h_mm);
  // The shorter side can come out below a pixel, or, for an extreme page,
  // below what an int holds: never beyond the longer side.
  auto side = [&](double mm) {
    return static_cast<int>(std::clamp(std::floor(mm * s), 1.0, static_cast<double>(max_px)));
  };
  return {side(page_w_mm), side(page_h_mm)};
}

cv::Mat draw(const EntitySet& entities, const std::vector<Style>& styles,
             const std::vector<Fill>& fills, const std::vector<ImageItem>& pictures,
             double page_w_mm, double page_h_mm, int max_px) {
  const cv::Size size = preview_size(page_w_mm, page_h_mm, max_px);
  const View view{max_px / std::max(page_w_mm, page_h_mm), page_h_mm};
  cv::Mat canvas(size, CV_8UC3, BACKGROUND);
  draw_pictures(canvas, pictures, view);
  blend_fills(canvas, fills, view);
  draw_entities(canvas, entities, styles, view);
  return canvas;
}

}  // namespace detail

std::string render(const EntitySet& entities, const std::vector<Style>& styles,
                   const std::vector<Fill>& fills, const std::vector<ImageItem>& pictures,
                   double page_w_mm, double page_h_mm, int max_px) {
  const cv::Mat canvas =
      detail::draw(entities, styles, fills, pictures, page_w_mm, page_h_mm, max_px);
  return "data:image/png;base64," +
         pdf::base64(png::encode_bgr(canvas.data, canvas.cols, canvas.rows, canvas.step[0], PNG_LEVEL));
}

std::vector<PointD> bulge_pts(PointD p1, PointD p2, double bulge, int n) {
  std::vector<PointD> out;
  for_bulge_pts(p1, p2, bulge, n, [&](PointD p) { out.push_back(p); });
  return out;
}

}  // namespace plotmill
