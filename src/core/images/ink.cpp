// Ink of a rendered picture: the box of the pixels darker than paper white
// in any channel, and the spread of sample values that tells a picture from
// a flat area.
#include "core/images/images_imp.h"

#include <algorithm>
#include <cmath>

namespace plotmill::images_imp {

namespace {

// Whether any of `len` bytes is ink; no early exit, so the loop vectorises
// (most rows of a picture's margin are all white).
bool any_ink(const unsigned char* p, size_t len) {
  unsigned char low = 255;
  for (size_t i = 0; i < len; ++i) low = std::min(low, p[i]);
  return low < INK;
}

}  // namespace

std::optional<cv::Rect> ink_box(const cv::Mat& rgb) {
  int r0 = -1, r1 = -1, c0 = rgb.cols, c1 = -1;
  auto ink = [](const unsigned char* px) { return px[0] < INK || px[1] < INK || px[2] < INK; };
  for (int r = 0; r < rgb.rows; ++r) {
    const unsigned char* row = rgb.ptr<unsigned char>(r);
    if (!any_ink(row, size_t(rgb.cols) * 3)) continue;
    if (r0 < 0) r0 = r;
    r1 = r;
    // Only columns outside the box found so far can widen it; each scan
    // ends on an ink pixel of the row at the latest.
    int first = 0;
    while (first < c0 && !ink(row + 3 * first)) ++first;
    c0 = std::min(c0, first);
    int last = rgb.cols - 1;
    while (last > c1 && !ink(row + 3 * last)) --last;
    c1 = std::max(c1, last);
  }
  if (r0 < 0) return std::nullopt;
  const int x0 = std::max(c0 - 1, 0), x1 = std::min(c1 + 1, rgb.cols - 1);
  const int y0 = std::max(r0 - 1, 0), y1 = std::min(r1 + 1, rgb.rows - 1);
  return cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

double sample_stddev(const unsigned char* samples, int w, int h, int n, size_t stride) {
  if (w < 1 || h < 1 || n < 1) return 0;
  // Sums per row in integers (a row of 40,000 pixels of 3 values stays far
  // below 2^63 even squared), across rows in doubles.
  double sum = 0, sq = 0;
  const size_t len = size_t(w) * size_t(n);
  for (int y = 0; y < h; ++y) {
    const unsigned char* p = samples + size_t(y) * stride;
    uint64_t s = 0, s2 = 0;
    for (size_t i = 0; i < len; ++i) {
      s += p[i];
      s2 += uint64_t(p[i]) * p[i];
    }
    sum += double(s);
    sq += double(s2);
  }
  const double count = double(len) * h;
  const double mean = sum / count;
  return std::sqrt(std::max(0.0, sq / count - mean * mean));
}

}  // namespace plotmill::images_imp
