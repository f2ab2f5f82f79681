// The tolerant arc fit: one point run segmented into lines and circular arcs
// by least-squares fits over growing windows, within the noise of the
// coordinate grid the run was printed on.
//
// CAD programs that flatten arcs themselves round every vertex to their own
// device grid, so an arc arrives as a staircase whose turns alternate in
// sign; and arcs that arrived as Béziers are divided finely. Neither passes
// the strict search, which needs one turn sign per vertex and a sharp turn
// over the first four points. Here a window is an arc when one circle holds
// its points and the midpoints of its edges within the noise, each edge
// spans a small angle and the points run round the centre one way; a window
// is straight when one line holds it. Each run is cut greedily into the
// longest such pieces, neighbouring arcs on one circle are merged, joints
// move to where the two pieces together fit best, and a smooth stretch that
// only many short arcs describe (a spline, a contour line) stays a
// simplified polyline.
//
// This file holds the fit's entry and what it decides about a run as a
// whole (its grid noise, whether it may hold an arc at all, whether a closed
// run is one circle) and about each arc's final circle; the windows, the
// repairs of the pieces and the result are in tolerant_windows.cpp,
// tolerant_pieces.cpp and tolerant_result.cpp.
#include "core/curves/curves_imp.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace plotmill {

namespace {

using namespace curves_imp;

// The geometric least-squares circle of points i..j, refined from `c` by a
// few Gauss-Newton steps: the algebraic fit leans towards small radii where
// the points are noisy. Stops at the last circle that improved the fit.
CircleFit refine_circle(const Run& R, size_t i, size_t j, CircleFit c) {
  CircleFit prev = c;
  double prev_sse = HUGE_VAL;
  for (int it = 0; it < 4; ++it) {
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    double sse = 0;
    for (size_t k = i; k <= j; ++k) {
      const double dx = R.x(k) - c.cx, dy = R.y(k) - c.cy, d = norm(dx, dy);
      if (d == 0) continue;
      const double e = d - c.r;
      const Eigen::Vector3d g(-dx / d, -dy / d, -1.0);
      A += g * g.transpose();
      b -= g * e;
      sse += e * e;
    }
    if (!(sse < prev_sse)) return prev;
    prev = c;
    prev_sse = sse;
    const Eigen::Vector3d step = A.ldlt().solve(b);
    if (!step.allFinite() || !(c.r + step(2) > 0)) return prev;
    c = {c.cx + step(0), c.cy + step(1), c.r + step(2)};
    if (step.norm() < 1e-6 * c.r) return c;
  }
  return prev;
}

// Of the known circles (3 values each, sorted by centre x), the one that
// holds points i..j best, if it lies near the fitted circle c and holds
// every point within the arc tolerance: arcs that arrived as Béziers then
// keep the centre and radius they were drawn with, which the points, rounded
// to the grid, only approximate.
std::optional<CircleFit> known_circle(const Run& R, size_t i, size_t j, const CircleFit& c,
                                      std::span<const double> circles) {
  const double near = std::max(20.0, 0.05 * c.r);
  const size_t nc = circles.size() / 3;
  size_t lo = 0, hi = nc;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (circles[3 * mid] < c.cx - near)
      lo = mid + 1;
    else
      hi = mid;
  }
  std::optional<CircleFit> best;
  double best_dev = 0;
  for (size_t k = lo; k < nc && circles[3 * k] <= c.cx + near; ++k) {
    const CircleFit q{circles[3 * k], circles[3 * k + 1], circles[3 * k + 2]};
    if (std::abs(q.cy - c.cy) > near || std::abs(q.r - c.r) > near) continue;
    double dev = 0;
    for (size_t v = i; v <= j && dev <= R.tol_arc(q.r); ++v)
      dev = std::max(dev, std::abs(norm(R.x(v) - q.cx, R.y(v) - q.cy) - q.r));
    if (dev <= R.tol_arc(q.r) && (!best || dev < best_dev)) {
      best = q;
      best_dev = dev;
    }
  }
  return best;
}

// Whether the run has two neighbouring vertices that turn by less than a
// right angle (88°): four points of an arc do, the corners of rectangles and
// of right-angled traces do not. Only for runs without a visible grid, whose
// staircase flats turn by right angles inside arcs.
bool may_hold_arc(std::span<const double> F, bool closed) {
  const size_t n = F.size() / 2;
  const size_t nv = closed ? n : n - 2;  // vertices with a turn
  size_t run = 0;
  for (size_t v = 0; v < nv + (closed ? 1 : 0); ++v) {
    const size_t b = closed ? (v + 1) % n : v + 1, a = b == 0 ? n - 1 : b - 1, c = (b + 1) % n;
    const double e1x = F[2 * b] - F[2 * a], e1y = F[2 * b + 1] - F[2 * a + 1];
    const double e2x = F[2 * c] - F[2 * b], e2y = F[2 * c + 1] - F[2 * b + 1];
    const double dot = e1x * e2x + e1y * e2y;
    // cos 88° is 0.0349; compared squared to spare the roots.
    const bool soft = dot > 0 && dot * dot > 0.0349 * 0.0349 * (e1x * e1x + e1y * e1y) * (e2x * e2x + e2y * e2y);
    run = soft ? run + 1 : 0;
    if (run >= 2) return true;
  }
  return false;
}

// The circle an arc over points i..j, fitted as c, finally takes: a known
// circle that holds it, else on a visible grid the geometric fit; exact
// points (no grid seen) leave the algebraic fit all but unbiased.
CircleFit final_circle(const Run& R, size_t i, size_t j, const CircleFit& c,
                       std::span<const double> circles) {
  if (const auto known = known_circle(R, i, j, c, circles)) return *known;
  return R.noise > NOISE_MIN ? refine_circle(R, i, j, c) : c;
}

// The ring (n points, its first point repeated as point n) as one whole
// circle: one circle must hold every point and every edge, the closing one
// included, round a full turn.
std::optional<CircleFit> ring_circle(const Run& ring, size_t n, std::span<const double> circles) {
  if (n < MIN_CIRCLE_POINTS) return std::nullopt;
  const auto c = window_circle(ring, 0, n - 1);
  if (!(c && c->r <= RMAX && c->r >= std::max(1.0, 3.0 * ring.noise))) return std::nullopt;
  // arc_sweep refuses a full turn, so test the ring as two halves.
  const size_t h = n / 2;
  const auto s1 = arc_sweep(ring, 0, h, *c), s2 = arc_sweep(ring, h, n, *c);
  if (!(s1 && s2 && (*s1 > 0) == (*s2 > 0) && std::abs(*s1 + *s2 - TWO_PI * (*s1 > 0 ? 1 : -1)) < 0.01))
    return std::nullopt;
  return final_circle(ring, 0, n - 1, *c, circles);
}

// The closed run P (n points) was opened at point 0 and segmented into
// `pieces`: when the last and the first piece continue each other, P opened
// again where the last piece begins, so that the piece across the opening is
// found whole; empty otherwise.
std::vector<double> reopened(std::span<const double> P, const std::vector<TPiece>& pieces,
                             double noise) {
  const size_t n = P.size() / 2;
  if (pieces.size() < 2) return {};
  const TPiece& a = pieces.back();
  const TPiece& b = pieces.front();
  const bool both_arcs = a.arc && b.arc, both_lines = !a.arc && !b.arc;
  if (!both_arcs && !both_lines) return {};
  std::vector<double> again = rotated(P, a.i % n, true);
  const Run R2{again, n + 1, noise};
  const bool joins = both_arcs ? window_arc(R2, 0, (n - a.i) + b.j).has_value()
                               : window_straight(R2, 0, (n - a.i) + b.j);
  if (!joins) again.clear();
  return again;
}

}  // namespace

namespace detail {

double grid_noise(std::span<const double> F, bool closed) {
  const size_t n = F.size() / 2;
  const size_t ne = n < 2 ? 0 : (closed ? n : n - 1);
  double step = 0;
  for (size_t k = 0; k < ne; ++k) {
    const size_t b = (k + 1) % n;
    const double dx = std::abs(F[2 * b] - F[2 * k]), dy = std::abs(F[2 * b + 1] - F[2 * k + 1]);
    if (dx * dx + dy * dy > SHORT_EDGE * SHORT_EDGE) continue;
    for (const double d : {dx, dy})
      if (d > 0 && (step == 0 || d < step)) step = d;
  }
  // A vertex rounded to a grid of step g strays up to g/√2 from the curve,
  // and the step seen is itself rounded to the 0.01 mm grid.
  return std::clamp(0.75 * step + 1.5, NOISE_MIN, NOISE_MAX);
}

}  // namespace detail

Entity fit_polyline_tolerant(std::span<const double> P, bool closed, double eps,
                             std::span<const double> circles, FitStats* stats) {
  const size_t n = P.size() / 2;
  if (n == 2 && !closed) return make_line(P[0], P[1], P[2], P[3]);
  const double noise = detail::grid_noise(P, closed);
  // On a grid's staircase both ends of a chord stray by the noise too, so
  // straight stretches are simplified with twice the noise.
  const double eps_t = noise > NOISE_MIN ? std::max(eps, 2 * noise) : eps;
  if (n < 4 || (noise <= NOISE_MIN && !may_hold_arc(P, closed))) return straight_result(P, closed, eps_t);

  std::vector<double> opened;
  std::span<const double> F = P;
  if (closed) {
    // The ring with its first point repeated.
    opened = rotated(P, 0, true);
    if (const auto c = ring_circle(Run{opened, n + 1, noise}, n, circles)) return make_circle(*c);
    F = opened;
  }

  Run R{F, F.size() / 2, noise};
  std::vector<TPiece> pieces = segment(R, stats);
  if (closed) {
    if (std::vector<double> again = reopened(P, pieces, noise); !again.empty()) {
      opened = std::move(again);
      F = opened;
      R = Run{F, n + 1, noise};
      pieces = segment(R, stats);
    }
  }
  merge_arcs(R, pieces);
  refine_joints(R, pieces);
  drop_freeform_arcs(R, pieces);
  size_t narcs = 0;
  for (TPiece& p : pieces) {
    if (!p.arc) continue;
    ++narcs;
    p.c = final_circle(R, p.i, p.j, p.c, circles);
  }
  if (stats) stats->arc_pieces += narcs;
  if (narcs == 0) {
    if (closed) F = F.first(2 * n);
    return straight_result(F, closed, eps_t);
  }
  return assemble(R, pieces, closed, eps_t);
}

}  // namespace plotmill
