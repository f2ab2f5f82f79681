// Scan vectorisation: a scanned sheet turned into centre lines. The page is
// rendered to grey, ink is separated from paper by a local threshold,
// specks (and, by default, text-sized marks) are removed, the ink is thinned
// to a one-pixel skeleton, the skeleton is traced into pixel paths between
// end points and junctions, and every path becomes straight segments in one
// of three stroke-width classes. The result is a PagePrimitives like the one
// path extraction gives, so cleaning, curves and writing run unchanged.
//
// Conventions: images are flat 8-bit buffers, one byte per pixel, rows top
// to bottom and columns left to right (y down); ink is 1, paper 0. Pixel
// (column c, row r) covers the page-space square from (c, r) × 72 / dpi
// points on the unrotated page; its centre is at (c + 0.5, r + 0.5) × 72 /
// dpi. Segments leave in grid units (paper millimetres × Q, y up, page as
// displayed), through the page's PageGeom.
//
// Bounds: the resolution keeps a page near 70 million pixels and never
// beyond MAX_SCAN_PIXELS; thinning stops after a fixed number of rounds.
// Thinning and tracing are whole-image passes over flat arrays, without
// recursion and without allocation per pixel.
#pragma once

#include "core/page_geom.h"
#include "core/progress.h"
#include "core/records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plotmill {

// Pixels a scanned page is meant to have at most (the resolution rule aims
// at it between 150 and 300 dpi), and the hard limit that even a page too
// large for 150 dpi never passes.
inline constexpr double SCAN_TARGET_PIXELS = 70'000'000;
inline constexpr double MAX_SCAN_PIXELS = 140'000'000;
// Default round limit of thinning.
inline constexpr int THIN_ROUNDS = 60;

// An 8-bit image: 1 ink, 0 paper (see above for the layout).
struct Bitmap {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // w × h, row-major

  Bitmap() = default;
  Bitmap(int width, int height) : w(width), h(height), px(size_t(width) * size_t(height), 0) {}
  uint8_t at(int row, int col) const { return px[size_t(row) * size_t(w) + size_t(col)]; }
  uint8_t& at(int row, int col) { return px[size_t(row) * size_t(w) + size_t(col)]; }
};

// The pixel paths of a skeleton. Skeleton pixels are numbered in row-major
// order; `row` and `col` give each number's place. Path i is the run
// px[start[i] .. start[i + 1]) of pixel numbers, consecutive ones linked; a
// closed loop repeats its first pixel at its end.
struct TracedPaths {
  std::vector<int32_t> row, col;    // by pixel number
  std::vector<int32_t> px;          // the paths' pixel numbers, one after another
  std::vector<size_t> start{0};     // size() + 1 offsets into px

  size_t size() const { return start.size() - 1; }
  std::span<const int32_t> path(size_t i) const {
    return {px.data() + start[i], start[i + 1] - start[i]};
  }
};

// Centre lines of page `page_index` of the PDF at `pdf_path`, opened here
// afresh (with `password` when it needs one) and rendered unrotated; `geom`
// maps that page space to the page as displayed. Styles: the three width
// classes "SCAN_thin" (0.18 mm), "SCAN_medium" (0.35), "SCAN_thick" (0.7),
// always all three, in this order; style id = class. Paint orders are the
// segment numbers. `stat` holds "scan_dpi" and "scan_paths". Reads
// `scan_skip_text` of `opts`. Reports stage "extract" at 0.15, 0.3, 0.6, 0.8
// and 1.0. A page without ink gives no segments. Throws pdf::Error when the
// PDF cannot be opened or rendered or the password is wrong, std::bad_alloc
// when memory runs out.
PagePrimitives vectorize_scan(const std::string& pdf_path, int page_index, const PageGeom& geom,
                              const Options& opts, Progress* progress,
                              const std::optional<std::string>& password);

// Whole dots per inch at which a page of `w_pt` × `h_pt` points is rendered:
// √(70,000,000 / square inches) held to 150 .. 300, truncated; lower (at
// least 1) where even 150 dpi would pass MAX_SCAN_PIXELS.
int scan_dpi(double w_pt, double h_pt);

// The skeleton of `ink` by Zhang–Suen thinning: at most `max_rounds` rounds
// of the two sub-iterations, each removing all at once the ink pixels whose
// neighbourhood code its table marks. `ink` is not changed.
Bitmap thin(const Bitmap& ink, int max_rounds = THIN_ROUNDS);

// The pixel paths of `skeleton` (ink pixels of value 1): paths between nodes
// (pixels with other than two links, after dropping diagonal links that a
// straight neighbour bridges), then rings without nodes as closed loops;
// paths of at most 4 pixels with an end point at either end (spurs) are
// dropped. An isolated pixel gives no path.
TracedPaths trace(const Bitmap& skeleton);

namespace detail {

// The two Zhang–Suen tables, indexed by neighbourhood code; 1 marks an ink
// pixel that the sub-iteration removes.
struct ZsTables {
  std::array<uint8_t, 256> first{}, second{};
};
const ZsTables& zs_luts();

// Neighbourhood code of every pixel: bit 0 north, then clockwise (bit 1
// north-east ... bit 7 north-west); pixels outside the image count as paper.
std::vector<uint8_t> neighbourhood_codes(const Bitmap& img);

// Width class of a stroke by its median width in millimetres: 0 thin (below
// 0.3), 1 medium (below 0.6), 2 thick.
int width_class(double median_mm);

// Median of `v` (the mean of the two middle values for an even count);
// reorders `v`. 0 for an empty span.
double median(std::span<double> v);

}  // namespace detail
}  // namespace plotmill
