// The flat box index of the wide module: boxes bucketed on a uniform grid,
// for the areas near a hairline's points.
#include "core/wide/wide_imp.h"

#include <algorithm>
#include <cmath>

namespace plotmill::wide_imp {

bool BoxIndex::valid(const Box4& b) {
  return b.x0 <= b.x1 && b.y0 <= b.y1 && std::isfinite(b.x1 - b.x0) && std::isfinite(b.y1 - b.y0);
}

std::array<int, 4> BoxIndex::cells(const Box4& b) const {
  // floor((v - o) / cs_) clamped to 0 .. n - 1; truncation is the floor of
  // what is left, without a call to floor.
  auto col = [&](double v, double o, int n) {
    const double c = (v - o) / cs_;
    if (!(c >= 0)) return 0;
    if (c >= n - 1) return n - 1;
    return static_cast<int>(c);
  };
  return {col(b.x0, x0_, nx_), col(b.y0, y0_, ny_), col(b.x1, x0_, nx_), col(b.y1, y0_, ny_)};
}

BoxIndex::BoxIndex(std::vector<Box4> boxes) : box_(std::move(boxes)) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  size_t n = 0;
  for (const Box4& b : box_) {
    if (!valid(b)) continue;
    x0 = std::min(x0, b.x0), y0 = std::min(y0, b.y0);
    x1 = std::max(x1, b.x1), y1 = std::max(y1, b.y1);
    ++n;
  }
  if (n == 0) return;
  x0_ = x0, y0_ = y0;
  // Cells the size of a typical box (the median of their longer sides), so
  // that a point meets few boxes where many small ones crowd; at most 1024
  // cells a side and about four cells per box; coarser while large boxes
  // would be listed in too many cells.
  std::vector<double> sides;
  sides.reserve(n);
  for (const Box4& b : box_)
    if (valid(b)) sides.push_back(std::max(b.x1 - b.x0, b.y1 - b.y0));
  std::nth_element(sides.begin(), sides.begin() + static_cast<std::ptrdiff_t>(n / 2), sides.end());
  const double span = std::max(x1 - x0, y1 - y0);
  double cs = std::max({sides[n / 2], span / 1024, std::sqrt((x1 - x0) * (y1 - y0) / (4.0 * static_cast<double>(n))), 1e-9});
  for (;; cs *= 2) {
    cs_ = cs;
    nx_ = static_cast<int>(std::min(std::floor((x1 - x0) / cs), 1023.0)) + 1;
    ny_ = static_cast<int>(std::min(std::floor((y1 - y0) / cs), 1023.0)) + 1;
    double entries = 0;
    for (const Box4& b : box_) {
      if (!valid(b)) continue;
      const auto [cx0, cy0, cx1, cy1] = cells(b);
      entries += static_cast<double>(cx1 - cx0 + 1) * static_cast<double>(cy1 - cy0 + 1);
    }
    if (entries <= 16.0 * static_cast<double>(n) + 1024 || (nx_ == 1 && ny_ == 1)) break;
  }
  // Counting pass, then a filling pass from the last box back, each cell
  // filled from its end: start_[c] ends as the cell's beginning, and the
  // ids of a cell ascend.
  const size_t ncells = static_cast<size_t>(nx_) * static_cast<size_t>(ny_);
  start_.assign(ncells + 1, 0);
  auto each_cell = [&](const Box4& b, auto&& fn) {
    const auto [cx0, cy0, cx1, cy1] = cells(b);
    for (int cy = cy0; cy <= cy1; ++cy)
      for (int cx = cx0; cx <= cx1; ++cx) fn(static_cast<size_t>(cy) * static_cast<size_t>(nx_) + static_cast<size_t>(cx));
  };
  for (const Box4& b : box_)
    if (valid(b)) each_cell(b, [&](size_t c) { ++start_[c]; });
  for (size_t c = 1; c < ncells; ++c) start_[c] += start_[c - 1];
  start_[ncells] = ncells > 0 ? start_[ncells - 1] : 0;
  ids_.resize(start_[ncells]);
  for (size_t i = box_.size(); i-- > 0;)
    if (valid(box_[i])) each_cell(box_[i], [&](size_t c) { ids_[--start_[c]] = static_cast<uint32_t>(i); });
}

std::span<const uint32_t> BoxIndex::near(double x, double y) const {
  if (ids_.empty() || !(x >= x0_ && y >= y0_)) return {};
  // Points beyond the far sides land in the last cells, whose boxes the
  // caller tests anyway.
  const Box4 p{x, y, x, y};
  const auto [cx, cy, cx1, cy1] = cells(p);
  const size_t c = static_cast<size_t>(cy) * static_cast<size_t>(nx_) + static_cast<size_t>(cx);
  return {ids_.data() + start_[c], start_[c + 1] - start_[c]};
}

}  // namespace plotmill::wide_imp
