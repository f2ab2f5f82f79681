// Plane geometry of convex pieces and capsules, in millimetres: convex
// outlines, the clip of a segment by a convex polygon, the nearness of a
// segment to one, and the stretch of a segment hidden under a union of
// convex pieces shrunk by half a line width.
#include "core/clean/clean_imp.h"

#include <cmath>
#include <cstring>

namespace plotmill::clean_imp {
namespace {

// Whether the open interval (lo, hi) meets one of the sorted intervals v.
bool meets_ivs(const TIvs& v, double lo, double hi) {
  for (const TIv& iv : v)
    if (iv.first < hi && lo < iv.second) return true;
  return false;
}

// Liang–Barsky over the sides of cv: the parameters t ∈ [t0, t1] ⊆ [0, 1]
// of a + t·d with n·x − c ≥ shift(n) on every side (n, c). False when none.
template <class Shift>
bool clip_sides(const Convex& cv, double ax, double ay, double dx, double dy, Shift shift,
                double& t0, double& t1) {
  t0 = 0;
  t1 = 1;
  for (const auto& [nx, ny, c] : cv.hp) {
    const double f0 = nx * ax + ny * ay - c - shift(nx, ny);
    const double fd = nx * dx + ny * dy;
    if (fd == 0) {
      if (f0 < 0) return false;
    } else if (fd > 0) {
      t0 = std::max(t0, -f0 / fd);
    } else {
      t1 = std::min(t1, -f0 / fd);
    }
    if (t0 > t1) return false;
  }
  return true;
}

double point_seg_dist(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
  double t = l2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / l2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

// The t (unbounded) where a + t·d is closer than r to segment p–q, as one
// open interval (the capsule around p–q is convex). False when never.
bool capsule_hit(double ax, double ay, double dx, double dy, const geos::XY& p, const geos::XY& q,
                 double r, double& lo, double& hi) {
  lo = INFINITY;
  hi = -INFINITY;
  const double dd = dx * dx + dy * dy;
  auto disc = [&](double cx, double cy) {
    const double fx = ax - cx, fy = ay - cy;
    const double b = fx * dx + fy * dy, c = fx * fx + fy * fy - r * r;
    const double disc2 = b * b - dd * c;
    if (disc2 <= 0) return;
    const double sq = std::sqrt(disc2);
    lo = std::min(lo, (-b - sq) / dd);
    hi = std::max(hi, (-b + sq) / dd);
  };
  disc(p.x, p.y);
  disc(q.x, q.y);
  const double ex = q.x - p.x, ey = q.y - p.y, el = std::sqrt(ex * ex + ey * ey);
  if (el > 0) {
    // Band: 0 < along < el and |across| < r.
    const double ux = ex / el, uy = ey / el;
    double t0 = -INFINITY, t1 = INFINITY;
    auto slab = [&](double f0, double fd, double mn, double mx) {
      if (fd == 0) {
        if (f0 <= mn || f0 >= mx) t0 = INFINITY;
        return;
      }
      double a = (mn - f0) / fd, b = (mx - f0) / fd;
      if (a > b) std::swap(a, b);
      t0 = std::max(t0, a);
      t1 = std::min(t1, b);
    };
    slab(ux * (ax - p.x) + uy * (ay - p.y), ux * dx + uy * dy, 0, el);
    slab(-uy * (ax - p.x) + ux * (ay - p.y), -uy * dx + ux * dy, -r, r);
    if (t0 < t1) {
      lo = std::min(lo, t0);
      hi = std::max(hi, t1);
    }
  }
  return lo < hi;
}

// Where on edge p–q (parameter s ∈ [0, 1]) the convex polygon cv covers the
// edge's outer side (outward unit normal o): points with point + ε·o inside
// cv for all small ε. There the edge is no boundary of the union. False
// when nowhere.
bool covered_outside(const geos::XY& p, const geos::XY& q, double ox, double oy, const Convex& cv,
                     double& s0, double& s1) {
  constexpr double EPS = 1e-9;  // mm: shared edges of abutting fills meet within this
  // On a side's line, the outward step must not leave cv.
  return clip_sides(cv, p.x, p.y, q.x - p.x, q.y - p.y,
                    [&](double nx, double ny) { return nx * ox + ny * oy >= 0 ? -EPS : EPS; }, s0,
                    s1);
}

// The sides of a set of convex polygons in a small hash by their end points,
// to find the sides that two of them share: the same two vertices, run the
// other way round (exactly equal coordinates).
class SharedSides {
 public:
  void reset(const std::vector<const Convex*>& P) {
    P_ = &P;
    cap_ = 0;
    if (P.size() < 2) return;
    size_t nside = 0;
    for (const Convex* cv : P) nside += cv->v.size();
    cap_ = 16;
    while (cap_ < 2 * nside) cap_ *= 2;
    slots_.assign(cap_, EMPTY);
    for (size_t k = 0; k < P.size(); ++k) {
      const XYs& v = P[k]->v;
      for (size_t i = 0; i < v.size(); ++i) {
        size_t h = hash(v[i], v[(i + 1) % v.size()]) & (cap_ - 1);
        while (slots_[h] != EMPTY) h = (h + 1) & (cap_ - 1);
        slots_[h] = (static_cast<uint64_t>(k) << 32) | i;
      }
    }
  }
  // Whether another polygon than P[k] has the side q → p.
  bool shared(size_t k, const geos::XY& p, const geos::XY& q) const {
    if (!cap_) return false;
    for (size_t h = hash(q, p) & (cap_ - 1); slots_[h] != EMPTY; h = (h + 1) & (cap_ - 1)) {
      const size_t j = slots_[h] >> 32;
      if (j == k) continue;
      const XYs& w = (*P_)[j]->v;
      const size_t i = slots_[h] & 0xffffffffu;
      const geos::XY& a = w[i];
      const geos::XY& b = w[(i + 1) % w.size()];
      if (a.x == q.x && a.y == q.y && b.x == p.x && b.y == p.y) return true;
    }
    return false;
  }

 private:
  static constexpr uint64_t EMPTY = UINT64_MAX;
  static uint64_t hash(const geos::XY& a, const geos::XY& b) {
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (double d : {a.x, a.y, b.x, b.y}) {
      uint64_t u;
      std::memcpy(&u, &d, 8);
      h = (h ^ u) * 0xff51afd7ed558ccdULL;
      h ^= h >> 29;
    }
    return h;
  }
  const std::vector<const Convex*>* P_ = nullptr;
  std::vector<uint64_t> slots_;  // polygon << 32 | side
  size_t cap_ = 0;
};

// A side of polygon P[k] near a segment: side i runs v[i] → v[i + 1].
struct NearEdge {
  double span;  // how much of the inside its capsule holds
  uint32_t k, i;  // polygon, side
};

// Boxes of the polygons, widened by the coverage tolerance: a polygon can
// cover an edge's outer side only where its box meets the edge's box.
void widened_boxes(const std::vector<const Convex*>& P, std::vector<std::array<double, 4>>& pbox) {
  constexpr double BOX_TOL = 1e-6;  // mm
  pbox.clear();
  for (const Convex* cv : P) {
    std::array<double, 4> b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const geos::XY& v : cv->v) {
      b[0] = std::min(b[0], v.x);
      b[1] = std::min(b[1], v.y);
      b[2] = std::max(b[2], v.x);
      b[3] = std::max(b[3], v.y);
    }
    pbox.push_back({b[0] - BOX_TOL, b[1] - BOX_TOL, b[2] + BOX_TOL, b[3] + BOX_TOL});
  }
}

// The sides of the polygons that can shorten the hidden stretch of segment
// a + t·d, whose inside stretches are `in` (sorted, not empty), in the
// order to test them. Shared sides are no boundary. Of the other sides,
// only those whose capsule of radius hw meets the segment where it is
// inside the union can shorten the hidden stretch: the capsules of a side's
// boundary pieces lie within the side's own. The margin keeps rounding from
// skipping a side that a piece would hit. Sides whose capsule spans most of
// the inside go first: a boundary piece whose capsule holds the whole
// inside settles the segment as not hidden.
void near_edges(const std::vector<const Convex*>& P, const SharedSides& sides, const TIvs& in,
                double ax, double ay, double dx, double dy, double hw, std::vector<NearEdge>& edges) {
  const bool point = dx == 0 && dy == 0;
  const double in_lo = in.front().first, in_hi = in.back().second;
  const double r = hw * (1 + 1e-9) + 1e-12;
  const double sx0 = std::min(ax, ax + dx) - r, sx1 = std::max(ax, ax + dx) + r;
  const double sy0 = std::min(ay, ay + dy) - r, sy1 = std::max(ay, ay + dy) + r;
  edges.clear();
  for (size_t k = 0; k < P.size(); ++k) {
    const XYs& v = P[k]->v;
    for (size_t i = 0; i < v.size(); ++i) {
      const geos::XY& p = v[i];
      const geos::XY& q = v[(i + 1) % v.size()];
      if (std::min(p.x, q.x) > sx1 || std::max(p.x, q.x) < sx0 || std::min(p.y, q.y) > sy1 ||
          std::max(p.y, q.y) < sy0)
        continue;  // farther than r from the segment's box
      if (sides.shared(k, p, q)) continue;
      double span = 1;
      if (point) {
        if (point_seg_dist(ax, ay, p.x, p.y, q.x, q.y) > r) continue;
      } else {
        double lo, hi;
        if (!capsule_hit(ax, ay, dx, dy, p, q, r, lo, hi) || !meets_ivs(in, lo, hi)) continue;
        span = std::min(hi, in_hi) - std::max(lo, in_lo);
      }
      edges.push_back({span, static_cast<uint32_t>(k), static_cast<uint32_t>(i)});
    }
  }
  std::sort(edges.begin(), edges.end(), [](const NearEdge& a, const NearEdge& b) {
    return a.span != b.span ? a.span > b.span : a.k != b.k ? a.k < b.k : a.i < b.i;
  });
}

// Adds to `near` the stretches of segment a + t·d within hw of the pieces
// of side e that no other polygon covers on the outside (the boundary of
// the union); true when those hold the whole inside `in`, which settles the
// segment as not hidden. `cov` is scratch.
bool boundary_near(const std::vector<const Convex*>& P, const std::vector<std::array<double, 4>>& pbox,
                   const NearEdge& e, const TIvs& in, double ax, double ay, double dx, double dy,
                   double hw, TIvs& cov, TIvs& near) {
  const bool point = dx == 0 && dy == 0;
  const double in_lo = in.front().first, in_hi = in.back().second;
  const size_t k = e.k, i = e.i;
  const XYs& v = P[k]->v;
  const geos::XY& p = v[i];
  const geos::XY& q = v[(i + 1) % v.size()];
  const double ox = -P[k]->hp[i][0], oy = -P[k]->hp[i][1];  // outward
  cov.clear();
  const double ex0 = std::min(p.x, q.x), ey0 = std::min(p.y, q.y);
  const double ex1 = std::max(p.x, q.x), ey1 = std::max(p.y, q.y);
  for (size_t j = 0; j < P.size(); ++j) {
    const auto& b = pbox[j];
    if (j == k || b[0] > ex1 || b[2] < ex0 || b[1] > ey1 || b[3] < ey0) continue;
    double s0, s1;
    if (covered_outside(p, q, ox, oy, *P[j], s0, s1)) cov.push_back({s0, s1});
  }
  union_ivs(cov);
  double from = 0;
  // Where pieces meet at a shared corner, the tolerance of the coverage
  // test leaves an uncovered stretch of about a nanometre at the corner:
  // no boundary, and its capsule would wrongly keep everything within hw
  // of the corner. Stretches this short are skipped; a real boundary runs
  // on into edges long enough to count.
  constexpr double MIN_BOUNDARY = 1e-5;  // mm
  const double elen = std::hypot(q.x - p.x, q.y - p.y);
  bool settled = false;  // the inside lies wholly near the boundary
  auto piece = [&](double s0, double s1) {
    if (!((s1 - s0) * elen > MIN_BOUNDARY)) return;
    const geos::XY a{p.x + s0 * (q.x - p.x), p.y + s0 * (q.y - p.y)};
    const geos::XY b{p.x + s1 * (q.x - p.x), p.y + s1 * (q.y - p.y)};
    if (point) {
      settled = settled || point_seg_dist(ax, ay, a.x, a.y, b.x, b.y) <= hw;
      return;
    }
    double lo, hi;
    if (capsule_hit(ax, ay, dx, dy, a, b, hw, lo, hi)) {
      near.push_back({std::max(lo, 0.0), std::min(hi, 1.0)});
      settled = settled || (lo <= in_lo && hi >= in_hi);
    }
  };
  for (const TIv& c : cov) {
    piece(from, c.first);
    from = std::max(from, c.second);
  }
  piece(from, 1);
  return settled;
}

// Whether the insides of two convex polygons overlap: false when a side of
// either leaves all of the other's vertices on its outer side (touching
// allowed within 1e-9 mm).
bool insides_overlap(const Convex& a, const Convex& b) {
  constexpr double EPS = 1e-9;
  auto apart = [](const Convex& p, const Convex& q) {
    for (const auto& [nx, ny, c] : p.hp) {
      bool out = true;
      for (const geos::XY& v : q.v)
        if (nx * v.x + ny * v.y - c > EPS) {
          out = false;
          break;
        }
      if (out) return true;
    }
    return false;
  };
  return !apart(a, b) && !apart(b, a);
}

}  // namespace

double ring_area(const XYs& pts) {
  double s = 0;
  for (size_t i = 0, n = pts.size(); i < n; ++i) {
    const auto& a = pts[i];
    const auto& b = pts[(i + 1) % n];
    s += a.x * b.y - b.x * a.y;
  }
  return 0.5 * s;
}

XYs convex_ring(const XYs& pts) {
  XYs v;
  for (const auto& p : pts)
    if (v.empty() || p.x != v.back().x || p.y != v.back().y) v.push_back(p);
  while (v.size() > 1 && v.front().x == v.back().x && v.front().y == v.back().y) v.pop_back();
  if (v.size() < 3) return {};
  if (ring_area(v) < 0) std::reverse(v.begin(), v.end());
  // Drop collinear vertices; any right turn means not convex.
  XYs c;
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& a = v[(i + n - 1) % n];
    const auto& b = v[i];
    const auto& d = v[(i + 1) % n];
    const double cr = (b.x - a.x) * (d.y - b.y) - (b.y - a.y) * (d.x - b.x);
    if (cr < 0) return {};
    if (cr > 0) c.push_back(b);
  }
  if (c.size() < 3) return {};
  int flips = 0, last = 0;
  for (size_t i = 0; i <= c.size(); ++i) {
    const double dx = c[(i + 1) % c.size()].x - c[i % c.size()].x;
    const int sgn = (dx > 0) - (dx < 0);
    if (sgn == 0) continue;
    if (last != 0 && sgn != last) ++flips;
    last = sgn;
  }
  return flips <= 2 ? c : XYs{};
}

XYs convex_outline(const GEOSGeometry* g) {
  if (geos::type_id(g) != GEOS_POLYGON || geos::is_empty(g) || geos::num_interior_rings(g) != 0)
    return {};
  XYs pts = geos::coords(geos::exterior_ring(g));
  if (!pts.empty()) pts.pop_back();  // closing point
  return convex_ring(pts);
}

Convex make_convex(XYs v) {
  Convex cv;
  cv.hp.reserve(v.size());
  for (size_t j = 0; j < v.size(); ++j) {
    const geos::XY& p = v[j];
    const geos::XY& q = v[(j + 1) % v.size()];
    const double ex = q.x - p.x, ey = q.y - p.y, el = std::sqrt(ex * ex + ey * ey);
    const double nx = -ey / el, ny = ex / el;
    cv.hp.push_back({nx, ny, nx * p.x + ny * p.y});
  }
  cv.v = std::move(v);
  return cv;
}

void union_ivs(TIvs& v) {
  std::sort(v.begin(), v.end());
  size_t w = 0;
  for (const TIv& iv : v) {
    if (!(iv.second > iv.first)) continue;
    if (w && iv.first <= v[w - 1].second)
      v[w - 1].second = std::max(v[w - 1].second, iv.second);
    else
      v[w++] = iv;
  }
  v.resize(w);
}

void subtract_ivs(const TIvs& a, const TIvs& b, TIvs& out) {
  out.clear();
  size_t j = 0;
  for (TIv cur : a) {
    while (j < b.size() && b[j].second <= cur.first) ++j;
    for (size_t k = j; k < b.size() && b[k].first < cur.second; ++k) {
      if (b[k].first > cur.first) out.push_back({cur.first, b[k].first});
      cur.first = std::max(cur.first, b[k].second);
    }
    if (cur.second > cur.first) out.push_back(cur);
  }
}

bool clip_convex(const Convex& cv, double ax, double ay, double dx, double dy, double inset,
                 double& t0, double& t1) {
  return clip_sides(cv, ax, ay, dx, dy, [inset](double, double) { return inset; }, t0, t1);
}

bool inside_convex(const Convex& cv, double x, double y, double inset) {
  for (const auto& [nx, ny, c] : cv.hp)
    if (!(nx * x + ny * y - c - inset > 0)) return false;
  return true;
}

bool seg_convex_near(const Convex& cv, double ax, double ay, double dx, double dy, double r) {
  // Cheap reject: the segment lies beyond one side by more than r.
  for (const auto& [nx, ny, c] : cv.hp) {
    const double fa = nx * ax + ny * ay - c, fb = fa + nx * dx + ny * dy;
    if (fa < -r && fb < -r) return false;
  }
  double t0, t1;
  if (clip_convex(cv, ax, ay, dx, dy, 0, t0, t1)) return true;
  const XYs& v = cv.v;
  for (size_t j = 0; j < v.size(); ++j) {
    const geos::XY& p = v[j];
    const geos::XY& q = v[(j + 1) % v.size()];
    // Segments that do not cross: the closest pair has an end point.
    if (point_seg_dist(ax, ay, p.x, p.y, q.x, q.y) <= r ||
        point_seg_dist(ax + dx, ay + dy, p.x, p.y, q.x, q.y) <= r ||
        point_seg_dist(p.x, p.y, ax, ay, ax + dx, ay + dy) <= r)
      return true;
  }
  return false;
}

void hidden_convex_union(const std::vector<const Convex*>& P, double ax, double ay, double dx,
                         double dy, double hw, TIvs& hidden) {
  hidden.clear();
  const bool point = dx == 0 && dy == 0;
  // Scratch kept between calls: this runs once per candidate segment.
  static thread_local TIvs in, near, cov;
  static thread_local std::vector<std::array<double, 4>> pbox;
  static thread_local std::vector<NearEdge> edges;
  static thread_local SharedSides sides;
  in.clear();
  near.clear();
  double t0, t1;
  for (const Convex* cv : P)
    if (point ? clip_convex(*cv, ax, ay, 0, 0, 0, t0, t1) : clip_convex(*cv, ax, ay, dx, dy, 0, t0, t1))
      in.push_back(point ? TIv{0, 1} : TIv{t0, t1});
  union_ivs(in);
  if (in.empty()) return;
  widened_boxes(P, pbox);
  // Sides shared by two of the polygons (the inner sides of triangle strips
  // and fans) have a polygon on both sides: no boundary.
  sides.reset(P);
  near_edges(P, sides, in, ax, ay, dx, dy, hw, edges);
  for (const NearEdge& e : edges)
    if (boundary_near(P, pbox, e, in, ax, ay, dx, dy, hw, cov, near)) return;
  union_ivs(near);
  subtract_ivs(in, near, hidden);
}

std::optional<std::vector<Convex>> convex_rings(const Fill& f) {
  constexpr size_t MAX_RINGS = 64;
  constexpr double MIN_AREA = 1e-9;  // mm²: rings this small enclose nothing
  if (f.polys.size() > MAX_RINGS) return std::nullopt;
  std::vector<Convex> out;
  XYs pts;
  for (const auto r : f.polys) {
    if (r.size() < 3) continue;
    pts.clear();
    for (const PointD& p : r) pts.push_back({p.x, p.y});
    XYs c = convex_ring(pts);
    if (c.empty()) return std::nullopt;
    if (ring_area(c) <= MIN_AREA) continue;
    Convex cv = make_convex(std::move(c));
    for (const Convex& o : out)
      if (insides_overlap(o, cv)) return std::nullopt;
    out.push_back(std::move(cv));
  }
  return out;
}

}  // namespace plotmill::clean_imp
