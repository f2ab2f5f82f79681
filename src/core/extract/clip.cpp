// Clipping: what a clip record leaves visible (a box, or a region when the
// clip is not a rectangle), where a path stands under it, and the parts of
// strokes and fills inside it.
#include "core/extract/extract_imp.h"
#include "core/rounding.h"

#include <algorithm>
#include <cmath>

namespace plotmill {
namespace {

// Appends the line-string pieces of an intersection result as segments.
void emit_lines(const GEOSGeometry* g, std::vector<Seg>& out) {
  // Recursion unpacks nested collections. Points and polygons match neither branch and are
  // dropped, so a segment that only touches a region at a point adds nothing.
  if (geos::is_empty(g)) return;
  const int t = geos::type_id(g);
  if (t == GEOS_LINESTRING) {
    const std::vector<geos::XY> c = geos::coords(g);
    // Writing the bound as i + 1 < size keeps an empty list from wrapping the unsigned count.
    for (size_t i = 0; i + 1 < c.size(); ++i) out.push_back({c[i].x, c[i].y, c[i + 1].x, c[i + 1].y});
  } else if (t == GEOS_MULTILINESTRING || t == GEOS_GEOMETRYCOLLECTION) {
    for (int i = 0; i < geos::num_geometries(g); ++i) emit_lines(geos::geometry_n(g, i), out);
  }
}

}  // namespace

std::optional<extract_imp::LineSpan> extract_imp::span_in_box(double x0, double y0, double dx, double dy,
                                                              double tmax, const Box& box) {
  // Each side narrows [t0, t1]. From x0 = -5 with dx = 20 and a box from 0 to 10, side 0 gives t0
  // = 5/20 = 0.25 and side 1 gives t1 = 15/20 = 0.75.
  LineSpan s{0, tmax};
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0 - box.x0, box.x1 - x0, y0 - box.y0, box.y1 - y0};
  for (int k = 0; k < 4; ++k) {
    // Parallel to this side: there is no crossing to divide for, and the line is either wholly
    // beyond the side or not limited by it.
    if (p[k] == 0) {
      if (q[k] < 0) return std::nullopt;
      continue;
    }
    const double t = q[k] / p[k];
    if (p[k] < 0) {
      if (t > s.t1) return std::nullopt;
      // The strict test leaves s0 at -1 when the line starts exactly on the side, so that end
      // counts as uncut.
      if (t > s.t0) s.t0 = t, s.s0 = k;
    } else {
      if (t < s.t0) return std::nullopt;
      if (t < s.t1) s.t1 = t, s.s1 = k;
    }
  }
  return s;
}

geos::Geom extract_imp::shape(const Subpaths& sp, bool evenodd) {
  std::vector<std::span<const PointD>> v;
  v.reserve(sp.size());
  for (size_t i = 0; i < sp.size(); ++i) v.push_back(sp.points(i));
  return plotmill::shape(v, evenodd);
}

namespace detail {

std::optional<Box> rect_of(const Subpaths& sp) {
  if (sp.size() != 1 || sp.runs[0].n != 4) return std::nullopt;
  const auto p = sp.points(0);
  double xs[4], ys[4];
  // Rounding to three decimals lets the exact comparisons below accept corners that differ by
  // noise: 10.0001 and 10.0004 both become 10. The box returned carries the rounded values.
  for (int i = 0; i < 4; ++i) {
    xs[i] = round_to(p[i].x, 3);
    ys[i] = round_to(p[i].y, 3);
  }
  const auto [xlo, xhi] = std::minmax({xs[0], xs[1], xs[2], xs[3]});
  const auto [ylo, yhi] = std::minmax({ys[0], ys[1], ys[2], ys[3]});
  for (int i = 0; i < 4; ++i) {
    if ((xs[i] != xlo && xs[i] != xhi) || (ys[i] != ylo && ys[i] != yhi)) return std::nullopt;
    // Every side must run along an axis: four corner points walked as a "Z"
    // make a bow-tie, not a rectangle.
    const int j = (i + 1) % 4;
    if ((xs[i] != xs[j]) == (ys[i] != ys[j])) return std::nullopt;
  }
  // Points going back and forth on one line, such as x = 0, 10, 0, 10 at a single y, pass the side
  // test but enclose nothing.
  if (xlo == xhi || ylo == yhi) return std::nullopt;
  return Box{xlo, ylo, xhi, yhi};
}

geos::Geom rect_geom(double x0, double y0, double x1, double y1) {
  // The rectangle of a horizontal or vertical line has no area and would make a degenerate
  // polygon, so it becomes a segment or a point that can still be tested against a region.
  const bool thin_x = std::abs(x1 - x0) < 1e-6, thin_y = std::abs(y1 - y0) < 1e-6;
  if (thin_x && thin_y) return geos::point(x0, y0);
  if (thin_x || thin_y) return geos::segment(x0, y0, x1, y1);
  return geos::box(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

ClipRef make_clip(const pdf::DrawRecord& clip, const ClipEntry* parent) {
  auto e = std::make_shared<ClipEntry>();
  if (parent && !parent->box) return e;  // nothing visible stays so

  const Subpaths sp = subpaths(clip.items, clip.close_path);
  std::optional<Box> r = rect_of(sp);
  // The scissor stands in only for a clip without subpaths; a path that is merely not a rectangle
  // goes on to shape().
  if (!r && sp.size() == 0 && clip.scissor)
    r = Box{clip.scissor->x0, clip.scissor->y0, clip.scissor->x1, clip.scissor->y1};

  // Rectangles inside rectangles stay plain boxes, intersected as numbers.
  if (r && (!parent || !parent->region)) {
    Box b = *r;
    if (parent) {
      b.x0 = std::max(b.x0, parent->box->x0);
      b.y0 = std::max(b.y0, parent->box->y0);
      b.x1 = std::min(b.x1, parent->box->x1);
      b.y1 = std::min(b.y1, parent->box->y1);
    }
    // Boxes that are disjoint or share just an edge leave the entry without a box, which hides
    // everything under it.
    if (b.x0 < b.x1 && b.y0 < b.y1) e->box = b;
    return e;
  }

  geos::Geom g = r ? rect_geom(r->x0, r->y0, r->x1, r->y1) : extract_imp::shape(sp, clip.even_odd);
  if (!g) return e;
  if (parent) {
    if (parent->region) {
      g = geos::intersection(g.get(), parent->region.get());
    } else {
      // The box exists here: a parent without one has already returned.
      const Box& pb = *parent->box;
      geos::Geom pg = geos::box(pb.x0, pb.y0, pb.x1, pb.y1);
      g = geos::intersection(g.get(), pg.get());
    }
  }
  if (geos::is_empty(g.get())) return e;

  Box bb;
  geos::bounds(g.get(), bb.x0, bb.y0, bb.x1, bb.y1);
  // The box is set for shaped clips too, so visibility() can reject by plain numbers before asking
  // GEOS.
  e->box = bb;
  const double ag = geos::area(g.get());
  const double abb = (bb.x1 - bb.x0) * (bb.y1 - bb.y0);
  // A region that fills its bounding box is a rectangle in all but name.
  if (!(std::abs(ag - abb) < 1e-6 * std::max(ag, 1.0))) {
    e->region = std::move(g);
    // GEOS prepared geometry refers to its source, so the region must outlive it.
    e->prepared = geos::prepare(e->region.get());
  }
  return e;
}

Visibility visibility(const ClipEntry& clip, const std::optional<pdf::Rect>& rect) {
  if (!clip.box) return Visibility::Hidden;
  const Box& b = *clip.box;
  if (!(b.x0 < b.x1) || !(b.y0 < b.y1)) return Visibility::Hidden;
  // Without a rectangle nothing can be ruled out; Partial sends the path through real clipping.
  if (!rect) return Visibility::Partial;
  const double m = extract_imp::CLIP_MARGIN;
  if (rect->x0 > b.x1 + m || rect->x1 < b.x0 - m || rect->y0 > b.y1 + m || rect->y1 < b.y0 - m)
    return Visibility::Hidden;
  // The margin also works outwards: with the box ending at 100, a path reaching 100.005 counts as
  // inside and is drawn uncut.
  bool inside = rect->x0 >= b.x0 - m && rect->x1 <= b.x1 + m && rect->y0 >= b.y0 - m &&
                rect->y1 <= b.y1 + m;
  // The box only bounds a shaped clip, so the region itself must cover the rectangle, here without
  // slack.
  if (inside && clip.prepared) {
    geos::Geom rg = rect_geom(rect->x0, rect->y0, rect->x1, rect->y1);
    inside = geos::covers(clip.prepared.get(), rg.get());
  }
  return inside ? Visibility::Inside : Visibility::Partial;
}

std::optional<Seg> clip_seg(double x0, double y0, double x1, double y1, const Box& box) {
  const double dx = x1 - x0, dy = y1 - y0;
  const std::optional<extract_imp::LineSpan> span = extract_imp::span_in_box(x0, y0, dx, dy, 1, box);
  if (!span) return std::nullopt;
  const double t0 = span->t0, t1 = span->t1;
  // Uncut ends keep their exact coordinates.
  Seg s{x0, y0, x1, y1};
  if (t0 > 0) {
    s.x0 = x0 + t0 * dx;
    s.y0 = y0 + t0 * dy;
  }
  // For (0, 5) to (20, 5) in a box ending at x = 10, t1 is 0.5 and the end moves to (10, 5).
  if (t1 < 1) {
    s.x1 = x0 + t1 * dx;
    s.y1 = y0 + t1 * dy;
  }
  return s;
}

std::vector<Seg> clip_segs_shape(std::span<const Seg> segs, const GEOSGeometry* region,
                                 const GEOSPreparedGeometry* prepared) {
  std::vector<Seg> out;
  for (const Seg& s : segs) {
    geos::Geom line = geos::segment(s.x0, s.y0, s.x1, s.y1);
    // The prepared test cheaply skips segments that miss the region, before the costlier
    // intersection.
    if (prepared && !geos::prepared_intersects(prepared, line.get())) continue;
    geos::Geom cut = geos::intersection(region, line.get());
    // One segment can come back as several pieces where the region is concave or has holes.
    emit_lines(cut.get(), out);
  }
  return out;
}

std::vector<Ring> clip_fill(const Subpaths& sp, bool evenodd, const ClipEntry& clip) {
  geos::Geom g = extract_imp::shape(sp, evenodd);
  if (!g || !clip.box) return {};
  geos::Geom cut;
  if (clip.region) {
    cut = geos::intersection(g.get(), clip.region.get());
  } else {
    const Box& b = *clip.box;
    geos::Geom bg = geos::box(b.x0, b.y0, b.x1, b.y1);
    cut = geos::intersection(g.get(), bg.get());
  }
  // The path's own fill rule is already spent in shape(); add_fill() marks these rings even-odd
  // whatever the record said.
  return rings_of(cut.get());
}

}  // namespace detail
}  // namespace plotmill
