// Coordinates far beyond the page: a damaged or crafted file can scale its
// user space until a line runs to 1e38 points or overflows to infinity. What
// of such a segment or fill lies on the sheet is what the PDF shows; it is
// cut to the page here, in doubles and in page space, before anything is
// mapped or rounded to the grid.
//
// Precision: a cut point is computed from the finite end nearer the page,
// the coordinate of the side it lies on is set to that side exactly and the
// other follows from the anchor by the segment's slope, so the piece keeps
// the segment's direction however large its far end is. An end a thousand
// kilometres away carries its position only to a few metres in the single
// precision MuPDF works in: a slanted segment with both ends that far has no
// place on the page worth drawing and is dropped, while an axis-parallel one
// (its other coordinate exact) is cut like any other.
#include "core/extract/extract_imp.h"

#include <algorithm>
#include <cmath>

namespace plotmill {

using namespace extract_imp;

namespace {

// Farthest an anchor may lie from the page (points) and still fix where a
// slanted segment crosses it: the sane range.
constexpr double FAR_PT = MAX_COORD_MM / PT2MM;

// Chebyshev distance of (x, y) from the box's centre, points.
double reach(double x, double y, const Box& b) {
  return std::max(std::abs(x - (b.x0 + b.x1) / 2), std::abs(y - (b.y0 + b.y1) / 2));
}

// The point at parameter t of the ray from (ax, ay) along (dx, dy), on the
// side `side` of `b` (0 left, 1 right, 2 low y, 3 high y) or on none (-1).
PointD at(double ax, double ay, double dx, double dy, double t, int side, const Box& b) {
  PointD p{ax + t * dx, ay + t * dy};
  if (t == 0) p = {ax, ay};
  switch (side) {
    case 0: p.x = b.x0; break;
    case 1: p.x = b.x1; break;
    case 2: p.y = b.y0; break;
    case 3: p.y = b.y1; break;
    default: break;
  }
  return p;
}

}  // namespace

namespace detail {

std::optional<Seg> cut_to_page(double x0, double y0, double x1, double y1, const Box& page) {
  if (std::isnan(x0) || std::isnan(y0) || std::isnan(x1) || std::isnan(y1)) return std::nullopt;
  if (!(page.x0 < page.x1 && page.y0 < page.y1)) return std::nullopt;
  const bool finite0 = std::isfinite(x0) && std::isfinite(y0);
  const bool finite1 = std::isfinite(x1) && std::isfinite(y1);
  // The anchor (ax, ay): a finite end, the one nearer the page when both are.
  const bool swap = !finite0 || (finite1 && reach(x1, y1, page) < reach(x0, y0, page));
  if (swap) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  if (!std::isfinite(x0) || !std::isfinite(y0)) return std::nullopt;
  double dx = x1 - x0, dy = y1 - y0, tmax = 1;
  if (std::isinf(dx) || std::isinf(dy)) {
    // An end at infinity has a direction only along one axis: (inf, y)
    // lies straight along x seen from any finite point.
    if (std::isinf(dx) && std::isinf(dy)) return std::nullopt;
    dx = std::isinf(dx) ? std::copysign(1.0, dx) : 0.0;
    dy = std::isinf(dy) ? std::copysign(1.0, dy) : 0.0;
    tmax = INFINITY;
  }
  if (reach(x0, y0, page) > FAR_PT && dx != 0 && dy != 0) return std::nullopt;
  // Cut from the anchor, noting which side bounds each end.
  const std::optional<LineSpan> span = span_in_box(x0, y0, dx, dy, tmax, page);
  if (!span || !std::isfinite(span->t1)) return std::nullopt;
  PointD a = at(x0, y0, dx, dy, span->t0, span->s0, page), b = at(x0, y0, dx, dy, span->t1, span->s1, page);
  if (swap) std::swap(a, b);
  return Seg{a.x, a.y, b.x, b.y};
}

Ring cut_ring_to_page(std::span<const PointD> ring, const Box& page) {
  for (const PointD& p : ring)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
  // Sutherland–Hodgman against the four sides in turn: a convex window
  // keeps the winding of every point inside it, so the fill rule still
  // holds between the cut rings. An edge's crossing is computed from its
  // end nearer the page.
  Ring cur(ring.begin(), ring.end()), next;
  for (int side = 0; side < 4 && !cur.empty(); ++side) {
    const auto inside = [&](const PointD& v) {
      switch (side) {
        case 0: return v.x >= page.x0;
        case 1: return v.x <= page.x1;
        case 2: return v.y >= page.y0;
        default: return v.y <= page.y1;
      }
    };
    const auto crossing = [&](PointD a, PointD b) {
      if (reach(b.x, b.y, page) < reach(a.x, a.y, page)) std::swap(a, b);
      const double edge = side == 0 ? page.x0 : side == 1 ? page.x1 : side == 2 ? page.y0 : page.y1;
      const double dx = b.x - a.x, dy = b.y - a.y;
      if (side < 2) return PointD{edge, a.y + (edge - a.x) / dx * dy};
      return PointD{a.x + (edge - a.y) / dy * dx, edge};
    };
    next.clear();
    for (size_t i = 0; i < cur.size(); ++i) {
      const PointD& a = cur[i];
      const PointD& b = cur[(i + 1) % cur.size()];
      const bool ina = inside(a), inb = inside(b);
      if (ina) next.push_back(a);
      if (ina != inb) next.push_back(crossing(a, b));
    }
    std::swap(cur, next);
  }
  if (cur.size() < 3) return {};
  return cur;
}

}  // namespace detail
}  // namespace plotmill
