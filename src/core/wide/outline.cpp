// Exact outlines: the predicates of the exact paths, the simplicity test of
// a ring, and the outlines of the triangles of a strip or a fan.
//
// Why an outline is the union: give the triangles of a strip alternating
// signs and their shared edges cancel, leaving the outline; the winding
// number of the outline at a point is then plus or minus the number of
// triangles covering it, as the triangles of a strip turn alternately. A
// simple outline winds once around its inside, so every inside point is
// covered exactly once and no outside point at all. The same holds for a fan
// whose triangles all turn one way.
#include "core/wide/wide_imp.h"

#include <algorithm>
#include <cmath>

namespace plotmill::wide_imp {
namespace {

// The parameter of c's projection onto ab lies within the segment, with
// GEOM_TOL of slack at both ends; a and b the same point: c within GEOM_TOL.
bool within(PointD a, PointD b, PointD c) {
  const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
  if (l2 == 0) return dist(a, c) <= GEOM_TOL;
  const double t = ((c.x - a.x) * dx + (c.y - a.y) * dy) / std::sqrt(l2);
  return t >= -GEOM_TOL && t <= std::sqrt(l2) + GEOM_TOL;
}

}  // namespace

bool segments_meet(PointD a, PointD b, PointD c, PointD d) {
  if (std::max(a.x, b.x) + GEOM_TOL < std::min(c.x, d.x) || std::max(c.x, d.x) + GEOM_TOL < std::min(a.x, b.x) ||
      std::max(a.y, b.y) + GEOM_TOL < std::min(c.y, d.y) || std::max(c.y, d.y) + GEOM_TOL < std::min(a.y, b.y))
    return false;
  const int s1 = side(a, b, c), s2 = side(a, b, d), s3 = side(c, d, a), s4 = side(c, d, b);
  if (s1 * s2 < 0 && s3 * s4 < 0) return true;
  return (s1 == 0 && within(a, b, c)) || (s2 == 0 && within(a, b, d)) || (s3 == 0 && within(c, d, a)) ||
         (s4 == 0 && within(c, d, b));
}

bool simple_ring(std::span<const PointD> r) {
  const size_t n = r.size();
  if (n < 3) return false;
  for (size_t i = 0; i < n; ++i) {
    const size_t i1 = i + 1 == n ? 0 : i + 1, i2 = i1 + 1 == n ? 0 : i1 + 1;
    const PointD a = r[i], b = r[i1], c = r[i2];
    if (dist(a, b) <= GEOM_TOL) return false;
    // A neighbour running back along the edge overlaps it.
    if (side(a, b, c) == 0 && (b.x - a.x) * (c.x - b.x) + (b.y - a.y) * (c.y - b.y) < 0) return false;
  }
  for (size_t i = 0; i + 2 < n; ++i)
    for (size_t j = i + 2; j < n; ++j) {
      if (i == 0 && j == n - 1) continue;  // neighbours across the closing point
      if (segments_meet(r[i], r[i + 1], r[j], r[j + 1 == n ? 0 : j + 1])) return false;
    }
  return true;
}

namespace {

std::optional<Area> simple_area(std::vector<PointD>&& ring) {
  if (!simple_ring(ring)) return std::nullopt;
  return Area::of_ring(std::move(ring));
}

}  // namespace

std::optional<Area> strip_outline(std::span<const PointD> v) {
  const size_t n = v.size();
  if (n < 3 || n > MAX_EXACT_POINTS) return std::nullopt;
  const bool left = cross(v[0], v[1], v[2]) > 0;
  for (size_t k = 0; k + 2 < n; ++k) {
    const double c = cross(v[k], v[k + 1], v[k + 2]);
    if (!(std::abs(c) > 2 * MIN_RING_AREA) || ((c > 0) != left) != (k % 2 == 1)) return std::nullopt;
  }
  // The even points out, the odd ones back.
  std::vector<PointD> ring;
  ring.reserve(n);
  for (size_t k = 0; k < n; k += 2) ring.push_back(v[k]);
  for (size_t k = n % 2 == 0 ? n - 1 : n - 2; k < n; k -= 2) ring.push_back(v[k]);
  return simple_area(std::move(ring));
}

bool is_strip_outline(const Area& a, std::span<const PointD> v) {
  const size_t n = v.size();
  if (n < 3 || a.polygons() != 1 || a.ring.size() != 2 || a.pts.size() != n) return false;
  const bool turned = !(a.pts[0].x == v[0].x && a.pts[0].y == v[0].y);
  size_t i = 0;
  auto next_is = [&](PointD p) {
    const PointD q = turned ? a.pts[n - 1 - i] : a.pts[i];
    ++i;
    return q.x == p.x && q.y == p.y;
  };
  for (size_t k = 0; k < n; k += 2)
    if (!next_is(v[k])) return false;
  for (size_t k = n % 2 == 0 ? n - 1 : n - 2; k < n; k -= 2)
    if (!next_is(v[k])) return false;
  return true;
}

std::optional<Area> fan_outline(const Rings& rings) {
  const size_t m = rings.size();
  if (m < 2 || 2 * m + 2 > MAX_EXACT_POINTS) return std::nullopt;
  for (size_t k = 0; k < m; ++k) {
    if (rings[k].size() != 3) return std::nullopt;
    if (k > 0 && !(detail::same(rings[k][0], rings[k - 1][1]) && detail::same(rings[k][2], rings[k - 1][2])))
      return std::nullopt;
  }
  const PointD centre = rings[0][2];
  std::vector<PointD> rim{rings[0][0]};
  rim.reserve(m + 2);
  for (size_t k = 0; k < m; ++k) rim.push_back(rings[k][1]);
  const bool left = cross(rim[0], rim[1], centre) > 0;
  for (size_t k = 0; k < m; ++k) {
    const double c = cross(rim[k], rim[k + 1], centre);
    if (!(std::abs(c) > 2 * MIN_RING_AREA) || (c > 0) != left) return std::nullopt;
  }
  if (detail::same(rim.back(), rim.front())) {
    rim.pop_back();  // a closed fan: the centre lies inside
  } else {
    rim.insert(rim.begin(), centre);
  }
  return simple_area(std::move(rim));
}

}  // namespace plotmill::wide_imp
