// Flat areas: building them ring by ring, their measures, and their
// conversions to and from GEOS geometries.
#include "core/wide/wide_imp.h"

#include "core/rings.h"

#include <algorithm>
#include <cmath>

namespace plotmill {

void Area::add_ring(std::span<const PointD> r) {
  const bool shell = ring.size() - 1 == poly.back();
  const size_t at = pts.size();
  pts.insert(pts.end(), r.begin(), r.end());
  if ((signed_area(r) > 0) != shell) std::reverse(pts.begin() + static_cast<std::ptrdiff_t>(at), pts.end());
  ring.push_back(static_cast<uint32_t>(pts.size()));
}

Area Area::of_ring(std::vector<PointD>&& r) {
  Area a;
  a.pts = std::move(r);
  if (!(signed_area(a.pts) > 0)) std::reverse(a.pts.begin(), a.pts.end());
  a.ring.push_back(static_cast<uint32_t>(a.pts.size()));
  a.end_polygon();
  return a;
}

double Area::measure() const {
  double a = 0;
  for (size_t r = 0; r + 1 < ring.size(); ++r) a += signed_area(ring_points(r));
  return a;
}

namespace wide_imp {

bool usable(std::span<const PointD> pts) {
  for (const PointD& p : pts)
    if (!(std::abs(p.x) <= MAX_COORD && std::abs(p.y) <= MAX_COORD)) return false;
  return true;
}

Box4 bounds_of(const Area& a) {
  Box4 b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const PointD& p : a.pts) b = {std::min(b.x0, p.x), std::min(b.y0, p.y), std::max(b.x1, p.x), std::max(b.y1, p.y)};
  return b;
}

namespace {

// Appends the polygons of g to `out`, in order; ring coordinates repeat
// their first point, which the flat form does not.
void add_polygons(const GEOSGeometry* g, Area& out) {
  // The ring without its closing point and repeated points; false when it
  // encloses no area: floating-point overlays can leave such slivers, which
  // a clean area does not have.
  auto ring_of = [](const GEOSGeometry* ring, std::vector<PointD>& r) {
    const std::vector<geos::XY> c = geos::coords(ring);
    r.clear();
    for (size_t i = 0; i + 1 < c.size(); ++i)
      if (r.empty() || r.back().x != c[i].x || r.back().y != c[i].y) r.push_back({c[i].x, c[i].y});
    return r.size() >= 3 && std::abs(signed_area(r)) > MIN_RING_AREA;
  };
  std::vector<PointD> r;
  geos::for_each_polygon(g, [&](const GEOSGeometry* polygon) {
    bool shell = false;  // a polygon without its exterior ring is left out whole
    geos::for_each_ring(polygon, [&](const GEOSGeometry* ring, bool exterior) {
      if (!exterior && !shell) return;
      const bool kept = ring_of(ring, r);
      if (exterior) shell = kept;
      if (kept) out.add_ring(r);
    });
    if (shell) out.end_polygon();
  });
}

std::vector<geos::XY> xy(std::span<const PointD> r) {
  std::vector<geos::XY> v;
  v.reserve(r.size());
  for (const PointD& p : r) v.push_back({p.x, p.y});
  return v;
}

}  // namespace

Area area_from(const GEOSGeometry* g) {
  Area a;
  if (g) add_polygons(g, a);
  return a;
}

geos::Geom to_geos(const Area& a) {
  std::vector<geos::Geom> polys;
  for (size_t p = 0; p < a.polygons(); ++p) {
    std::vector<std::vector<geos::XY>> holes;
    for (uint32_t r = a.poly[p] + 1; r < a.poly[p + 1]; ++r) holes.push_back(xy(a.ring_points(r)));
    polys.push_back(geos::polygon(xy(a.ring_points(a.poly[p])), holes));
  }
  if (polys.size() == 1) return std::move(polys[0]);
  if (polys.empty()) return geos::empty_polygon();
  // Polygons of one area never overlap: a collection of them unites as is.
  return geos::union_all(std::move(polys));
}

}  // namespace wide_imp
}  // namespace plotmill
