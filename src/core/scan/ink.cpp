// Ink of a rendered scan: the local threshold that separates ink from paper,
// the removal of specks and text-sized marks, and the dark mask in which
// stroke widths are measured.
#include "core/scan/scan_imp.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace plotmill::scan_imp {
namespace {

// A blurred value above this is paper, whatever the local threshold says:
// the threshold alone turns the grain of blank paper into ink.
constexpr int PAPER = 235;
// The threshold's constant: ink is at least this much darker than the
// weighted mean around it.
constexpr int THRESHOLD_C = 14;
// Neighbourhood of the threshold, millimetres (about 8 mm, an odd number of
// pixels, at least 31).
constexpr double BLOCK_MM = 8;
constexpr int MIN_BLOCK = 31;
// Specks: components of fewer pixels than a square of this side (mm), and
// never fewer than MIN_SPECK pixels.
constexpr double SPECK_MM = 0.3;
constexpr int MIN_SPECK = 4;
// Text-sized marks: components whose bounding box is smaller than this (mm)
// on its larger side.
constexpr double TEXT_MM = 3.2;

// Removes the components of `ink` that are specks or, with `skip_text`,
// text-sized. `ink` is 0/1.
void drop_small_components(cv::Mat& ink, double px_mm, bool skip_text) {
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  centroids.release();
  const int min_area = std::max(MIN_SPECK, static_cast<int>(std::floor(std::pow(SPECK_MM * px_mm, 2))));
  const double min_side = TEXT_MM * px_mm;
  std::vector<uint8_t> keep(static_cast<size_t>(n), 1);
  keep[0] = 0;  // the paper
  bool any_dropped = false;
  for (int i = 1; i < n; ++i) {
    const int* s = stats.ptr<int>(i);
    const int side = std::max(s[cv::CC_STAT_WIDTH], s[cv::CC_STAT_HEIGHT]);
    if (s[cv::CC_STAT_AREA] < min_area || (skip_text && side < min_side)) {
      keep[static_cast<size_t>(i)] = 0;
      any_dropped = true;
    }
  }
  if (!any_dropped) return;
  for (int r = 0; r < ink.rows; ++r) {
    uint8_t* row = ink.ptr<uint8_t>(r);
    const int* lab = labels.ptr<int>(r);
    for (int c = 0; c < ink.cols; ++c) row[c] = keep[static_cast<size_t>(lab[c])];
  }
}

}  // namespace

Ink ink_of(pdf::Pixmap&& grey, int dpi, bool skip_text) {
  const double px_mm = dpi / 25.4;
  Ink out{Bitmap(grey.width(), grey.height()), Bitmap(grey.width(), grey.height())};
  if (out.ink.px.empty()) return out;
  if (grey.n() != 1) throw pdf::Error("a scan is thresholded from a grey render");
  cv::Mat blurred;
  {
    pdf::Pixmap page = std::move(grey);  // dropped once blurred
    const cv::Mat in(page.height(), page.width(), CV_8U, page.samples(), size_t(page.stride()));
    cv::GaussianBlur(in, blurred, cv::Size(3, 3), 0);
  }
  // The local threshold: OpenCV's Gaussian adaptive threshold, computed
  // here on 8-bit values (its own goes through two float copies of the
  // page, eight bytes per pixel) so that the weighted mean serves the
  // dark mask too.
  cv::Mat mean;
  const int block = std::max(MIN_BLOCK, static_cast<int>(std::floor(px_mm * BLOCK_MM)) | 1);
  cv::GaussianBlur(blurred, mean, cv::Size(block, block), 0, 0, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  for (int r = 0; r < out.ink.h; ++r) {
    const uint8_t* b = blurred.ptr<uint8_t>(r);
    const uint8_t* m = mean.ptr<uint8_t>(r);
    uint8_t* ink = &out.ink.at(r, 0);
    uint8_t* dark = &out.dark.at(r, 0);
    for (int c = 0; c < out.ink.w; ++c) {
      ink[c] = b[c] <= PAPER && int(b[c]) - int(m[c]) <= -THRESHOLD_C;
      dark[c] = 2 * int(b[c]) < int(m[c]);
    }
  }
  blurred.release();
  mean.release();

  // Closing bridges gaps of one pixel that the threshold leaves in thin
  // strokes.
  cv::Mat ink(out.ink.h, out.ink.w, CV_8U, out.ink.px.data());
  cv::morphologyEx(ink, ink, cv::MORPH_CLOSE, cv::Mat::ones(2, 2, CV_8U));
  drop_small_components(ink, px_mm, skip_text);
  return out;
}

}  // namespace plotmill::scan_imp
