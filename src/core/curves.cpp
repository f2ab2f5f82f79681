#include "core/curves.h"

#include "core/curves_imp.h"

#include <Eigen/Dense>

#include <cmath>
#include <limits>

namespace plotmill {

namespace detail {

double floor_mod(double a, double m) {
  double r = std::fmod(a, m);
  if (r != 0.0 && ((r < 0.0) != (m < 0.0))) r += m;
  return r;
}

Entity make_line(double x1, double y1, double x2, double y2) {
  Entity e;
  e.kind = EntityKind::Line;
  e.x1 = x1;
  e.y1 = y1;
  e.x2 = x2;
  e.y2 = y2;
  return e;
}

Entity make_pl(std::vector<double> pts, std::vector<double> bulges, bool closed) {
  Entity e;
  e.kind = EntityKind::Pl;
  e.pts = std::move(pts);
  // An all-straight polyline carries no bulges at all.
  bool any = false;
  for (double b : bulges) any = any || b != 0.0;
  if (any) e.bulges = std::move(bulges);
  e.closed = closed;
  return e;
}

Entity straight_result(std::span<const double> F, bool closed, double eps) {
  if (closed) {
    // Simplify the ring with its start repeated so that the closing edge is
    // measured too, then drop the repeat again.
    std::vector<double> ring(F.begin(), F.end());
    if (ring.size() >= 2) {
      ring.push_back(F[0]);
      ring.push_back(F[1]);
    }
    std::vector<double> s = dp_simplify(std::span<const double>(ring), eps);
    if (s.size() >= 2) s.resize(s.size() - 2);
    if (s.size() < 6) s.assign(F.begin(), F.end());
    return make_pl(std::move(s), {}, true);
  }
  std::vector<double> s = dp_simplify(F, eps);
  if (s.size() == 4) return make_line(s[0], s[1], s[2], s[3]);
  return make_pl(std::move(s), {}, false);
}

}  // namespace detail

namespace {

using detail::floor_mod;
using detail::make_line;
using detail::make_pl;
using detail::norm;
using detail::straight_result;

// Mask of the points Douglas-Peucker keeps; n >= 3.
template <class T>
std::vector<uint8_t> dp_keep(std::span<const T> P, double eps) {
  const size_t n = P.size() / 2;
  std::vector<uint8_t> keep(n, 0);
  keep[0] = keep[n - 1] = 1;
  std::vector<std::pair<size_t, size_t>> stack{{0, n - 1}};
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    if (b <= a + 1) continue;
    // Offsets are taken in the input's own type first: exact for grid rows.
    const T ax = P[2 * a], ay = P[2 * a + 1];
    const double dx = static_cast<double>(P[2 * b] - ax);
    const double dy = static_cast<double>(P[2 * b + 1] - ay);
    const double len = norm(dx, dy);
    double best = -1.0;
    size_t m = a;
    for (size_t k = a + 1; k < b; ++k) {
      const double px = static_cast<double>(P[2 * k] - ax);
      const double py = static_cast<double>(P[2 * k + 1] - ay);
      // A coinciding pair of ends (a closed ring given with its start
      // repeated) has no line: measure from its first end instead.
      const double d = len == 0.0 ? norm(px, py) : std::abs(dx * py - dy * px) / len;
      if (d > best) {
        best = d;
        m = k;
      }
    }
    if (best > eps) {
      keep[m] = 1;
      stack.emplace_back(a, m);
      stack.emplace_back(m, b);
    }
  }
  return keep;
}

template <class T>
std::vector<T> dp_impl(std::span<const T> P, double eps) {
  if (P.size() < 6) return {P.begin(), P.end()};
  const std::vector<uint8_t> keep = dp_keep(P, eps);
  std::vector<T> out;
  for (size_t k = 0; k < keep.size(); ++k)
    if (keep[k]) {
      out.push_back(P[2 * k]);
      out.push_back(P[2 * k + 1]);
    }
  return out;
}

// A piece of the greedy arc search: an arc over points i..j, or the straight
// edge i -> i + 1 (no fit).
struct Piece {
  size_t i = 0, j = 0;
  std::optional<ArcFit> arc;
};

// Greedy arc search over the open fitter's points: at each point try an arc
// of 4 points; grow a found arc by doubling steps, then bisect between the
// last end that fits and the first that does not. A run of L points thus
// costs about 2·log2(L) probes. Assumes shorter runs of a fitting run fit.
std::vector<Piece> arc_search(ArcFitter& af) {
  std::vector<Piece> pieces;
  const size_t m = af.n;
  size_t i = 0;
  while (i + 1 < m) {
    std::optional<ArcFit> f;
    if (i + 3 <= m - 1) f = af.fits(i, i + 3);
    if (!f) {
      pieces.push_back({i, i + 1, std::nullopt});
      ++i;
      continue;
    }
    size_t j = i + 3, step = 1;
    ArcFit best = *f;
    for (;;) {
      const size_t jj = std::min(j + step, m - 1);
      if (jj == j) break;
      if (auto g = af.fits(i, jj)) {
        j = jj;
        best = *g;
        step *= 2;
        continue;
      }
      size_t lo = j, hi = jj;
      while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (auto g = af.fits(i, mid)) {
          lo = mid;
          best = *g;
        } else {
          hi = mid;
        }
      }
      j = lo;
      break;
    }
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

}  // namespace

std::vector<int64_t> dp_simplify(std::span<const int64_t> P, double eps) {
  return dp_impl(P, eps);
}

std::vector<double> dp_simplify(std::span<const double> P, double eps) {
  return dp_impl(P, eps);
}

namespace detail {

std::optional<CircleFit> circle3(double x1, double y1, double x2, double y2, double x3,
                                 double y3) {
  const double bx = x2 - x1, by = y2 - y1, cx = x3 - x1, cy = y3 - y1;
  const double d = 2.0 * (bx * cy - by * cx);
  if (!(std::abs(d) >= 1e-9)) return std::nullopt;  // also rejects NaN
  const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
  const double ux = (cy * b2 - by * c2) / d;
  const double uy = (bx * c2 - cx * b2) / d;
  return CircleFit{x1 + ux, y1 + uy, norm(ux, uy)};
}

std::optional<CircleFit> fit_ls(std::span<const double> F) {
  const Eigen::Index n = static_cast<Eigen::Index>(F.size() / 2);
  if (n == 0) return std::nullopt;
  double mx = 0, my = 0;
  for (Eigen::Index k = 0; k < n; ++k) {
    mx += F[2 * k];
    my += F[2 * k + 1];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  if (!std::isfinite(mx) || !std::isfinite(my)) return std::nullopt;
  Eigen::MatrixXd A(n, 3);
  Eigen::VectorXd rhs(n);
  for (Eigen::Index k = 0; k < n; ++k) {
    const double x = F[2 * k] - mx, y = F[2 * k + 1] - my;
    A(k, 0) = x;
    A(k, 1) = y;
    A(k, 2) = 1.0;
    rhs(k) = -(x * x + y * y);
  }
  // Minimum-norm solution: singular values below eps·max(n, 3) of the
  // largest count as zero, so collinear or repeated points give a definite
  // answer (which the caller's distance checks then reject).
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  svd.setThreshold(std::numeric_limits<double>::epsilon() *
                   static_cast<double>(std::max<Eigen::Index>(n, 3)));
  const Eigen::Vector3d s = svd.solve(rhs);
  if (!s.allFinite()) return std::nullopt;
  const double ux = -s(0) / 2.0, uy = -s(1) / 2.0;
  const double r2 = ux * ux + uy * uy - s(2);
  if (!(r2 > 0.0)) return std::nullopt;
  return CircleFit{ux + mx, uy + my, std::sqrt(r2)};
}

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

ArcFitter::ArcFitter(std::span<const double> F_, bool closed, double tol_extra_)
    : F(F_), n(F_.size() / 2), tol_extra(tol_extra_) {
  const size_t ne = n < 2 ? 0 : (closed ? n : n - 1);
  L.resize(ne);
  // Edge directions go into tr first and are turned into turns in place.
  tr.resize(ne);
  for (size_t k = 0; k < ne; ++k) {
    const size_t a = k, b = (k + 1) % n;
    const double dx = F[2 * b] - F[2 * a], dy = F[2 * b + 1] - F[2 * a + 1];
    L[k] = norm(dx, dy);
    tr[k] = std::atan2(dy, dx);
  }
  const size_t nt = closed ? ne : (ne == 0 ? 0 : ne - 1);
  const double dir0 = ne ? tr[0] : 0.0;
  ok.resize(nt);
  sg.resize(nt);
  for (size_t k = 0; k < nt; ++k) {
    const double next = k + 1 < ne ? tr[k + 1] : dir0;
    const double t = floor_mod(next - tr[k] + std::numbers::pi, TWO_PI) - std::numbers::pi;
    tr[k] = t;
    const double at = std::abs(t);
    ok[k] = MIN_TURN < at && at < MAX_TURN;
    sg[k] = static_cast<int8_t>((t > 0) - (t < 0));
  }
  tr.resize(nt);
}

std::optional<ArcFit> ArcFitter::fits(size_t i, size_t j) {
  ++calls;
  // 1. An arc needs at least 4 points.
  if (j < i + 3 || j >= n) return std::nullopt;
  // 2, 3. Every inner vertex turns a usable amount, all the same way.
  const int8_t s0 = sg[i];
  double swept = 0.0;
  for (size_t k = i; k <= j - 2; ++k)
    if (!ok[k]) return std::nullopt;
  for (size_t k = i; k <= j - 2; ++k) {
    if (sg[k] != s0) return std::nullopt;
    swept += tr[k];
  }
  // 4. Edges of comparable length: a long straight edge is not part of an arc.
  double lmin = L[i], lmax = L[i];
  for (size_t k = i + 1; k <= j - 1; ++k) {
    lmin = std::min(lmin, L[k]);
    lmax = std::max(lmax, L[k]);
  }
  if (lmax > 6.0 * std::max(lmin, 0.5)) return std::nullopt;
  // 5, 6. Circle through the ends and the middle point.
  const size_t mid = (i + j) / 2;
  const auto c = detail::circle3(F[2 * i], F[2 * i + 1], F[2 * mid], F[2 * mid + 1], F[2 * j],
                                 F[2 * j + 1]);
  if (!c) return std::nullopt;
  if (c->r > RMAX || c->r < 1.0) return std::nullopt;
  // 7. Every point of the run close to that circle.
  const double lim = detail::tol(c->r) + tol_extra;
  for (size_t k = i; k <= j; ++k) {
    const double d = norm(F[2 * k] - c->cx, F[2 * k + 1] - c->cy);
    if (std::abs(d - c->r) > lim) return std::nullopt;
  }
  // 8. Enough sweep to be worth an arc.
  if (std::abs(swept) < 0.2) return std::nullopt;
  return ArcFit{c->cx, c->cy, c->r, s0};
}

Entity fit_polyline(std::span<const double> P, bool closed, double eps, bool arcs,
                    double tol_extra, FitStats* stats) {
  const size_t n = P.size() / 2;
  if (n == 2 && !closed) return make_line(P[0], P[1], P[2], P[3]);
  std::span<const double> F = P;
  std::vector<double> opened;  // a closed run reordered to start at its sharpest corner
  if (arcs && n >= 4) {
    if (closed) {
      ArcFitter cf(P, true, tol_extra);
      // Whole circle: every vertex, vertex 0 included, turns a usable amount
      // the same way and the least-squares circle holds all points.
      if (n >= 8) {
        bool all = true;
        for (size_t k = 0; k < n && all; ++k) all = cf.ok[k] && cf.sg[k] == cf.sg[0];
        if (all) {
          if (auto c = detail::fit_ls(P); c && c->r < RMAX) {
            const double lim = 1.3 * detail::tol(c->r) + tol_extra;
            bool near = true;
            for (size_t k = 0; k < n && near; ++k)
              near = std::abs(norm(P[2 * k] - c->cx, P[2 * k + 1] - c->cy) - c->r) <= lim;
            if (near) {
              Entity e;
              e.kind = EntityKind::Circle;
              e.cx = c->cx;
              e.cy = c->cy;
              e.r = c->r;
              return e;
            }
          }
        }
      }
      // Open the ring at its sharpest corner (the first among ties), so the
      // search sees a run that begins and ends there.
      size_t t = 0;
      for (size_t k = 1; k < n; ++k)
        if (std::abs(cf.tr[k]) > std::abs(cf.tr[t])) t = k;
      const size_t k0 = (t + 1) % n;
      opened.reserve(2 * (n + 1));
      for (size_t k = 0; k <= n; ++k) {
        const size_t s = (k0 + k) % n;
        opened.push_back(P[2 * s]);
        opened.push_back(P[2 * s + 1]);
      }
      F = opened;
    }
    ArcFitter af(F, false, tol_extra);
    size_t nok = 0;
    for (uint8_t o : af.ok) nok += o;
    std::vector<Piece> pieces;
    if (nok >= 2) pieces = arc_search(af);
    if (stats) stats->fits_calls += af.calls;
    size_t narcs = 0;
    for (const Piece& p : pieces) narcs += p.arc.has_value();
    if (stats) stats->arc_pieces += narcs;
    if (narcs > 0) {
      if (pieces.size() == 1 && !closed) {
        const ArcFit& a = *pieces[0].arc;
        const auto b = detail::bulge(F, pieces[0].i, pieces[0].j, a);
        constexpr double DEG = 180.0 / std::numbers::pi;
        Entity e;
        e.kind = EntityKind::Arc;
        e.cx = a.cx;
        e.cy = a.cy;
        e.r = a.r;
        // Angles always run counter-clockwise from start to end.
        e.start = (a.sign > 0 ? b.a0 : b.a1) * DEG;
        e.end = (a.sign > 0 ? b.a1 : b.a0) * DEG;
        return e;
      }
      return bulged_polyline(F, pieces, closed, eps);
    }
    // No arc: drop the repeated corner, keeping the sharpest-corner start.
    if (closed) F = F.first(2 * n);
  }
  return straight_result(F, closed, eps);
}

Entity fit_polyline(std::span<const int64_t> P, bool closed, double eps, bool arcs,
                    double tol_extra, FitStats* stats) {
  std::vector<double> F(P.begin(), P.end());
  return fit_polyline(std::span<const double>(F), closed, eps, arcs, tol_extra, stats);
}

std::pair<EntitySet, Json> build_entities(
    const std::map<int64_t, std::vector<ChainedPolyline>>& polylines, const Options& opts,
    ProgressFn progress, double eps, double budget_s, std::span<const double> circles) {
  // Both the progress report and the clock are sampled only every CHECK
  // polylines so that neither costs time per polyline.
  constexpr size_t CHECK = 8192;
  const bool arcs = opts.arcs;
  const bool tolerant = opts.arc_fit == ArcFitMode::Tolerant;
  // The tolerant fit looks circles up by centre x.
  std::vector<double> known;
  if (tolerant) {
    std::vector<size_t> order(circles.size() / 3);
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return circles[3 * a] < circles[3 * b]; });
    for (size_t k : order) known.insert(known.end(), {circles[3 * k], circles[3 * k + 1], circles[3 * k + 2]});
  }
  size_t total = 0;
  for (const auto& [sid, pls] : polylines) total += pls.size();
  if (total == 0) total = 1;
  const double t0 = mono_seconds();
  bool exhausted = false;
  int64_t nline = 0, npl = 0, ncircle = 0, narc = 0, nbulge = 0;
  size_t done = 0;
  EntitySet out;
  std::vector<double> F;  // the current polyline as floats, reused
  for (const auto& [sid, pls] : polylines) {
    std::vector<Entity>& recs = out[sid];
    recs.reserve(pls.size());
    for (const ChainedPolyline& pl : pls) {
      F.assign(pl.pts.begin(), pl.pts.end());
      const bool fit_arcs = arcs && !exhausted;
      Entity e = tolerant && fit_arcs
                     ? fit_polyline_tolerant(std::span<const double>(F), pl.closed, eps, known)
                     : fit_polyline(std::span<const double>(F), pl.closed, eps, fit_arcs);
      switch (e.kind) {
        case EntityKind::Line: ++nline; break;
        case EntityKind::Pl: ++npl; nbulge += !e.bulges.empty(); break;
        case EntityKind::Circle: ++ncircle; break;
        case EntityKind::Arc: ++narc; break;
        default: break;
      }
      e.seq = pl.seq;
      recs.push_back(std::move(e));
      if (++done % CHECK == 0) {
        if (progress) (*progress)("curves", static_cast<double>(done) / static_cast<double>(total));
        if (!exhausted && mono_seconds() - t0 > budget_s) exhausted = true;
      }
    }
  }
  if (progress) (*progress)("curves", 1.0);
  Json counts = Json::object();
  counts["line"] = nline;
  counts["pl"] = npl;
  counts["circle"] = ncircle;
  counts["arc"] = narc;
  counts["bulge_pl"] = nbulge;
  counts["arc_budget_hit"] = exhausted;
  return {std::move(out), std::move(counts)};
}

}  // namespace plotmill
