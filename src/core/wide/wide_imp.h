// What the files of the wide module share: the limits of the fills it looks
// at, the exact geometric predicates of its fast paths, the outlines of
// strips and fans, the band test, GEOS conversions and a flat index of boxes.
// Private to src/core/wide/.
#pragma once

#include "core/records.h"
#include "core/wide.h"
#include "platform/geos.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace plotmill::wide_imp {

// Coordinates beyond 1 km (millimetres) belong to no drawing: fills that
// hold them, or points that are not finite, are never recognised.
inline constexpr double MAX_COORD = 1e6;
// Fills of more points than this are left as they are: a plotter writes one
// strip per straight run or arc, far smaller, and the area work grows with
// the points.
inline constexpr size_t MAX_FILL_POINTS = 60000;
// Outlines and unions of more points than this go to GEOS: the exact paths
// compare every pair of edges.
inline constexpr size_t MAX_EXACT_POINTS = 256;
// A point this close to a line (mm) counts as on it in the exact paths: far
// below any drawing's detail and far above the rounding of coordinates
// within MAX_COORD. Cases this close are sent to GEOS where it matters.
inline constexpr double GEOM_TOL = 1e-9;
// Rings enclosing no more than this (mm²) do not count.
inline constexpr double MIN_RING_AREA = 1e-12;
// Widest stroke taken for a plotter's hairline outline (mm).
inline constexpr double HAIRLINE_MAX_W = 0.06;

// Every coordinate finite and within MAX_COORD.
bool usable(std::span<const PointD> pts);

// Distance between two points (without the overflow guard of std::hypot,
// which coordinates within MAX_COORD never need).
inline double dist(PointD a, PointD b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
}

// Twice the signed area of the triangle (o, a, b): positive when
// counter-clockwise.
inline double cross(PointD o, PointD a, PointD b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}
// Side of c from the line through a and b: +1 left, -1 right, 0 within
// GEOM_TOL of it (or a and b the same point). Inline: the exact paths call
// it for every pair of edges they compare.
inline int side(PointD a, PointD b, PointD c) {
  const double cr = cross(a, b, c);
  const double l2 = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y);
  if (cr * cr <= GEOM_TOL * GEOM_TOL * l2) return 0;
  return cr > 0 ? 1 : -1;
}
// Whether the segments ab and cd have a point in common, or come within
// GEOM_TOL of it.
bool segments_meet(PointD a, PointD b, PointD c, PointD d);
// Whether a closed ring (first point not repeated) is simple: no two edges
// meet but neighbours at their shared point, no neighbours fold back onto
// each other, no edge of zero length. false also when unsure.
bool simple_ring(std::span<const PointD> r);

// strip_vertices into `v` (kept for the next call): false, with `v` of no
// meaning, when the rings form no strip.
bool strip_vertices(const Rings& rings, std::vector<PointD>& v);

// The union of the triangles of a strip (its vertex sequence) when its
// outline is a simple ring, every triangle enclosing more than
// MIN_RING_AREA and the triangles turning alternately; nullopt otherwise.
std::optional<Area> strip_outline(std::span<const PointD> v);
// Whether `a` is what strip_outline(v) gives: one ring of the points of v,
// the even ones out and the odd ones back, or that ring turned over.
bool is_strip_outline(const Area& a, std::span<const PointD> v);
// The same for a fan: triangles (P0, P1, C), (P1, P2, C), ... all turning
// one way; a fan that closes on itself is its rim.
std::optional<Area> fan_outline(const Rings& rings);

// Whether the fill rule of one fill of these rings can leave holes that the
// union of its rings would fill: several rings under even-odd, or rings
// wound against each other under non-zero.
bool rule_cuts_holes(const Rings& rings, bool evenodd);

// shape_of, given the strip vertex sequence of the rings (empty when they
// form no strip). With `evenodd` given, the rings are one fill's and the
// area is what its fill rule (even-odd or non-zero) fills, cleaned the same
// way, instead of their union.
std::optional<Area> shape_of(const Rings& rings, std::span<const PointD> strip,
                             std::optional<bool> evenodd = std::nullopt);
// The exact union of areas of one simple ring each (detail::unite without
// its GEOS fallback), or nullopt when it must go to GEOS.
std::optional<Area> exact_union(std::span<const Area* const> parts);

// strip_to_polyline, given the strip vertex sequence of the rings.
std::optional<StripLine> strip_line(std::span<const PointD> v, const Area* area);

// Whether the band around `centreline` of width `w` (flat caps, mitred joins
// with a mitre limit of 8) differs from `area`, of measure `a`, by at most
// 15 % of `a` (the area of the symmetric difference).
bool band_matches(std::span<const PointD> centreline, double w, const Area& area, double a);

// Conversions between flat areas and GEOS geometries (millimetres). An
// empty or non-polygonal geometry gives an empty area.
Area area_from(const GEOSGeometry* g);
geos::Geom to_geos(const Area& a);

// An axis-parallel box, x0 <= x1 and y0 <= y1 when it is usable.
struct Box4 {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The bounds of an area's points (inverted when it has none).
Box4 bounds_of(const Area& a);

// Boxes bucketed on a uniform grid, in flat arrays: cell c lists
// ids_[start_[c] .. start_[c + 1]). Boxes with an inverted or non-finite side
// are never found.
class BoxIndex {
 public:
  explicit BoxIndex(std::vector<Box4> boxes);

  // The ids listed in the cell of (x, y): every box containing the point is
  // among them (and others near it). Empty outside the grid.
  std::span<const uint32_t> near(double x, double y) const;

  const Box4& box(uint32_t id) const { return box_[id]; }

 private:
  static bool valid(const Box4& b);
  // First and last cell columns and rows a box covers, clamped to the grid.
  std::array<int, 4> cells(const Box4& b) const;

  std::vector<Box4> box_;
  double x0_ = 0, y0_ = 0, cs_ = 1;  // grid origin and cell side
  int nx_ = 0, ny_ = 0;
  std::vector<uint32_t> start_, ids_;
};

}  // namespace plotmill::wide_imp
