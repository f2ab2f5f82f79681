// The tilt of a scanned sheet: a drawing's long straight lines run along
// its sheet's axes, so the angle by which they miss the raster's axes is the
// angle the sheet was fed or photographed at. Each traced path is cut into
// straight runs by the same simplification the strokes get; a run long
// enough fixes its own angle by a least-squares line through all of its
// pixels (the stair-steps of a slanted line average out), and the weighted
// median of the runs that lie within a few degrees of an axis is the tilt:
// slanted lines of the drawing itself lie outside that window, and a few
// that fall inside it do not move a median.
#include "core/scan/scan_imp.h"

#include "core/curves.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace plotmill {
namespace {

// Shortest run that says something about the tilt (mm): over 10 mm a pixel
// of stair-step is a third of a degree at 300 dpi, and the fit does far
// better than one pixel.
constexpr double TILT_RUN_MM = 10;
// Largest tilt looked for (degrees): a sheet fed by hand or a copy on a
// flatbed; more than that is a drawing drawn askew.
constexpr double MAX_TILT_DEG = 3;
// Runs that must agree before a tilt is believed, and their least total
// length (mm).
constexpr size_t MIN_RUNS = 3;
constexpr double MIN_TOTAL_MM = 60;
constexpr double SIMPLIFY_PX = 0.9;  // as the strokes are simplified

// The deviation of angle `a` (radians) from the nearest axis, degrees.
double off_axis_deg(double a) {
  const double q = std::numbers::pi / 2;
  return (a - std::round(a / q) * q) * 180 / std::numbers::pi;
}

}  // namespace

namespace scan_imp {

std::optional<double> measure_tilt(const TracedPaths& paths, double px_mm) {
  const double min_len = TILT_RUN_MM * px_mm;
  struct Run {
    double deg, len;
  };
  std::vector<Run> runs;
  std::vector<double> pts;
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto path = paths.path(i);
    if (path.size() < min_len) continue;
    pts.clear();
    for (const int32_t v : path) pts.insert(pts.end(), {double(paths.col[size_t(v)]), double(paths.row[size_t(v)])});
    const std::vector<double> kept = dp_simplify(pts, SIMPLIFY_PX);
    // The kept points are points of the path, in order: find each one's place.
    size_t at = 0, prev = 0;
    for (size_t k = 0; k < kept.size(); k += 2) {
      while (at + 1 < path.size() && (pts[2 * at] != kept[k] || pts[2 * at + 1] != kept[k + 1])) ++at;
      if (k > 0 && std::hypot(pts[2 * at] - pts[2 * prev], pts[2 * at + 1] - pts[2 * prev + 1]) >= min_len) {
        // Least-squares direction of the run's pixels: the principal axis.
        const size_t n = at - prev + 1;
        double mx = 0, my = 0;
        for (size_t j = prev; j <= at; ++j) mx += pts[2 * j], my += pts[2 * j + 1];
        mx /= double(n), my /= double(n);
        double sxx = 0, syy = 0, sxy = 0;
        for (size_t j = prev; j <= at; ++j) {
          const double dx = pts[2 * j] - mx, dy = pts[2 * j + 1] - my;
          sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
        }
        const double deg = off_axis_deg(0.5 * std::atan2(2 * sxy, sxx - syy));
        const double len = std::hypot(pts[2 * at] - pts[2 * prev], pts[2 * at + 1] - pts[2 * prev + 1]);
        if (std::abs(deg) <= MAX_TILT_DEG) runs.push_back({deg, len});
      }
      prev = at;
    }
  }
  double total = 0;
  for (const Run& r : runs) total += r.len;
  if (runs.size() < MIN_RUNS || total < MIN_TOTAL_MM * px_mm) return std::nullopt;
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.deg < b.deg; });
  double below = 0;
  for (const Run& r : runs) {
    below += r.len;
    if (below >= total / 2) return r.deg;
  }
  return runs.back().deg;
}

}  // namespace scan_imp
}  // namespace plotmill
