// Curve fitting: Douglas-Peucker simplification, recognition of circles and
// circular arcs in flattened point runs, and the page's entity set.
//
// Units: grid units (millimetres × Q) throughout, y up, arithmetic in double.
// Angles are radians inside the fitting and degrees only on "arc" records;
// positive turns and positive bulges are counter-clockwise.
//
// Invariants:
//  - fit_polyline turns one point run into exactly one of four forms: a line,
//    a circle, an arc, or a polyline whose vertices may carry bulges. It never
//    throws on geometry; degenerate runs simply stay straight.
//  - A bulge belongs to the segment from its vertex to the next one (for a
//    closed polyline the last bulge closes back to vertex 0) and is
//    tan(sweep / 4). A closed polyline never repeats its first vertex.
//  - Recognisers answer std::nullopt instead of failing.
#pragma once

#include "core/progress.h"
#include "core/records.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace plotmill {

inline constexpr double TWO_PI = 2.0 * std::numbers::pi;
// A vertex can lie inside an arc only if the run turns there by more than
// MIN_TURN and less than MAX_TURN (radians, both strict).
inline constexpr double MAX_TURN = 0.75;
inline constexpr double MIN_TURN = 0.0015;
// Largest radius of a recognised arc or circle: 10 m.
inline constexpr double RMAX = 1'000'000.0;

// A circle in grid units.
struct CircleFit {
  double cx = 0, cy = 0, r = 0;
};

// An arc found over a point run: its circle and the sign of its turns
// (+1 counter-clockwise, -1 clockwise).
struct ArcFit {
  double cx = 0, cy = 0, r = 0;
  int sign = 0;
};

// Optional counters of fit_polyline, for benchmarks and diagnostics.
struct FitStats {
  uint64_t fits_calls = 0;  // arc probes: ArcFitter::fits, tolerant windows
  uint64_t arc_pieces = 0;  // arcs recorded by the greedy search
};

// Douglas-Peucker over n points given as 2 values per point (x, y). Keeps the
// first and the last point and every point whose split distance exceeds eps
// (same units as the points); returns the kept points in order, in the
// input's own element type. Fewer than 3 points come back unchanged.
// Iterative (explicit stack), so any length is safe. Distances are to the
// infinite line through the sub-range's ends, or to its first point when the
// two ends coincide.
std::vector<int64_t> dp_simplify(std::span<const int64_t> P, double eps);
std::vector<double> dp_simplify(std::span<const double> P, double eps);

namespace detail {

// Circle through three points; nullopt when they are (nearly) collinear.
// Inline: the arc search calls it for every probe.
inline std::optional<CircleFit> circle3(double x1, double y1, double x2, double y2, double x3,
                                        double y3) {
  const double bx = x2 - x1, by = y2 - y1, cx = x3 - x1, cy = y3 - y1;
  const double d = 2.0 * (bx * cy - by * cx);
  if (!(std::abs(d) >= 1e-9)) return std::nullopt;  // also rejects NaN
  const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
  const double ux = (cy * b2 - by * c2) / d;
  const double uy = (bx * c2 - cx * b2) / d;
  return CircleFit{x1 + ux, y1 + uy, std::sqrt(ux * ux + uy * uy)};
}

// Algebraic least-squares circle through n points (2 values per point),
// solved about the points' mean as the minimum-norm solution of a 3-column
// linear system. nullopt when the solver fails, the input is not finite or
// the fitted squared radius is not positive.
std::optional<CircleFit> fit_ls(std::span<const double> F);

// Arc tolerance for radius r: 1 grid unit plus 0.04 % of r, at most 15.
inline double tol(double r) { return std::min(15.0, 1.0 + 0.0004 * r); }

}  // namespace detail

// Tests runs of a point sequence for circular arcs. Built once per point run;
// holds a view of the points, which must outlive it.
class ArcFitter {
 public:
  // F: n points, 2 values per point. closed: the run also has the edge from
  // the last point back to the first.
  ArcFitter(std::span<const double> F, bool closed, double tol_extra = 0.0);

  // Whether points i..j (inclusive, j < n) form one circular arc: at least 4
  // points, inner turns all usable and of one sign, edge lengths within a
  // factor of 6, a circle through the ends and the middle point with radius
  // in [1, RMAX] that every point lies within tol(r) + tol_extra of, and a
  // swept angle of at least 0.2 rad. Counts itself in calls().
  std::optional<ArcFit> fits(size_t i, size_t j);

  // Number of points.
  size_t size() const { return n_; }
  // Probes made by fits so far.
  uint64_t calls() const { return calls_; }
  // Edge k runs from point k to point k + 1 (mod n): n - 1 edges open, n
  // closed.
  std::span<const double> edge_lengths() const { return L_; }
  // Turn k at vertex k + 1 (mod n), in [-pi, pi), and its sign (-1, 0, +1).
  std::span<const double> turns() const { return tr_; }
  std::span<const int8_t> turn_signs() const { return sg_; }
  // How many turns are usable: MIN_TURN < |turn| < MAX_TURN.
  size_t usable_turns() const;
  // Whether every turn is usable and all turn the same way as the first.
  bool turns_one_way() const;
  // The turn of largest magnitude (the first among ties); 0 without turns.
  size_t sharpest_turn() const;

 private:
  std::span<const double> F_;
  size_t n_ = 0;
  std::vector<double> L_;    // edge lengths
  std::vector<double> tr_;   // turns
  std::vector<uint8_t> ok_;  // usable turns
  std::vector<int8_t> sg_;   // turn signs
  double tol_extra_ = 0.0;
  uint64_t calls_ = 0;
};

namespace detail {

// Bulge of the arc c over points i..j of F (2 values per point), with the
// angles of F[i] and F[j] around the centre in radians in (-pi, pi].
struct BulgeAngles {
  double bulge = 0, a0 = 0, a1 = 0;
};
BulgeAngles bulge(std::span<const double> F, size_t i, size_t j, const ArcFit& c);

}  // namespace detail

// One point run (n points, 2 values per point, grid units) as a line, circle,
// arc or polyline, in an Entity with seq 0. closed: the last point connects
// back to the first (not repeated). eps: simplification distance. arcs:
// recognise circles and arcs. tol_extra: added to every arc tolerance.
// Closed runs with arcs on and at least 4 points start at their sharpest
// corner; otherwise a closed run keeps its first point. Never throws on
// geometry.
Entity fit_polyline(std::span<const double> P, bool closed, double eps, bool arcs = true,
                    double tol_extra = 0.0, FitStats* stats = nullptr);
Entity fit_polyline(std::span<const int64_t> P, bool closed, double eps, bool arcs = true,
                    double tol_extra = 0.0, FitStats* stats = nullptr);

// The tolerant counterpart of fit_polyline (arcs on): the run is segmented
// into lines and arcs by least-squares circle and line fits over growing
// windows, within the noise of the coordinate grid the run shows (at least
// 0.015 mm, at most 0.1 mm). Arcs need not turn at every vertex nor the same
// way at each: a circle must hold every point and every edge midpoint, each
// edge may span at most about 20° and the points must run round the centre
// one way. Neighbouring arcs on one circle are merged; smooth stretches that
// need more than one arc per 5 mm of curve stay straight. Arc ends lie on
// their fitted circles; straight stretches are simplified with eps, or on a
// visible grid with the larger of eps and twice the noise. `circles` (3 values each: centre x, centre y,
// radius; sorted by centre x) are the circles the run's Béziers were drawn
// on: an arc or circle that one of them holds takes its centre and radius.
// Never throws on geometry.
Entity fit_polyline_tolerant(std::span<const double> P, bool closed, double eps,
                             std::span<const double> circles = {}, FitStats* stats = nullptr);

namespace detail {

// The noise of the coordinate grid a run (2 values per point, grid units)
// was printed on: from the smallest coordinate step of its short edges,
// between 1.5 and 10 grid units.
double grid_noise(std::span<const double> F, bool closed);

}  // namespace detail

// Every chained polyline of a page as one entity, style by style in key order
// and polyline order; each record's seq is its polyline's paint order. Reads
// the options `arcs` and `arc_fit`; `circles` are the page's circles of
// circular Béziers (PagePrimitives::circles) for the tolerant fit. Arcs are no longer sought once more
// than budget_s seconds of wall-clock time have passed at one of the checks
// made every 8192 polylines. Reports "curves" progress at those checks and
// 1.0 at the end. Returns the set and the counts {line, pl, circle, arc,
// bulge_pl, arc_budget_hit}.
// Strokes wider than the largest lineweight (MAX_LINEWEIGHT_MM) written with
// their width: the records of such styles become constant-width polylines
// ("wpl"; an arc one bulged segment, a circle a "donut" of the stroke's
// width). Where the style's ends are round, every open record gets a filled
// disc at each end and every dot (4 per row: x, y, style id, paint order)
// becomes a disc, leaving `dots`. Styles added for wide output are left
// alone. Returns the number of records and dots written with their width.
size_t widen_strokes(EntitySet& ents, std::vector<int64_t>& dots, const std::vector<Style>& styles);

std::pair<EntitySet, Json> build_entities(
    const std::map<int64_t, std::vector<ChainedPolyline>>& polylines, const Options& opts,
    ProgressFn progress, double eps = 1.5, double budget_s = 120.0,
    std::span<const double> circles = {});

}  // namespace plotmill
