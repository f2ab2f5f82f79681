// Point runs and expected fits the curve tests share: points on circles,
// reversed and joined runs, rounding to the grid, and the comparison of a fit
// with the entity it should be. Grid units throughout, 2 values per point.
#pragma once

#include "core/records.h"
#include "core/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <string>
#include <vector>

namespace testsupport::curves {

inline constexpr double PI = std::numbers::pi;

using Pts = std::vector<double>;  // 2 per point

// Points on the circle (cx, cy, r) at the given angles in degrees.
inline Pts on_circle(double cx, double cy, double r, const std::vector<double>& deg) {
  Pts p;
  for (double d : deg) {
    p.push_back(cx + r * std::cos(d * PI / 180.0));
    p.push_back(cy + r * std::sin(d * PI / 180.0));
  }
  return p;
}

inline std::vector<double> degrees(double from, double to, double step) {
  std::vector<double> d;
  const int n = static_cast<int>(std::lround((to - from) / step));
  for (int k = 0; k <= n; ++k) d.push_back(from + k * step);
  return d;
}

inline Pts reversed(const Pts& p) {
  Pts r;
  for (size_t k = p.size(); k >= 2; k -= 2) {
    r.push_back(p[k - 2]);
    r.push_back(p[k - 1]);
  }
  return r;
}

inline Pts cat(std::initializer_list<Pts> parts) {
  Pts r;
  for (const Pts& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

inline std::vector<int64_t> rounded(const Pts& p) {
  std::vector<int64_t> r;
  for (double v : p) r.push_back(plotmill::round_even(v));
  return r;
}

// A regular polygon of n corners on the circle of radius r about the origin,
// its first corner at 0°.
inline Pts regular_polygon(int n, double r) {
  return on_circle(0, 0, r, degrees(0, 360.0 - 360.0 / n, 360.0 / n));
}

// The expected fit: kind and its defining values.
struct Want {
  plotmill::EntityKind kind;
  Pts v;           // line: x1 y1 x2 y2; circle: cx cy r; arc: cx cy r start end; pl: vertices
  Pts bulges = {};  // pl only
  bool closed = false;
};

inline void expect_fit(const plotmill::Entity& e, const Want& w, double tol, const std::string& name) {
  ASSERT_EQ(plotmill::entity_kind_name(e.kind), std::string(plotmill::entity_kind_name(w.kind))) << name;
  Pts got;
  switch (e.kind) {
    case plotmill::EntityKind::Line: got = {e.x1, e.y1, e.x2, e.y2}; break;
    case plotmill::EntityKind::Circle: got = {e.cx, e.cy, e.r}; break;
    case plotmill::EntityKind::Arc: got = {e.cx, e.cy, e.r, e.start, e.end}; break;
    default: got = e.pts; break;
  }
  ASSERT_EQ(got.size(), w.v.size()) << name;
  for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], w.v[k], tol) << name << " value " << k;
  ASSERT_EQ(e.bulges.size(), w.bulges.size()) << name;
  for (size_t k = 0; k < e.bulges.size(); ++k) EXPECT_NEAR(e.bulges[k], w.bulges[k], 1e-6) << name;
  if (e.kind == plotmill::EntityKind::Pl) {
    EXPECT_EQ(e.closed, w.closed) << name;
  }
}

}  // namespace testsupport::curves
