// Windows of the tolerant fit: whether points i..j of a run are one line or
// one arc within the grid's noise, and the greedy segmentation of a run into
// the longest such windows.
#include "core/curves/curves_imp.h"

#include <cmath>

namespace plotmill::curves_imp {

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

std::optional<TPiece> window_arc(const Run& R, size_t i, size_t j) {
  if (j < i + 3) return std::nullopt;
  const auto c = window_circle(R, i, j);
  // A circle not much larger than the grid's noise says nothing.
  if (!c || c->r > RMAX || c->r < std::max(1.0, 3.0 * R.noise)) return std::nullopt;
  const auto sw = arc_sweep(R, i, j, *c);
  if (!sw) return std::nullopt;
  return TPiece{i, j, true, *c, *sw};
}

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

}  // namespace plotmill::curves_imp
