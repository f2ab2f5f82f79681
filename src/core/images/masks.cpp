// Masks painted back: opaque fills that the page paints over a picture
// (wipeouts, white boxes over a title block logo, coloured panels) are left
// out of the pictures-only render, so they are painted into the rendered
// picture again, as they cover it on the page.
#include "core/images/images_imp.h"
#include "core/rounding.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace plotmill::images_imp {
namespace {

// Fractional bits of the fixed-point vertices handed to OpenCV.
constexpr int SHIFT = 4;
// Pixels kept around the image when rings are cut: edges outside the image
// but within this margin still shade its border pixels when anti-aliased.
constexpr double MARGIN = 2;

struct Pt {
  double x, y;
};

// Sutherland-Hodgman: the ring cut to the half plane where `inside` holds,
// `cross` giving the point where an edge crosses its border. The even-odd
// cover of every point inside the window stays as it was, and coordinates
// stay small enough for fixed point however far the ring reaches.
template <class In, class Cross>
void cut(std::vector<Pt>& ring, std::vector<Pt>& out, In inside, Cross cross) {
  out.clear();
  for (size_t i = 0; i < ring.size(); ++i) {
    const Pt& a = ring[i];
    const Pt& b = ring[(i + 1) % ring.size()];
    const bool ia = inside(a), ib = inside(b);
    if (ia) out.push_back(a);
    if (ia != ib) out.push_back(cross(a, b));
  }
  ring.swap(out);
}

void cut_to_window(std::vector<Pt>& ring, std::vector<Pt>& tmp, double x0, double y0, double x1,
                   double y1) {
  auto at_x = [](double x) {
    return [x](const Pt& a, const Pt& b) { return Pt{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
  };
  auto at_y = [](double y) {
    return [y](const Pt& a, const Pt& b) { return Pt{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
  };
  cut(ring, tmp, [&](const Pt& p) { return p.x >= x0; }, at_x(x0));
  cut(ring, tmp, [&](const Pt& p) { return p.x <= x1; }, at_x(x1));
  cut(ring, tmp, [&](const Pt& p) { return p.y >= y0; }, at_y(y0));
  cut(ring, tmp, [&](const Pt& p) { return p.y <= y1; }, at_y(y1));
}

// Paints in full the pixels of the render's outermost rows and columns that
// the rings' outlines cross. A picture usually fills its render to the rim,
// and a mask often ends exactly on the picture's edge: there the rim pixel
// is partly picture and partly paper already, and an anti-aliased edge over
// it would leave a faint line of the picture (which also keeps the crop
// from taking the mask's side away).
void paint_rim(cv::Mat& rgb, const std::vector<std::vector<cv::Point>>& polys, const cv::Scalar& colour) {
  const cv::Rect bands[] = {{0, 0, rgb.cols, 1}, {0, rgb.rows - 1, rgb.cols, 1},
                            {0, 0, 1, rgb.rows}, {rgb.cols - 1, 0, 1, rgb.rows}};
  std::vector<std::vector<cv::Point>> moved(polys.size());
  for (const cv::Rect& band : bands) {
    const cv::Point shift(band.x * (1 << SHIFT), band.y * (1 << SHIFT));
    for (size_t i = 0; i < polys.size(); ++i) {
      moved[i].resize(polys[i].size());
      for (size_t j = 0; j < polys[i].size(); ++j) moved[i][j] = polys[i][j] - shift;
    }
    cv::Mat roi = rgb(band);
    cv::polylines(roi, moved, true, colour, 1, cv::LINE_8, SHIFT);
  }
}

}  // namespace

void paint_masks(cv::Mat& rgb, const PixelFrame& frame, const std::vector<Fill>& fills,
                 int64_t first_seq) {
  const double wx0 = -MARGIN, wy0 = -MARGIN, wx1 = frame.w + MARGIN, wy1 = frame.h + MARGIN;
  std::vector<std::vector<cv::Point>> polys;
  std::vector<Pt> ring, tmp;
  for (const Fill& f : fills) {
    if (!f.opaque || f.seq <= first_seq) continue;
    polys.clear();
    for (const auto r : f.polys) {
      if (r.size() < 3) continue;
      double lx = r[0].x, hx = r[0].x, ly = r[0].y, hy = r[0].y;
      for (const PointD& p : r) {
        lx = std::min(lx, p.x);
        hx = std::max(hx, p.x);
        ly = std::min(ly, p.y);
        hy = std::max(hy, p.y);
      }
      if (hx < frame.x0 || lx > frame.x1() || hy < frame.y0() || ly > frame.y1) continue;
      // Pixel centres lie on whole numbers, as OpenCV draws: the left edge
      // of column 0 is at -0.5.
      ring.clear();
      for (const PointD& p : r) ring.push_back({(p.x - frame.x0) * frame.d - 0.5, (frame.y1 - p.y) * frame.d - 0.5});
      cut_to_window(ring, tmp, wx0, wy0, wx1, wy1);
      if (ring.size() < 3) continue;
      std::vector<cv::Point>& poly = polys.emplace_back();
      poly.reserve(ring.size());
      for (const Pt& p : ring)
        poly.emplace_back(static_cast<int>(round_even(p.x * (1 << SHIFT))),
                          static_cast<int>(round_even(p.y * (1 << SHIFT))));
    }
    if (polys.empty()) continue;
    // One call for all rings of the fill: OpenCV fills by the even-odd rule.
    const cv::Scalar colour(f.rgb[0], f.rgb[1], f.rgb[2]);
    cv::fillPoly(rgb, polys, colour, cv::LINE_AA, SHIFT);
    paint_rim(rgb, polys, colour);
  }
}

}  // namespace plotmill::images_imp
