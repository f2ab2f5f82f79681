// Geometry cleaning: the raw segments of one page become CAD-quality
// polylines per style, and the coloured fills that stay visible are clipped to
// their visible part.
//
// Units: segments, dots and polylines are in grid units (millimetres × Q,
// int64, y up, origin at the displayed page's bottom-left corner); fills are
// in paper millimetres. Paint order (`seq`) grows with painting: a larger
// value was painted later and can hide a smaller one.
//
// Pipeline (clean): exact duplicates go (the copy painted last stays);
// segments hidden under opaque fills painted at or after them go or are cut;
// parts of a line painted over on the same straight line by a later, at least
// as wide line of another style go; collinear pieces of one style merge;
// zero-length segments become dots, and dots near any line go; what is left
// is chained into polylines per style.
//
// Invariants: the three segment arrays are parallel (4 values per segment in
// `seg`, one in `sst` and `ssq`); style ids index the page's styles; every
// stage returns new parallel arrays and leaves no state behind. Running out
// of memory anywhere surfaces as std::bad_alloc.
#pragma once

#include "core/progress.h"
#include "core/records.h"
#include "platform/bigmem.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace plotmill {

// Three parallel segment arrays: row i is seg[4i .. 4i+3] = (x1, y1, x2, y2),
// sst[i] (style id) and ssq[i] (paint order).
struct Segments {
  std::vector<int64_t> seg;
  std::vector<int64_t> sst;
  std::vector<int64_t> ssq;
  size_t size() const { return sst.size(); }
};

// The cells of a fill map: rows × cols cells of CV_16U or CV_32F, 0 where
// nothing was painted. A plotter sheet's fills cover a small share of the
// page, so the cells are kept in square tiles made on the first write to
// them: a tile never written reads as 0 and its memory is never touched (on
// a sheet of 100 M cells that is some 10 MB written instead of 200 MB). A
// page whose fills reach most of its tiles keeps one dense raster instead.
class FillRaster {
 public:
  static constexpr int TILE = 64;  // cells a side

  int rows = 0, cols = 0;

  FillRaster() = default;
  // All cells 0; `dense` keeps them in one raster.
  FillRaster(int rows, int cols, int type, bool dense);
  FillRaster(FillRaster&&) = default;
  FillRaster& operator=(FillRaster&&) = default;

  int type() const { return type_; }
  int tiles_across() const { return tw_; }
  int tiles_down() const { return th_; }

  template <class T>
  T at(int r, int c) const {
    if (dense_)
      return static_cast<const T*>(cells_.data())[static_cast<size_t>(r) * static_cast<size_t>(cols) +
                                                  static_cast<size_t>(c)];
    const uint32_t t =
        dir_[static_cast<size_t>(r / TILE) * static_cast<size_t>(tw_) + static_cast<size_t>(c / TILE)];
    if (!t) return T(0);
    return reinterpret_cast<const T*>(tile_cells(t - 1))[(r % TILE) * TILE + c % TILE];
  }
  // The cells of tile (tx, ty) from its first cell, `step` cells from one
  // row to the next; null when the tile was never written. Rows and columns
  // beyond the raster's edge are not the raster's.
  template <class T>
  const T* tile(int tx, int ty, size_t& step) const {
    if (dense_) {
      step = static_cast<size_t>(cols);
      return static_cast<const T*>(cells_.data()) + static_cast<size_t>(ty) * TILE * step +
             static_cast<size_t>(tx) * TILE;
    }
    step = TILE;
    const uint32_t t = dir_[static_cast<size_t>(ty) * static_cast<size_t>(tw_) + static_cast<size_t>(tx)];
    return t ? reinterpret_cast<const T*>(tile_cells(t - 1)) : nullptr;
  }
  // The cells of `w` (within the raster) as a matrix to read.
  cv::Mat window(const cv::Rect& w) const;
  // Fills the rings (quarter cells, even-odd, as cv::fillPoly with 2
  // fractional bits) with `value`: the same cells a fill of the whole
  // raster gets.
  void paint(const std::vector<std::vector<cv::Point>>& rings, double value);
  // Gives back the scratch window of painting once the last fill is in.
  void end_painting() { scratch_ = {}; }

 private:
  static constexpr size_t TILES_PER_BLOCK = 256;
  const unsigned char* tile_cells(uint32_t t) const {
    return static_cast<const unsigned char*>(blocks_[t / TILES_PER_BLOCK].data()) +
           (t % TILES_PER_BLOCK) * tile_bytes_;
  }
  unsigned char* tile_for_writing(size_t tx, size_t ty);

  int type_ = CV_16U;
  bool dense_ = true;
  int tw_ = 0, th_ = 0;
  size_t tile_bytes_ = 0;
  bigmem::Buffer cells_;                 // dense: every cell
  std::vector<uint32_t> dir_;            // tiled: 1 + tile number per tile, 0 = none
  std::vector<bigmem::Buffer> blocks_;   // tiled: the tiles, TILES_PER_BLOCK a block
  uint32_t made_ = 0;                    // tiles made
  std::vector<unsigned char> scratch_;   // tiled: a fill's window, drawn whole
};

// Raster of the opaque fills of a page: each cell names the opaque fill
// painted last over it. Row r, column c stands for the point (c / rm, r / rm)
// in millimetres (rows follow y, no flip).
struct FillMap {
  FillRaster M;                   // HH × WW; i + 1 of map fill i, 0 = uncovered;
                                  // CV_16U below 65,000 opaque fills, else CV_32F
  double rm = 0;                  // cells per millimetre
  std::vector<int64_t> fseq;      // paint orders of the map fills, ascending
  std::vector<const Fill*> ops;   // the map fills, borrowed from the fills given
  std::vector<size_t> src;        // position of ops[i] in those fills

  FillMap() = default;
  FillMap(FillMap&&) = default;
  FillMap& operator=(FillMap&&) = default;
  FillMap(const FillMap&) = delete;
  FillMap& operator=(const FillMap&) = delete;
};

struct HiddenResult {
  Segments segs;
  int64_t hidden = 0;           // removed as wholly hidden
  int64_t partial = 0;          // replaced by their visible pieces
  int64_t checked_exactly = 0;  // candidates given the exact test
  int64_t unsettled = 0;        // kept whole once the exact test's work ran out
};

struct OverpaintResult {
  Segments segs;
  int64_t removed = 0;  // segments painted over entirely
};

using PolylineMap = std::map<int64_t, std::vector<ChainedPolyline>>;

// The whole cleaning of one page. Reads the options `hidden`, `merge` and
// `fills` and reports stage "clean" through `progress`
// when it is not null. Takes over the segment arrays of `prim` as its working
// memory (they are left empty; nothing reads them after cleaning); the rest
// of `prim` is only read. Throws std::bad_alloc when memory runs out,
// Failure(INVALID_VALUE) on inconsistent segment arrays (then `prim` is
// untouched).
CleanResult clean(PagePrimitives& prim, const Options& opts, Progress* progress);

// The fill map of the opaque fills of a page of w_mm × h_mm, at most 10
// cells per millimetre and about `budget` cells; absent when no fill is
// opaque. The map borrows `fills`, which must outlive it.
std::optional<FillMap> build_fill_map(const std::vector<Fill>& fills, double w_mm, double h_mm,
                                      double budget = 100'000'000.0);

// The work the GEOS covers of one page may take (see FillShapes::work):
// some 30 times that of the busiest drawing we know, well under a minute.
constexpr double OVERLAY_WORK = 2.5e8;

// Removes or cuts the segments hidden by opaque fills painted at or after
// them. Kept segments come first in their input order, then the visible
// pieces of cut segments. `progress` (may be empty) gets fractions 0 … 1;
// `styles` gives the line widths. Segments that need a GEOS cover once
// `overlay_work` is spent are kept whole and counted as unsettled.
HiddenResult remove_hidden(Segments segs, const FillMap& fm,
                           const std::function<void(double)>& progress,
                           const std::vector<Style>& styles, double overlay_work = OVERLAY_WORK);

// The fills that stay visible, in input order: white fills never; without a
// map, or for a translucent fill, unchanged; an opaque fill by the share of
// its cells it still owns on the map: kept, dropped below min_frac, or
// replaced by its visible outline (even-odd). `fm` must come from
// build_fill_map over these same fills, or be null.
std::vector<Fill> visible_fills(const std::vector<Fill>& fills, const FillMap* fm,
                                double min_frac = 0.02);

// Removes the parts of lines painted over, on the same straight line, by a
// later line of another style at least as wide (3 grid units of slack).
// wid_units: width per style id in grid units.
OverpaintResult remove_overpainted(Segments segs, const std::vector<int64_t>& wid_units);

// Merges overlapping or touching collinear segments of one style into single
// segments, exactly on the grid; output sorted by style and line position.
Segments merge_collinear(Segments segs);

// The dot rows (x, y, style id, paint order) that no segment of S passes
// within about one cell of, on a raster of at most 4 cells per millimetre;
// input order kept.
std::vector<int64_t> drop_dots_on_lines(std::span<const int64_t> S, std::vector<int64_t> dots,
                                        double w_mm, double h_mm);

// Chains the segments of each style into polylines through nodes where
// exactly two segment ends meet. No segment may have zero length.
PolylineMap chain(const Segments& segs);

namespace detail {

// Canonical orientation (smaller endpoint first), then one sort by style,
// coordinates and paint order; of rows equal in style and coordinates only
// the one painted last stays (the one painted first for zero-length rows,
// which become dots). Works in the arrays it is given.
Segments canon_dedupe(Segments segs);

// Sampling of one segment row at k raster cells per grid unit: the n + 1
// samples j = 0 … n lie at (x1 + j·dx / max(n, 1), y1 + j·dy / max(n, 1)),
// at most one cell apart in each axis.
struct SampleRun {
  double x1 = 0, y1 = 0, dx = 0, dy = 0;  // cells
  int64_t n = 0;                          // ceil(max(|dx|, |dy|))
};
SampleRun sample_runs(const int64_t* row, double k);

// Integer intervals (lo, hi), lo < hi; an interval set is sorted, disjoint
// and never touching.
using Interval = std::pair<int64_t, int64_t>;
using Intervals = std::vector<Interval>;
// The parts of the sorted disjoint `pieces` not covered by the set `lst`
// (covered parts removed as closed intervals).
Intervals sub_iv(const Intervals& pieces, const Intervals& lst);
// sub_iv into a reused buffer (`out` must not be `pieces`).
void sub_iv_into(const Intervals& pieces, const Intervals& lst, Intervals& out);
// Adds (lo, hi) to the set, merging what it overlaps or touches.
void add_iv(Intervals& lst, int64_t lo, int64_t hi);

// The exact test of hidden-geometry removal over the candidate indices
// `cand` (ascending). Each result names a segment that stays: whole, or one
// visible piece of it in grid units; hidden segments give no result.
struct ExactPiece {
  size_t i = 0;
  bool whole = true;
  std::array<int64_t, 4> piece{};
};
struct ExactResult {
  BigVec<ExactPiece> results;
  int64_t hidden = 0;
  int64_t cut = 0;
  int64_t unsettled = 0;  // kept whole once the covers' work ran out
};
ExactResult exact_hidden(const Segments& segs, const std::vector<size_t>& cand, const FillMap& fm,
                         const std::vector<Style>& styles, double overlay_work = OVERLAY_WORK);

// merge_collinear(remove_overpainted(segs, wid_units)) with one shared sort
// by line; the removed count is that of the overpaint stage.
OverpaintResult overpaint_merge(Segments segs, const std::vector<int64_t>& wid_units);

// Cells per millimetre of the dot raster of a page.
double dot_raster_rm(double w_mm, double h_mm);

}  // namespace detail
}  // namespace plotmill
