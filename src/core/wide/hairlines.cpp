// Hairline removal: a plotter strokes the outline of every triangle of a
// strip in the fill colour with a hairline; once the wide polyline or donut
// exists these strokes only double its line work.
#include "core/wide.h"
#include "core/laid_segments.h"
#include "core/page_geom.h"
#include "core/wide/wide_imp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <tuple>

namespace plotmill::detail {
namespace {

using wide_imp::HAIRLINE_MAX_W;
// How close to an area a hairline's points must lie (mm).
constexpr double ZONE = 0.02;

// The points closer than ZONE to any of a set of areas. The areas are
// borrowed, not copied: polygon p is polygon poly_[p].index of the area
// poly_[p].area, with its box grown by ZONE and a flag telling whether it is
// one convex ring.
class Zone {
 public:
  // Adds an area's polygons; returns the ids they get, first and end.
  std::pair<uint32_t, uint32_t> add(const Area& a) {
    const auto first = static_cast<uint32_t>(boxes_.size());
    for (size_t p = 0; p < a.polygons(); ++p) {
      wide_imp::Box4 b{INFINITY, INFINITY, -INFINITY, -INFINITY};
      bool convex = a.poly[p + 1] - a.poly[p] == 1;
      for (uint32_t r = a.poly[p]; r < a.poly[p + 1]; ++r) {
        const auto pts = a.ring_points(r);
        const size_t n = pts.size();
        for (size_t k = 0, k1 = n > 1 ? 1 : 0, k2 = n > 2 ? 2 : 0; k < n; ++k) {
          const PointD u = pts[k];
          b = {std::min(b.x0, u.x), std::min(b.y0, u.y), std::max(b.x1, u.x), std::max(b.y1, u.y)};
          // Shells turn counter-clockwise: a convex one never turns right.
          convex = convex && wide_imp::cross(u, pts[k1], pts[k2]) >= 0;
          k1 = k1 + 1 == n ? 0 : k1 + 1;
          k2 = k2 + 1 == n ? 0 : k2 + 1;
        }
      }
      poly_.push_back({&a, static_cast<uint32_t>(p), convex});
      boxes_.push_back({b.x0 - ZONE, b.y0 - ZONE, b.x1 + ZONE, b.y1 + ZONE});
    }
    return {first, static_cast<uint32_t>(boxes_.size())};
  }
  // Room for the given number of polygons.
  void reserve(size_t polygons) {
    poly_.reserve(polygons);
    boxes_.reserve(polygons);
  }
  // Call once after the last add.
  void index() { index_ = wide_imp::BoxIndex(std::move(boxes_)); }

  // The polygon among first .. end - 1 whose zone holds (x, y), or -1.
  int64_t near_any(uint32_t first, uint32_t end, double x, double y) const {
    for (uint32_t p = first; p < end; ++p)
      if (near(p, x, y)) return p;
    return -1;
  }
  // The polygon whose zone holds (x, y), or -1.
  int64_t find(double x, double y) const {
    for (uint32_t p : index_.near(x, y))
      if (near(p, x, y)) return p;
    return -1;
  }
  // Whether polygon p is one convex ring: its zone is convex too.
  bool convex(int64_t p) const { return poly_[static_cast<size_t>(p)].convex; }

 private:
  struct Polygon {
    const Area* area;
    uint32_t index;
    bool convex;
  };

  bool near(uint32_t p, double x, double y) const {
    const wide_imp::Box4& b = index_.box(p);
    if (!(x > b.x0 && x < b.x1 && y > b.y0 && y < b.y1)) return false;
    // Outlines are stroked point after point: the edge found near the last
    // point of the same polygon, or one of its neighbours, is mostly near
    // this one too; any edge near answers, so trying them first changes
    // nothing but the work.
    const Polygon& pg = poly_[p];
    if (last_.poly == p) {
      const auto pts = pg.area->ring_points(last_.ring);
      const size_t n = pts.size();
      // Edges last - 1, last and last + 1; edge k joins point k - 1 to k.
      size_t k = last_.edge == 0 ? n - 1 : last_.edge - 1;
      size_t before = k == 0 ? n - 1 : k - 1;
      for (size_t d = 0; d < 3; ++d) {
        if (near_edge(pts[before], pts[k], x, y)) {
          last_.edge = static_cast<uint32_t>(k);
          return true;
        }
        before = k;
        k = k + 1 == n ? 0 : k + 1;
      }
    }
    return near_polygon(pg, p, x, y);
  }

  // Whether (x, y) lies within ZONE of the edge u→v.
  static bool near_edge(PointD u, PointD v, double x, double y) {
    const double dx = v.x - u.x, dy = v.y - u.y, px = x - u.x, py = y - u.y;
    const double l2 = dx * dx + dy * dy;
    const double t = l2 > 0 ? std::clamp((px * dx + py * dy) / l2, 0.0, 1.0) : 0.0;
    const double ex = t * dx - px, ey = t * dy - py;
    return ex * ex + ey * ey < ZONE * ZONE;
  }

  // Inside the polygon p (even-odd over its rings, so holes count) or closer
  // than ZONE to one of its edges. The edge found near is remembered as
  // polygon p's (edge k of a ring joins point k - 1 to point k).
  bool near_polygon(const Polygon& pg, uint32_t p, double x, double y) const {
    const Area& a = *pg.area;
    bool inside = false;
    for (uint32_t r = a.poly[pg.index]; r < a.poly[pg.index + 1]; ++r) {
      const auto pts = a.ring_points(r);
      PointD u = pts.back();
      for (size_t k = 0; k < pts.size(); u = pts[k], ++k) {
        const PointD v = pts[k];
        const double dx = v.x - u.x, dy = v.y - u.y, px = x - u.x, py = y - u.y;
        // Only a point within twice the zone of the edge's box can be within
        // the zone of the edge: the others skip the projection's division.
        if (px > std::min(0.0, dx) - 2 * ZONE && px < std::max(0.0, dx) + 2 * ZONE &&
            py > std::min(0.0, dy) - 2 * ZONE && py < std::max(0.0, dy) + 2 * ZONE && near_edge(u, v, x, y)) {
          last_ = {p, r, static_cast<uint32_t>(k)};
          return true;
        }
        if ((py < 0) != (py < dy) && ((px * dy < dx * py) == (dy > 0))) inside = !inside;
      }
    }
    return inside;
  }

  std::vector<Polygon> poly_;
  std::vector<wide_imp::Box4> boxes_;
  // The edge last found near a point: polygon, ring, edge.
  struct LastEdge {
    uint32_t poly = UINT32_MAX, ring = 0, edge = 0;
  };
  mutable LastEdge last_;
  wide_imp::BoxIndex index_{{}};
};


// Hairline removal over one page's segments: the painted areas and the zone
// of each style, then a pass over the segments on a strip's triangles, the
// zones, and a pass over the rest.
class HairlineDrop {
 public:
  explicit HairlineDrop(PagePrimitives& prim) : prim_(prim) {}

  // The painted areas and the zone of each style; false when no style is a
  // hairline of an area's colour.
  bool gather(size_t count, const HairlineAreas& each_area) {
    // One zone per colour, numbered in order of first appearance; and the
    // areas by the paint orders of their fills, each with its zone's
    // polygons once the zones are built.
    painted_.reserve(count);
    each_area([this](const HairlineArea& a) {
      const auto [it, fresh] = zone_of_.try_emplace(a.rgb, zone_of_.size());
      painted_.push_back({a.seq_first, a.seq_last, static_cast<uint32_t>(it->second), 0, 0, a.strip, a.area,
                          static_cast<uint32_t>(painted_.size())});
    });
    const auto by_first = [](const Painted& a, const Painted& b) { return a.first < b.first; };
    if (!std::is_sorted(painted_.begin(), painted_.end(), by_first))
      std::sort(painted_.begin(), painted_.end(), by_first);
    // The zone of each candidate style: exactly an area's colour, hairline wide.
    zone_of_style_.assign(prim_.styles.size(), -1);
    bool any = false;
    for (size_t s = 0; s < prim_.styles.size(); ++s) {
      const Style& st = prim_.styles[s];
      const auto it = zone_of_.find(st.rgb);
      if (it == zone_of_.end() || !(st.width_mm <= HAIRLINE_MAX_W)) continue;
      zone_of_style_[s] = static_cast<int64_t>(it->second);
      any = true;
    }
    at_ = painted_.end();
    return any;
  }

  // First the segments that join two corners of a triangle of a strip: they
  // lie in the strip's area, which holds the triangle; their ends, within
  // half a grid unit of those corners in each coordinate, and their middle
  // then lie within 0.0071 mm of the area and so in its zone. They are most
  // of a plotter sheet's hairlines and need no zone, so they go before the
  // zones are built. Returns the segments left, settled.
  size_t drop_on_strips() {
    // The settled rows, then the laid ones, which come after them once
    // settled: laid rows are filtered before they are settled, so only what
    // stays is widened. The rest of the work is on settled rows.
    keep_rows(prim_.sst.size(), [this](size_t i) {
      const int64_t z = zone_of_row(i);
      return z >= 0 && on_strip(static_cast<uint32_t>(z), prim_.ssq[i], &prim_.seg[4 * i]);
    });
    filter_laid(prim_.laid, [this](int64_t sid, int64_t seq, const int64_t* s) {
      const int64_t z = zone_of_sid(sid);
      return z >= 0 && on_strip(static_cast<uint32_t>(z), seq, s);
    });
    settle_segments(prim_);
    return prim_.nseg();
  }

  // The zones, their polygons added in the order the areas were given.
  void build_zones(size_t count) {
    zones_.resize(zone_of_.size());
    zones_[0].reserve(count);
    std::vector<size_t> place(painted_.size());
    for (size_t k = 0; k < painted_.size(); ++k) place[painted_[k].made] = k;
    for (const size_t k : place) {
      Painted& p = painted_[k];
      std::tie(p.p0, p.p1) = zones_[p.zone].add(*p.area);
    }
    place = {};
    for (Zone& z : zones_) z.index();
  }

  // Then the rest, among the first `left` rows: a point is in the zone when
  // it is near any area of the colour. Returns the rows kept.
  size_t drop_in_zones(size_t left) {
    return keep_rows(left, [this](size_t i) {
      const int64_t z = zone_of_row(i);
      if (z < 0) return false;
      const Zone& zone = zones_[static_cast<size_t>(z)];
      const auto zi = static_cast<uint32_t>(z);
      const int64_t seq = prim_.ssq[i];
      const int64_t* s = &prim_.seg[4 * i];
      const int64_t p1 = find_grid(zone, zi, seq, s[0], s[1]);
      const int64_t p2 = p1 < 0 ? -1 : find_grid(zone, zi, seq, s[2], s[3]);
      // Both ends near one convex polygon: so is every point between them.
      return p2 >= 0 && ((p1 == p2 && zone.convex(p1)) ||
                         find(zone, zi, seq, static_cast<double>(s[0] + s[2]) * (MM / 2),
                              static_cast<double>(s[1] + s[3]) * (MM / 2)) >= 0);
    });
  }

 private:
  struct Painted {
    int64_t first, last;  // paint orders
    uint32_t zone, p0, p1;  // polygons p0 .. p1 - 1 of the zone
    std::span<const int32_t> strip;  // its strip's vertices on the grid, if known
    const Area* area;
    uint32_t made;  // the place of the area among those given
  };
  using PaintedIt = std::vector<Painted>::iterator;

  int64_t zone_of_sid(int64_t sid) const {
    return sid >= 0 && static_cast<size_t>(sid) < zone_of_style_.size() ? zone_of_style_[static_cast<size_t>(sid)]
                                                                        : -1;
  }
  int64_t zone_of_row(size_t i) const { return zone_of_sid(prim_.sst[i]); }

  // The entries painted at `seq`: looked up once per run of segments
  // painted together.
  void painted_at(int64_t seq) {
    const auto after = [](int64_t s, const Painted& p) { return s < p.first; };
    if (at_ != painted_.end() && seq == last_seq_) return;
    if (at_ != painted_.end() && seq > last_seq_) {
      // Segments come in paint order: search onwards from the last place,
      // in steps that double, then halve.
      auto lo = at_, hi = at_;
      for (ptrdiff_t step = 1; hi != painted_.end() && !after(seq, *hi); step *= 2) {
        lo = hi;
        hi = painted_.end() - hi > step ? hi + step : painted_.end();
      }
      at_ = std::upper_bound(lo, hi, seq, after);
    } else {
      at_ = std::upper_bound(painted_.begin(), painted_.end(), seq, after);
    }
    last_seq_ = seq;
  }

  // Keeps the rows for which `drop` is false, in order. On a plotter sheet
  // the hairlines are most of the segments: when most rows went, the arrays
  // give their room back.
  template <class Drop>
  size_t keep_rows(size_t n, Drop&& drop) {
    return filter_settled(prim_, n, std::forward<Drop>(drop));
  }

  // Whether segment s, of zone z painted at seq, joins two corners of a
  // triangle of a strip of its colour. A plotter strokes the triangles in the
  // order of the strip: the triangle found last, or the next, is tried for
  // the segments painted with the same strip.
  bool on_strip(uint32_t z, int64_t seq, const int64_t* s) {
    painted_at(seq);
    auto it = at_;
    for (int k = 0; k < 4 && it != painted_.begin(); ++k) {
      --it;
      if (it->zone != z || seq > it->last || it->strip.empty()) continue;
      if (&*it != strip_) strip_ = &*it, tri_ = 0;
      const int32_t* g = it->strip.data();
      const size_t n = it->strip.size() / 2;
      for (size_t t = tri_; t < tri_ + 2 && t + 2 < n; ++t) {
        const int32_t* c = g + 2 * t;  // the triangle's three corners
        auto corner = [c](const int64_t* p) {
          return (p[0] == c[0] && p[1] == c[1]) || (p[0] == c[2] && p[1] == c[3]) || (p[0] == c[4] && p[1] == c[5]);
        };
        if (corner(s) && corner(s + 2)) {
          tri_ = t;
          return true;
        }
      }
    }
    return false;
  }

  // The polygon of the zone near (x, y), or -1. The areas painted last up
  // to the segment are tried first: a plotter strokes the outline in the
  // same operation as the fill, or right after it, so they mostly decide.
  int64_t find(const Zone& zone, uint32_t z, int64_t seq, double x, double y) {
    painted_at(seq);
    auto it = at_;
    for (int k = 0; k < 4 && it != painted_.begin(); ++k) {
      --it;
      if (it->zone != z) continue;
      if (const int64_t p = zone.near_any(it->p0, it->p1, x, y); p >= 0) return p;
    }
    return zone.find(x, y);
  }

  // find for a point on the grid. Outlines are stroked point to point, and
  // the triangles of a strip share their corners: the answers for recent
  // points are kept, in a small table by point.
  int64_t find_grid(const Zone& zone, uint32_t z, int64_t seq, int64_t gx, int64_t gy) {
    const uint64_t h = static_cast<uint64_t>(gx) * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(gy) * 0xC2B2AE3D27D4EB4FULL;
    Known& k = known_[h >> 58];
    if (k.zone == z && k.x == gx && k.y == gy) return k.poly;
    const int64_t p = find(zone, z, seq, static_cast<double>(gx) * MM, static_cast<double>(gy) * MM);
    k = {gx, gy, z, p};
    return p;
  }

  static constexpr double MM = 1.0 / static_cast<double>(Q);

  PagePrimitives& prim_;
  std::map<Rgb, size_t> zone_of_;
  std::vector<Painted> painted_;
  std::vector<int64_t> zone_of_style_;
  // Where painted_at left off: the entries painted up to last_seq_ end here.
  PaintedIt at_{};
  int64_t last_seq_ = 0;
  // The strip and triangle on_strip found last.
  const Painted* strip_ = nullptr;
  size_t tri_ = 0;
  std::vector<Zone> zones_;
  struct Known {
    int64_t x = 0, y = 0, zone = -1, poly = -1;
  };
  std::array<Known, 64> known_{};
};

}  // namespace

size_t drop_hairlines(PagePrimitives& prim, size_t count, const HairlineAreas& each_area) {
  const size_t ns = prim.nseg();
  if (ns == 0 || count == 0) return 0;
  HairlineDrop drop(prim);
  if (!drop.gather(count, each_area)) return 0;
  const size_t left = drop.drop_on_strips();
  drop.build_zones(count);
  return ns - drop.drop_in_zones(left);
}

}  // namespace plotmill::detail
