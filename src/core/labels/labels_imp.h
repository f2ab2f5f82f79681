// Private to the labels stage: the page's paths as the stage walks them,
// the spans in the grid's frame, the stroke runs found for them.
#pragma once

#include "core/labels.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace plotmill::labels_detail {

// One path of the page: the segment rows one drawing record produced.
struct PathRun {
  int64_t seq = 0;
  int32_t sid = 0;
  size_t begin = 0, end = 0;  // rows
};

// The page's segments as paths, in paint order, whether they are laid or
// settled.
class PagePaths {
 public:
  explicit PagePaths(const PagePrimitives& prim);
  // x1, y1, x2, y2 of a row, grid units.
  std::array<int64_t, 4> row(size_t i) const;
  const std::vector<PathRun>& paths() const { return paths_; }
  // The first path painted after paint order `seq`.
  size_t first_after(int64_t seq) const;

 private:
  const PagePrimitives& prim_;
  bool laid_;
  std::vector<PathRun> paths_;
};

// A label as the invisible text gives it: one span, or the spans of one
// line painted one after another (a span per word), in the grid's frame.
struct Label {
  int64_t seq_first = 0, seq_last = 0;  // paint order of its first and last span
  double ox = 0, oy = 0;                // baseline origin
  double dx = 1, dy = 0;                // writing direction, unit
  double ux = 0, uy = 1;                // upright, unit
  double size = 0;                      // font size
  double length = 0;                    // the invisible run's length along the baseline
  std::string text;
  std::string font;
  bool overbar = false;

  // A point in the label's frame: along the baseline from the origin, and up.
  double t(double x, double y) const { return (x - ox) * dx + (y - oy) * dy; }
  double v(double x, double y) const { return (x - ox) * ux + (y - oy) * uy; }
};

// The labels of a page's invisible spans, in paint order. Spans that spell
// nothing, have no size or are mirrored give none.
std::vector<Label> page_labels(std::span<const pdf::HiddenText> hidden, const PageGeom& geom);

// The strokes found for a label: the paths (indices into PagePaths), and
// their extent in the label's frame.
struct StrokeRun {
  std::vector<size_t> paths;
  double tmin = 0, tmax = 0, vmin = 0, vmax = 0;
  bool found() const { return !paths.empty(); }
};

enum class Side { After, Before };

// The strokes of each label painted on `side` of it, where it has them.
// `fill_seqs`: paint order of the page's fills, sorted (a fill ends a run).
// `reach`: how far the strokes of a page's labels reach against their
// invisible runs, once it is known (a font sets every text about as wide
// against Helvetica); 0 while it is not, which allows twice the run.
std::vector<StrokeRun> stroke_runs(const std::vector<Label>& labels, const PagePaths& paths,
                                   const std::vector<int64_t>& fill_seqs, Side side, double reach = 0);

// The median of `v` (reordered); 0 when empty.
double median(std::vector<double>& v);

}  // namespace plotmill::labels_detail
