// The page's entities: the records a fit makes (line, polyline, circle,
// arc), the straight result of a run, and the stage that fits every chained
// polyline of a page with the fit the options choose, within a time budget
// for arcs.
#include "core/clock.h"
#include "core/curves/curves_imp.h"
#include "core/progress.h"

#include <algorithm>
#include <numbers>
#include <utility>

namespace plotmill {

namespace curves_imp {

Entity make_line(double x1, double y1, double x2, double y2) {
  Entity e;
  e.kind = EntityKind::Line;
  e.x1 = x1;
  e.y1 = y1;
  e.x2 = x2;
  e.y2 = y2;
  return e;
}

Entity make_pl(std::vector<double> pts, std::vector<double> bulges, bool closed) {
  Entity e;
  e.kind = EntityKind::Pl;
  e.pts = std::move(pts);
  // An all-straight polyline carries no bulges at all.
  bool any = false;
  for (double b : bulges) any = any || b != 0.0;
  if (any) e.bulges = std::move(bulges);
  e.closed = closed;
  return e;
}

Entity make_circle(const CircleFit& c) {
  Entity e;
  e.kind = EntityKind::Circle;
  e.cx = c.cx;
  e.cy = c.cy;
  e.r = c.r;
  return e;
}

Entity make_arc(const CircleFit& c, double a0, double a1, bool ccw) {
  constexpr double DEG = 180.0 / std::numbers::pi;
  Entity e;
  e.kind = EntityKind::Arc;
  e.cx = c.cx;
  e.cy = c.cy;
  e.r = c.r;
  e.start = (ccw ? a0 : a1) * DEG;
  e.end = (ccw ? a1 : a0) * DEG;
  return e;
}

Entity straight_result(std::span<const double> F, bool closed, double eps) {
  if (closed) {
    // Simplify the ring with its start repeated so that the closing edge is
    // measured too, then drop the repeat again.
    std::vector<double> ring(F.begin(), F.end());
    if (ring.size() >= 2) {
      ring.push_back(F[0]);
      ring.push_back(F[1]);
    }
    std::vector<double> s = dp_simplify(std::span<const double>(ring), eps);
    if (s.size() >= 2) s.resize(s.size() - 2);
    if (s.size() < 6) s.assign(F.begin(), F.end());
    return make_pl(std::move(s), {}, true);
  }
  std::vector<double> s = dp_simplify(F, eps);
  if (s.size() == 4) return make_line(s[0], s[1], s[2], s[3]);
  return make_pl(std::move(s), {}, false);
}

}  // namespace curves_imp

namespace {

// The circles (3 values each: centre x, centre y, radius) sorted by centre
// x, as the tolerant fit looks them up.
std::vector<double> sorted_by_x(std::span<const double> circles) {
  std::vector<size_t> order(circles.size() / 3);
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return circles[3 * a] < circles[3 * b]; });
  std::vector<double> known;
  for (size_t k : order) known.insert(known.end(), {circles[3 * k], circles[3 * k + 1], circles[3 * k + 2]});
  return known;
}

// The entities of each kind, and the polylines among them with bulges.
struct KindCounts {
  int64_t line = 0, pl = 0, circle = 0, arc = 0, bulge = 0;

  void add(const Entity& e) {
    switch (e.kind) {
      case EntityKind::Line: ++line; break;
      case EntityKind::Pl: ++pl; bulge += !e.bulges.empty(); break;
      case EntityKind::Circle: ++circle; break;
      case EntityKind::Arc: ++arc; break;
      default: break;
    }
  }

  Json json(bool budget_hit) const {
    Json counts = Json::object();
    counts["line"] = line;
    counts["pl"] = pl;
    counts["circle"] = circle;
    counts["arc"] = arc;
    counts["bulge_pl"] = bulge;
    counts["arc_budget_hit"] = budget_hit;
    return counts;
  }
};

}  // namespace

std::pair<EntitySet, Json> build_entities(
    const std::map<int64_t, std::vector<ChainedPolyline>>& polylines, const Options& opts,
    ProgressFn progress, double eps, double budget_s, std::span<const double> circles) {
  // Both the progress report and the clock are sampled only every CHECK
  // polylines so that neither costs time per polyline.
  constexpr size_t CHECK = 8192;
  const bool arcs = opts.arcs;
  const bool tolerant = opts.arc_fit == ArcFitMode::Tolerant;
  const std::vector<double> known = tolerant ? sorted_by_x(circles) : std::vector<double>{};
  size_t total = 0;
  for (const auto& [sid, pls] : polylines) total += pls.size();
  if (total == 0) total = 1;
  const double t0 = mono_seconds();
  bool exhausted = false;
  KindCounts counts;
  size_t done = 0;
  EntitySet out;
  std::vector<double> F;  // the current polyline as floats, reused
  for (const auto& [sid, pls] : polylines) {
    std::vector<Entity>& recs = out[sid];
    recs.reserve(pls.size());
    for (const ChainedPolyline& pl : pls) {
      F.assign(pl.pts.begin(), pl.pts.end());
      const bool fit_arcs = arcs && !exhausted;
      Entity e = tolerant && fit_arcs
                     ? fit_polyline_tolerant(std::span<const double>(F), pl.closed, eps, known)
                     : fit_polyline(std::span<const double>(F), pl.closed, eps, fit_arcs);
      counts.add(e);
      e.seq = pl.seq;
      recs.push_back(std::move(e));
      if (++done % CHECK == 0) {
        if (progress) (*progress)("curves", static_cast<double>(done) / static_cast<double>(total));
        if (!exhausted && mono_seconds() - t0 > budget_s) exhausted = true;
      }
    }
  }
  if (progress) (*progress)("curves", 1.0);
  return {std::move(out), counts.json(exhausted)};
}

}  // namespace plotmill
