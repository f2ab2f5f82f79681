// The union of a few areas, as the half pieces of a donut need it. Areas of
// one simple ring each are united exactly: every edge is split where other
// rings cross or touch it, the pieces that border the union are kept, and
// they are chained into rings. Near-degenerate meetings, points where the
// union touches itself, and everything else go through GEOS.
#include "core/wide.h"
#include "core/wide/wide_imp.h"

#include "core/rings.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

namespace plotmill {
namespace {

using wide_imp::GEOM_TOL;
using wide_imp::cross;
using wide_imp::dist;
using wide_imp::side;

// An edge of a ring with its box grown by GEOM_TOL, for quick rejection.
struct Edge {
  PointD a, b;
  uint32_t ring;
  double x0, y0, x1, y1;
};

Edge make_edge(PointD a, PointD b, uint32_t ring) {
  return {a, b, ring, std::min(a.x, b.x) - GEOM_TOL, std::min(a.y, b.y) - GEOM_TOL,
          std::max(a.x, b.x) + GEOM_TOL, std::max(a.y, b.y) + GEOM_TOL};
}

// A point where an edge is to be split, by its parameter along the edge.
struct Split {
  uint32_t edge;
  double t;
  PointD p;
};

bool equal(PointD a, PointD b) { return a.x == b.x && a.y == b.y; }

// Parameter of p's projection onto edge e, 0 at a and 1 at b.
double param(const Edge& e, PointD p) {
  const double dx = e.b.x - e.a.x, dy = e.b.y - e.a.y;
  return ((p.x - e.a.x) * dx + (p.y - e.a.y) * dy) / (dx * dx + dy * dy);
}

// Notes a split of edge `ei` at p when p, lying on its line, is inside it.
// false when p is too close to an end to tell (not the end itself).
bool split_at(const std::vector<Edge>& edges, uint32_t ei, PointD p, std::vector<Split>& out) {
  const Edge& e = edges[ei];
  if (equal(p, e.a) || equal(p, e.b)) return true;
  if (dist(p, e.a) <= GEOM_TOL || dist(p, e.b) <= GEOM_TOL) return false;
  const double t = param(e, p);
  if (t > 0 && t < 1) out.push_back({ei, t, p});
  return true;
}

// Splits of both edges where they cross or touch; false when unsure.
bool meet(const std::vector<Edge>& edges, uint32_t ei, uint32_t fi, std::vector<Split>& out) {
  const Edge &e = edges[ei], &f = edges[fi];
  if (e.x1 < f.x0 || f.x1 < e.x0 || e.y1 < f.y0 || f.y1 < e.y0) return true;
  // The same edge, either way round: nothing to split.
  if ((equal(e.a, f.a) && equal(e.b, f.b)) || (equal(e.a, f.b) && equal(e.b, f.a))) return true;
  const int s1 = side(e.a, e.b, f.a), s2 = side(e.a, e.b, f.b);
  const int s3 = side(f.a, f.b, e.a), s4 = side(f.a, f.b, e.b);
  if (s1 * s2 < 0 && s3 * s4 < 0) {
    // A clear crossing: one point, shared by both edges' pieces.
    const double d1 = cross(e.a, e.b, f.a), d2 = cross(e.a, e.b, f.b);
    const double t = d1 / (d1 - d2);
    const PointD x{f.a.x + t * (f.b.x - f.a.x), f.a.y + t * (f.b.y - f.a.y)};
    const double te = param(e, x);
    if (!(te > 0 && te < 1 && t > 0 && t < 1)) return false;
    out.push_back({ei, te, x});
    out.push_back({fi, t, x});
    return true;
  }
  // Ends lying on the other edge split it there.
  return (s1 != 0 || split_at(edges, ei, f.a, out)) && (s2 != 0 || split_at(edges, ei, f.b, out)) &&
         (s3 != 0 || split_at(edges, fi, e.a, out)) && (s4 != 0 || split_at(edges, fi, e.b, out));
}

// Keeps piece p→q of ring `ri` when it borders the union: outside every
// other ring, or on a boundary it shares running the same way with a ring
// of a larger number. nullopt when unsure.
std::optional<bool> borders(const std::vector<Edge>& edges, const std::vector<size_t>& ring_begin,
                            const std::vector<wide_imp::Box4>& ring_box, uint32_t ri, PointD p, PointD q) {
  const PointD m{(p.x + q.x) / 2, (p.y + q.y) / 2};
  for (uint32_t rj = 0; rj + 1 < ring_begin.size(); ++rj) {
    const wide_imp::Box4& b = ring_box[rj];
    if (rj == ri || m.x < b.x0 - GEOM_TOL || m.x > b.x1 + GEOM_TOL || m.y < b.y0 - GEOM_TOL ||
        m.y > b.y1 + GEOM_TOL)
      continue;
    bool in = false;
    for (size_t k = ring_begin[rj]; k < ring_begin[rj + 1]; ++k) {
      const Edge& ed = edges[k];
      const PointD a = ed.a, c = ed.b;
      const double dx = c.x - a.x, dy = c.y - a.y;
      // Only a midpoint within twice GEOM_TOL of the edge's box (grown by
      // GEOM_TOL once already) can be on the edge: the others skip the
      // projection's division.
      bool on = false;
      if (m.x >= ed.x0 - GEOM_TOL && m.x <= ed.x1 + GEOM_TOL && m.y >= ed.y0 - GEOM_TOL &&
          m.y <= ed.y1 + GEOM_TOL) {
        const double t = std::clamp(((m.x - a.x) * dx + (m.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        const double ex = a.x + t * dx - m.x, ey = a.y + t * dy - m.y;
        on = ex * ex + ey * ey <= GEOM_TOL * GEOM_TOL;
      }
      if (on) {
        // On the edge: only a piece running along it can be.
        if (side(a, c, p) != 0 || side(a, c, q) != 0) return std::nullopt;
        const bool same_way = (q.x - p.x) * dx + (q.y - p.y) * dy > 0;
        if (!same_way || rj < ri) return false;
        in = false;
        break;
      }
      if ((a.y > m.y) != (c.y > m.y) && m.x < a.x + (m.y - a.y) * dx / dy) in = !in;
    }
    if (in) return false;
  }
  return true;
}

// Working arrays of the exact union, kept between calls: the engine runs
// one page at a time and a page may unite thousands of small pairs.
struct Scratch {
  std::vector<Edge> edges;
  std::vector<size_t> ring_begin;
  std::vector<wide_imp::Box4> ring_box;
  std::vector<Split> splits;
  std::vector<std::pair<PointD, PointD>> kept;        // pieces bordering the union
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, size_t>> starting;  // start point, piece
  std::vector<size_t> next;                           // piece after each piece
  std::vector<uint8_t> done;
  std::vector<uint8_t> cancelled;                     // per edge, the quick way
  std::vector<std::pair<uint64_t, uint32_t>> by_box;  // hash of its box, edge
  std::vector<PointD> pts;                             // the union's rings, flat
  std::vector<size_t> ring_end;
  std::vector<double> ring_area;
  std::vector<size_t> shells, holes, shell_of;        // rings by turn; the shell of each hole
};

// The number of counter-clockwise rings chain() left.
size_t shells_in(const Scratch& s) {
  return static_cast<size_t>(std::count_if(s.ring_area.begin(), s.ring_area.end(), [](double a) { return a > 0; }));
}

// Ring r of the rings chain() left in s.pts.
std::span<const PointD> chained_ring(const Scratch& s, size_t r) {
  const size_t begin = r == 0 ? 0 : s.ring_end[r - 1];
  return {s.pts.data() + begin, s.ring_end[r] - begin};
}

// Follows s.next from every piece into rings, flat in s.pts and s.ring_end,
// with their signed areas; false when a ring is too small or the links do
// not close.
bool follow(Scratch& s) {
  const size_t n = s.kept.size();
  s.done.assign(n, 0);
  s.pts.clear(), s.ring_end.clear(), s.ring_area.clear();
  for (size_t k = 0; k < n; ++k) {
    if (s.done[k]) continue;
    const size_t begin = s.pts.size();
    for (size_t cur = k; !s.done[cur];) {
      s.done[cur] = 1;
      s.pts.push_back(s.kept[cur].first);
      cur = s.next[cur];
      if (s.done[cur] && cur != k) return false;
    }
    const double a = signed_area({s.pts.data() + begin, s.pts.size() - begin});
    if (std::abs(a) <= wide_imp::MIN_RING_AREA) return false;
    s.ring_end.push_back(s.pts.size());
    s.ring_area.push_back(a);
  }
  return true;
}

// Chains the kept pieces into rings (flat in s.pts, s.ring_end, with their
// signed areas); every point must start exactly one piece and end exactly
// one, else the union touches itself there and the answer is false.
bool chain(Scratch& s) {
  using Key = std::pair<uint64_t, uint64_t>;
  auto key = [](PointD p) { return Key{std::bit_cast<uint64_t>(p.x), std::bit_cast<uint64_t>(p.y)}; };
  const size_t n = s.kept.size();
  // The piece that starts where each piece ends: by comparing every pair
  // when there are few (the parts of a disc leave a handful), else through
  // the starts sorted.
  constexpr size_t FEW = 32;
  s.next.resize(n);
  if (n <= FEW) {
    Key starts[FEW];
    for (size_t k = 0; k < n; ++k) {
      starts[k] = key(s.kept[k].first);
      for (size_t j = 0; j < k; ++j)
        if (starts[j] == starts[k]) return false;
    }
    for (size_t k = 0; k < n; ++k) {
      const Key end = key(s.kept[k].second);
      size_t j = 0;
      while (j < n && starts[j] != end) ++j;
      if (j == n) return false;
      s.next[k] = j;
    }
  } else {
    s.starting.clear();
    for (size_t k = 0; k < n; ++k) s.starting.push_back({key(s.kept[k].first), k});
    std::sort(s.starting.begin(), s.starting.end());
    for (size_t k = 1; k < n; ++k)
      if (s.starting[k].first == s.starting[k - 1].first) return false;
    for (size_t k = 0; k < n; ++k) {
      const Key end = key(s.kept[k].second);
      const auto it = std::lower_bound(s.starting.begin(), s.starting.end(), std::pair{end, size_t{0}});
      if (it == s.starting.end() || it->first != end) return false;
      s.next[k] = it->second;
    }
  }
  return follow(s);
}

// chain() for a union that touches itself at points, where several pieces
// start at the end of one: it goes on along the piece that turns furthest
// left, which bounds the same part of the union's inside at that point.
// Each ring then bounds one part of the inside that is connected without
// passing through such points: a counter-clockwise ring is the outline of
// one polygon. false when two turns are too close to tell apart, a piece
// turns straight back, or two pieces would go on along the same one.
bool chain_touching(Scratch& s) {
  const size_t n = s.kept.size();
  s.next.assign(n, SIZE_MAX);
  s.done.assign(n, 0);  // pieces already gone on along
  for (size_t k = 0; k < n; ++k) {
    const PointD e = s.kept[k].second;
    const double ux = e.x - s.kept[k].first.x, uy = e.y - s.kept[k].first.y;
    size_t best = SIZE_MAX;
    double best_turn = -INFINITY, second = -INFINITY;
    for (size_t j = 0; j < n; ++j) {
      if (!equal(s.kept[j].first, e)) continue;
      const double wx = s.kept[j].second.x - e.x, wy = s.kept[j].second.y - e.y;
      const double turn = std::atan2(ux * wy - uy * wx, ux * wx + uy * wy);
      if (!(std::abs(turn) < std::numbers::pi - 1e-9)) return false;
      if (turn > best_turn) {
        second = best_turn;
        best_turn = turn, best = j;
      } else {
        second = std::max(second, turn);
      }
    }
    if (best == SIZE_MAX || !(best_turn - second > 1e-9) || s.done[best]) return false;
    s.done[best] = 1;
    s.next[k] = best;
  }
  return follow(s);
}

// The general way: every edge split where other rings cross or touch it,
// and the pieces that border the union kept in s.kept in edge order. false
// when unsure.
bool split_and_keep(Scratch& s) {
  // Every pair of edges of different rings, in order; an edge clear of a
  // later ring's box (grown like the edges' boxes) meets none of its edges,
  // so that ring is passed over whole. Rings are numbered in edge order.
  s.splits.clear();
  const auto nrings = static_cast<uint32_t>(s.ring_box.size());
  for (uint32_t e = 0; e < s.edges.size(); ++e) {
    const Edge& ed = s.edges[e];
    for (uint32_t rj = ed.ring + 1; rj < nrings; ++rj) {
      const wide_imp::Box4& b = s.ring_box[rj];
      if (ed.x1 < b.x0 - GEOM_TOL || b.x1 + GEOM_TOL < ed.x0 || ed.y1 < b.y0 - GEOM_TOL ||
          b.y1 + GEOM_TOL < ed.y0)
        continue;
      for (auto f = static_cast<uint32_t>(s.ring_begin[rj]); f < s.ring_begin[rj + 1]; ++f)
        if (!meet(s.edges, e, f, s.splits)) return false;
    }
  }
  std::sort(s.splits.begin(), s.splits.end(),
            [](const Split& a, const Split& b) { return a.edge != b.edge ? a.edge < b.edge : a.t < b.t; });

  s.kept.clear();
  auto piece = [&](uint32_t ri, PointD p, PointD q) -> bool {
    if (equal(p, q)) return true;
    const auto b = borders(s.edges, s.ring_begin, s.ring_box, ri, p, q);
    if (!b) return false;
    if (*b) s.kept.push_back({p, q});
    return true;
  };
  size_t k = 0;
  for (uint32_t e = 0; e < s.edges.size(); ++e) {
    PointD from = s.edges[e].a;
    for (; k < s.splits.size() && s.splits[k].edge == e; ++k) {
      if (!piece(s.edges[e].ring, from, s.splits[k].p)) return false;
      from = s.splits[k].p;
    }
    if (!piece(s.edges[e].ring, from, s.edges[e].b)) return false;
  }
  return true;
}

// The quick way for pieces that meet only along edges they share exactly,
// as a plotter draws the parts of a disc: every edge run both ways by two
// rings cancels, the rest is chained into rings. Each part winds once around
// its inside, so the winding number of what is left counts the parts
// covering a point; when what is left is one counter-clockwise ring with
// clockwise rings inside it, all simple and meeting nowhere, it winds at
// most once, the parts do not overlap and their union is the inside of
// those rings. Leaves the rings as chain() does (the kept edges are those
// the general way keeps, in the same order) and returns true; false when the
// parts do not fit this, with nothing decided.
bool cancel_shared(Scratch& s) {
  const size_t n = s.edges.size();
  s.cancelled.assign(n, 0);
  // Only edges with the same box can be the same edge: sorted by a hash of
  // their boxes, they lie side by side, and only the runs of one hash are
  // compared pair by pair. A box side is a coordinate moved by GEOM_TOL,
  // never -0, so boxes that compare equal have the same bits.
  s.by_box.clear();
  for (size_t e = 0; e < n; ++e) {
    const Edge& ed = s.edges[e];
    uint64_t h = std::bit_cast<uint64_t>(ed.x0);
    for (const double v : {ed.y0, ed.x1, ed.y1}) h = (h ^ std::bit_cast<uint64_t>(v)) * 0x9E3779B97F4A7C15ULL;
    s.by_box.push_back({h, static_cast<uint32_t>(e)});
  }
  std::sort(s.by_box.begin(), s.by_box.end());
  for (size_t i = 0, j = 0; i < n; i = j) {
    for (j = i + 1; j < n && s.by_box[j].first == s.by_box[i].first;) ++j;
    for (size_t x = i; x < j; ++x)
      for (size_t y = x + 1; y < j; ++y) {
        const uint32_t e = s.by_box[x].second, f = s.by_box[y].second;
        const Edge &ed = s.edges[e], &fd = s.edges[f];
        if (fd.ring == ed.ring || fd.x0 != ed.x0 || fd.x1 != ed.x1 || fd.y0 != ed.y0 || fd.y1 != ed.y1) continue;
        if (equal(ed.a, fd.b) && equal(ed.b, fd.a)) {
          if (s.cancelled[e] || s.cancelled[f]) return false;  // run by three rings
          s.cancelled[e] = s.cancelled[f] = 1;
        } else if (equal(ed.a, fd.a) && equal(ed.b, fd.b)) {
          return false;  // run the same way twice: the parts overlap
        }
      }
  }
  s.kept.clear();
  for (size_t e = 0; e < n; ++e)
    if (!s.cancelled[e]) s.kept.push_back({s.edges[e].a, s.edges[e].b});
  if (s.kept.size() == n || !chain(s)) return false;
  if (shells_in(s) != 1) return false;
  // Simple rings that meet nowhere, also not within GEOM_TOL.
  const size_t rings = s.ring_end.size();
  for (size_t r = 0; r < rings; ++r) {
    const auto pr = chained_ring(s, r);
    if (!wide_imp::simple_ring(pr)) return false;
    for (size_t q = r + 1; q < rings; ++q) {
      const auto pq = chained_ring(s, q);
      for (size_t i = 0; i < pr.size(); ++i) {
        const PointD a = pr[i], b = pr[i + 1 == pr.size() ? 0 : i + 1];
        for (size_t j = 0; j < pq.size(); ++j)
          if (wide_imp::segments_meet(a, b, pq[j], pq[j + 1 == pq.size() ? 0 : j + 1])) return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<Area> wide_imp::exact_union(std::span<const Area* const> parts) {
  thread_local Scratch s;
  s.edges.clear();
  s.ring_begin.assign(1, 0);
  s.ring_box.clear();
  for (const Area* a : parts) {
    if (a->polygons() != 1 || a->ring.size() != 2) return std::nullopt;
    const auto r = a->ring_points(0);
    if (s.edges.size() + r.size() > wide_imp::MAX_EXACT_POINTS) return std::nullopt;
    const auto ri = static_cast<uint32_t>(s.ring_begin.size() - 1);
    for (size_t k = 0; k < r.size(); ++k) s.edges.push_back(make_edge(r[k], r[k + 1 == r.size() ? 0 : k + 1], ri));
    s.ring_begin.push_back(s.edges.size());
    s.ring_box.push_back(wide_imp::bounds_of(*a));
  }

  // The quick way where it applies; both leave the same rings. Where the
  // union touches itself at a point, it is taken apart there only when
  // that leaves several shells, each a polygon of its own; a hole touching
  // its shell goes to GEOS.
  if (!cancel_shared(s)) {
    if (!split_and_keep(s)) return std::nullopt;
    if (!chain(s) && !(chain_touching(s) && shells_in(s) > 1)) return std::nullopt;
  }

  // Shells turn counter-clockwise, holes clockwise; each hole goes with the
  // shell around it.
  auto ring = [&](size_t r) { return chained_ring(s, r); };
  std::vector<size_t>& shells = s.shells;
  std::vector<size_t>& holes = s.holes;
  std::vector<size_t>& shell_of = s.shell_of;
  shells.clear(), holes.clear();
  for (size_t r = 0; r < s.ring_end.size(); ++r) (s.ring_area[r] > 0 ? shells : holes).push_back(r);
  shell_of.assign(holes.size(), 0);
  if (shells.size() > 1) {
    for (size_t h = 0; h < holes.size(); ++h) {
      const PointD p = ring(holes[h])[0];
      size_t found = shells.size();
      for (size_t sh = 0; sh < shells.size() && found == shells.size(); ++sh) {
        const auto r = ring(shells[sh]);
        bool in = false;
        for (size_t i = 0, j = r.size() - 1; i < r.size(); j = i++)
          if ((r[i].y > p.y) != (r[j].y > p.y) &&
              p.x < r[i].x + (p.y - r[i].y) * (r[j].x - r[i].x) / (r[j].y - r[i].y))
            in = !in;
        if (in) found = sh;
      }
      if (found == shells.size()) return std::nullopt;
      shell_of[h] = found;
    }
  }
  Area out;
  for (size_t sh = 0; sh < shells.size(); ++sh) {
    out.add_ring(ring(shells[sh]));
    for (size_t h = 0; h < holes.size(); ++h)
      if (shell_of[h] == sh) out.add_ring(ring(holes[h]));
    out.end_polygon();
  }
  return out;
}

namespace detail {

Area unite(std::span<const Area* const> parts) {
  if (auto a = wide_imp::exact_union(parts)) return std::move(*a);
  std::vector<geos::Geom> geoms;
  geoms.reserve(parts.size());
  for (const Area* a : parts) geoms.push_back(wide_imp::to_geos(*a));
  const geos::Geom u = geos::union_all(std::move(geoms));
  const geos::Geom cleaned = geos::buffer(u.get(), 0.0);
  return wide_imp::area_from(cleaned.get());
}

}  // namespace detail
}  // namespace plotmill
