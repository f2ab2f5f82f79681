// Pictures on the preview: each saved PNG file warped onto the canvas at its
// corners and dimmed towards the ground, so the line work stands out on it.
#include "core/failure.h"
#include "core/preview/preview_imp.h"
#include "platform/png.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace plotmill::preview_imp {

namespace {

// Share of the picture in a dimmed pixel; the ground takes the rest.
constexpr double PICTURE_SHARE = 0.55;

// The picture file as a blue-green-red image, or an empty one when it cannot
// be read.
cv::Mat read_picture(const std::string& path, std::vector<unsigned char>& px) {
  std::optional<png::Bgr> im = png::read_bgr(path);
  if (!im) return {};
  px = std::move(im->px);
  return cv::Mat(im->h, im->w, CV_8UC3, px.data());
}

// Dimmed value of each channel value: 0.55 × picture + 0.45 × ground,
// truncated, one table per channel (blue, green, red).
using DimTable = std::array<std::array<uint8_t, 256>, 3>;
const DimTable& dim_table() {
  static const DimTable table = [] {
    DimTable t{};
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v)
        t[c][v] = static_cast<uint8_t>(PICTURE_SHARE * v + (1.0 - PICTURE_SHARE) * BACKGROUND[c]);
    return t;
  }();
  return table;
}

// The part of the canvas a picture with these canvas corners (top-left,
// top-right, bottom-left) can touch: the box of its four corners with a
// pixel to spare, cut to the canvas; empty when it lies off the canvas or a
// corner is not a number.
cv::Rect covered(const cv::Point2f (&dst)[3], const cv::Size& canvas) {
  const cv::Point2f br = dst[1] + dst[2] - dst[0];
  const float xs[] = {dst[0].x, dst[1].x, dst[2].x, br.x};
  const float ys[] = {dst[0].y, dst[1].y, dst[2].y, br.y};
  for (int i = 0; i < 4; ++i)
    if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) return {};
  // Held within the canvas before the conversion to int.
  auto held = [](float v, int hi) { return static_cast<int>(std::clamp(v, 0.f, static_cast<float>(hi))); };
  const int x0 = held(std::floor(*std::min_element(xs, xs + 4)) - 1, canvas.width);
  const int x1 = held(std::ceil(*std::max_element(xs, xs + 4)) + 2, canvas.width);
  const int y0 = held(std::floor(*std::min_element(ys, ys + 4)) - 1, canvas.height);
  const int y1 = held(std::ceil(*std::max_element(ys, ys + 4)) + 2, canvas.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

void draw_picture(cv::Mat& canvas, const ImageItem& im, const View& view) {
  cv::Point2f dst[3] = {view.pixel(im.tl), view.pixel(im.tr), view.pixel(im.bl)};
  // Only the part of the canvas under the picture is warped and dimmed.
  const cv::Rect area = covered(dst, canvas.size());
  if (area.empty()) return;
  for (cv::Point2f& p : dst) p -= cv::Point2f(static_cast<float>(area.x), static_cast<float>(area.y));
  std::vector<unsigned char> px;  // the pixels `pic` shows
  const cv::Mat pic = read_picture(im.file, px);
  if (pic.empty()) return;
  // The picture's pixel corners (0, 0), (w, 0), (0, h) onto its top-left,
  // top-right and bottom-left corners.
  const cv::Point2f src[3] = {{0.f, 0.f},
                              {static_cast<float>(pic.cols), 0.f},
                              {0.f, static_cast<float>(pic.rows)}};
  const cv::Mat m = cv::getAffineTransform(src, dst);
  cv::Mat warped, mask;
  cv::warpAffine(pic, warped, m, area.size(), cv::INTER_AREA, cv::BORDER_CONSTANT, cv::Scalar());
  cv::warpAffine(cv::Mat(pic.size(), CV_8U, cv::Scalar(255)), mask, m, area.size(),
                 cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
  const DimTable& dim = dim_table();
  for (int y = 0; y < area.height; ++y) {
    const uint8_t* mk = mask.ptr<uint8_t>(y);
    const uint8_t* src_px = warped.ptr<uint8_t>(y);
    uint8_t* out = canvas.ptr<uint8_t>(area.y + y) + 3 * area.x;
    for (int x = 0; x < area.width; ++x) {
      if (!mk[x]) continue;
      for (int c = 0; c < 3; ++c) out[3 * x + c] = dim[c][src_px[3 * x + c]];
    }
  }
}

}  // namespace

void draw_pictures(cv::Mat& canvas, const std::vector<ImageItem>& pictures, const View& view) {
  for (const ImageItem& im : pictures) {
    // A picture that cannot be drawn (a degenerate placement, a damaged
    // file, no memory for it) is left out; the rest of the preview stands.
    try {
      draw_picture(canvas, im, view);
    } catch (const std::exception&) {
      clear_trace();
    }
  }
}

}  // namespace plotmill::preview_imp
