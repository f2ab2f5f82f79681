// The tolerant arc fit: plotted arcs and circles, closed runs, lines,
// fine arcs and freeform curves, known circles, degenerate input and the
// grid noise.
#include "core/curves.h"
#include "core/rounding.h"

#include "support/curve_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <tuple>
#include <numbers>
#include <string>
#include <vector>

namespace plotmill {
namespace {

using testsupport::curves::degrees;
using testsupport::curves::expect_fit;
using testsupport::curves::on_circle;
using testsupport::curves::PI;
using testsupport::curves::Pts;
using testsupport::curves::regular_polygon;
using testsupport::curves::rounded;
using testsupport::curves::Want;

// Grid steps of plotters at 1200, 600 and 300 dpi, in grid units.
constexpr double DPI1200 = 2540.0 / 1200, DPI600 = 2540.0 / 600, DPI300 = 2540.0 / 300;

// A curve (t from 0 to 1 to a point, grid units) as a plotter that flattens
// it on its own grid prints it and cleaning chains it: points every tenth of
// a grid step along the curve, each rounded to the plotter's grid of step g,
// repeats dropped, the inner points of straight runs dropped (collinear
// pieces are merged), then rounded to the 0.01 mm grid.
Pts plotted(const std::function<std::pair<double, double>(double)>& curve, double length, double g,
            bool closed = false) {
  const int n = static_cast<int>(length / (0.1 * g));
  std::vector<std::pair<int64_t, int64_t>> cells;
  for (int k = 0; k <= n - (closed ? 1 : 0); ++k) {
    const auto [x, y] = curve(static_cast<double>(k) / n);
    const std::pair<int64_t, int64_t> c{std::llround(x / g), std::llround(y / g)};
    if (cells.empty() || cells.back() != c) cells.push_back(c);
  }
  if (closed && cells.size() > 1 && cells.front() == cells.back()) cells.pop_back();
  std::vector<std::pair<int64_t, int64_t>> kept;
  const size_t m = cells.size();
  for (size_t k = 0; k < m; ++k) {
    if ((k == 0 || k + 1 == m) && !closed) {
      kept.push_back(cells[k]);
      continue;
    }
    const auto& a = cells[(k + m - 1) % m];
    const auto& b = cells[k];
    const auto& c = cells[(k + 1) % m];
    if ((b.first - a.first) * (c.second - b.second) != (b.second - a.second) * (c.first - b.first)) kept.push_back(b);
  }
  Pts p;
  for (const auto& [x, y] : kept) {
    p.push_back(static_cast<double>(round_even(static_cast<double>(x) * g)));
    p.push_back(static_cast<double>(round_even(static_cast<double>(y) * g)));
  }
  return p;
}

// An arc of sweep degrees (signed) from a0 degrees round (cx, cy), plotted.
Pts plotted_arc(double cx, double cy, double r, double a0, double sweep, double g) {
  const double s = sweep * PI / 180, a = a0 * PI / 180;
  return plotted([=](double t) { return std::pair{cx + r * std::cos(a + s * t), cy + r * std::sin(a + s * t)}; },
                 std::abs(s) * r, g);
}

// Arcs with centre and angles as a plotter's grid leaves them: one arc each,
// within 0.1 mm of centre and radius, its ends within a degree.
TEST(TolerantFit, PlottedArcs) {
  struct Case {
    const char* name;
    double r, a0, sweep, g;
  } cases[] = {
      {"1 mm quarter at 1200 dpi", 100, 12, 90, DPI1200},
      {"8 mm half circle at 1200 dpi", 800, 0, 180, DPI1200},
      {"8 mm half circle at 300 dpi", 800, 0, 180, DPI300},
      {"50 mm, 60 degrees at 600 dpi", 5000, 30, 60, DPI600},
      {"100 mm, 30 degrees at 300 dpi", 10000, 200, 30, DPI300},
      {"20 mm, 300 degrees clockwise at 600 dpi", 2000, 100, -300, DPI600},
      {"200 mm, 40 degrees at 1200 dpi", 20000, 70, 40, DPI1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pts p = plotted_arc(1234, 5678, c.r, c.a0, c.sweep, c.g);
    // The strict search never starts on such a staircase.
    EXPECT_NE(fit_polyline(p, false, 1.5).kind, EntityKind::Arc);
    const Entity e = fit_polyline_tolerant(p, false, 1.5);
    ASSERT_EQ(e.kind, EntityKind::Arc);
    EXPECT_NEAR(e.cx, 1234, 10);
    EXPECT_NEAR(e.cy, 5678, 10);
    EXPECT_NEAR(e.r, c.r, 10);
    // Ends within the grid's noise of the drawn ones.
    const double lo = c.sweep > 0 ? c.a0 : c.a0 + c.sweep, hi = c.sweep > 0 ? c.a0 + c.sweep : c.a0;
    auto gap = [&](double got, double want) { return c.r * std::abs(std::remainder(got - want, 360.0)) * PI / 180; };
    EXPECT_LE(gap(e.start, lo), c.g) << e.start << " " << lo;
    EXPECT_LE(gap(e.end, hi), c.g) << e.end << " " << hi;
  }
}

// Closed runs: plotted circles are circles; polygons, plotted or exact,
// keep their corners and never make a circle or an arc; a rounded
// rectangle keeps four quarter arcs between straight sides.
TEST(TolerantFit, ClosedRuns) {
  const auto circle = [](double r, double g) {
    return plotted([=](double t) { return std::pair{300 + r * std::cos(2 * PI * t), -70 + r * std::sin(2 * PI * t)}; },
                   2 * PI * r, g, true);
  };
  for (const auto& [r, g] : {std::pair{150.0, DPI1200}, {1500.0, DPI1200}, {6000.0, DPI300}}) {
    const Entity e = fit_polyline_tolerant(circle(r, g), true, 1.5);
    ASSERT_EQ(e.kind, EntityKind::Circle) << r;
    EXPECT_NEAR(e.cx, 300, 5) << r;
    EXPECT_NEAR(e.cy, -70, 5) << r;
    EXPECT_NEAR(e.r, r, 5) << r;
  }
  for (int sides : {6, 8}) {
    for (double r : {200.0, 2000.0, 20000.0}) {
      const Pts exact = regular_polygon(sides, r);
      const Pts plot = plotted(
          [&](double t) {
            // Walk the polygon's edges at constant speed.
            const double u = t * sides;
            const int k = std::min(static_cast<int>(u), sides - 1);
            const double f = u - k;
            return std::pair{(1 - f) * exact[2 * k] + f * exact[2 * ((k + 1) % sides)],
                             (1 - f) * exact[2 * k + 1] + f * exact[2 * ((k + 1) % sides) + 1]};
          },
          2 * sides * r, DPI1200, true);
      for (const Pts& p : {exact, plot}) {
        const Entity e = fit_polyline_tolerant(p, true, 1.5);
        ASSERT_EQ(e.kind, EntityKind::Pl) << sides << " sides, r " << r;
        EXPECT_TRUE(e.bulges.empty()) << sides << " sides, r " << r;
        EXPECT_EQ(e.pts.size(), 2u * sides) << sides << " sides, r " << r;
      }
    }
  }
  // 60 x 40 mm with corners of 5 mm radius, at 1200 dpi: side k runs into
  // the quarter round corner k, whose arc starts at angle (k - 1) × 90°.
  const double w = 6000, h = 4000, rc = 500, per = 2 * (w + h) - 8 * rc + 2 * PI * rc;
  const double ccx[4] = {w - rc, w - rc, rc, rc}, ccy[4] = {rc, h - rc, h - rc, rc};
  const Pts rounded_rect = plotted(
      [&](double t) {
        double s = t * per;
        for (int k = 0; k < 4; ++k) {
          const double a = (k - 1) * PI / 2, ux = std::cos(a), uy = std::sin(a);
          const int prev = (k + 3) % 4;
          const double side = std::hypot(ccx[k] - ccx[prev], ccy[k] - ccy[prev]);
          if (s <= side) {
            const double f = s / side;
            return std::pair{(1 - f) * ccx[prev] + f * ccx[k] + rc * ux, (1 - f) * ccy[prev] + f * ccy[k] + rc * uy};
          }
          s -= side;
          if (s <= PI / 2 * rc || k == 3)
            return std::pair{ccx[k] + rc * std::cos(a + s / rc), ccy[k] + rc * std::sin(a + s / rc)};
          s -= PI / 2 * rc;
        }
        return std::pair{0.0, 0.0};
      },
      per, DPI1200, true);
  const Entity e = fit_polyline_tolerant(rounded_rect, true, 1.5);
  ASSERT_EQ(e.kind, EntityKind::Pl);
  EXPECT_TRUE(e.closed);
  int arcs = 0;
  for (double b : e.bulges)
    if (b != 0) {
      ++arcs;
      EXPECT_NEAR(b, std::tan(PI / 8), 0.005);
    }
  EXPECT_EQ(arcs, 4);
  EXPECT_EQ(e.pts.size(), 16u);
}

// Straight lines stay lines; arcs divided more finely than the strict
// search accepts become arcs; freeform curves are not shattered into arcs.
TEST(TolerantFit, LinesFineArcsAndFreeform) {
  const Pts stair = plotted([](double t) { return std::pair{t * 3000, 17 + t * 1100}; }, 3200, DPI1200);
  const Entity line = fit_polyline_tolerant(stair, false, 1.5);
  ASSERT_EQ(line.kind, EntityKind::Line);
  EXPECT_NEAR(line.x2 - line.x1, 3000, 3);
  EXPECT_NEAR(line.y2 - line.y1, 1100, 3);
  // A zig-zag of long edges turning by 10°: corners, not arcs.
  const Pts zigzag{0, 0, 1000, 0, 1985, 174, 2970, 0, 3955, 174, 4940, 0};
  EXPECT_TRUE(fit_polyline_tolerant(zigzag, false, 1.5).bulges.empty());

  const Pts arc5 = on_circle(0, 0, 500, degrees(10, 70, 5));
  expect_fit(fit_polyline_tolerant(arc5, false, 1.5), {EntityKind::Arc, {0, 0, 500, 10, 70}}, 1e-6, "5° spacing");
  const std::vector<int64_t> arc1 = rounded(on_circle(100, 100, 20000, degrees(0, 90, 1)));
  const Entity fine = fit_polyline_tolerant(Pts(arc1.begin(), arc1.end()), false, 1.5);
  ASSERT_EQ(fine.kind, EntityKind::Arc);
  EXPECT_NEAR(fine.r, 20000, 2);

  // Freeform curves, no more than one arc per 5 mm (500 grid units).
  const auto sine = [](double t) { return std::pair{t * 10000, 500 * std::sin(2 * PI * t * 5)}; };
  const auto spiral = [](double t) {
    const double a = 4 * PI * t, r = 1000 + 150 * a;
    return std::pair{r * std::cos(a), r * std::sin(a)};
  };
  for (const auto& [name, curve, length] :
       {std::tuple{"sine", std::function<std::pair<double, double>(double)>(sine), 14000.0},
        std::tuple{"spiral", std::function<std::pair<double, double>(double)>(spiral), 26000.0}}) {
    for (double g : {0.0, DPI1200}) {
      Pts p;
      if (g == 0) {
        for (int k = 0; k <= 2000; ++k) {
          const auto [x, y] = curve(k / 2000.0);
          p.push_back(std::round(x));
          p.push_back(std::round(y));
        }
      } else {
        p = plotted(curve, length, g);
      }
      const Entity e = fit_polyline_tolerant(p, false, 1.5);
      ASSERT_EQ(e.kind, EntityKind::Pl) << name;
      int arcs = 0;
      for (double b : e.bulges) arcs += b != 0;
      EXPECT_LE(arcs, length / 500) << name << " grid " << g;
    }
  }
}

// Arcs drawn as Béziers keep their own circle, which the points, rounded to
// the grid, only approximate; a nearby circle of another radius is passed by.
TEST(TolerantFit, BezierCircleGivesCentreAndRadius) {
  const double cx = 1234.567, cy = -987.25, r = 500.4321;
  const std::vector<int64_t> arc = rounded(on_circle(cx, cy, r, degrees(20, 50, 5)));
  const Pts p(arc.begin(), arc.end());
  const Pts circles{cx - 3, cy, r + 9, cx, cy, r, cx + 2, cy + 1, r};
  const Entity e = fit_polyline_tolerant(p, false, 1.5, circles);
  ASSERT_EQ(e.kind, EntityKind::Arc);
  EXPECT_EQ(e.cx, cx);
  EXPECT_EQ(e.cy, cy);
  EXPECT_EQ(e.r, r);
  const Entity own = fit_polyline_tolerant(p, false, 1.5);
  ASSERT_EQ(own.kind, EntityKind::Arc);
  EXPECT_NEAR(own.r, r, 15);
  // Through the page's entity building, which sorts the circles itself.
  std::map<int64_t, std::vector<ChainedPolyline>> pls;
  pls[0] = {ChainedPolyline{false, arc, 4}};
  Options opts;
  opts.arc_fit = ArcFitMode::Tolerant;
  const Pts unsorted{cx + 2, cy + 1, r, cx, cy, r, cx - 3, cy, r + 9};
  const auto [set, counts] = build_entities(pls, opts, nullptr, 1.5, 120.0, unsorted);
  EXPECT_EQ(set.at(0)[0].r, r);
  EXPECT_EQ(set.at(0)[0].seq, 4);
  // Strict ignores them.
  opts.arc_fit = ArcFitMode::Strict;
  const auto strict = build_entities(pls, opts, nullptr, 1.5, 120.0, unsorted).first;
  EXPECT_NE(strict.at(0)[0].kind, EntityKind::Arc);
}

TEST(TolerantFit, DegenerateInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    Pts p;
    bool closed;
    bool arc_allowed;
  } cases[] = {
      {"repeated points", {0, 0, 0, 0, 0, 0, 0, 0, 10, 0}, false, false},
      {"all one point, closed", Pts(20, 7.0), true, false},
      {"doubling back", {0, 0, 100, 0, 200, 0, 100, 0}, true, false},
      {"there and back again", {0, 0, 100, 0, 200, 0, 300, 0, 200, 0, 100, 0, 0, 0}, false, false},
      {"three points, closed", {0, 0, 100, 0, 0, 100}, true, false},
      {"not a number", {0, 0, nan, 5, 10, 10, 20, 0, 30, 5}, false, false},
      {"far from the origin", on_circle(1e12, -1e12, 800, degrees(0, 90, 2)), false, true},
  };
  for (const auto& c : cases) {
    const Entity e = fit_polyline_tolerant(c.p, c.closed, 1.5);
    EXPECT_NE(e.kind, EntityKind::Circle) << c.name;
    if (!c.arc_allowed) {
      EXPECT_NE(e.kind, EntityKind::Arc) << c.name;
    }
  }
}

TEST(TolerantFit, GridNoise) {
  struct Case {
    const char* name;
    Pts p;
    double lo, hi;
  } cases[] = {
      {"1200 dpi staircase", plotted_arc(0, 0, 3000, 0, 90, DPI1200), 2.9, 3.3},
      {"600 dpi staircase", plotted_arc(0, 0, 3000, 0, 90, DPI600), 4.4, 4.6},
      {"300 dpi staircase", plotted_arc(0, 0, 3000, 0, 90, DPI300), 7.4, 7.6},
      {"coarser grids stop at 0.1 mm", plotted_arc(0, 0, 3000, 0, 90, 20), 10, 10},
      {"long edges show no grid", regular_polygon(7, 5000), 1.5, 1.5},
      {"no edges", {}, 1.5, 1.5},
  };
  for (const auto& c : cases) {
    const double noise = detail::grid_noise(c.p, false);
    EXPECT_GE(noise, c.lo) << c.name;
    EXPECT_LE(noise, c.hi) << c.name;
  }
}

}  // namespace
}  // namespace plotmill
