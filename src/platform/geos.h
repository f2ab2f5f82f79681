// GEOS behind RAII: one context handle for the process, owned geometries,
// prepared geometries and an STR-tree. Every GEOS failure (a null result, an
// exception code) becomes geos::Error with the library's last message, but
// a failure for lack of memory becomes std::bad_alloc, as anywhere else.
//
// Geometries are in whatever unit their coordinates are given (points during
// extraction, millimetres or grid units later).
#pragma once

#include <geos_c.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace geos {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by make_valid for a geometry whose edges cross more than
// MAX_REPAIR_CROSSINGS times.
class TooComplex : public Error {
 public:
  using Error::Error;
};

// The most crossings of edges a repair is given. GEOS's repair grows far
// faster than the crossings: a ring of 100 random points (about 1,200
// crossings) takes 0.5 s, of 200 points (4,700) 3.4 s, of 400 points 45 s,
// of 10,000 points hours; damaged or crafted files hold such rings.
inline constexpr size_t MAX_REPAIR_CROSSINGS = 2000;

// The process's GEOS context handle, created on first use.
GEOSContextHandle_t ctx();

struct GeomDeleter {
  void operator()(GEOSGeometry* g) const;
};
struct PreparedDeleter {
  void operator()(const GEOSPreparedGeometry* g) const;
};
using Geom = std::unique_ptr<GEOSGeometry, GeomDeleter>;
using Prepared = std::unique_ptr<const GEOSPreparedGeometry, PreparedDeleter>;

struct XY {
  double x, y;
};

// Throws Error when `g` is null; otherwise takes ownership.
Geom own(GEOSGeometry* g);

// Constructors. A ring's points need not repeat the first point.
Geom polygon(const std::vector<XY>& ring);
Geom polygon(const std::vector<XY>& shell, const std::vector<std::vector<XY>>& holes);
Geom box(double x0, double y0, double x1, double y1);
Geom line(const std::vector<XY>& pts);
Geom segment(double x0, double y0, double x1, double y1);
Geom point(double x, double y);
Geom collection(std::vector<Geom> parts);  // a GeometryCollection, takes ownership
Geom empty_polygon();
Geom clone(const GEOSGeometry* g);

// Predicates and measures.
bool is_valid(const GEOSGeometry* g);
bool is_empty(const GEOSGeometry* g);
bool contains(const GEOSGeometry* a, const GEOSGeometry* b);
bool intersects(const GEOSGeometry* a, const GEOSGeometry* b);
double area(const GEOSGeometry* g);
double length(const GEOSGeometry* g);
// (x0, y0, x1, y1); all zero for an empty geometry.
void bounds(const GEOSGeometry* g, double& x0, double& y0, double& x1, double& y1);
int type_id(const GEOSGeometry* g);  // GEOS_POINT, GEOS_POLYGON, ...

// Operations; each returns a new geometry.
// TooComplex, before any work, when its edges cross more than
// MAX_REPAIR_CROSSINGS times.
Geom make_valid(const GEOSGeometry* g);
Geom intersection(const GEOSGeometry* a, const GEOSGeometry* b);
// The part of g inside the box, by rectangle clipping (fast, but the result
// may be invalid where g touches the box's sides).
Geom clip_by_rect(const GEOSGeometry* g, double x0, double y0, double x1, double y1);
Geom difference(const GEOSGeometry* a, const GEOSGeometry* b);
Geom sym_difference(const GEOSGeometry* a, const GEOSGeometry* b);
Geom union_(const GEOSGeometry* a, const GEOSGeometry* b);
Geom unary_union(const GEOSGeometry* g);
Geom union_all(std::vector<Geom> parts);  // union of many areas
Geom point_on_surface(const GEOSGeometry* g);
// Triangles covering a polygonal area exactly (constrained Delaunay), as a
// collection of triangle polygons; empty for an empty area.
Geom constrained_triangulation(const GEOSGeometry* g);
// Buffer with quadrant segments, cap style (GEOSBUF_CAP_*) and join style
// (GEOSBUF_JOIN_*) and mitre limit.
Geom buffer(const GEOSGeometry* g, double width, int quadsegs = 8,
            int cap = GEOSBUF_CAP_ROUND, int join = GEOSBUF_JOIN_ROUND, double mitre = 5.0);

// Structure.
int num_geometries(const GEOSGeometry* g);
int num_points(const GEOSGeometry* g);  // coordinates of all parts
const GEOSGeometry* geometry_n(const GEOSGeometry* g, int i);  // borrowed
const GEOSGeometry* exterior_ring(const GEOSGeometry* polygon);  // borrowed
int num_interior_rings(const GEOSGeometry* polygon);
const GEOSGeometry* interior_ring(const GEOSGeometry* polygon, int i);  // borrowed
// Coordinates of a point, line string or ring (closing point included).
std::vector<XY> coords(const GEOSGeometry* g);

// Walking a geometry's parts and rings. The parts of g are g itself, or,
// for a multi-polygon or a geometry collection, the parts of each member in
// turn, depth first (a multi-line string or multi-point is one part).
// Backward takes the members of every collection last to first, so that the
// parts come in exactly the reverse order.
enum class Walk { Forward, Backward };

// f(part) for every part of g.
template <class F>
void for_each_part(const GEOSGeometry* g, F&& f, Walk walk = Walk::Forward) {
  const int t = type_id(g);
  if (t != GEOS_MULTIPOLYGON && t != GEOS_GEOMETRYCOLLECTION) {
    f(g);
    return;
  }
  const int n = num_geometries(g);
  for (int i = 0; i < n; ++i) for_each_part(geometry_n(g, walk == Walk::Forward ? i : n - 1 - i), f, walk);
}

// f(polygon) for every part of g that is a polygon and not empty.
template <class F>
void for_each_polygon(const GEOSGeometry* g, F&& f, Walk walk = Walk::Forward) {
  for_each_part(g, [&f](const GEOSGeometry* p) {
    if (type_id(p) == GEOS_POLYGON && !is_empty(p)) f(p);
  }, walk);
}

// f(ring, exterior) for the rings of one polygon: its exterior ring, then
// its interior rings in order. Orientation is as stored; nothing is closed
// or reversed.
template <class F>
void for_each_ring(const GEOSGeometry* polygon, F&& f) {
  f(exterior_ring(polygon), true);
  const int holes = num_interior_rings(polygon);
  for (int i = 0; i < holes; ++i) f(interior_ring(polygon, i), false);
}

Prepared prepare(const GEOSGeometry* g);
bool covers(const GEOSPreparedGeometry* p, const GEOSGeometry* g);
bool prepared_intersects(const GEOSPreparedGeometry* p, const GEOSGeometry* g);

// STR-tree over items identified by integers; the tree borrows the envelopes'
// geometries only while inserting.
class StrTree {
 public:
  explicit StrTree(size_t node_capacity = 10);
  ~StrTree();
  StrTree(const StrTree&) = delete;
  StrTree& operator=(const StrTree&) = delete;
  void insert(double x0, double y0, double x1, double y1, size_t id);
  // Ids of the items whose envelope intersects the box, in no fixed order.
  std::vector<size_t> query(double x0, double y0, double x1, double y1) const;

 private:
  GEOSSTRtree* tree_;
  std::vector<std::unique_ptr<size_t>> ids_;  // stable storage for item pointers
};

}  // namespace geos
