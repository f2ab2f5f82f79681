// Fills on the preview: every visible fill painted on a copy of the canvas,
// later fills over earlier ones, and the copy blended into the canvas once,
// so overlapping fills do not darken each other.
#include "core/page_geom.h"
#include "core/preview/preview_imp.h"

#include <opencv2/imgproc.hpp>

namespace plotmill::preview_imp {

namespace {

// Share of the fill colour in a blended pixel.
constexpr double FILL_SHARE = 0.45;

}  // namespace

void blend_fills(cv::Mat& canvas, const std::vector<Fill>& fills, const View& view) {
  if (fills.empty()) return;
  cv::Mat overlay = canvas.clone();
  constexpr double q = static_cast<double>(Q);
  // Scratch reused across fills: the rings' points back to back.
  std::vector<cv::Point> pts;
  std::vector<int> counts;
  std::vector<const cv::Point*> starts;
  for (const Fill& f : fills) {
    pts.clear();
    counts.clear();
    for (const auto ring : f.polys) {
      if (ring.size() < 3) continue;
      for (const PointD& p : ring) pts.push_back(view.fixed(p.x * q, p.y * q));
      counts.push_back(static_cast<int>(ring.size()));
    }
    if (counts.empty()) continue;
    starts.clear();
    const cv::Point* at = pts.data();
    for (int n : counts) starts.push_back(at), at += n;
    // All rings in one call, so holes stay open.
    cv::fillPoly(overlay, starts.data(), counts.data(), static_cast<int>(counts.size()),
                 scalar(f.rgb), cv::LINE_AA, SHIFT);
  }
  cv::addWeighted(overlay, FILL_SHARE, canvas, 1.0 - FILL_SHARE, 0.0, canvas);
}

}  // namespace plotmill::preview_imp
