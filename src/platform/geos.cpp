/*
 * Wraps the GEOS C library so that calls go through one lazily created context and results come
 * back as owning pointers or plain values. New geometries pass through own() and three-way answers
 * through check(); failures there end in fail(), which turns the text left by the error callback
 * into an exception. The context, the last message and the memory flag are shared by the whole
 * process without a lock, so GEOS calls must not overlap between threads. Repair is guarded by a
 * sweep that counts edge crossings first.
 */
#include "platform/geos.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace geos {
namespace {

std::string& last_error() {
  static std::string msg;
  return msg;
}

// Whether the last error was a failed allocation. GEOS catches every C++
// exception inside the library and passes on only its text, which for a
// failed allocation is that of std::bad_alloc.
bool& out_of_memory() {
  static bool oom = false;
  return oom;
}

// Records only the latest error. The text is cut to 1023 characters, and the flag is rewritten
// each time, so an ordinary error after a failed allocation turns it off again.
void on_message(const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  out_of_memory() = std::strcmp(buf, std::bad_alloc().what()) == 0;
  last_error() = buf;
}

// GEOS calls this before the failing call returns its null or error code, so the text is in place
// when fail() runs.
void on_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  on_message(fmt, ap);
  va_end(ap);
}

// Notices are dropped, so they cannot end up in the text of a later exception.
void on_notice(const char*, ...) {}

struct Context {
  GEOSContextHandle_t h;
  Context() : h(initGEOS_r(on_notice, on_error)) {}
  ~Context() { finishGEOS_r(h); }
};

// Both branches clear the stored state, so that a later failure without a message is not reported
// with this one's text. With "area" and a stored "bad ring" the exception reads "area: bad ring";
// with nothing stored it is just "area".
[[noreturn]] void fail(const char* what) {
  if (out_of_memory()) {
    out_of_memory() = false;
    last_error().clear();
    throw std::bad_alloc();
  }
  std::string msg = what;
  if (!last_error().empty()) msg += ": " + last_error();
  last_error().clear();
  throw Error(msg);
}

// GEOS predicates answer 0, 1 or, after an exception, 2. Without this test a 2 would convert to
// true in the bool functions.
char check(char r, const char* what) {
  if (r == 2) fail(what);
  return r;
}

// Closing is decided by exact comparison of the first and last points. The triangle (0,0), (4,0),
// (0,3) gets n = 4 and its first point again at index 3; if the caller already repeated (0,0),
// nothing is added.
GEOSCoordSequence* make_seq(const std::vector<XY>& pts, bool close) {
  const bool add = close && !pts.empty() &&
                   (pts.front().x != pts.back().x || pts.front().y != pts.back().y);
  const unsigned n = static_cast<unsigned>(pts.size() + (add ? 1 : 0));
  GEOSCoordSequence* s = GEOSCoordSeq_create_r(ctx(), n, 2);
  if (!s) fail("coordinate sequence");
  for (unsigned i = 0; i < pts.size(); ++i) GEOSCoordSeq_setXY_r(ctx(), s, i, pts[i].x, pts[i].y);
  if (add) GEOSCoordSeq_setXY_r(ctx(), s, n - 1, pts[0].x, pts[0].y);
  return s;
}

GEOSGeometry* make_ring(const std::vector<XY>& pts) {
  // GEOS takes ownership of the sequence, so it must not be destroyed here.
  GEOSGeometry* r = GEOSGeom_createLinearRing_r(ctx(), make_seq(pts, true));
  if (!r) fail("linear ring");
  return r;
}

}  // namespace

GEOSContextHandle_t ctx() {
  static Context c;
  return c.h;
}

void GeomDeleter::operator()(GEOSGeometry* g) const {
  if (g) GEOSGeom_destroy_r(ctx(), g);
}
void PreparedDeleter::operator()(const GEOSPreparedGeometry* g) const {
  if (g) GEOSPreparedGeom_destroy_r(ctx(), g);
}

Geom own(GEOSGeometry* g) {
  if (!g) fail("geometry operation");
  return Geom(g);
}

Geom polygon(const std::vector<XY>& ring) { return polygon(ring, {}); }

Geom polygon(const std::vector<XY>& shell, const std::vector<std::vector<XY>>& holes) {
  // Fewer than three points enclose no area: such a shell gives an empty polygon whatever its
  // holes, and such a hole is left out below.
  if (shell.size() < 3) return empty_polygon();
  GEOSGeometry* s = make_ring(shell);
  std::vector<GEOSGeometry*> hs;
  hs.reserve(holes.size());
  for (const auto& h : holes)
    if (h.size() >= 3) hs.push_back(make_ring(h));
  // GEOS takes ownership of the rings but only reads the pointer array, which hs frees itself.
  return own(GEOSGeom_createPolygon_r(ctx(), s, hs.data(), static_cast<unsigned>(hs.size())));
}

Geom box(double x0, double y0, double x1, double y1) {
  return own(GEOSGeom_createRectangle_r(ctx(), x0, y0, x1, y1));
}

Geom line(const std::vector<XY>& pts) {
  return own(GEOSGeom_createLineString_r(ctx(), make_seq(pts, false)));
}

Geom segment(double x0, double y0, double x1, double y1) { return line({{x0, y0}, {x1, y1}}); }

Geom point(double x, double y) { return own(GEOSGeom_createPointFromXY_r(ctx(), x, y)); }

Geom collection(std::vector<Geom> parts) {
  std::vector<GEOSGeometry*> raw;
  // Reserving first means push_back cannot throw after release(), when no smart pointer owns the
  // geometry any more.
  raw.reserve(parts.size());
  for (auto& p : parts) raw.push_back(p.release());
  return own(GEOSGeom_createCollection_r(ctx(), GEOS_GEOMETRYCOLLECTION, raw.data(),
                                         static_cast<unsigned>(raw.size())));
}

Geom empty_polygon() { return own(GEOSGeom_createEmptyPolygon_r(ctx())); }
Geom clone(const GEOSGeometry* g) { return own(GEOSGeom_clone_r(ctx(), g)); }

bool is_valid(const GEOSGeometry* g) { return check(GEOSisValid_r(ctx(), g), "validity test"); }
bool is_empty(const GEOSGeometry* g) { return check(GEOSisEmpty_r(ctx(), g), "empty test"); }
bool contains(const GEOSGeometry* a, const GEOSGeometry* b) {
  return check(GEOSContains_r(ctx(), a, b), "contains");
}
bool intersects(const GEOSGeometry* a, const GEOSGeometry* b) {
  return check(GEOSIntersects_r(ctx(), a, b), "intersects");
}

double area(const GEOSGeometry* g) {
  double a = 0;
  // The return value is only a success flag, so a true area of 0 is not mistaken for an error.
  if (!GEOSArea_r(ctx(), g, &a)) fail("area");
  return a;
}

double length(const GEOSGeometry* g) {
  double l = 0;
  if (!GEOSLength_r(ctx(), g, &l)) fail("length");
  return l;
}

void bounds(const GEOSGeometry* g, double& x0, double& y0, double& x1, double& y1) {
  x0 = y0 = x1 = y1 = 0;
  // GEOS reports failure for the extremes of an empty geometry, so the zeros set above are
  // returned instead.
  if (is_empty(g)) return;
  if (!GEOSGeom_getXMin_r(ctx(), g, &x0) || !GEOSGeom_getYMin_r(ctx(), g, &y0) ||
      !GEOSGeom_getXMax_r(ctx(), g, &x1) || !GEOSGeom_getYMax_r(ctx(), g, &y1))
    fail("bounds");
}

int type_id(const GEOSGeometry* g) { return GEOSGeomTypeId_r(ctx(), g); }

namespace {

// Whether the edges of the rings of g cross one another (properly: touching
// and running along each other do not count) more than `limit` times. Edges
// are swept in order of their left ends; more pairs side by side in x than
// can be compared in about a second count as too many.
bool crosses_beyond(const GEOSGeometry* g, size_t limit) {
  // An edge with its bounding box worked out once, for the cheap rejections in the sweep.
  struct E {
    XY a, b;
    double x0, x1, y0, y1;
  };
  std::vector<E> edges;
  auto add_ring = [&](const GEOSGeometry* ring) {
    const std::vector<XY> pts = coords(ring);
    // Neighbouring points are joined, so n points give n - 1 edges, and a ring's last edge comes
    // from its stored closing point.
    for (size_t i = 1; i < pts.size(); ++i) {
      const XY a = pts[i - 1], b = pts[i];
      edges.push_back({a, b, std::min(a.x, b.x), std::max(a.x, b.x), std::min(a.y, b.y), std::max(a.y, b.y)});
    }
  };
  for_each_part(g, [&](const GEOSGeometry* part) {
    // Points and multi-line strings arrive here as parts of other types and add no edges.
    const int t = type_id(part);
    if (t == GEOS_POLYGON)
      for_each_ring(part, [&](const GEOSGeometry* ring, bool) { add_ring(ring); });
    else if (t == GEOS_LINEARRING || t == GEOS_LINESTRING)
      add_ring(part);
  }, Walk::Backward);
  std::sort(edges.begin(), edges.end(), [](const E& p, const E& q) { return p.x0 < q.x0; });
  // Sign of the cross product: 1 when c lies left of the line from a to b, -1 when right, 0 when
  // on it.
  auto orient = [](XY a, XY b, XY c) {
    const double v = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    return (v > 0) - (v < 0);
  };
  // Bounds the work, not the crossings: going over it returns true however few were found, and
  // make_valid then refuses the geometry.
  constexpr size_t max_pairs = 256'000'000;
  size_t count = 0, pairs = 0;
  std::vector<size_t> active;  // edges whose x range may still overlap the next ones'
  for (size_t k = 0; k < edges.size(); ++k) {
    const E& e = edges[k];
    // The list is compacted in place: kept never runs ahead of the reading position, so an entry
    // is overwritten only after it has been read.
    size_t kept = 0;
    for (const size_t a : active) {
      const E& f = edges[a];
      if (f.x1 < e.x0) continue;  // behind for good: edges come by their left ends
      active[kept++] = a;
      if (++pairs > max_pairs) return true;
      if (f.y1 < e.y0 || e.y1 < f.y0) continue;
      // Each edge must have the other's ends strictly on opposite sides. For (0,0)-(2,2) and
      // (0,2)-(2,0) the cross products are 4 and -4, then -4 and 4, so both sign products are -1
      // and the pair counts. An end on the other edge gives 0, so edges meeting at a ring vertex
      // do not count.
      if (orient(e.a, e.b, f.a) * orient(e.a, e.b, f.b) < 0 && orient(f.a, f.b, e.a) * orient(f.a, f.b, e.b) < 0 &&
          ++count > limit)
        return true;
    }
    active.resize(kept);
    // Added after the loop, so an edge is not compared with itself and a pair is met only once.
    active.push_back(k);
  }
  return false;
}

}  // namespace

Geom make_valid(const GEOSGeometry* g) {
  // A count equal to the limit still passes: 2000 crossings go to the repair, 2001 do not.
  if (crosses_beyond(g, MAX_REPAIR_CROSSINGS)) throw TooComplex("an outline crosses itself too often to be repaired");
  return own(GEOSMakeValid_r(ctx(), g));
}
Geom intersection(const GEOSGeometry* a, const GEOSGeometry* b) {
  return own(GEOSIntersection_r(ctx(), a, b));
}
Geom clip_by_rect(const GEOSGeometry* g, double x0, double y0, double x1, double y1) {
  return own(GEOSClipByRect_r(ctx(), g, x0, y0, x1, y1));
}
Geom difference(const GEOSGeometry* a, const GEOSGeometry* b) {
  return own(GEOSDifference_r(ctx(), a, b));
}
Geom sym_difference(const GEOSGeometry* a, const GEOSGeometry* b) {
  return own(GEOSSymDifference_r(ctx(), a, b));
}
Geom union_(const GEOSGeometry* a, const GEOSGeometry* b) { return own(GEOSUnion_r(ctx(), a, b)); }
Geom unary_union(const GEOSGeometry* g) { return own(GEOSUnaryUnion_r(ctx(), g)); }

Geom union_all(std::vector<Geom> parts) {
  if (parts.empty()) return empty_polygon();
  // Collecting first allows one union over all parts instead of a chain of pairwise ones; c keeps
  // the inputs alive until the result exists.
  Geom c = collection(std::move(parts));
  return unary_union(c.get());
}

Geom point_on_surface(const GEOSGeometry* g) { return own(GEOSPointOnSurface_r(ctx(), g)); }

Geom constrained_triangulation(const GEOSGeometry* g) {
  return own(GEOSConstrainedDelaunayTriangulation_r(ctx(), g));
}

Geom buffer(const GEOSGeometry* g, double width, int quadsegs, int cap, int join, double mitre) {
  return own(GEOSBufferWithStyle_r(ctx(), g, width, quadsegs, cap, join, mitre));
}

int num_geometries(const GEOSGeometry* g) { return GEOSGetNumGeometries_r(ctx(), g); }
int num_points(const GEOSGeometry* g) { return GEOSGetNumCoordinates_r(ctx(), g); }
const GEOSGeometry* geometry_n(const GEOSGeometry* g, int i) {
  return GEOSGetGeometryN_r(ctx(), g, i);
}
const GEOSGeometry* exterior_ring(const GEOSGeometry* p) { return GEOSGetExteriorRing_r(ctx(), p); }
int num_interior_rings(const GEOSGeometry* p) { return GEOSGetNumInteriorRings_r(ctx(), p); }
const GEOSGeometry* interior_ring(const GEOSGeometry* p, int i) {
  return GEOSGetInteriorRingN_r(ctx(), p, i);
}

std::vector<XY> coords(const GEOSGeometry* g) {
  // The sequence belongs to g, so it is copied out and not destroyed. A polygon has none of its
  // own and ends in fail(); pass its rings instead.
  const GEOSCoordSequence* s = GEOSGeom_getCoordSeq_r(ctx(), g);
  if (!s) fail("coordinates");
  unsigned n = 0;
  GEOSCoordSeq_getSize_r(ctx(), s, &n);
  std::vector<XY> out(n);
  for (unsigned i = 0; i < n; ++i) GEOSCoordSeq_getXY_r(ctx(), s, i, &out[i].x, &out[i].y);
  return out;
}

// The prepared geometry refers to g instead of copying it, so g must outlive the result.
Prepared prepare(const GEOSGeometry* g) {
  const GEOSPreparedGeometry* p = GEOSPrepare_r(ctx(), g);
  if (!p) fail("prepare");
  return Prepared(p);
}
bool covers(const GEOSPreparedGeometry* p, const GEOSGeometry* g) {
  return check(GEOSPreparedCovers_r(ctx(), p, g), "covers");
}
bool prepared_intersects(const GEOSPreparedGeometry* p, const GEOSGeometry* g) {
  return check(GEOSPreparedIntersects_r(ctx(), p, g), "intersects");
}

StrTree::StrTree(size_t node_capacity) : tree_(GEOSSTRtree_create_r(ctx(), node_capacity)) {
  if (!tree_) fail("STR-tree");
}

// Members are destroyed after this body, so the tree goes before the ids its items point to.
StrTree::~StrTree() { GEOSSTRtree_destroy_r(ctx(), tree_); }

// The tree keeps a pointer to the id. Each id has its own heap block, so growth of ids_ moves the
// owners but not the numbers. GEOS builds the tree at the first query, so insertions must come
// before it.
void StrTree::insert(double x0, double y0, double x1, double y1, size_t id) {
  ids_.push_back(std::make_unique<size_t>(id));
  Geom env = (x0 == x1 && y0 == y1) ? point(x0, y0) : box(x0, y0, x1, y1);
  GEOSSTRtree_insert_r(ctx(), tree_, env.get(), ids_.back().get());
}

std::vector<size_t> StrTree::query(double x0, double y0, double x1, double y1) const {
  std::vector<size_t> out;
  Geom env = (x0 == x1 && y0 == y1) ? point(x0, y0) : box(x0, y0, x1, y1);
  // GEOS takes a plain C callback, so the lambda captures nothing and reaches out through the user
  // pointer.
  GEOSSTRtree_query_r(
      ctx(), tree_, env.get(),
      [](void* item, void* user) {
        static_cast<std::vector<size_t>*>(user)->push_back(*static_cast<size_t*>(item));
      },
      &out);
  return out;
}

}  // namespace geos
