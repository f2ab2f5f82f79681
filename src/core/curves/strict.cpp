// The strict arc fit: where a point run is one circle, one arc or a polyline
// of straight stretches and arcs. An arc needs every inner vertex to turn a
// usable amount the same way, edges of comparable length and all points
// within tol(r) of the circle through its ends and middle; the greedy search
// takes, from each point, the longest such run.
#include "core/curves/curves_imp.h"

#include <cmath>
#include <numbers>

namespace plotmill {

namespace {

using namespace curves_imp;

// A piece of the greedy arc search: an arc over points i..j, or the straight
// edge i -> i + 1 (no fit).
struct Piece {
  size_t i = 0, j = 0;
  std::optional<ArcFit> arc;
};

// Greedy arc search over the open fitter's points: at each point try an arc
// of 4 points and grow a found arc as far as it fits (reach). Assumes
// shorter runs of a fitting run fit.
std::vector<Piece> arc_search(ArcFitter& af) {
  std::vector<Piece> pieces;
  const size_t m = af.size();
  size_t i = 0;
  while (i + 1 < m) {
    std::optional<ArcFit> f;
    if (i + 3 <= m - 1) f = af.fits(i, i + 3);
    if (!f) {
      pieces.push_back({i, i + 1, std::nullopt});
      ++i;
      continue;
    }
    ArcFit best = *f;
    const size_t j = reach(i + 3, m - 1, [&](size_t jj) {
      const auto g = af.fits(i, jj);
      if (g) best = *g;
      return g.has_value();
    });
    pieces.push_back({i, j, best});
    i = j;
  }
  return pieces;
}

// Polyline with bulges from the pieces of the arc search over F (m points).
// Straight stretches between arcs are simplified with eps; each arc becomes
// its start vertex with the arc's bulge.
Entity bulged_polyline(std::span<const double> F, const std::vector<Piece>& pieces,
                       bool closed, double eps) {
  const size_t m = F.size() / 2;
  std::vector<double> pts, bulges;
  std::vector<size_t> run;  // start indices of pending straight pieces
  std::vector<double> tmp;
  auto flush = [&](size_t e) {
    tmp.clear();
    for (size_t k : run) {
      tmp.push_back(F[2 * k]);
      tmp.push_back(F[2 * k + 1]);
    }
    tmp.push_back(F[2 * e]);
    tmp.push_back(F[2 * e + 1]);
    if (tmp.size() > 4) tmp = dp_simplify(std::span<const double>(tmp), eps);
    for (size_t k = 0; k + 2 < tmp.size(); k += 2) {
      pts.push_back(tmp[k]);
      pts.push_back(tmp[k + 1]);
      bulges.push_back(0.0);
    }
    run.clear();
  };
  for (const Piece& p : pieces) {
    if (!p.arc) {
      run.push_back(p.i);
      continue;
    }
    flush(p.i);
    pts.push_back(F[2 * p.i]);
    pts.push_back(F[2 * p.i + 1]);
    bulges.push_back(detail::bulge(F, p.i, p.j, *p.arc).bulge);
  }
  flush(m - 1);
  // A closed run ends on its first vertex again; only an open one gets its
  // end point as the last vertex.
  if (!closed) {
    pts.push_back(F[2 * (m - 1)]);
    pts.push_back(F[2 * (m - 1) + 1]);
    bulges.push_back(0.0);
  }
  return make_pl(std::move(pts), std::move(bulges), closed);
}

// The closed run P (n points, its fitter cf) as one whole circle: every
// vertex, vertex 0 included, turns a usable amount the same way and the
// least-squares circle holds all points within 1.3 times the arc tolerance.
std::optional<CircleFit> whole_circle(std::span<const double> P, const ArcFitter& cf,
                                      double tol_extra) {
  const size_t n = P.size() / 2;
  if (n < MIN_CIRCLE_POINTS || !cf.turns_one_way()) return std::nullopt;
  const auto c = detail::fit_ls(P);
  if (!c || !(c->r < RMAX)) return std::nullopt;
  const double lim = 1.3 * detail::tol(c->r) + tol_extra;
  bool near = true;
  for (size_t k = 0; k < n && near; ++k)
    near = std::abs(norm(P[2 * k] - c->cx, P[2 * k + 1] - c->cy) - c->r) <= lim;
  if (!near) return std::nullopt;
  return c;
}

}  // namespace

namespace detail {

BulgeAngles bulge(std::span<const double> F, size_t i, size_t j, const ArcFit& c) {
  // Angles in (-pi, pi]: atan2 gives -pi only for a negative zero y.
  auto angle = [&](size_t k) {
    const double a = std::atan2(F[2 * k + 1] - c.cy, F[2 * k] - c.cx);
    return a == -std::numbers::pi ? std::numbers::pi : a;
  };
  const double a0 = angle(i), a1 = angle(j);
  const double sweep = c.sign > 0 ? floor_mod(a1 - a0, TWO_PI) : -floor_mod(a0 - a1, TWO_PI);
  return {std::tan(sweep / 4.0), a0, a1};
}

}  // namespace detail

ArcFitter::ArcFitter(std::span<const double> F, bool closed, double tol_extra)
    : F_(F), n_(F.size() / 2), tol_extra_(tol_extra) {
  const size_t n = n_;
  const size_t ne = n < 2 ? 0 : (closed ? n : n - 1);
  L_.resize(ne);
  // Edge directions go into tr_ first and are turned into turns in place.
  tr_.resize(ne);
  for (size_t k = 0; k < ne; ++k) {
    const size_t a = k, b = (k + 1) % n;
    const double dx = F[2 * b] - F[2 * a], dy = F[2 * b + 1] - F[2 * a + 1];
    L_[k] = norm(dx, dy);
    tr_[k] = std::atan2(dy, dx);
  }
  const size_t nt = closed ? ne : (ne == 0 ? 0 : ne - 1);
  const double dir0 = ne ? tr_[0] : 0.0;
  ok_.resize(nt);
  sg_.resize(nt);
  for (size_t k = 0; k < nt; ++k) {
    const double next = k + 1 < ne ? tr_[k + 1] : dir0;
    const double t = floor_mod(next - tr_[k] + std::numbers::pi, TWO_PI) - std::numbers::pi;
    tr_[k] = t;
    const double at = std::abs(t);
    ok_[k] = MIN_TURN < at && at < MAX_TURN;
    sg_[k] = static_cast<int8_t>((t > 0) - (t < 0));
  }
  tr_.resize(nt);
}

std::optional<ArcFit> ArcFitter::fits(size_t i, size_t j) {
  ++calls_;
  // 1. An arc needs at least 4 points.
  if (j < i + 3 || j >= n_) return std::nullopt;
  // 2, 3. Every inner vertex turns a usable amount, all the same way.
  const int8_t s0 = sg_[i];
  double swept = 0.0;
  for (size_t k = i; k <= j - 2; ++k)
    if (!ok_[k]) return std::nullopt;
  for (size_t k = i; k <= j - 2; ++k) {
    if (sg_[k] != s0) return std::nullopt;
    swept += tr_[k];
  }
  // 4. Edges of comparable length: a long straight edge is not part of an arc.
  double lmin = L_[i], lmax = L_[i];
  for (size_t k = i + 1; k <= j - 1; ++k) {
    lmin = std::min(lmin, L_[k]);
    lmax = std::max(lmax, L_[k]);
  }
  if (lmax > 6.0 * std::max(lmin, 0.5)) return std::nullopt;
  // 5, 6. Circle through the ends and the middle point.
  const size_t mid = (i + j) / 2;
  const auto c = detail::circle3(F_[2 * i], F_[2 * i + 1], F_[2 * mid], F_[2 * mid + 1],
                                 F_[2 * j], F_[2 * j + 1]);
  if (!c) return std::nullopt;
  if (c->r > RMAX || c->r < 1.0) return std::nullopt;
  // 7. Every point of the run close to that circle.
  const double lim = detail::tol(c->r) + tol_extra_;
  for (size_t k = i; k <= j; ++k) {
    const double d = norm(F_[2 * k] - c->cx, F_[2 * k + 1] - c->cy);
    if (std::abs(d - c->r) > lim) return std::nullopt;
  }
  // 8. Enough sweep to be worth an arc.
  if (std::abs(swept) < 0.2) return std::nullopt;
  return ArcFit{c->cx, c->cy, c->r, s0};
}

size_t ArcFitter::usable_turns() const {
  size_t count = 0;
  for (uint8_t o : ok_) count += o;
  return count;
}

bool ArcFitter::turns_one_way() const {
  bool all = true;
  for (size_t k = 0; k < ok_.size() && all; ++k) all = ok_[k] && sg_[k] == sg_[0];
  return all;
}

size_t ArcFitter::sharpest_turn() const {
  size_t t = 0;
  for (size_t k = 1; k < tr_.size(); ++k)
    if (std::abs(tr_[k]) > std::abs(tr_[t])) t = k;
  return t;
}

Entity fit_polyline(std::span<const double> P, bool closed, double eps, bool arcs,
                    double tol_extra, FitStats* stats) {
  const size_t n = P.size() / 2;
  if (n == 2 && !closed) return make_line(P[0], P[1], P[2], P[3]);
  if (!arcs || n < 4) return straight_result(P, closed, eps);
  std::span<const double> F = P;
  std::vector<double> opened;  // a closed run reordered to start at its sharpest corner
  if (closed) {
    ArcFitter cf(P, true, tol_extra);
    if (const auto c = whole_circle(P, cf, tol_extra)) return make_circle(*c);
    // Open the ring at its sharpest corner, so the search sees a run that
    // begins and ends there.
    opened = rotated(P, (cf.sharpest_turn() + 1) % n, true);
    F = opened;
  }
  ArcFitter af(F, false, tol_extra);
  std::vector<Piece> pieces;
  if (af.usable_turns() >= 2) pieces = arc_search(af);
  if (stats) stats->fits_calls += af.calls();
  size_t narcs = 0;
  for (const Piece& p : pieces) narcs += p.arc.has_value();
  if (stats) stats->arc_pieces += narcs;
  if (narcs == 0) {
    // No arc: drop the repeated corner, keeping the sharpest-corner start.
    if (closed) F = F.first(2 * n);
    return straight_result(F, closed, eps);
  }
  if (pieces.size() == 1 && !closed) {
    const ArcFit& a = *pieces[0].arc;
    const auto b = detail::bulge(F, pieces[0].i, pieces[0].j, a);
    return make_arc({a.cx, a.cy, a.r}, b.a0, b.a1, a.sign > 0);
  }
  return bulged_polyline(F, pieces, closed, eps);
}

Entity fit_polyline(std::span<const int64_t> P, bool closed, double eps, bool arcs,
                    double tol_extra, FitStats* stats) {
  std::vector<double> F(P.begin(), P.end());
  return fit_polyline(std::span<const double>(F), closed, eps, arcs, tol_extra, stats);
}

}  // namespace plotmill
