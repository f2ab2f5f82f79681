// Recognisers of single fills: the triangle-strip test, the wide-polyline
// test of a strip, the circle fit and the disc-or-ring test of an area.
#include "core/wide.h"
#include "core/wide/wide_imp.h"

#include "core/rings.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace plotmill {

bool wide_imp::strip_vertices(const Rings& rings, std::vector<PointD>& v) {
  v.clear();
  if (rings.empty()) return false;
  for (const auto r : rings)
    if (r.size() != 3) return false;
  v.reserve(rings.size() + 2);
  v.assign(rings[0].begin(), rings[0].end());
  for (size_t k = 1; k < rings.size(); ++k) {
    const auto t = rings[k];
    if (!detail::same(t[0], v[v.size() - 2]) || !detail::same(t[1], v.back())) return false;
    v.push_back(t[2]);
  }
  return true;
}

std::optional<std::vector<PointD>> strip_vertices(const Rings& rings) {
  std::vector<PointD> v;
  if (!wide_imp::strip_vertices(rings, v)) return std::nullopt;
  return v;
}

std::optional<StripLine> wide_imp::strip_line(std::span<const PointD> P, const Area* area) {
  if (P.size() < 4 || P.size() % 2 != 0 || !usable(P)) return std::nullopt;
  const size_t n = P.size() / 2;

  StripLine out;
  out.pts.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const PointD m{(P[2 * k].x + P[2 * k + 1].x) / 2, (P[2 * k].y + P[2 * k + 1].y) / 2};
    if (!out.pts.empty() && detail::same(m, out.pts.back(), 1e-5)) continue;
    out.pts.push_back(m);
  }
  if (out.pts.size() < 2) return std::nullopt;

  // The end edges give the width; an end that collapses to a point (a
  // pointed end) leaves the other.
  const double w0 = dist(P[0], P[1]);
  const double w1 = dist(P[2 * n - 2], P[2 * n - 1]);
  double w = std::min(w0, w1) > 1e-6 ? std::min(w0, w1) : std::max(w0, w1);
  if (!(w > 1e-6) || !area) return std::nullopt;
  const double a = area->measure();
  if (!(a > 0)) return std::nullopt;
  // On a long strip the mean width is the better measure: it does not see
  // end edges cut obliquely.
  const double len = detail::plen(out.pts);
  if (len > 4 * w) w = a / len;

  if (!band_matches(out.pts, w, *area, a)) return std::nullopt;
  out.w = w;
  return out;
}

std::optional<StripLine> strip_to_polyline(const Rings& rings, const Area* area) {
  const auto v = strip_vertices(rings);
  if (!v) return std::nullopt;
  return wide_imp::strip_line(*v, area);
}

namespace detail {

double plen(std::span<const PointD> pts) {
  double s = 0;
  for (size_t i = 1; i < pts.size(); ++i) {
    const double dx = pts[i].x - pts[i - 1].x, dy = pts[i].y - pts[i - 1].y;
    s += std::sqrt(dx * dx + dy * dy);
  }
  return s;
}

std::optional<Area> shape_of(const Rings& rings) {
  const auto v = strip_vertices(rings);
  return wide_imp::shape_of(rings, v ? std::span<const PointD>(*v) : std::span<const PointD>());
}

std::optional<Circle> circle_fit(std::span<const PointD> pts) {
  if (pts.size() < 6) return std::nullopt;
  // The algebraic (Kåsa) fit a·x + b·y + c = −(x² + y²) in the least-squares
  // sense, about the points' mean, through its normal equations: fixed-size
  // work, no allocation, as it runs for every candidate disc of a page.
  const double n = static_cast<double>(pts.size());
  double mx = 0, my = 0;
  for (const PointD& p : pts) mx += p.x, my += p.y;
  mx /= n, my /= n;
  Eigen::Matrix3d N = Eigen::Matrix3d::Zero();
  Eigen::Vector3d rhs = Eigen::Vector3d::Zero();
  for (const PointD& p : pts) {
    const Eigen::Vector3d v(p.x - mx, p.y - my, 1.0);
    N.noalias() += v * v.transpose();
    rhs -= v * (v(0) * v(0) + v(1) * v(1));
  }
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(N);
  if (!lu.isInvertible()) return std::nullopt;
  const Eigen::Vector3d s = lu.solve(rhs);
  const double ux = -s(0) / 2, uy = -s(1) / 2, r2 = ux * ux + uy * uy - s(2);
  if (!s.allFinite() || !(r2 > 0)) return std::nullopt;
  const Circle c{ux + mx, uy + my, std::sqrt(r2)};
  const double tol = std::max(0.08 * c.r, 0.02);
  for (const PointD& p : pts) {
    const double dx = p.x - c.cx, dy = p.y - c.cy;
    if (!(std::abs(std::sqrt(dx * dx + dy * dy) - c.r) <= tol)) return std::nullopt;
  }
  return c;
}

}  // namespace detail

bool wide_imp::rule_cuts_holes(const Rings& rings, bool evenodd) {
  if (rings.size() < 2) return false;
  if (evenodd) return true;
  int sign = 0;
  for (const auto r : rings) {
    if (r.size() < 3) continue;
    const double a = signed_area(r);
    const int s = a > 0 ? 1 : a < 0 ? -1 : 0;
    if (s == 0) continue;
    if (sign != 0 && s != sign) return true;
    sign = s;
  }
  return false;
}

std::optional<Area> wide_imp::shape_of(const Rings& rings, std::span<const PointD> strip,
                                       std::optional<bool> evenodd) {
  size_t points = 0;
  bool usable_all = true;
  for (const auto r : rings) {
    points += r.size();
    usable_all = usable_all && usable(r);
  }
  if (usable_all && points <= MAX_EXACT_POINTS) {
    std::optional<Area> a;
    if (!strip.empty()) a = strip_outline(strip);
    else if (rings.size() > 1) a = fan_outline(rings);
    else if (rings.size() == 1 && simple_ring(rings[0]) && std::abs(signed_area(rings[0])) > MIN_RING_AREA) {
      a.emplace();
      a->add_ring(rings[0]);
      a->end_polygon();
    }
    if (a) return a;
    // A strip whose outline is not simple (one that closes on itself, a
    // ring drawn as one strip, or with triangles of no area): the exact
    // union of its triangles, where they meet cleanly.
    if (!strip.empty()) {
      std::vector<Area> each;
      each.reserve(rings.size());
      bool simple = true;
      for (const auto r : rings) {
        if (!(std::abs(signed_area(r)) > MIN_RING_AREA)) continue;
        if (!simple_ring(r)) {
          simple = false;
          break;
        }
        each.emplace_back();
        each.back().add_ring(r);
        each.back().end_polygon();
      }
      if (simple && !each.empty()) {
        std::vector<const Area*> parts;
        parts.reserve(each.size());
        for (const Area& e : each) parts.push_back(&e);
        if (auto u = exact_union(parts)) return u;
      }
    }
  }
  // Rings that cross themselves too often to be repaired make no shape: the
  // fill stays as it is.
  try {
    if (evenodd) {
      if (!usable_all) return std::nullopt;
      const geos::Geom g = shape(rings, *evenodd);
      if (!g || geos::area(g.get()) <= MIN_RING_AREA) return std::nullopt;
      const geos::Geom cleaned = geos::buffer(g.get(), 0.0);
      return area_from(cleaned.get());
    }
    std::vector<geos::Geom> parts;
    for (const auto r : rings) {
      if (r.size() < 3 || !usable(r)) continue;
      geos::Geom p = ring_polygon(r);
      if (geos::area(p.get()) > MIN_RING_AREA) parts.push_back(std::move(p));
    }
    if (parts.empty()) return std::nullopt;
    const geos::Geom u = parts.size() == 1 ? std::move(parts[0]) : geos::union_all(std::move(parts));
    const geos::Geom cleaned = geos::buffer(u.get(), 0.0);
    return area_from(cleaned.get());
  } catch (const geos::TooComplex&) {
    return std::nullopt;
  }
}

double detail::ovality(std::span<const PointD> ring) {
  if (ring.size() < 3) return INFINITY;
  // The ring's area moments (about its first point, for precision), then
  // its second moments about its centroid: a regular polygon's are the same
  // in every direction whatever its number of sides, an ellipse's ratio is
  // the square of its axes' ratio.
  const PointD o = ring[0];
  double a2 = 0, sx = 0, sy = 0, ixx = 0, iyy = 0, ixy = 0;
  for (size_t i = 0; i < ring.size(); ++i) {
    const PointD& p = ring[i];
    const PointD& q = ring[i + 1 == ring.size() ? 0 : i + 1];
    const double x0 = p.x - o.x, y0 = p.y - o.y, x1 = q.x - o.x, y1 = q.y - o.y;
    const double cr = x0 * y1 - x1 * y0;
    a2 += cr;
    sx += (x0 + x1) * cr;
    sy += (y0 + y1) * cr;
    ixx += (y0 * y0 + y0 * y1 + y1 * y1) * cr;
    iyy += (x0 * x0 + x0 * x1 + x1 * x1) * cr;
    ixy += (x0 * y1 + 2 * x0 * y0 + 2 * x1 * y1 + x1 * y0) * cr;
  }
  const double a = a2 / 2;
  if (!(std::abs(a) > wide_imp::MIN_RING_AREA)) return INFINITY;
  const double cx = sx / (6 * a), cy = sy / (6 * a);
  // Central moments, made positive whichever way the ring turns.
  const double mxx = std::abs(iyy / 12 - a * cx * cx), myy = std::abs(ixx / 12 - a * cy * cy);
  const double mxy = std::abs(ixy / 24 - a * cx * cy);
  const double mean = (mxx + myy) / 2, half = std::sqrt((mxx - myy) * (mxx - myy) / 4 + mxy * mxy);
  if (!(mean - half > 0)) return INFINITY;
  return std::sqrt((mean + half) / (mean - half));
}

std::optional<Donut> shape_to_donut(const Area& area, double largest_radius, double max_ovality) {
  if (area.polygons() != 1) return std::nullopt;
  const uint32_t shell = area.poly[0], holes = area.poly[1] - area.poly[0] - 1;
  if (max_ovality < INFINITY)
    for (uint32_t r = shell; r <= shell + std::min<uint32_t>(holes, 1); ++r)
      if (!(detail::ovality(area.ring_points(r)) <= max_ovality)) return std::nullopt;
  const auto outer = detail::circle_fit(area.ring_points(shell));
  if (!outer || outer->r > largest_radius) return std::nullopt;
  if (holes == 0) {
    if (area.measure() >= 0.85 * std::numbers::pi * outer->r * outer->r)
      return Donut{outer->cx, outer->cy, outer->r, 0.0};
    return std::nullopt;
  }
  if (holes > 1) return std::nullopt;
  const auto inner = detail::circle_fit(area.ring_points(shell + 1));
  if (!inner || wide_imp::dist({inner->cx, inner->cy}, {outer->cx, outer->cy}) > 0.1 * outer->r ||
      inner->r >= outer->r)
    return std::nullopt;
  return Donut{outer->cx, outer->cy, outer->r, inner->r};
}

}  // namespace plotmill
