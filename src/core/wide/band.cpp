// The band test of a wide strip: how far the band rebuilt from its
// centreline and width differs from the fill's area. A centreline of two
// points has a rectangle for its band, and the area it shares with the fill
// is the fill's rings clipped to the rectangle; longer centrelines have
// their band built by GEOS.
#include "core/wide/wide_imp.h"

#include "core/rings.h"

#include <cmath>

namespace plotmill::wide_imp {
namespace {

// The part of `ring` on the left of the directed line a→b (Sutherland–
// Hodgman). The result may run along the line where the ring leaves and
// re-enters the half-plane; its signed area is still the signed area of the
// ring's part in the half-plane.
void clip_half_plane(const std::vector<PointD>& ring, PointD a, PointD b, std::vector<PointD>& out) {
  out.clear();
  const size_t n = ring.size();
  for (size_t i = 0; i < n; ++i) {
    const PointD p = ring[i], q = ring[i + 1 == n ? 0 : i + 1];
    const double sp = cross(a, b, p), sq = cross(a, b, q);
    if (sp >= 0) out.push_back(p);
    if ((sp >= 0) != (sq >= 0)) {
      const double t = sp / (sp - sq);
      out.push_back({p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
    }
  }
}

// The signed area of the part of `area` inside the convex counter-clockwise
// quadrilateral q.
double area_in_quad(const Area& area, const PointD (&q)[4]) {
  // Scratch reused across calls: the engine runs one page at a time.
  thread_local std::vector<PointD> cur, next;
  double s = 0;
  for (size_t r = 0; r + 1 < area.ring.size(); ++r) {
    const auto pts = area.ring_points(r);
    cur.assign(pts.begin(), pts.end());
    for (int e = 0; e < 4 && !cur.empty(); ++e) {
      clip_half_plane(cur, q[e], q[(e + 1) % 4], next);
      cur.swap(next);
    }
    s += signed_area(cur);
  }
  return s;
}

}  // namespace

bool band_matches(std::span<const PointD> centreline, double w, const Area& area, double a) {
  if (centreline.size() == 2) {
    const PointD p0 = centreline[0], p1 = centreline[1];
    const double len = std::hypot(p1.x - p0.x, p1.y - p0.y);
    const double nx = -(p1.y - p0.y) / len * (w / 2), ny = (p1.x - p0.x) / len * (w / 2);
    const PointD q[4] = {{p0.x - nx, p0.y - ny}, {p1.x - nx, p1.y - ny}, {p1.x + nx, p1.y + ny}, {p0.x + nx, p0.y + ny}};
    // |A △ B| = |A| + |B| − 2 |A ∩ B|.
    const double sd = a + w * len - 2 * area_in_quad(area, q);
    return sd <= 0.15 * a + 1e-9;
  }
  std::vector<geos::XY> xy;
  xy.reserve(centreline.size());
  for (const PointD& p : centreline) xy.push_back({p.x, p.y});
  const geos::Geom line = geos::line(xy);
  const geos::Geom band = geos::buffer(line.get(), w / 2, 8, GEOSBUF_CAP_FLAT, GEOSBUF_JOIN_MITRE, 8.0);
  if (geos::is_empty(band.get())) return false;
  const geos::Geom fill = to_geos(area);
  const geos::Geom diff = geos::sym_difference(band.get(), fill.get());
  return geos::area(diff.get()) <= 0.15 * a + 1e-9;
}

}  // namespace plotmill::wide_imp
