// What the files of the extraction stage share, and nothing else: the limits
// a drawn path is judged by, small point helpers, and the area of a path's
// subpaths. Only the files of src/core/extract/ include this header; the
// stage's contract is core/extract.h.
//
// Units as there: page space (PDF points, unrotated page, y down) unless a
// name says millimetres.
#pragma once

#include "core/extract.h"
#include "core/rings.h"

#include <cmath>

namespace plotmill::extract_imp {

constexpr double MIN_OPACITY = 0.05;     // below this a stroke or fill is not drawn
constexpr double OPAQUE = 0.98;          // fills at least this opaque can hide geometry
constexpr double CLIP_MARGIN = 0.01;     // points of slack in the visibility test
constexpr int PROGRESS_EVERY = 16384;    // drawing records between progress reports

// Farthest a drawn point may lie from the page's origin (mm): a kilometre of
// paper. Beyond it a coordinate is a broken file's, and on the grid of
// 0.01 mm its squares would no longer fit the integers the cleaning uses.
constexpr double MAX_COORD_MM = 1e6;

inline bool sane_mm(double x, double y) { return std::abs(x) <= MAX_COORD_MM && std::abs(y) <= MAX_COORD_MM; }

inline PointD P(const pdf::Point& p) { return {p.x, p.y}; }

inline bool same(PointD a, PointD b) { return a.x == b.x && a.y == b.y; }

// The stretch of the line (x0, y0) + t·(dx, dy), 0 <= t <= tmax, that lies
// in `box` (its border inside), found by the Liang-Barsky test: the
// parameters of its ends and, for each, the side of the box that cuts it
// (0: x0, 1: x1, 2: y0, 3: y1; -1: an end of the line itself). nullopt when
// none of the line lies in the box.
struct LineSpan {
  double t0 = 0, t1 = 0;
  int s0 = -1, s1 = -1;
};
std::optional<LineSpan> span_in_box(double x0, double y0, double dx, double dy, double tmax, const Box& box);

// The filled area of a path's subpaths, as shape() of their rings.
geos::Geom shape(const Subpaths& sp, bool evenodd);

}  // namespace plotmill::extract_imp
