// What the files of the curve stage share, and nothing else: the small
// geometry helpers, the builders of fit results, the growing search both fits
// make, and the tolerant fit's tolerances, pieces and window tests. Only the
// files of src/core/curves/ include this header; the stage's contract is
// core/curves.h.
//
// Units as there: grid units (millimetres × Q), y up, angles in radians.
#pragma once

#include "core/curves.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

namespace plotmill::curves_imp {

// ------------------------------------------------------------ geometry

// Euclidean length. Grid coordinates are far from overflow, and glibc's
// hypot costs several times a square root in the fitting loops.
inline double norm(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Floored remainder: the result has the sign of m (m > 0 gives [0, m)).
inline double floor_mod(double a, double m) {
  double r = std::fmod(a, m);
  if (r != 0.0 && ((r < 0.0) != (m < 0.0))) r += m;
  return r;
}

// The run F (2 values per point) rotated to start at point k and, when
// `repeat`, ended by point k again: a closed run opened there.
inline std::vector<double> rotated(std::span<const double> F, size_t k, bool repeat) {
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

// ------------------------------------------------------------ search

// The largest j in [j0, jmax] for which ok(j) holds, given ok(j0): doubling
// steps, then bisection between the last end that holds and the first that
// does not, so a reach of L costs about 2·log2(L) probes. Assumes that
// shorter windows of one that holds hold too. ok is called in a fixed order
// and may record what it found.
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

// ------------------------------------------------------------ results

// A closed run is tested as one whole circle only from this many points on.
inline constexpr size_t MIN_CIRCLE_POINTS = 8;

Entity make_line(double x1, double y1, double x2, double y2);
// A polyline; bulges are dropped when all of them are 0.
Entity make_pl(std::vector<double> pts, std::vector<double> bulges, bool closed);
Entity make_circle(const CircleFit& c);
// The arc of circle c travelled from angle a0 to angle a1 (radians),
// counter-clockwise when ccw. The record's angles are degrees and always run
// counter-clockwise from start to end.
Entity make_arc(const CircleFit& c, double a0, double a1, bool ccw);

// The straight result of a fit for the point run F (2 values per point): a
// closed ring simplified with its closing edge measured, an open run
// simplified to a line or a polyline.
Entity straight_result(std::span<const double> F, bool closed, double eps);

// ------------------------------------------------------------ tolerant fit
// (the method: tolerant.cpp)

inline constexpr double PI = std::numbers::pi;
// Noise of exact points: their rounding to the grid and a margin (grid units).
inline constexpr double NOISE_MIN = 1.5;
// The coarsest grid noise allowed for: 0.1 mm.
inline constexpr double NOISE_MAX = 10.0;
// Edges shorter than this (grid units) show the run's coordinate steps.
inline constexpr double SHORT_EDGE = 25.0;
// Largest angle one edge of an arc may span about its centre (radians,
// about 20°), unless the edge stays within the grid's noise of the circle:
// regular polygons up to 17 sides never make circles or arcs.
inline constexpr double MAX_EDGE_ANGLE = 0.35;
// Smallest sweep of an arc (radians, about 3°).
inline constexpr double MIN_SWEEP = 0.05;
// A smooth stretch keeps its arcs only while it has no more than one per
// this length of curve (grid units, 5 mm).
inline constexpr double FREEFORM_LENGTH = 500.0;
// Two pieces join smoothly when their directions at the joint differ by
// less than this (radians, about 9°).
inline constexpr double SMOOTH_TURN = 0.15;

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

// Windows (tolerant_windows.cpp): points i..j of a run as one circle, line
// or arc.

// Algebraic circle through points i..j: the least-squares fit of
// x² + y² + Dx + Ey + F = 0, in one pass about the middle of the window's
// ends (which keeps the sums small); nullopt when the points are collinear
// or coincide.
std::optional<CircleFit> window_circle(const Run& R, size_t i, size_t j);

// Unit direction (dx, dy) of the major axis of the covariance sxx, syy, sxy.
inline void line_direction(double sxx, double syy, double sxy, double& dx, double& dy) {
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
bool window_straight(const Run& R, size_t i, size_t j);

// Whether points i..j (at least 4) form one arc of circle c: every point and
// every edge midpoint within the arc tolerance, every edge spanning at most
// MAX_EDGE_ANGLE, the points running round the centre one way and less
// than a full turn. Returns the signed sweep, or nullopt.
std::optional<double> arc_sweep(const Run& R, size_t i, size_t j, const CircleFit& c);

// The arc over points i..j: its least-squares circle and sweep, or nullopt.
std::optional<TPiece> window_arc(const Run& R, size_t i, size_t j);

// Greedy segmentation of the open run: from each point the longer of the
// longest straight window and the longest arc window. Counts its window
// probes in stats->fits_calls.
std::vector<TPiece> segment(const Run& R, FitStats* stats);

// Pieces (tolerant_pieces.cpp): the segmentation's pieces repaired.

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

// Merges neighbouring arcs that one circle holds, also across a straight
// piece of one or two edges between them (a noise spike that broke an arc).
void merge_arcs(const Run& R, std::vector<TPiece>& pieces);

// Moves the joints between lines and arcs, and between arcs, to where the
// two pieces together fit best; arcs are fitted again over their new points.
void refine_joints(const Run& R, std::vector<TPiece>& pieces);

// Turns the arcs of smooth stretches that need more than one arc per
// FREEFORM_LENGTH of curve into straight pieces.
void drop_freeform_arcs(const Run& R, std::vector<TPiece>& pieces);

// The result (tolerant_result.cpp): one arc, or a polyline whose arc pieces
// are bulges and whose straight stretches are simplified with eps.
Entity assemble(const Run& R, const std::vector<TPiece>& pieces, bool closed, double eps);

}  // namespace plotmill::curves_imp
