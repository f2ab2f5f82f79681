// Path building: turns a MuPDF path into the PathItems of a drawing record
// (page space) while MuPDF walks it: lines, cubic curves (quadratic ones
// raised), rectangles kept as such, closing lines spelled out.
#include "platform/pdf/pdf_imp.h"

#include <algorithm>
#include <cmath>

namespace pdf {
namespace detail {
namespace {

// Turns a MuPDF path into PathItems in page space while MuPDF walks it.
struct ItemBuilder {
  // Borrowed from the record by build_items, which sets it before the walk; every callback appends
  // through it.
  std::vector<PathItem>* items = nullptr;
  Matrix m;
  Point cur, start;              // path space
  bool has_segments = false;     // the open subpath has a line or curve
  // Closing is deferred because its form depends on what follows: another segment, moveto or
  // rectangle makes settle_close write the line, while the end of the path makes finish set
  // close_path instead.
  bool pending_close = false;    // the open subpath was closed
  bool close_path = false;
  // Until this is true, box holds no usable bounds.
  bool any = false;
  Rect box;
  // Once set, guarded runs no further builder code, so the first exception is the one that
  // build_items rethrows.
  std::exception_ptr error;

  Point map(double x, double y) { return transform_point(Point{x, y}, m); }

  void grow(const Point& p) {
    if (!any) {
      box = {p.x, p.y, p.x, p.y};
      any = true;
      return;
    }
    box.x0 = std::min(box.x0, p.x);
    box.y0 = std::min(box.y0, p.y);
    box.x1 = std::max(box.x1, p.x);
    box.y1 = std::max(box.y1, p.y);
  }

  // The returned reference lasts only until the next add, which may reallocate the vector.
  PathItem& add(char kind, int n) {
    PathItem& it = items->emplace_back();
    it.kind = kind;
    (void)n;
    return it;
  }

  // A closed subpath that turns out not to be the last one gets its closing
  // line spelled out.
  void settle_close() {
    if (!pending_close) return;
    pending_close = false;
    // The comparison is exact and in path space. A subpath already back at its start gets no
    // zero-length closing line.
    if (cur.x != start.x || cur.y != start.y) {
      PathItem& it = add(ITEM_LINE, 2);
      it.p[0] = map(cur.x, cur.y);
      it.p[1] = map(start.x, start.y);
      grow(it.p[0]);
      grow(it.p[1]);
    }
    // After a close the pen stands at the subpath's start, so a segment that follows without a
    // moveto begins there.
    cur = start;
    has_segments = false;
  }

  void moveto(float x, float y) {
    settle_close();
    cur = start = {x, y};
    has_segments = false;
  }

  void lineto(float x, float y) {
    settle_close();
    PathItem& it = add(ITEM_LINE, 2);
    it.p[0] = map(cur.x, cur.y);
    it.p[1] = map(x, y);
    grow(it.p[0]);
    grow(it.p[1]);
    cur = {x, y};
    has_segments = true;
  }

  void curveto(double x1, double y1, double x2, double y2, double x3, double y3) {
    settle_close();
    PathItem& it = add(ITEM_CURVE, 4);
    it.p[0] = map(cur.x, cur.y);
    it.p[1] = map(x1, y1);
    it.p[2] = map(x2, y2);
    it.p[3] = map(x3, y3);
    // The control points count too, so the box can be larger than the curve itself.
    for (const Point& p : it.p) grow(p);
    cur = {x3, y3};
    has_segments = true;
  }

  void quadto(double x1, double y1, double x2, double y2) {
    // Degree elevation: the cubic with the same shape.
    const double x0 = cur.x, y0 = cur.y;
    // From (0,0) with control (3,3) and end (6,0), the cubic's controls become (2,2) and (4,2).
    curveto(x0 + 2.0 / 3.0 * (x1 - x0), y0 + 2.0 / 3.0 * (y1 - y0),
            x2 + 2.0 / 3.0 * (x1 - x2), y2 + 2.0 / 3.0 * (y1 - y2), x2, y2);
  }

  void closepath() {
    // A close without a preceding line or curve is ignored, including one straight after a
    // rectangle, whose item is already a closed outline.
    if (has_segments) pending_close = true;
  }

  void rectto(float x0, float y0, float x1, float y1) {
    settle_close();
    const Point c[4] = {map(x0, y0), map(x1, y0), map(x1, y1), map(x0, y1)};
    for (const Point& p : c) grow(p);
    // The tolerance grows with the coordinates: about 1e-6 near the origin, about 1e-3 at 1000.
    const double eps = 1e-6 * (1 + std::max({std::fabs(c[0].x), std::fabs(c[0].y),
                                            std::fabs(c[2].x), std::fabs(c[2].y)}));
    auto same = [eps](double u, double v) { return std::fabs(u - v) <= eps; };
    const bool kept = same(c[0].y, c[1].y) && same(c[1].x, c[2].x) && same(c[2].y, c[3].y) &&
                      same(c[3].x, c[0].x);
    // A quarter turn exchanges the axes. Corners (0,0), (0,10), (-5,10), (-5,0) take this case and
    // give p0 = (0,10), p1 = (-5,0); the outline then runs through the same corners in the same
    // order, starting at the second.
    const bool swapped = same(c[0].x, c[1].x) && same(c[1].y, c[2].y) &&
                         same(c[2].x, c[3].x) && same(c[3].y, c[0].y);
    if (kept || swapped) {
      // The outline of an ITEM_RECT runs p0, (p1.x, p0.y), p1, (p0.x, p1.y):
      // pick the diagonal that keeps the drawing direction.
      PathItem& it = add(ITEM_RECT, 2);
      it.p[0] = kept ? c[0] : c[1];
      it.p[1] = kept ? c[2] : c[3];
    } else {
      PathItem& it = add(ITEM_QUAD, 4);
      // The last two corners are exchanged, so the outline runs p0, p1, p3, p2.
      it.p[0] = c[0];
      it.p[1] = c[1];
      it.p[2] = c[3];
      it.p[3] = c[2];
    }
    cur = start = {x0, y0};
    has_segments = false;
  }

  void finish() {
    if (pending_close) close_path = true;
    pending_close = false;
  }
};

ItemBuilder* builder_of(void* arg) { return static_cast<ItemBuilder*>(arg); }

// The throw comes after guarded has returned: fz_throw jumps with longjmp, which must not cross a
// live try block or C++ objects with destructors.
#define PM_WALK_GUARD(CTX, B, CALL)                                   \
  do {                                                                \
    if (!guarded((B)->error, [&] { CALL; }))                          \
      fz_throw(CTX, FZ_ERROR_ABORT, "path walk stopped");             \
  } while (0)

void walk_moveto(fz_context* ctx, void* arg, float x, float y) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->moveto(x, y));
}
void walk_lineto(fz_context* ctx, void* arg, float x, float y) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->lineto(x, y));
}
void walk_curveto(fz_context* ctx, void* arg, float x1, float y1, float x2, float y2, float x3,
                  float y3) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->curveto(x1, y1, x2, y2, x3, y3));
}
void walk_curvetov(fz_context* ctx, void* arg, float x2, float y2, float x3, float y3) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->curveto(b->cur.x, b->cur.y, x2, y2, x3, y3));
}
void walk_curvetoy(fz_context* ctx, void* arg, float x1, float y1, float x3, float y3) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->curveto(x1, y1, x3, y3, x3, y3));
}
void walk_quadto(fz_context* ctx, void* arg, float x1, float y1, float x2, float y2) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->quadto(x1, y1, x2, y2));
}
void walk_closepath(fz_context* ctx, void* arg) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->closepath());
}
void walk_rectto(fz_context* ctx, void* arg, float x0, float y0, float x1, float y1) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->rectto(x0, y0, x1, y1));
}

// The entries are positional and must follow the field order of fz_path_walker. Several callbacks
// share a signature, so exchanging them would still compile.
const fz_path_walker ITEM_WALKER = {walk_moveto,  walk_lineto,   walk_curveto,  walk_closepath,
                                    walk_quadto,  walk_curvetov, walk_curvetoy, walk_rectto};

}  // namespace

void build_items(const fz_path* path, fz_matrix ctm, DrawRecord& rec) {
  ItemBuilder b;
  b.items = &rec.items;
  b.m = from_fz(ctm);
  fz_context* ctx = context();
  MuMessage msg;
  auto g = [&] { fz_walk_path(ctx, path, &ITEM_WALKER, &b); };
  const bool ok = mu_try(ctx, msg, g);
  // The kept exception goes first, since MuPDF's own message would then only be the abort raised
  // by the guard. On either failure, items already appended stay in rec, while close_path and rect
  // keep their old values.
  if (b.error) std::rethrow_exception(b.error);
  if (!ok) throw_caught(msg);
  b.finish();
  rec.close_path = b.close_path;
  if (b.any) rec.rect = b.box;
}

}  // namespace detail
}  // namespace pdf
