// Grouping: picture boxes that touch or nearly touch become one picture, so
// tiles and strips of one image are saved as one file.
#include "core/images/images_imp.h"

#include <algorithm>
#include <numeric>

namespace plotmill {
namespace {

// Union-find over box indices with path halving; the root of a set is its
// smallest member, so groups can be listed by their lowest member.
struct Sets {
  std::vector<size_t> parent;
  explicit Sets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t{0}); }
  size_t find(size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  void join(size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent[b] = a;
  }
};

}  // namespace

namespace detail {

std::vector<std::vector<size_t>> group_boxes(const std::vector<pdf::Rect>& boxes, double tol) {
  const size_t n = boxes.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return boxes[a].x0 < boxes[b].x0; });
  Sets sets(n);
  std::vector<size_t> active;  // boxes whose right edge may still reach a later left edge
  for (const size_t i : order) {
    const pdf::Rect& b = boxes[i];
    std::erase_if(active, [&](size_t j) { return boxes[j].x1 < b.x0 - tol; });
    for (const size_t j : active)
      if (boxes[j].y0 <= b.y1 + tol && boxes[j].y1 >= b.y0 - tol) sets.join(i, j);
    active.push_back(i);
  }
  std::vector<std::vector<size_t>> groups;
  std::vector<size_t> slot(n, n);  // root -> position in groups
  for (size_t i = 0; i < n; ++i) {
    const size_t r = sets.find(i);
    if (slot[r] == n) {
      slot[r] = groups.size();
      groups.emplace_back();
    }
    groups[slot[r]].push_back(i);
  }
  return groups;
}

}  // namespace detail

namespace images_imp {

std::vector<std::vector<size_t>> group_places(const std::vector<Place>& places) {
  std::vector<std::vector<size_t>> groups;
  // Inline images are often cut into strips with gaps a little wider than
  // those between the tiles of image objects, hence their wider tolerance.
  for (const bool inline_images : {false, true}) {
    std::vector<size_t> which;
    std::vector<pdf::Rect> boxes;
    for (size_t i = 0; i < places.size(); ++i) {
      if (places[i].inline_image != inline_images) continue;
      which.push_back(i);
      boxes.push_back(places[i].box);
    }
    for (const auto& g : detail::group_boxes(boxes, inline_images ? TOL_INLINE : TOL_OBJECT)) {
      std::vector<size_t>& out = groups.emplace_back();
      for (const size_t k : g) out.push_back(which[k]);
    }
  }
  return groups;
}

}  // namespace images_imp
}  // namespace plotmill
