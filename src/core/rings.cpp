// The filled area of rings under the non-zero and even-odd rules, built with
// GEOS from the rings' polygons, largest ring first.
#include "core/rings.h"

#include <algorithm>
#include <cmath>

namespace plotmill {
namespace {

constexpr double MIN_RING_AREA = 1e-9;  // rings this small enclose nothing

std::vector<geos::XY> to_xy(std::span<const PointD> pts) {
  std::vector<geos::XY> out;
  out.reserve(pts.size());
  for (const auto& p : pts) out.push_back({p.x, p.y});
  return out;
}

// The polygonal part of `g` (make-valid may add lines and points beside the
// areas); an empty polygon when there is none. The polygons are united last
// to first.
geos::Geom polygonal(geos::Geom g) {
  const int t = geos::type_id(g.get());
  if (t == GEOS_POLYGON || t == GEOS_MULTIPOLYGON) return g;
  std::vector<geos::Geom> parts;
  geos::for_each_part(g.get(), [&](const GEOSGeometry* p) {
    if (geos::type_id(p) == GEOS_POLYGON) parts.push_back(geos::clone(p));
  }, geos::Walk::Backward);
  return geos::union_all(std::move(parts));
}

}  // namespace

double signed_area(std::span<const PointD> pts) {
  const size_t n = pts.size();
  if (n < 3) return 0.0;
  double s = 0;
  for (size_t i = 0; i < n; ++i) {
    const PointD& a = pts[i];
    const PointD& b = pts[i + 1 == n ? 0 : i + 1];
    s += a.x * b.y - b.x * a.y;
  }
  return s / 2;
}

geos::Geom ring_polygon(std::span<const PointD> pts) {
  geos::Geom p = geos::polygon(to_xy(pts));
  if (geos::is_valid(p.get())) return p;
  return polygonal(geos::make_valid(p.get()));
}

geos::Geom shape(std::span<const std::span<const PointD>> rings, bool evenodd) {
  struct Cand {
    std::span<const PointD> pts;
    double area;
  };
  std::vector<Cand> cands;
  for (const auto& r : rings) {
    if (r.size() < 3) continue;
    const double a = signed_area(r);
    // A self-crossing ring can enclose area while its lobes cancel in the
    // signed sum (a symmetric bow-tie): such a ring is judged after repair.
    if (std::abs(a) > MIN_RING_AREA || geos::area(ring_polygon(r).get()) > MIN_RING_AREA)
      cands.push_back({r, a});
  }
  if (cands.empty()) return nullptr;
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Cand& a, const Cand& b) { return std::abs(a.area) > std::abs(b.area); });

  const int outer = cands[0].area > 0 ? 1 : -1;
  geos::Geom g = ring_polygon(cands[0].pts);
  for (size_t i = 1; i < cands.size(); ++i) {
    geos::Geom q = ring_polygon(cands[i].pts);
    if (evenodd) {
      g = geos::sym_difference(g.get(), q.get());
      continue;
    }
    // Non-zero: a ring wound against the outermost one cuts a hole, but only
    // where it lies inside what has been accumulated; otherwise it adds area.
    const int sign = cands[i].area > 0 ? 1 : -1;
    bool hole = false;
    if (sign != outer) {
      geos::Geom rep = geos::point_on_surface(q.get());
      hole = !geos::is_empty(rep.get()) && geos::contains(g.get(), rep.get());
    }
    g = hole ? geos::difference(g.get(), q.get()) : geos::union_(g.get(), q.get());
  }
  return g;
}

geos::Geom shape(const Rings& rings, bool evenodd) {
  std::vector<std::span<const PointD>> v;
  v.reserve(rings.size());
  for (const auto& r : rings) v.emplace_back(r);
  return shape(v, evenodd);
}

std::vector<Ring> rings_of(const GEOSGeometry* g) {
  std::vector<Ring> out;
  geos::for_each_polygon(g, [&](const GEOSGeometry* polygon) {
    geos::for_each_ring(polygon, [&](const GEOSGeometry* ring, bool) {
      const std::vector<geos::XY> c = geos::coords(ring);
      if (c.size() < 4) return;  // fewer than 3 distinct corners
      Ring r;
      r.reserve(c.size() - 1);
      for (size_t i = 0; i + 1 < c.size(); ++i) r.push_back({c[i].x, c[i].y});
      out.push_back(std::move(r));
    });
  }, geos::Walk::Backward);
  return out;
}

}  // namespace plotmill
