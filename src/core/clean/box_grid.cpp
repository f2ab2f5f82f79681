// The box grid of the exact hidden test: the boxes of the map fills
// bucketed on a uniform grid, queried once per candidate segment.
#include "core/clean/clean_imp.h"

#include <cmath>

namespace plotmill::clean_imp {

// Sorts boxes into square cells so that a query looks only at boxes near its rectangle. The
// constructor chooses the cell size, then writes the box indices of all cells into one flat array,
// with start_ marking where each cell's run begins. Both it and query turn coordinates into cell
// ranges through cells, so the two agree on where a box is listed. Queries change seen_ and
// stamp_, so one grid must not be queried from two threads at once.
BoxGrid::BoxGrid(const std::vector<std::array<double, 4>>& box) : box_(box), seen_(box.size(), 0) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const auto& b : box)
    if (valid(b)) {
      x0 = std::min(x0, b[0]);
      y0 = std::min(y0, b[1]);
      x1 = std::max(x1, b[2]);
      y1 = std::max(y1, b[3]);
    }
  if (!(x0 <= x1)) return;  // no usable box
  x0_ = x0;
  y0_ = y0;
  const double n = static_cast<double>(box.size());
  const double area = std::max((x1 - x0) * (y1 - y0), 1e-6);
  // Coarser cells while the listing would pass 8 entries per box, which
  // many large overlapping boxes would otherwise blow up.
  for (double cs = std::max(std::sqrt(area / n), 1e-3);; cs *= 2) {
    nx_ = static_cast<int>(std::min((x1 - x0) / cs, 4096.0)) + 1;
    ny_ = static_cast<int>(std::min((y1 - y0) / cs, 4096.0)) + 1;
    // Refits the cell to the rounded counts: an extent of 100 × 50 at cs = 10 gives 11 × 6 cells
    // of about 9.09. The tiny excess keeps cs_ above zero when the extent has no width or height.
    cs_ = std::max((x1 - x0) / nx_, (y1 - y0) / ny_) * (1 + 1e-12) + 1e-12;
    double entries = 0;
    for (const auto& b : box)
      if (valid(b)) {
        const auto [cx0, cy0, cx1, cy1] = cells(b[0], b[1], b[2], b[3]);
        entries += static_cast<double>(cx1 - cx0 + 1) * static_cast<double>(cy1 - cy0 + 1);
      }
    if (entries <= 8 * n + 1024 || (nx_ == 1 && ny_ == 1)) break;
  }
  start_.assign(static_cast<size_t>(nx_) * static_cast<size_t>(ny_) + 1, 0);
  std::vector<size_t> next;  // where the next id of each cell goes
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      // Counts were stored one slot late, so the running sum yields starts: counts 2, 0, 3 become
      // 0, 2, 2, 5.
      for (size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
      ids_.resize(start_.back());
      next.assign(start_.begin(), start_.end() - 1);
    }
    for (size_t i = 0; i < box.size(); ++i) {
      if (!valid(box[i])) continue;
      const auto [cx0, cy0, cx1, cy1] = cells(box[i][0], box[i][1], box[i][2], box[i][3]);
      for (int cy = cy0; cy <= cy1; ++cy)
        for (int cx = cx0; cx <= cx1; ++cx) {
          const size_t c = static_cast<size_t>(cy) * static_cast<size_t>(nx_) + static_cast<size_t>(cx);
          if (pass == 0)
            ++start_[c + 1];
          else
            ids_[next[c]++] = static_cast<uint32_t>(i);
        }
    }
  }
}

void BoxGrid::query(double x0, double y0, double x1, double y1, std::vector<size_t>& out) {
  out.clear();
  if (nx_ == 0) return;
  ++stamp_;
  const auto [cx0, cy0, cx1, cy1] = cells(x0, y0, x1, y1);
  for (int cy = cy0; cy <= cy1; ++cy)
    for (int cx = cx0; cx <= cx1; ++cx) {
      const size_t c = static_cast<size_t>(cy) * static_cast<size_t>(nx_) + static_cast<size_t>(cx);
      for (size_t k = start_[c]; k < start_[c + 1]; ++k) {
        const uint32_t i = ids_[k];
        // A box listed in several cells is handled once; a fresh stamp per query saves clearing
        // seen_.
        if (seen_[i] == stamp_) continue;
        seen_[i] = stamp_;
        const auto& b = box_[i];
        // Sharing a cell does not prove overlap; boxes that merely touch the rectangle stay.
        if (b[2] < x0 || b[0] > x1 || b[3] < y0 || b[1] > y1) continue;
        out.push_back(i);
      }
    }
  std::sort(out.begin(), out.end());
}

// Coordinates outside the grid land in its border cells, clamped before the cast so that large
// values cannot overflow int.
std::array<int, 4> BoxGrid::cells(double x0, double y0, double x1, double y1) const {
  auto cx = [&](double x) {
    return static_cast<int>(std::clamp(std::floor((x - x0_) / cs_), 0.0, static_cast<double>(nx_ - 1)));
  };
  auto cy = [&](double y) {
    return static_cast<int>(std::clamp(std::floor((y - y0_) / cs_), 0.0, static_cast<double>(ny_ - 1)));
  };
  return {cx(x0), cy(y0), cx(x1), cy(y1)};
}

}  // namespace plotmill::clean_imp
