// Pictures on the preview: each saved PNG file warped onto the canvas at its
// corners and dimmed towards the ground, so the line work stands out on it.
#include "core/preview/preview_imp.h"
#include "platform/png.h"

#include <opencv2/imgproc.hpp>

#include <array>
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

void draw_picture(cv::Mat& canvas, const ImageItem& im, const View& view) {
  std::vector<unsigned char> px;  // the pixels `pic` shows
  const cv::Mat pic = read_picture(im.file, px);
  if (pic.empty()) return;
  // The picture's pixel corners (0, 0), (w, 0), (0, h) onto its top-left,
  // top-right and bottom-left corners.
  const cv::Point2f src[3] = {{0.f, 0.f},
                              {static_cast<float>(pic.cols), 0.f},
                              {0.f, static_cast<float>(pic.rows)}};
  const cv::Point2f dst[3] = {view.pixel(im.tl), view.pixel(im.tr), view.pixel(im.bl)};
  const cv::Mat m = cv::getAffineTransform(src, dst);
  cv::Mat warped, mask;
  cv::warpAffine(pic, warped, m, canvas.size(), cv::INTER_AREA, cv::BORDER_CONSTANT, cv::Scalar());
  cv::warpAffine(cv::Mat(pic.size(), CV_8U, cv::Scalar(255)), mask, m, canvas.size(),
                 cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
  const DimTable& dim = dim_table();
  for (int y = 0; y < canvas.rows; ++y) {
    const uint8_t* mk = mask.ptr<uint8_t>(y);
    const uint8_t* src_px = warped.ptr<uint8_t>(y);
    uint8_t* out = canvas.ptr<uint8_t>(y);
    for (int x = 0; x < canvas.cols; ++x) {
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
