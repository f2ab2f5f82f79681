// The tolerant fit's result from its pieces: the vertices where pieces meet
// (on the fitted circles, so that every bulge describes its own circle), and
// the arc or the polyline of bulges and simplified straight stretches.
#include "core/curves/curves_imp.h"

#include <cmath>
#include <utility>

namespace plotmill::curves_imp {

namespace {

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

}  // namespace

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
    const double a0 = std::atan2(at[0].second - p.c.cy, at[0].first - p.c.cx);
    const double a1 = std::atan2(at[1].second - p.c.cy, at[1].first - p.c.cx);
    return make_arc(p.c, a0, a1, p.sweep > 0);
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
    const double sweep = p.sweep + (floor_mod(a1 - fitted_end + PI, TWO_PI) - PI);
    vertex(at[k].first, at[k].second, std::tan(sweep / 4));
  }
  flush(np);
  if (!closed) vertex(at[np].first, at[np].second, 0.0);
  return make_pl(std::move(pts), std::move(bulges), closed);
}

}  // namespace plotmill::curves_imp
