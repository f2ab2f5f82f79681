// What the files of the preview share: the canvas's look, the mapping of
// page coordinates to canvas pixels, and the three drawing steps. Only the
// files of src/core/preview/ include this header; the module's contract is
// core/preview.h.
#pragma once

#include "core/page_geom.h"
#include "core/preview.h"
#include "core/rounding.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstddef>
#include <vector>

namespace plotmill::preview_imp {

// The dark ground, blue-green-red: red 25, green 30, blue 33.
inline const cv::Scalar BACKGROUND(33, 30, 25);
// Drawing uses fixed-point coordinates with this many fractional bits (a
// pixel is 8 units), and anti-aliased lines throughout.
inline constexpr int SHIFT = 3;
inline constexpr double ONE = 8.0;
// Most polylines handed to one drawing call.
inline constexpr size_t MAX_BATCH = 20000;
// Steps of the arc drawn for a bulged segment.
inline constexpr int BULGE_STEPS = 12;
// Fixed-point coordinates are held within this magnitude, far off any canvas
// and inside an int: geometry that far out is clipped away all the same.
inline constexpr double FIXED_LIMIT = 1e9;

// `v` (fixed-point units) rounded to the nearest integer, halves to even,
// held within ±FIXED_LIMIT; NaN gives -FIXED_LIMIT.
inline int to_fixed(double v) {
  if (!(std::fabs(v) < FIXED_LIMIT)) v = v > 0 ? FIXED_LIMIT : -FIXED_LIMIT;
  return static_cast<int>(round_even(v));
}

// Where the page lands on the canvas.
struct View {
  double s = 1;     // pixels per millimetre
  double h_mm = 0;  // page height, millimetres

  // A point in grid units (y up) as a fixed-point canvas point (y down).
  cv::Point fixed(double x, double y) const {
    return {to_fixed(x * s / static_cast<double>(Q) * ONE),
            to_fixed((h_mm * static_cast<double>(Q) - y) * s / static_cast<double>(Q) * ONE)};
  }
  // A point in millimetres as a canvas point in pixels.
  cv::Point2f pixel(PointD p) const {
    return {static_cast<float>(p.x * s), static_cast<float>((h_mm - p.y) * s)};
  }
  // A length in grid units, in pixels.
  double px(double grid) const { return grid * s / static_cast<double>(Q); }
};

// The preview colour of a PDF colour, blue-green-red.
inline cv::Scalar scalar(const Rgb& rgb) {
  const Rgb c = detail::col(rgb);
  return {static_cast<double>(c[2]), static_cast<double>(c[1]), static_cast<double>(c[0])};
}

// Calls put(point) for each point of bulge_pts(p1, p2, b, n): the public
// function's body, without its vector, for the drawing loops.
template <class Put>
void for_bulge_pts(PointD p1, PointD p2, double b, int n, Put&& put) {
  const double theta = 4.0 * std::atan(b);
  const double dx = p2.x - p1.x, dy = p2.y - p1.y;
  const double c = std::hypot(dx, dy);
  if (c == 0.0 || !(std::fabs(theta) >= 1e-6)) {
    put(p2);
    return;
  }
  if (n < 1) n = 1;
  const double r = c / (2.0 * std::sin(theta / 2.0));  // signed
  const double hgt = r * std::cos(theta / 2.0);
  // The centre lies off the chord's midpoint along its left normal.
  const double cx = (p1.x + p2.x) / 2.0 - dy / c * hgt;
  const double cy = (p1.y + p2.y) / 2.0 + dx / c * hgt;
  const double a0 = std::atan2(p1.y - cy, p1.x - cx);
  const double ar = std::fabs(r);
  for (int i = 1; i <= n; ++i) {
    const double a = a0 + theta * i / n;
    put(PointD{cx + ar * std::cos(a), cy + ar * std::sin(a)});
  }
}

// Pictures, in order, warped onto the canvas and dimmed towards the ground.
void draw_pictures(cv::Mat& canvas, const std::vector<ImageItem>& pictures, const View& view);
// Fills painted on a copy of the canvas, later over earlier, blended into
// the canvas once (45 % fill). Nothing when there are no fills.
void blend_fills(cv::Mat& canvas, const std::vector<Fill>& fills, const View& view);
// Entities, style by style: wide polylines, donuts, circles and arcs at once,
// then lines and plain polylines in batches per (colour, thickness) on top.
void draw_entities(cv::Mat& canvas, const EntitySet& entities, const std::vector<Style>& styles,
                   const View& view);

}  // namespace plotmill::preview_imp
