// Wide polylines and donuts: CAD plotters print a polyline that has a width
// as a filled triangle strip whose points alternate between its two edges
// (L0 R0 L1 R1 ...), one strip per straight run or arc, and stroke the
// outline of every triangle with a hairline in the fill colour; a donut comes
// as one filled ring or disc, or as two half pieces. This module recognises
// such fills, turns them back into constant-width polylines and donuts,
// removes the fills and their hairlines from the page, and makes entity
// records of the result.
//
// Units: recognition and recovery work in paper millimetres (y up), as fills
// are given; entity records are in grid units (millimetres × Q) as doubles.
// Areas are flat rings in millimetres (Area); GEOS serves where the exact
// paths for strips, fans and small unions do not apply.
//
// Invariants: recognisers answer std::nullopt (or null) instead of failing;
// a fill that is not recognised stays a fill. recover_wide changes only the
// page's fills and segment arrays, never its styles, so every style id stays
// valid; wide_entities only appends styles.
#pragma once

#include "core/progress.h"
#include "core/records.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace plotmill {

// Tolerance for two strip points being the same point, per coordinate (mm).
inline constexpr double STRIP_EPS = 1e-6;
// Tolerance for pieces meeting end to end, per coordinate (mm).
inline constexpr double JOIN_TOL = 0.05;
// Largest outer radius of a recognised donut (mm).
inline constexpr double MAX_DONUT_RADIUS = 12.0;

// ------------------------------------------------------------------ records

// A constant-width polyline rebuilt from filled strips.
struct WideItem {
  std::vector<PointD> pts;  // centreline in drawing order; a closed one does
                            // not repeat its first point
  double w = 0;             // width: length-weighted mean of its pieces'
  Rgb rgb{0, 0, 0};
  int64_t seq = 0;          // largest paint order of its pieces
  std::string layer;        // optional-content layer, "" when none
  // The centrelines of the strips it was made of, in polyline order, each
  // oriented along the polyline; in a closed one the last piece ends where
  // the first begins. Entity output makes one arc or one run of straight
  // vertices of each.
  std::vector<std::vector<PointD>> pieces;
  bool closed = false;
};

// A donut (ri > 0) or a filled disc (ri == 0).
struct DonutItem {
  PointD c;
  double ro = 0, ri = 0;  // outer and inner radius
  Rgb rgb{0, 0, 0};
  int64_t seq = 0;        // largest paint order of the fills it replaced
  std::string layer;
};

// What recover_wide found on a page.
struct WideResult {
  std::vector<WideItem> wides;   // in paint order of their first pieces
  // Single-fill donuts in fill order, then those made of half pieces, then
  // the closed wide polylines that go round a small circle.
  std::vector<DonutItem> donuts;
  // wide_polylines, donuts, wide_fills_replaced, hairlines_removed.
  Json stats = Json::object();
};

// A circle fitted to points, millimetres.
struct Circle {
  double cx = 0, cy = 0, r = 0;
};

// Centre, outer and inner radius of a disc (ri == 0) or ring.
struct Donut {
  double cx = 0, cy = 0, ro = 0, ri = 0;
};

// The centreline and width of a strip that is a wide polyline.
struct StripLine {
  std::vector<PointD> pts;
  double w = 0;
};

// An area in millimetres as flat rings: polygon p has the rings
// poly[p] .. poly[p + 1] - 1, its shell first (counter-clockwise) and then its
// holes (clockwise); ring r has the points ring[r] .. ring[r + 1] - 1 of
// `pts`, the first point not repeated at the end.
struct Area {
  std::vector<PointD> pts;
  Starts ring{0};
  Starts poly{0};

  size_t polygons() const { return poly.size() - 1; }
  std::span<const PointD> ring_points(size_t r) const {
    return {pts.data() + ring[r], ring[r + 1] - ring[r]};
  }
  // Appends a ring to the polygon being built, turned to the orientation of
  // a shell (the polygon's first ring) or a hole.
  void add_ring(std::span<const PointD> r);
  // The area of the one ring r (at least 3 points), taken over as its
  // points: the same as add_ring(r) and end_polygon() on an empty area.
  static Area of_ring(std::vector<PointD>&& r);
  // Ends the polygon being built.
  void end_polygon() { poly.push_back(static_cast<uint32_t>(ring.size() - 1)); }
  // The enclosed area (shells less holes).
  double measure() const;
};

// ------------------------------------------------------------- recognition

// The strip vertex sequence P0 .. Pn-1 of a fill whose rings are the
// triangles (Pk, Pk+1, Pk+2) in order, each repeating the last two points so
// far as its first two corners (within STRIP_EPS per coordinate); nullopt
// otherwise. m triangles give m + 2 points.
std::optional<std::vector<PointD>> strip_vertices(const Rings& rings);

// The centreline and width of a strip fill whose rebuilt band (the
// centreline buffered by half the width, flat caps, mitred joins) differs
// from the fill's area by at most 15 % of it; nullopt otherwise. `area` is
// the fill's area (shape_of of its rings), may be null. The width is the
// end edges' (the shorter, unless it is degenerate), or the mean width area ÷
// length when the centreline is longer than four widths.
std::optional<StripLine> strip_to_polyline(const Rings& rings, const Area* area);

// The disc or ring an area is: a single polygon whose outline fits a circle
// of radius at most `largest_radius`, either without holes and filling at
// least 85 % of the circle, or with one round hole whose centre lies within
// a tenth of the radius of the outer one; nullopt otherwise. With
// `max_ovality` given, the outline and the hole must also be no more oval
// than that (see detail::ovality).
std::optional<Donut> shape_to_donut(const Area& area, double largest_radius, double max_ovality = INFINITY);

// How oval a disc or ring drawn as one fill, with a hole its own fill rule
// cuts, may be. Such a fill is more often a glyph than a donut, and a
// glyph's outlines are ovals (a "0" of about 1.2, the counter of an "O" of
// 1.17 and more), while a circle drawn as a coarse polygon is not oval at
// all.
inline constexpr double RING_OVALITY = 1.1;

// ---------------------------------------------------------------- recovery

// Finds the strips and disc or ring fills of a page's opaque, non-white
// fills, joins the strips painted one after another into wide polylines,
// turns small closed ones into donuts, then removes the fills used from
// `prim.fills` (order kept) and the hairlines (styles of the fill colour at
// most 0.06 mm wide) lying within 0.02 mm of their areas from the segment
// arrays. A page without any recognised fill is left as it is, but for its
// segments, which leave settled when they came laid. Reports stage "extract"
// at 1.0 while it works. With PlotterMode::Objects, pieces also join
// across the round joints a plotter paints between them (detail::RoundJoints),
// whose discs go into the polyline (counted as `joints_absorbed`). Throws
// geos::Error when GEOS fails.
WideResult recover_wide(PagePrimitives& prim, double max_donut_radius_mm = MAX_DONUT_RADIUS,
                        ProgressFn progress = nullptr, PlotterMode mode = PlotterMode::Faithful);

// ------------------------------------------------------------------ output

// Entity records of a page's wide polylines ("wpl": constant width, arc
// pieces as bulges when the option `arcs` is on) and donuts ("donut": mid
// radius and width), by style id. Appends one style per (colour, layer) to
// `styles`, with width 0 and `wide` set, numbered after the page's styles.
// Returns the records and the counters {wide_with_arcs}.
std::pair<EntitySet, Json> wide_entities(const WideResult& wide, std::vector<Style>& styles,
                                         const Options& opts);

namespace detail {

// True when a and b differ by at most `tol` in each coordinate (not in
// distance). NaN is never the same as anything.
inline bool same(PointD a, PointD b, double tol = STRIP_EPS) {
  return std::abs(a.x - b.x) <= tol && std::abs(a.y - b.y) <= tol;
}

// The union of a fill's rings as one cleaned area: every ring of at least 3
// points enclosing more than 1e-12 mm², repaired when it crosses itself.
// nullopt when no ring counts. A triangle strip or fan, or a single ring,
// whose outline is simple is its own outline; anything else goes through
// GEOS, whose failures propagate.
std::optional<Area> shape_of(const Rings& rings);

// The union of areas, cleaned as shape_of cleans. Areas of one simple ring
// each are united exactly when they meet only at clear crossings, shared
// points and shared edges; anything else goes through GEOS.
Area unite(std::span<const Area* const> parts);

// The algebraic (Kåsa) circle through at least 6 points, every point within
// max(8 % of r, 0.02 mm) of it; nullopt otherwise.
std::optional<Circle> circle_fit(std::span<const PointD> pts);

// The ratio of the axes of the ellipse of inertia of a ring (either
// orientation): 1 for a circle or any regular polygon, a / b for an ellipse
// of axes a and b; infinity for a ring enclosing no area.
double ovality(std::span<const PointD> ring);

// Length of the open polyline through the points.
double plen(std::span<const PointD> pts);

// A wide piece or polyline while recovery runs, with the ids of the areas
// (of the fills it replaces) that make up its area.
struct WideDraft {
  WideItem item;
  std::vector<size_t> parts;
  int64_t seq_first = 0;  // paint order of its first fill (a piece's)
};

// A disc a plotter paints at a round joint of a wide polyline: centre,
// diameter (mm), look, the paint orders of its fills and its id in the
// caller's list.
struct JointDisc {
  PointD c;
  double d = 0;
  Rgb rgb{0, 0, 0};
  std::string layer;
  int64_t seq_first = 0, seq = 0;
  size_t id = 0;
};

// What was painted on a page, for joining pieces across round joints. A
// plotter paints a wide polyline with round joins as its strips with a
// filled disc at every joint between them, each with its hairline outline,
// so the next strip comes several paint orders after the last. A piece may
// join across such a gap when nothing else is painted in it: only discs of
// the polyline's colour and layer centred on one of its joints next to the
// gap (within JOIN_TOL per coordinate): the shared end, or either end of
// the piece painted last, since a plotter paints the disc at a strip's
// start after the strip; and whose diameter is the width (within JOIN_TOL),
// and hairlines (at most 0.06 mm) of that colour. Gaps wider than
// ROUND_JOIN_GAP paint orders are never bridged.
struct RoundJoints {
  static constexpr int64_t ROUND_JOIN_GAP = 16;
  std::vector<JointDisc> discs;  // ascending seq_first
  std::vector<int64_t> fills;    // paint orders of every other fill, ascending
  struct Stroke {
    int64_t seq = 0;
    Rgb rgb{0, 0, 0};
    bool hairline = false;
  };
  std::vector<Stroke> strokes;  // ascending seq, one per stroked path and look

  // Whether a piece painted from s1 on may join a polyline whose last piece
  // was painted at s0, of width w and the given look, its discs centred on
  // one of the joints `at`; the ids of the discs bridged are appended to
  // `taken`.
  bool bridge(int64_t s0, int64_t s1, std::span<const PointD> at, double w, const Rgb& rgb,
              const std::string& layer, std::vector<size_t>& taken) const;
  // The discs of the joint where a closed polyline painted from s0 to s1
  // meets itself at `at`: those centred there of its width and look,
  // painted from s0 to ROUND_JOIN_GAP after s1, appended to `taken`.
  void bridge_closing(int64_t s0, int64_t s1, PointD at, double w, const Rgb& rgb, const std::string& layer,
                      std::vector<size_t>& taken) const;
};

// Joins pieces (centreline in item.pts, no item.pieces yet) into polylines.
// A piece joins only the polyline made last, of the same colour and layer,
// when its paint order follows that polyline's last piece by at most 3,
// their widths differ by at most JOIN_TOL and an end of each meets within
// JOIN_TOL (end to start, end to end, start to end, start to start, first
// match wins). Pieces are taken in paint order; a polyline whose ends meet
// is closed. Each result lists its pieces oriented along it. With `joints`,
// a piece also joins across a round joint it bridges (paint orders from
// the polyline's last piece to the piece's seq_first); the ids of the discs
// bridged, and of a disc bridging a closed polyline's ends, go to `taken`.
std::vector<WideDraft> join(std::vector<WideDraft> pieces, const RoundJoints* joints = nullptr,
                            std::vector<size_t>* taken = nullptr);

// An area whose hairline outline is to go: its colour, and the paint orders
// of the fills it replaces, first to last. When the area is the outline of a
// strip, `strip` holds the strip's vertices in order on the grid (x, y
// rounded like segment ends); every triangle of the strip lies in the area.
struct HairlineArea {
  const Area* area = nullptr;
  Rgb rgb{0, 0, 0};
  int64_t seq_first = 0, seq_last = 0;
  std::span<const int32_t> strip{};
};

// Removes the hairline outlines drawn over filled areas: the segments of a
// style of exactly an area's colour and at most 0.06 mm wide whose ends and
// middle lie closer than 0.02 mm to an area of that colour (each point to
// any of them). Keeps the order of the other rows; returns the number
// removed. Laid rows are filtered by the first, cheap test before they are
// settled, and leave settled unless no style can be such a hairline. The paint orders only decide which areas are tried first.
// `each_area` calls its argument once for every one of the `count` areas:
// on a plotter sheet they are hundreds of thousands, so they are made one
// at a time rather than held in a list beside what is built from them.
using HairlineAreas = std::function<void(const std::function<void(const HairlineArea&)>&)>;
size_t drop_hairlines(PagePrimitives& prim, size_t count, const HairlineAreas& each_area);

// Vertices (2 per vertex) and one bulge per vertex, grid units.
struct Bulged {
  std::vector<double> pts;
  std::vector<double> bulges;
};

// The vertices and bulges of a wide polyline from its pieces (millimetres):
// each piece one arc (when `arcs` and single_arc finds one) or its straight
// simplified run; pieces whose ends lie closer than JOIN_TOL × Q share a
// vertex, others are joined by a straight segment. nullopt when fewer than 2
// vertices result.
std::optional<Bulged> pieces_to_bulges(const std::vector<std::vector<PointD>>& pieces, bool arcs);

// The bulge of one arc from the first to the last of at least 4 points (grid
// units, 2 values per point) that lie on a circle within 5 + 1 % of its
// radius and turn one way, sweeping at least 8°; bulges within 0.02 of ±1
// become exactly ±1. nullopt otherwise.
std::optional<double> single_arc(std::span<const int64_t> pts);

}  // namespace detail

}  // namespace plotmill
