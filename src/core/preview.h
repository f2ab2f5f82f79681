// Preview: a small PNG image of what a page's DXF holds, drawn the way a CAD
// program shows model space: a dark ground, pictures dimmed, coloured fills
// half transparent, line work in its PDF colours with black turned light so
// it shows on the dark ground. Points and texts are not drawn.
//
// It is drawn from the very records the writers wrote (entities after every
// stage, the style sequence with the wide styles, the visible fills, the
// saved pictures), so it shows the file, not the PDF.
//
// Units: entities in grid units (millimetres × Q, y up); fills and picture
// corners in paper millimetres (y up); page size in millimetres. The canvas
// has s = max_px / max(page width, page height) pixels per millimetre, its
// y axis pointing down. Colours of the canvas are blue-green-red (OpenCV's
// order); Rgb records stay red-green-blue.
#pragma once

#include "core/records.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace plotmill {

// Pixels of the canvas's longer side.
inline constexpr int PREVIEW_MAX_PX = 1600;

// The preview of a page as "data:image/png;base64,..." (PNG at compression
// level 6). `styles` must hold every style id of `entities` (the wide styles
// included). A picture whose file cannot be read or drawn is left out
// silently. Throws std::invalid_argument for a page size that is not
// positive and finite or a max_px below 1, std::out_of_range for an entity
// whose style id is not in `styles`, cv::Exception or std::bad_alloc when
// drawing or encoding fails.
std::string render(const EntitySet& entities, const std::vector<Style>& styles,
                   const std::vector<Fill>& fills, const std::vector<ImageItem>& pictures,
                   double page_w_mm, double page_h_mm, int max_px = PREVIEW_MAX_PX);

// The points of the arc of a polyline segment from p1 to p2 with bulge `bulge`
// (tangent of a quarter of the included angle, positive counter-clockwise),
// in `n` equal steps, without p1; the last is p2 up to rounding. A bulge of
// about 0 (|angle| below 1e-6) or equal points give p2 alone; n below 1
// counts as 1. Any units; y up.
std::vector<PointD> bulge_pts(PointD p1, PointD p2, double bulge, int n = 12);

namespace detail {

// Preview colour of a PDF colour: near black (largest component below 40)
// light grey (235, 235, 235), near white (sum above 700) grey (200, 200,
// 200), any other colour itself. Red-green-blue in and out.
Rgb col(const Rgb& rgb);

// Canvas size of a page: the longer side max_px pixels (or one less where
// the product falls just below), each side at least 1. Throws as render.
cv::Size preview_size(double page_w_mm, double page_h_mm, int max_px = PREVIEW_MAX_PX);

// The canvas render encodes: 8-bit, three channels, blue-green-red.
cv::Mat draw(const EntitySet& entities, const std::vector<Style>& styles,
             const std::vector<Fill>& fills, const std::vector<ImageItem>& pictures,
             double page_w_mm, double page_h_mm, int max_px = PREVIEW_MAX_PX);

}  // namespace detail
}  // namespace plotmill
