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
#include "core/curves.h"

#include "core/curves_imp.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace plotmill {

namespace {

using detail::norm;

constexpr double PI = std::numbers::pi;
// Noise of exact points: their rounding to the grid and a margin (grid units).
constexpr double NOISE_MIN = 1.5;
// The coarsest grid noise allowed for: 0.1 mm.
constexpr double NOISE_MAX = 10.0;
// Edges shorter than this (grid units) show the run's coordinate steps.
constexpr double SHORT_EDGE = 25.0;
// Largest angle one edge of an arc may span about its centre (radians,
// about 20°), unless the edge stays within the grid's noise of the circle:
// regular polygons up to 17 sides never make circles or arcs.
constexpr double MAX_EDGE_ANGLE = 0.35;
// Smallest sweep of an arc (radians, about 3°).
constexpr double MIN_SWEEP = 0.05;
// A smooth stretch keeps its arcs only while it has no more than one per
// this length of curve (grid units, 5 mm).
constexpr double FREEFORM_LENGTH = 500.0;
// Two pieces join smoothly when their directions at the joint differ by
// less than this (radians, about 9°).
constexpr double SMOOTH_TURN = 0.15;

// A piece of a run: points i..j, an arc (circle and signed sweep) or a
// straight stretch.
struct TPiece {
  size_t i = 0, j = 0;
  bool arc = false;
  CircleFit c;
  double sweep = 0;
};

// The point run and its tolerances.
struct Run {
  std::span<const double> F;
  size_t m = 0;
  double noise = NOISE_MIN;

  double x(size_t k) const { return F[2 * k]; }
  double y(size_t k) const { return F[2 * k + 1]; }
  // Arc tolerance for radius r: the strict one, at least the grid's noise.
  double tol_arc(double r) const { return std::max(detail::tol(r), noise); }
};

// Algebraic circle through points i..j: the least-squares fit of
// x² + y² + Dx + Ey + F = 0, in one pass about the middle of the window's
// ends (which keeps the sums small); nullopt when the points are collinear
// or coincide.
std::optional<CircleFit> window_circle(const Run& R, size_t i, size_t j) {
  const double n = static_cast<double>(j - i + 1);
  const double ox = 0.5 * (R.x(i) + R.x(j)), oy = 0.5 * (R.y(i) + R.y(j));
  double su = 0, sv = 0, suu = 0, svv = 0, suv = 0, suz = 0, svz = 0, sz = 0;
  for (size_t k = i; k <= j; ++k) {
    const double u = R.x(k) - ox, v = R.y(k) - oy, z = u * u + v * v;
    su += u;
    sv += v;
    suu += u * u;
    svv += v * v;
    suv += u * v;
    suz += u * z;
    svz += v * z;
    sz += z;
  }
  // Centred sums: the same system without the constant term.
  const double mu = su / n, mv = sv / n;
  const double cuu = suu - su * mu, cvv = svv - sv * mv, cuv = suv - su * mv;
  const double cuz = suz - mu * sz, cvz = svz - mv * sz;
  const double det = cuu * cvv - cuv * cuv;
  if (!(std::abs(det) > 1e-12 * (cuu + cvv) * (cuu + cvv))) return std::nullopt;
  // Centre (a, b) from 2·C·(a, b) = (cuz, cvz).
  const double a = 0.5 * (cuz * cvv - cvz * cuv) / det, b = 0.5 * (cvz * cuu - cuz * cuv) / det;
  const double r2 = a * a + b * b - 2 * (a * mu + b * mv) + sz / n;
  if (!(r2 > 0) || !std::isfinite(r2)) return std::nullopt;
  return CircleFit{a + ox, b + oy, std::sqrt(r2)};
}

// Unit direction (dx, dy) of the major axis of the covariance sxx, syy, sxy.
void line_direction(double sxx, double syy, double sxy, double& dx, double& dy) {
  const double h = 0.5 * (sxx - syy);
  // An eigenvector of the larger eigenvalue: (h + sqrt(h² + sxy²), sxy), or
  // its turn by 90° when that vanishes (sxx < syy with sxy = 0).
  double ex = h + std::sqrt(h * h + sxy * sxy), ey = sxy;
  if (ex == 0 && ey == 0) {
    ex = 0;
    ey = 1;
  }
  const double l = norm(ex, ey);
  dx = ex / l;
  dy = ey / l;
}

// Whether points i..j lie on one line within the noise, in order along it.
bool window_straight(const Run& R, size_t i, size_t j) {
  if (j <= i + 1) return true;
  const double n = static_cast<double>(j - i + 1);
  // Sums about the first point, centred afterwards.
  const double ox = R.x(i), oy = R.y(i);
  double su = 0, sv = 0, suu = 0, svv = 0, suv = 0;
  for (size_t k = i; k <= j; ++k) {
    const double u = R.x(k) - ox, v = R.y(k) - oy;
    su += u;
    sv += v;
    suu += u * u;
    svv += v * v;
    suv += u * v;
  }
  const double mx = ox + su / n, my = oy + sv / n;
  const double sxx = suu - su * su / n, syy = svv - sv * sv / n, sxy = suv - su * sv / n;
  // Direction of the total-least-squares line (the covariance's major
  // axis), pointing from i towards j.
  double dx, dy;
  line_direction(sxx, syy, sxy, dx, dy);
  if ((R.x(j) - R.x(i)) * dx + (R.y(j) - R.y(i)) * dy < 0) {
    dx = -dx;
    dy = -dy;
  }
  double last = -HUGE_VAL;
  for (size_t k = i; k <= j; ++k) {
    const double u = R.x(k) - mx, v = R.y(k) - my;
    if (std::abs(u * dy - v * dx) > R.noise) return false;
    // Along the line the points must not turn back by more than the noise.
    const double t = u * dx + v * dy;
    if (t < last - R.noise) return false;
    last = std::max(last, t);
  }
  return true;
}

// Whether points i..j (at least 4) form one arc of circle c: every point and
// every edge midpoint within the arc tolerance, every edge spanning at most
// MAX_EDGE_ANGLE, the points running round the centre one way and less
// than a full turn. Returns the signed sweep, or nullopt.
std::optional<double> arc_sweep(const Run& R, size_t i, size_t j, const CircleFit& c) {
  const double lim = R.tol_arc(c.r);
  // On a small circle a flat of the grid's staircase spans a wide angle
  // while staying within the noise of the circle.
  const double max_edge =
      std::min(0.49 * PI, std::max(MAX_EDGE_ANGLE, 2 * std::acos(std::max(-1.0, 1 - R.noise / c.r))));
  const double max_tan = std::tan(max_edge);
  const double ux0 = R.x(i) - c.cx, uy0 = R.y(i) - c.cy;
  double ux = ux0, uy = uy0, du = norm(ux, uy);
  if (std::abs(du - c.r) > lim) return std::nullopt;
  // Each edge's angle is taken as the sine of it (cross / product of the
  // lengths), which is close enough to count the turns and to weigh steps
  // back; the sweep itself comes from the two ends.
  double approx = 0, pos = 0, neg = 0;
  for (size_t k = i + 1; k <= j; ++k) {
    const double vx = R.x(k) - c.cx, vy = R.y(k) - c.cy, dv = norm(vx, vy);
    if (std::abs(dv - c.r) > lim) return std::nullopt;
    // The chord's middle lies inside the circle by its sagitta.
    if (std::abs(norm(0.5 * (ux + vx), 0.5 * (uy + vy)) - c.r) > lim) return std::nullopt;
    const double cross = ux * vy - uy * vx, dot = ux * vx + uy * vy;
    if (!(dot > 0) || std::abs(cross) > max_tan * dot) return std::nullopt;
    const double a = cross / (du * dv);
    approx += a;
    (a > 0 ? pos : neg) += std::abs(a);
    ux = vx;
    uy = vy;
    du = dv;
  }
  // Steps back round the centre only as large as the noise allows.
  if (std::min(pos, neg) > std::max(3.0 * lim / c.r, 0.05 * std::abs(approx))) return std::nullopt;
  // The angle between the ends, wound as often as the edges went round.
  const double base = std::atan2(ux0 * uy - uy0 * ux, ux0 * ux + uy0 * uy);
  const double sweep = base + TWO_PI * std::round((approx - base) / TWO_PI);
  if (std::abs(sweep) >= TWO_PI - 1e-6) return std::nullopt;
  return sweep;
}

// The arc over points i..j: its least-squares circle and sweep, or nullopt.
std::optional<TPiece> window_arc(const Run& R, size_t i, size_t j) {
  if (j < i + 3) return std::nullopt;
  const auto c = window_circle(R, i, j);
  // A circle not much larger than the grid's noise says nothing.
  if (!c || c->r > RMAX || c->r < std::max(1.0, 3.0 * R.noise)) return std::nullopt;
  const auto sw = arc_sweep(R, i, j, *c);
  if (!sw) return std::nullopt;
  return TPiece{i, j, true, *c, *sw};
}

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

// The largest j in [j0, jmax] for which ok(j) holds, given ok(j0): doubling
// steps, then bisection between the last end that holds and the first that
// does not. Assumes that shorter windows of one that holds hold too.
template <class Ok>
size_t reach(size_t j0, size_t jmax, Ok&& ok) {
  size_t j = j0, step = 1;
  for (;;) {
    const size_t jj = std::min(j + step, jmax);
    if (jj == j) return j;
    if (ok(jj)) {
      j = jj;
      step *= 2;
      continue;
    }
    size_t lo = j, hi = jj;
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      (ok(mid) ? lo : hi) = mid;
    }
    return lo;
  }
}

// Greedy segmentation of the open run: from each point the longer of the
// longest straight window and the longest arc window.
std::vector<TPiece> segment(const Run& R, FitStats* stats) {
  std::vector<TPiece> pieces;
  const size_t last = R.m - 1;
  size_t i = 0;
  uint64_t probes = 0;
  while (i < last) {
    const size_t line_end = reach(i + 1, last, [&](size_t j) {
      ++probes;
      return window_straight(R, i, j);
    });
    std::optional<TPiece> best;
    // The shortest arc worth trying reaches past the straight window. On a
    // visible grid a short window bows less than the noise and fits no
    // circle reliably, so longer ones are tried too, up to 8 times as long.
    const size_t j0 = std::max(i + 3, line_end + 1);
    const size_t max_tries = R.noise > NOISE_MIN ? 4 : 1;
    for (size_t j = j0, len = j0 - i, tries = 0; j <= last && tries < max_tries; ++tries) {
      ++probes;
      best = window_arc(R, i, j);
      if (best || j == last) break;
      len *= 2;
      j = std::min(i + len, last);
    }
    if (best) {
      reach(best->j, last, [&](size_t j) {
        ++probes;
        auto a = window_arc(R, i, j);
        if (a) best = a;
        return a.has_value();
      });
    }
    if (best && std::abs(best->sweep) >= MIN_SWEEP) {
      pieces.push_back(*best);
      i = best->j;
    } else {
      pieces.push_back({i, line_end, false, {}, 0});
      i = line_end;
    }
  }
  if (stats) stats->fits_calls += probes;
  return pieces;
}

// Distance of point k from the piece's line (its total-least-squares line)
// or circle.
struct PieceModel {
  bool arc = false;
  CircleFit c;
  double mx = 0, my = 0, dx = 0, dy = 0;  // a point of the line and its direction

  PieceModel(const Run& R, const TPiece& p) : arc(p.arc), c(p.c) {
    if (arc) return;
    const double n = static_cast<double>(p.j - p.i + 1);
    for (size_t k = p.i; k <= p.j; ++k) {
      mx += R.x(k) / n;
      my += R.y(k) / n;
    }
    double sxx = 0, syy = 0, sxy = 0;
    for (size_t k = p.i; k <= p.j; ++k) {
      const double u = R.x(k) - mx, v = R.y(k) - my;
      sxx += u * u;
      syy += v * v;
      sxy += u * v;
    }
    line_direction(sxx, syy, sxy, dx, dy);
  }
  double dist(const Run& R, size_t k) const {
    if (arc) return std::abs(norm(R.x(k) - c.cx, R.y(k) - c.cy) - c.r);
    return std::abs((R.x(k) - mx) * dy - (R.y(k) - my) * dx);
  }
};

// Moves the joint between neighbouring pieces where a line runs into an arc
// or an arc into another: the greedy search lets the first piece run on as
// long as the second one's points stay within its tolerance (a tangent line
// stays near a circle for a while). Within the stretch that both pieces
// hold, the joint goes where the two pieces' squared distances are least
// together; arcs are fitted again over their new points.
void refine_joints(const Run& R, std::vector<TPiece>& pieces) {
  std::vector<double> cost;
  for (size_t q = 1; q < pieces.size(); ++q) {
    TPiece& P = pieces[q - 1];
    TPiece& Q = pieces[q];
    if (!P.arc && !Q.arc) continue;
    const PieceModel mp(R, P), mq(R, Q);
    const double tp = P.arc ? R.tol_arc(P.c.r) : R.noise, tq = Q.arc ? R.tol_arc(Q.c.r) : R.noise;
    const size_t b = P.j;
    // Keep an arc at 4 points and a line at 2.
    const size_t lo_min = P.i + (P.arc ? 3 : 1), hi_max = Q.j - (Q.arc ? 3 : 1);
    size_t lo = b, hi = b;
    while (lo > lo_min && mq.dist(R, lo - 1) <= tq) --lo;
    while (hi < hi_max && mp.dist(R, hi + 1) <= tp) ++hi;
    if (lo == hi) continue;
    // cost[t]: the joint at lo + t.
    cost.assign(hi - lo + 1, 0.0);
    double acc = 0;
    for (size_t k = lo; k <= hi; ++k) {
      acc += mp.dist(R, k) * mp.dist(R, k);
      cost[k - lo] = acc;
    }
    acc = 0;
    for (size_t k = hi + 1; k-- > lo;) {
      acc += mq.dist(R, k) * mq.dist(R, k);
      cost[k - lo] += acc;
    }
    const size_t best = lo + static_cast<size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    if (best == b) continue;
    TPiece np = P, nq = Q;
    np.j = nq.i = best;
    if (np.arc) {
      const auto a = window_arc(R, np.i, np.j);
      if (!a) continue;
      np = *a;
    }
    if (nq.arc) {
      const auto a = window_arc(R, nq.i, nq.j);
      if (!a) continue;
      nq = *a;
    }
    P = np;
    Q = nq;
  }
}

// Merges neighbouring arcs that one circle holds, also across a straight
// piece of one or two edges between them (a noise spike that broke an arc).
void merge_arcs(const Run& R, std::vector<TPiece>& pieces) {
  std::vector<TPiece> out;
  for (const TPiece& p : pieces) {
    if (p.arc && !out.empty()) {
      size_t back = out.size() - 1;
      if (!out[back].arc && back > 0 && out[back].j - out[back].i <= 2) --back;
      if (out[back].arc) {
        if (auto a = window_arc(R, out[back].i, p.j)) {
          out.resize(back);
          out.push_back(*a);
          continue;
        }
      }
    }
    out.push_back(p);
  }
  pieces = std::move(out);
}

// Direction of travel at the start (at_end false) or the end of a piece.
double piece_direction(const Run& R, const TPiece& p, bool at_end) {
  if (!p.arc) return std::atan2(R.y(p.j) - R.y(p.i), R.x(p.j) - R.x(p.i));
  const size_t k = at_end ? p.j : p.i;
  const double a = std::atan2(R.y(k) - p.c.cy, R.x(k) - p.c.cx);
  return a + (p.sweep > 0 ? PI / 2 : -PI / 2);
}

double piece_length(const Run& R, const TPiece& p) {
  if (p.arc) return std::abs(p.sweep) * p.c.r;
  double s = 0;
  for (size_t k = p.i; k < p.j; ++k) s += norm(R.x(k + 1) - R.x(k), R.y(k + 1) - R.y(k));
  return s;
}

// Turns the arcs of smooth stretches that need more than one arc per
// FREEFORM_LENGTH of curve into straight pieces: such a stretch is a
// freeform curve, and its arcs would only be an approximation of it.
void drop_freeform_arcs(const Run& R, std::vector<TPiece>& pieces) {
  size_t a = 0;
  while (a < pieces.size()) {
    size_t b = a + 1;
    while (b < pieces.size()) {
      const double t = piece_direction(R, pieces[b], false) - piece_direction(R, pieces[b - 1], true);
      if (std::abs(detail::floor_mod(t + PI, TWO_PI) - PI) >= SMOOTH_TURN) break;
      ++b;
    }
    size_t arcs = 0;
    double len = 0;
    for (size_t k = a; k < b; ++k) {
      arcs += pieces[k].arc;
      len += piece_length(R, pieces[k]);
    }
    if (arcs >= 2 && static_cast<double>(arcs) > len / FREEFORM_LENGTH)
      for (size_t k = a; k < b; ++k) pieces[k].arc = false;
    a = b;
  }
}

// The point on circle c nearest to (x, y).
std::pair<double, double> project(const CircleFit& c, double x, double y) {
  const double d = norm(x - c.cx, y - c.cy);
  if (d == 0) return {x, y};
  return {c.cx + (x - c.cx) * c.r / d, c.cy + (y - c.cy) * c.r / d};
}

// The vertex where piece p ends and piece q begins (point k of the run):
// on the arc's circle when one of them is an arc, where both circles meet
// when both are, so that every bulge describes its own fitted circle.
std::pair<double, double> joint(const Run& R, const TPiece* p, const TPiece* q, size_t k) {
  const double x = R.x(k), y = R.y(k);
  const TPiece* a = p && p->arc ? p : nullptr;
  const TPiece* b = q && q->arc ? q : nullptr;
  if (!a) std::swap(a, b);
  if (!a) return {x, y};
  // A line that touches the arc's circle meets it where the radius stands
  // square on it: a point the noise cannot move along the line, as it moves
  // the last point both pieces hold.
  const TPiece* line = p && !p->arc ? p : (q && !q->arc ? q : nullptr);
  if (line) {
    const PieceModel m(R, *line);
    const double t = (a->c.cx - m.mx) * m.dx + (a->c.cy - m.my) * m.dy;
    const double fx = m.mx + t * m.dx, fy = m.my + t * m.dy;
    const double lim = R.tol_arc(a->c.r);
    // Tangent within the tolerance, and the foot near the joint found.
    if (std::abs(norm(fx - a->c.cx, fy - a->c.cy) - a->c.r) <= lim &&
        norm(fx - x, fy - y) <= 2 * std::sqrt(2 * a->c.r * lim) + R.noise)
      return project(a->c, fx, fy);
  }
  if (b) {
    // The intersection of the two circles nearer to the point, if close.
    const double dx = b->c.cx - a->c.cx, dy = b->c.cy - a->c.cy, d = norm(dx, dy);
    if (d > 0) {
      const double l = (a->c.r * a->c.r - b->c.r * b->c.r + d * d) / (2 * d);
      const double h2 = a->c.r * a->c.r - l * l;
      if (h2 >= 0) {
        const double h = std::sqrt(h2), mx = a->c.cx + dx * l / d, my = a->c.cy + dy * l / d;
        const double x1 = mx - dy * h / d, y1 = my + dx * h / d;
        const double x2 = mx + dy * h / d, y2 = my - dx * h / d;
        const bool first = norm(x1 - x, y1 - y) <= norm(x2 - x, y2 - y);
        const double px = first ? x1 : x2, py = first ? y1 : y2;
        if (norm(px - x, py - y) <= 2 * R.noise) return {px, py};
      }
    }
  }
  return project(a->c, x, y);
}

// The fit result of the pieces of a run: one arc, or a polyline whose arc
// pieces are bulges and whose straight stretches are simplified with eps.
Entity assemble(const Run& R, const std::vector<TPiece>& pieces, bool closed, double eps) {
  const size_t np = pieces.size();
  // Joint before each piece; the last entry ends an open run.
  std::vector<std::pair<double, double>> at(np + 1);
  for (size_t k = 0; k <= np; ++k) {
    const TPiece* p = k > 0 ? &pieces[k - 1] : (closed ? &pieces[np - 1] : nullptr);
    const TPiece* q = k < np ? &pieces[k] : (closed ? &pieces[0] : nullptr);
    at[k] = joint(R, p, q, k < np ? pieces[k].i : pieces[np - 1].j);
  }
  if (closed) at[np] = at[0];

  if (!closed && np == 1 && pieces[0].arc) {
    const TPiece& p = pieces[0];
    constexpr double DEG = 180.0 / PI;
    const double a0 = std::atan2(at[0].second - p.c.cy, at[0].first - p.c.cx);
    const double a1 = std::atan2(at[1].second - p.c.cy, at[1].first - p.c.cx);
    Entity e;
    e.kind = EntityKind::Arc;
    e.cx = p.c.cx;
    e.cy = p.c.cy;
    e.r = p.c.r;
    // Angles always run counter-clockwise from start to end.
    e.start = (p.sweep > 0 ? a0 : a1) * DEG;
    e.end = (p.sweep > 0 ? a1 : a0) * DEG;
    return e;
  }

  std::vector<double> pts, bulges, stretch;
  auto vertex = [&](double x, double y, double b) {
    pts.push_back(x);
    pts.push_back(y);
    bulges.push_back(b);
  };
  // Straight stretches run from the joint before their first piece through
  // the run's own points to the joint after their last piece.
  auto flush = [&](size_t k) {
    if (stretch.empty()) return;
    stretch.push_back(at[k].first);
    stretch.push_back(at[k].second);
    const std::vector<double> s = dp_simplify(std::span<const double>(stretch), eps);
    for (size_t v = 0; v + 2 < s.size(); v += 2) vertex(s[v], s[v + 1], 0.0);
    stretch.clear();
  };
  for (size_t k = 0; k < np; ++k) {
    const TPiece& p = pieces[k];
    if (!p.arc) {
      if (stretch.empty()) {
        stretch.push_back(at[k].first);
        stretch.push_back(at[k].second);
      }
      for (size_t v = p.i + 1; v < p.j; ++v) {
        stretch.push_back(R.x(v));
        stretch.push_back(R.y(v));
      }
      if (k + 1 < np && !pieces[k + 1].arc) {
        stretch.push_back(R.x(p.j));
        stretch.push_back(R.y(p.j));
      }
      continue;
    }
    flush(k);
    // The sweep between the two joints, wound as the fitted sweep.
    const double a0 = std::atan2(at[k].second - p.c.cy, at[k].first - p.c.cx);
    const double a1 = std::atan2(at[k + 1].second - p.c.cy, at[k + 1].first - p.c.cx);
    const double fitted_end = a0 + p.sweep;
    const double sweep = p.sweep + (detail::floor_mod(a1 - fitted_end + PI, TWO_PI) - PI);
    vertex(at[k].first, at[k].second, std::tan(sweep / 4));
  }
  flush(np);
  if (!closed) vertex(at[np].first, at[np].second, 0.0);
  return detail::make_pl(std::move(pts), std::move(bulges), closed);
}

// The run F rotated to start at point k and, when `repeat`, ended by point
// k again (a closed run opened there).
std::vector<double> rotated(std::span<const double> F, size_t k, bool repeat) {
  const size_t n = F.size() / 2;
  std::vector<double> out;
  out.reserve(F.size() + 2);
  for (size_t v = 0; v < n + (repeat ? 1 : 0); ++v) {
    const size_t s = (k + v) % n;
    out.push_back(F[2 * s]);
    out.push_back(F[2 * s + 1]);
  }
  return out;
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
  if (n == 2 && !closed) return detail::make_line(P[0], P[1], P[2], P[3]);
  const double noise = detail::grid_noise(P, closed);
  // On a grid's staircase both ends of a chord stray by the noise too, so
  // straight stretches are simplified with twice the noise.
  const double eps_t = noise > NOISE_MIN ? std::max(eps, 2 * noise) : eps;
  if (n < 4 || (noise <= NOISE_MIN && !may_hold_arc(P, closed))) return detail::straight_result(P, closed, eps_t);

  std::vector<double> opened;
  std::span<const double> F = P;
  if (closed) {
    // The ring with its first point repeated: one circle must hold every
    // point and every edge, the closing one included, round a full turn.
    opened = rotated(P, 0, true);
    const Run ring{opened, n + 1, noise};
    if (n >= 8) {
      if (auto c = window_circle(ring, 0, n - 1); c && c->r <= RMAX && c->r >= std::max(1.0, 3.0 * noise)) {
        // arc_sweep refuses a full turn, so test the ring as two halves.
        const size_t h = n / 2;
        const auto s1 = arc_sweep(ring, 0, h, *c), s2 = arc_sweep(ring, h, n, *c);
        if (s1 && s2 && (*s1 > 0) == (*s2 > 0) && std::abs(*s1 + *s2 - TWO_PI * (*s1 > 0 ? 1 : -1)) < 0.01) {
          const auto known = known_circle(ring, 0, n - 1, *c, circles);
          const CircleFit f = known ? *known : noise > NOISE_MIN ? refine_circle(ring, 0, n - 1, *c) : *c;
          Entity e;
          e.kind = EntityKind::Circle;
          e.cx = f.cx;
          e.cy = f.cy;
          e.r = f.r;
          return e;
        }
      }
    }
    F = opened;
  }

  Run R{F, F.size() / 2, noise};
  std::vector<TPiece> pieces = segment(R, stats);
  if (closed && pieces.size() > 1) {
    // The ring was opened at an arbitrary point: when the last and the first
    // piece continue each other, open it again where the last piece begins,
    // so that the piece across the opening is found whole.
    const TPiece& a = pieces.back();
    const TPiece& b = pieces.front();
    const bool both_arcs = a.arc && b.arc, both_lines = !a.arc && !b.arc;
    if (both_arcs || both_lines) {
      std::vector<double> again = rotated(P, a.i % n, true);
      const Run R2{again, n + 1, noise};
      const bool joins = both_arcs ? window_arc(R2, 0, (n - a.i) + b.j).has_value()
                                   : window_straight(R2, 0, (n - a.i) + b.j);
      if (joins) {
        opened = std::move(again);
        F = opened;
        R = Run{F, n + 1, noise};
        pieces = segment(R, stats);
      }
    }
  }
  merge_arcs(R, pieces);
  refine_joints(R, pieces);
  drop_freeform_arcs(R, pieces);
  size_t narcs = 0;
  for (TPiece& p : pieces) {
    if (!p.arc) continue;
    ++narcs;
    // Exact points (no grid seen) leave the algebraic fit all but unbiased.
    if (const auto known = known_circle(R, p.i, p.j, p.c, circles))
      p.c = *known;
    else if (noise > NOISE_MIN)
      p.c = refine_circle(R, p.i, p.j, p.c);
  }
  if (stats) stats->arc_pieces += narcs;
  if (narcs == 0) {
    if (closed) F = F.first(2 * n);
    return detail::straight_result(F, closed, eps_t);
  }
  return assemble(R, pieces, closed, eps_t);
}

}  // namespace plotmill
