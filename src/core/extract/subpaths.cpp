// Paths into subpaths: the items of a path as runs of points, cubic Béziers
// flattened into chords, or, for strokes whose Béziers are the circular
// construction, into chords on the circle they draw.
#include "core/extract/extract_imp.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace plotmill {

using extract_imp::P;
using extract_imp::same;

namespace detail {

void flatten(PointD p0, PointD p1, PointD p2, PointD p3, std::vector<PointD>& out) {
  const double len = std::hypot(p1.x - p0.x, p1.y - p0.y) + std::hypot(p2.x - p1.x, p2.y - p1.y) +
                     std::hypot(p3.x - p2.x, p3.y - p2.y);
  const double k = std::floor(0.7 * len) + 2;
  const int n = k < 32 ? std::max(3, static_cast<int>(k)) : 32;  // NaN lengths take 32
  for (int i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n, u = 1 - t;
    const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    out.push_back({b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x,
                   b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y});
  }
}

std::optional<CircularArc> circular_arc(PointD p0, PointD p1, PointD p2, PointD p3) {
  const double d1x = p1.x - p0.x, d1y = p1.y - p0.y, d2x = p3.x - p2.x, d2y = p3.y - p2.y;
  const double kx = p3.x - p0.x, ky = p3.y - p0.y;
  const double l1 = std::hypot(d1x, d1y), l2 = std::hypot(d2x, d2y), c = std::hypot(kx, ky);
  if (!(l1 > 0 && l2 > 0 && c > 0) || !std::isfinite(l1 + l2 + c)) return std::nullopt;
  // The curve bulges to the side of the chord its first arm points to, and
  // turns the other way: away from the bulge, towards the centre.
  const double bulge_side = kx * d1y - ky * d1x;
  if (bulge_side == 0) return std::nullopt;
  // The tangent turns by the sweep between the two ends.
  const double turn = std::atan2(std::abs(d1x * d2y - d1y * d2x), d1x * d2x + d1y * d2y);
  if (turn < 2e-3) return std::nullopt;
  const double half = turn / 2;
  CircularArc a;
  a.sweep = bulge_side < 0 ? turn : -turn;
  if (turn <= std::numbers::pi / 3) {
    // Short arms say little about the tangents of a small sweep: take the
    // circle through both ends and the curve's middle, which the
    // construction puts on the circle.
    const double mx = (p0.x + 3 * p1.x + 3 * p2.x + p3.x) / 8, my = (p0.y + 3 * p1.y + 3 * p2.y + p3.y) / 8;
    const double bx = mx - p0.x, by = my - p0.y;
    const double d = 2 * (bx * ky - by * kx);
    if (!(std::abs(d) > 0)) return std::nullopt;
    const double b2 = bx * bx + by * by, c2 = kx * kx + ky * ky;
    const double ux = (ky * b2 - by * c2) / d, uy = (bx * c2 - kx * b2) / d;
    a.cx = p0.x + ux;
    a.cy = p0.y + uy;
    a.r = std::hypot(ux, uy);
  } else {
    // The centre lies on the chord's bisector, on the side the curve turns to.
    a.r = c / (2 * std::sin(half));
    const double side = (a.sweep > 0 ? 1.0 : -1.0) * a.r * std::cos(half) / c;
    a.cx = (p0.x + p3.x) / 2 - ky * side;
    a.cy = (p0.y + p3.y) / 2 + kx * side;
  }
  const double r = a.r;
  if (!std::isfinite(r) || !(r > 0)) return std::nullopt;
  a.a0 = std::atan2(p0.y - a.cy, p0.x - a.cx);
  // Arms of the circular construction: tangent at both ends and of length
  // 4/3·tan(sweep/4)·r; writers differ in the last digits of that factor.
  const double k = 4.0 / 3.0 * std::tan(half / 2) * r;
  if (std::abs(l1 - k) > 0.02 * k || std::abs(l2 - k) > 0.02 * k) return std::nullopt;
  if (std::abs(d1x * (p0.x - a.cx) + d1y * (p0.y - a.cy)) > 0.02 * l1 * r) return std::nullopt;
  if (std::abs(d2x * (p3.x - a.cx) + d2y * (p3.y - a.cy)) > 0.02 * l2 * r) return std::nullopt;
  if (std::abs(std::hypot(p3.x - a.cx, p3.y - a.cy) - r) > 0.002 * r) return std::nullopt;
  for (const double t : {0.25, 0.5, 0.75}) {
    const double u = 1 - t;
    const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    const double x = b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x;
    const double y = b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y;
    if (std::abs(std::hypot(x - a.cx, y - a.cy) - r) > 0.02 * r) return std::nullopt;
  }
  return a;
}

void flatten_arc(const CircularArc& a, PointD p3, std::vector<PointD>& out) {
  // Chords whose sagitta stays under 0.02 pt (0.007 mm), and at most 10°.
  constexpr double SAGITTA = 0.02, MAX_STEP = 10.0 * std::numbers::pi / 180.0;
  const double step =
      a.r > SAGITTA ? std::min(MAX_STEP, 2 * std::acos(1 - SAGITTA / a.r)) : MAX_STEP;
  // A sweep of a whole number of steps (a quarter in 10° pieces) takes no
  // extra piece for its rounding.
  const int n = std::clamp(static_cast<int>(std::ceil(std::abs(a.sweep) / step - 1e-9)), 2, 64);
  for (int i = 1; i < n; ++i) {
    const double t = a.a0 + a.sweep * i / n;
    out.push_back({a.cx + a.r * std::cos(t), a.cy + a.r * std::sin(t)});
  }
  // The end exactly as given, so that the next item continues the subpath.
  out.push_back(p3);
}

void subpaths_into(std::span<const pdf::PathItem> items, bool close_last, Subpaths& out,
                   bool on_circle, std::vector<CircularArc>* circles) {
  out.clear();
  bool open = false;  // the last run can still be extended by lines and curves
  PointD last{};
  // Lines and curves continue the open subpath only when they start exactly
  // where the previous piece ended.
  auto continue_at = [&](PointD s) {
    if (!open || !same(s, last)) {
      out.runs.push_back({out.pts.size(), 1, false});
      out.pts.push_back(s);
      open = true;
    }
  };
  auto closed_run = [&](PointD a, PointD b, PointD c, PointD d) {
    out.runs.push_back({out.pts.size(), 4, true});
    out.pts.insert(out.pts.end(), {a, b, c, d});
    open = false;
  };
  for (const auto& it : items) {
    switch (it.kind) {
      case 'l':
        continue_at(P(it.p[0]));
        out.pts.push_back(P(it.p[1]));
        out.runs.back().n += 1;
        last = P(it.p[1]);
        break;
      case 'c': {
        continue_at(P(it.p[0]));
        const size_t before = out.pts.size();
        const auto arc = on_circle ? circular_arc(P(it.p[0]), P(it.p[1]), P(it.p[2]), P(it.p[3]))
                                   : std::nullopt;
        if (arc) {
          flatten_arc(*arc, P(it.p[3]), out.pts);
          if (circles) circles->push_back(*arc);
        } else {
          flatten(P(it.p[0]), P(it.p[1]), P(it.p[2]), P(it.p[3]), out.pts);
        }
        out.runs.back().n += out.pts.size() - before;
        last = P(it.p[3]);
        break;
      }
      case 'r': {
        const double x0 = it.p[0].x, y0 = it.p[0].y, x1 = it.p[1].x, y1 = it.p[1].y;
        closed_run({x0, y0}, {x1, y0}, {x1, y1}, {x0, y1});
        break;
      }
      case 'q':  // delivered as ul, ur, ll, lr; walked round the outline
        closed_run(P(it.p[0]), P(it.p[1]), P(it.p[3]), P(it.p[2]));
        break;
      default:
        break;
    }
  }
  if (close_last && !out.runs.empty()) out.runs.back().closed = true;
  for (auto& r : out.runs) {
    if (r.n > 2 && same(out.pts[r.begin], out.pts[r.begin + r.n - 1])) {
      r.n -= 1;
      r.closed = true;
    }
  }
}

Subpaths subpaths(std::span<const pdf::PathItem> items, bool close_last) {
  Subpaths sp;
  subpaths_into(items, close_last, sp);
  return sp;
}

}  // namespace detail
}  // namespace plotmill
