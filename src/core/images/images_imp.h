// What the files of the picture stage share, and nothing else: its limits,
// the places where the page paints pictures, the pixel frame of a rendered
// group, and the steps that work on a rendered group. Only the files of
// src/core/images/ include this header; the stage's contract is
// core/images.h.
//
// Units as there: places in page space (points, unrotated, y down); a
// rendered group is an RGB image (rows top-down, 3 bytes per pixel) whose
// frame ties its pixels to paper millimetres (y up).
#pragma once

#include "core/images.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace plotmill::images_imp {

// ------------------------------------------------------------------ limits

inline constexpr double MAX_PX = 40'000'000;    // pixels of one rendered group
inline constexpr double MAX_DPI = 300;
inline constexpr double MIN_NATIVE_DPI = 150;   // floor when the native resolution is known
inline constexpr double MIN_DPI = 72;
inline constexpr double TOL_OBJECT = 1.0;       // grouping tolerance, points: image objects
inline constexpr double TOL_INLINE = 6.0;       // ... inline images
inline constexpr double MIN_SIDE = 0.01;        // points: thinner cut boxes are dropped
inline constexpr int64_t BLANK_SHRINK_ABOVE = 4'000'000;  // pixels: blank test at 1/8 beyond
inline constexpr double FLAT_STDDEV = 1.0;      // sample values: below it a picture is flat
inline constexpr int INK = 248;                 // a channel below it is ink

// -------------------------------------------------------------- inventory

// A place where the page paints a picture, after the blank and size tests.
struct Place {
  int64_t seq = 0;      // box-log position
  pdf::Rect box;        // cut to the page area, page space
  bool inline_image = false;
  double density = 0;   // native pixels per point, the larger of both directions
};

// The places of the page in paint order: the image inventory (recorded in
// the same walk that numbers the box log, so every place has its object
// number and pixel size) less the pictures of blank image objects and those
// that the page area cuts to nothing. Throws pdf::Error when the page cannot
// be walked.
std::vector<Place> take_places(const pdf::Document& doc, const pdf::Page& page);

// The groups of places, in order: image objects grouped at TOL_OBJECT, then
// inline images at TOL_INLINE. Each group lists positions in `places`.
std::vector<std::vector<size_t>> group_places(const std::vector<Place>& places);

// ---------------------------------------------------------- rendered group

// How a rendered group's pixels sit on the paper: pixel column c, row r
// covers from (x0 + c / d, y1 - r / d) rightwards and downwards.
struct PixelFrame {
  double x0 = 0;  // millimetres: left edge of column 0
  double y1 = 0;  // millimetres: top edge of row 0 (y up)
  double d = 1;   // pixels per millimetre, both directions
  int w = 0, h = 0;
  double x1() const { return x0 + w / d; }
  double y0() const { return y1 - h / d; }
};

// Paints the opaque fills painted after `first_seq` into `rgb` (framed by
// `frame`), each fill in one pass by the even-odd rule with anti-aliased
// edges, in fill order.
void paint_masks(cv::Mat& rgb, const PixelFrame& frame, const std::vector<Fill>& fills,
                 int64_t first_seq);

// The rows and columns of `rgb` that hold ink, widened by one pixel on every
// side the image has one; none when nothing is ink.
std::optional<cv::Rect> ink_box(const cv::Mat& rgb);

// Standard deviation of all sample values of an 8-bit image, every channel
// together (rows of `stride` bytes, `n` values per pixel).
double sample_stddev(const unsigned char* samples, int w, int h, int n, size_t stride);

}  // namespace plotmill::images_imp
