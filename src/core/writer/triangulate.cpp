// Ear clipping of a fill's ring into triangles, for the SOLIDs of R12 files.
#include "core/writer.h"

#include <algorithm>
#include <cstddef>

namespace plotmill::detail {

// Cuts a ring into triangles by clipping ears: repeated points are dropped, the ring is turned
// counter-clockwise, then one corner a round is removed until three remain. An empty result means
// no triangulation (under 3 or over 300 points, or a round without an ear), and the R12 fill
// writer then draws the ring as an outline.
std::vector<std::array<PointD, 3>> triangulate(std::span<const PointD> ring) {
  std::vector<PointD> v;
  v.reserve(ring.size());
  for (size_t i = 0; i < ring.size(); ++i) {
    const PointD& p = ring[i];
    const PointD& prev = ring[i == 0 ? ring.size() - 1 : i - 1];
    // Point 0 is compared with the last one, so a closed ring A, B, C, A loses its first A and
    // leaves B, C, A.
    if (!(p.x == prev.x && p.y == prev.y)) v.push_back(p);
  }
  std::vector<std::array<PointD, 3>> tris;
  if (v.size() < 3 || v.size() > 300) return tris;
  double area2 = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const PointD& a = v[i];
    const PointD& b = v[(i + 1) % v.size()];
    area2 += a.x * b.y - b.x * a.y;
  }
  if (area2 < 0) std::reverse(v.begin(), v.end());

  auto cross = [](const PointD& o, const PointD& p, const PointD& q) {
    return (p.x - o.x) * (q.y - o.y) - (p.y - o.y) * (q.x - o.x);
  };
  auto same = [](const PointD& p, const PointD& q) { return p.x == q.x && p.y == q.y; };

  int rounds = 0;
  while (v.size() > 3 && rounds++ < 20000) {
    bool removed = false;
    const size_t m = v.size();
    for (size_t i = 0; i < m && !removed; ++i) {
      const PointD& a = v[i == 0 ? m - 1 : i - 1];
      const PointD& b = v[i];
      const PointD& c = v[(i + 1) % m];
      const double cr = cross(a, b, c);
      if (cr < 0) continue;  // reflex corner
      if (cr == 0) {  // collinear or a zero-length edge: no triangle
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
        break;
      }
      bool ear = true;
      for (const PointD& q : v) {
        if (same(q, a) || same(q, b) || same(q, c)) continue;
        if (cross(a, b, q) >= 0 && cross(b, c, q) >= 0 && cross(c, a, q) >= 0) {
          ear = false;
          break;
        }
      }
      if (!ear) continue;
      // The triangle is copied before the erase, which shifts the points that a, b and c refer to.
      tris.push_back({a, b, c});
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
    }
    // The triangles cut so far are dropped too, so the caller does not draw half a fill.
    if (!removed) return {};
  }
  if (v.size() == 3) tris.push_back({v[0], v[1], v[2]});
  return tris;
}

}  // namespace plotmill::detail
