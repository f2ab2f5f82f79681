// Wide entity output: each wide polyline as one constant-width polyline
// whose arc pieces are bulges, each donut as a "donut" record (the writers
// store it as a closed two-vertex polyline with bulge 1 at both vertices),
// under styles appended per colour and layer.
#include "core/page_geom.h"
#include "core/rounding.h"
#include "core/wide.h"

#include "core/curves.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <tuple>

namespace plotmill {
namespace {

// Pieces whose ends lie closer than this share a vertex (grid units).
constexpr double JOIN_GRID = JOIN_TOL * static_cast<double>(Q);
// Douglas–Peucker tolerance of a straight piece (grid units).
constexpr double STRAIGHT_EPS = 1.5;
// Pieces sweeping less than this stay straight (radians).
constexpr double MIN_SWEEP = 8.0 * std::numbers::pi / 180.0;

double floor_mod(double a, double m) { return a - m * std::floor(a / m); }

}  // namespace

namespace detail {

std::optional<double> single_arc(std::span<const int64_t> P) {
  const size_t n = P.size() / 2;
  if (n < 4) return std::nullopt;
  std::vector<double> F(P.begin(), P.begin() + static_cast<std::ptrdiff_t>(2 * n));
  const auto c = fit_ls(F);
  if (!c) return std::nullopt;
  const double tol = 5.0 + 0.01 * c->r;
  for (size_t k = 0; k < n; ++k)
    if (!(std::abs(std::hypot(F[2 * k] - c->cx, F[2 * k + 1] - c->cy) - c->r) <= tol)) return std::nullopt;
  // The run must turn one way only.
  bool all_left = true, all_right = true;
  double sum = 0;
  for (size_t k = 1; k + 1 < n; ++k) {
    const double ax = F[2 * k] - F[2 * k - 2], ay = F[2 * k + 1] - F[2 * k - 1];
    const double bx = F[2 * k + 2] - F[2 * k], by = F[2 * k + 3] - F[2 * k + 1];
    const double cr = ax * by - ay * bx;
    all_left = all_left && cr >= -1e-9;
    all_right = all_right && cr <= 1e-9;
    sum += cr;
  }
  if (!all_left && !all_right) return std::nullopt;
  const double a0 = std::atan2(F[1] - c->cy, F[0] - c->cx);
  const double a1 = std::atan2(F[2 * n - 1] - c->cy, F[2 * n - 2] - c->cx);
  const double two_pi = 2 * std::numbers::pi;
  const double sweep = sum > 0 ? floor_mod(a1 - a0, two_pi) : -floor_mod(a0 - a1, two_pi);
  if (std::abs(sweep) < MIN_SWEEP) return std::nullopt;
  double b = std::tan(sweep / 4);
  // Sweeps of about 177.7° to 182.3° are half circles.
  if (std::abs(std::abs(b) - 1) <= 0.02) b = b > 0 ? 1.0 : -1.0;
  return b;
}

std::optional<Bulged> pieces_to_bulges(const std::vector<std::vector<PointD>>& pieces, bool arcs) {
  std::vector<int64_t> V;  // 2 per vertex
  std::vector<double> B;   // one per vertex
  std::vector<int64_t> p;
  for (const auto& piece : pieces) {
    p.clear();
    for (const PointD& q : piece) {
      const int64_t x = round_even(q.x * static_cast<double>(Q)), y = round_even(q.y * static_cast<double>(Q));
      if (p.size() >= 2 && p[p.size() - 2] == x && p.back() == y) continue;
      p.push_back(x), p.push_back(y);
    }
    if (p.size() < 4) continue;
    // What the piece contributes: its first point with the bulge of one
    // arc, or its straight simplified run without its last point.
    std::vector<int64_t> cv;
    std::vector<double> cb;
    const auto arc = arcs ? single_arc(p) : std::nullopt;
    if (arc) {
      cv = {p[0], p[1]};
      cb = {*arc};
    } else {
      cv = dp_simplify(std::span<const int64_t>(p), STRAIGHT_EPS);
      cv.resize(cv.size() - 2);
      cb.assign(cv.size() / 2, 0.0);
    }
    if (!V.empty()) {
      const double gap = std::hypot(static_cast<double>(V[V.size() - 2] - p[0]), static_cast<double>(V.back() - p[1]));
      if (gap < JOIN_GRID) {
        V.resize(V.size() - 2);  // the piece's first point takes its place
        B.pop_back();
      } else {
        B.back() = 0.0;  // a straight segment bridges the gap
      }
    }
    V.insert(V.end(), cv.begin(), cv.end());
    B.insert(B.end(), cb.begin(), cb.end());
    V.insert(V.end(), {p[p.size() - 2], p.back()});
    B.push_back(0.0);
  }
  if (V.size() < 4) return std::nullopt;
  B.back() = 0.0;
  Bulged out;
  out.pts.assign(V.begin(), V.end());
  out.bulges = std::move(B);
  return out;
}

}  // namespace detail

std::pair<EntitySet, Json> wide_entities(const WideResult& wide, std::vector<Style>& styles,
                                         const Options& opts) {
  EntitySet ents;
  std::map<std::tuple<Rgb, std::string>, int64_t> sid_of;
  auto sid = [&](const Rgb& rgb, const std::string& layer) {
    auto [it, fresh] = sid_of.try_emplace({rgb, layer}, static_cast<int64_t>(styles.size()));
    if (fresh) {
      Style s;
      s.rgb = rgb;
      s.width_mm = 0.0;
      s.layer = layer;
      s.wide = true;
      styles.push_back(std::move(s));
    }
    return it->second;
  };
  constexpr double q = static_cast<double>(Q);

  int64_t with_arcs = 0;
  for (const WideItem& w : wide.wides) {
    const std::vector<std::vector<PointD>> whole{w.pts};
    auto vb = detail::pieces_to_bulges(w.pieces.empty() ? whole : w.pieces, opts.arcs);
    if (!vb) continue;
    std::vector<double>& pts = vb->pts;
    std::vector<double>& bulges = vb->bulges;
    const size_t n = pts.size() / 2;
    if (w.closed && n > 2 &&
        std::hypot(pts[2 * n - 2] - pts[0], pts[2 * n - 1] - pts[1]) < JOIN_GRID) {
      pts.resize(pts.size() - 2);
      bulges.pop_back();
    }
    const bool arcs = std::any_of(bulges.begin(), bulges.end(), [](double b) { return b != 0.0; });
    with_arcs += arcs;
    Entity e;
    e.kind = EntityKind::Wpl;
    e.pts = std::move(pts);
    if (arcs) e.bulges = std::move(bulges);
    e.closed = w.closed;
    e.width = w.w * q;
    e.seq = w.seq;
    ents[sid(w.rgb, w.layer)].push_back(std::move(e));
  }
  for (const DonutItem& d : wide.donuts) {
    Entity e;
    e.kind = EntityKind::Donut;
    e.cx = d.c.x * q;
    e.cy = d.c.y * q;
    e.r = (d.ro + d.ri) / 2 * q;
    e.width = (d.ro - d.ri) * q;
    e.seq = d.seq;
    ents[sid(d.rgb, d.layer)].push_back(std::move(e));
  }
  return {std::move(ents), Json{{"wide_with_arcs", with_arcs}}};
}

}  // namespace plotmill
