// The shapes of the map fills for the exact hidden test, and the shrunk
// covers built by GEOS for the areas that are not convex pieces.
#include "core/clean/clean_imp.h"

#include "core/rings.h"

#include <cmath>

namespace plotmill::clean_imp {
namespace {

// The filled area of a fill in millimetres: an empty polygon when there is
// none, or when its rings cross themselves too often to be repaired (such a
// fill hides nothing), repaired when not valid.
geos::Geom fill_area(const Fill& f) {
  try {
    geos::Geom g = shape(f.polys, f.evenodd);
    if (!g) return geos::empty_polygon();
    if (!geos::is_valid(g.get())) return geos::make_valid(g.get());
    return g;
  } catch (const geos::TooComplex&) {
    return geos::empty_polygon();
  }
}

// Adds the rings of a polygonal geometry (polygons, and multipolygons or
// collections of them) to `rings`, without their closing points; rings of
// fewer than 3 points are left out.
void collect_rings(const GEOSGeometry* g, std::vector<XYs>& rings) {
  geos::for_each_polygon(g, [&](const GEOSGeometry* polygon) {
    geos::for_each_ring(polygon, [&](const GEOSGeometry* ring, bool) {
      XYs pts = geos::coords(ring);
      if (!pts.empty()) pts.pop_back();
      if (pts.size() >= 3) rings.push_back(std::move(pts));
    });
  });
}

}  // namespace

bool inside_rings(const std::vector<XYs>& rings, double x, double y) {
  bool in = false;
  for (const XYs& r : rings)
    for (size_t i = 0, j = r.size() - 1; i < r.size(); j = i++)
      if ((r[i].y > y) != (r[j].y > y) &&
          x < (r[j].x - r[i].x) * (y - r[i].y) / (r[j].y - r[i].y) + r[i].x)
        in = !in;
  return in;
}

void hidden_in_cover(const Cover& c, double ax, double ay, double dx, double dy, double t_lo,
                     double t_hi, TIvs& hidden) {
  hidden.clear();
  if (c.rings.empty()) return;
  if (std::max(ax, ax + dx) < c.x0 || std::min(ax, ax + dx) > c.x1 || std::max(ay, ay + dy) < c.y0 ||
      std::min(ay, ay + dy) > c.y1)
    return;
  std::vector<double> ts = {t_lo, t_hi};
  const double dd = dx * dx + dy * dy;
  for (const XYs& r : c.rings)
    for (size_t i = 0; i < r.size(); ++i) {
      const geos::XY& p = r[i];
      const geos::XY& q = r[(i + 1) % r.size()];
      const double fx = q.x - p.x, fy = q.y - p.y;
      const double cross = dx * fy - dy * fx;
      const double wx = p.x - ax, wy = p.y - ay;
      if (cross != 0) {
        const double t = (wx * fy - wy * fx) / cross, u = (wx * dy - wy * dx) / cross;
        if (u >= 0 && u <= 1 && t > t_lo && t < t_hi) ts.push_back(t);
      } else if (wx * dy - wy * dx == 0) {  // on the line: its ends split it
        for (double t : {(wx * dx + wy * dy) / dd, ((q.x - ax) * dx + (q.y - ay) * dy) / dd})
          if (t > t_lo && t < t_hi) ts.push_back(t);
      }
    }
  std::sort(ts.begin(), ts.end());
  for (size_t k = 0; k + 1 < ts.size(); ++k) {
    if (!(ts[k + 1] > ts[k])) continue;
    const double tm = 0.5 * (ts[k] + ts[k + 1]);
    if (inside_rings(c.rings, ax + tm * dx, ay + tm * dy)) hidden.push_back({ts[k], ts[k + 1]});
  }
  union_ivs(hidden);
}

Shape& FillShapes::shape_of(size_t i) {
  // An area of more convex pieces than this keeps to GEOS.
  constexpr size_t MAX_PIECES = 64;
  constexpr size_t SKIP_TRIANGULATION = 8 * MAX_PIECES;
  Shape& sh = shapes_[i];
  if (sh.ready) return sh;
  sh.ready = true;
  if (auto pieces = convex_rings(*fm_.ops[i])) {
    sh.pieces = std::move(*pieces);
    sh.empty = sh.pieces.empty();
    return sh;
  }
  sh.area = fill_area(*fm_.ops[i]);
  sh.empty = geos::is_empty(sh.area.get());
  if (sh.empty) return sh;
  XYs convex = convex_outline(sh.area.get());
  if (!convex.empty()) {
    sh.pieces.push_back(make_convex(std::move(convex)));
    return sh;
  }
  // Every vertex of an area is a corner of one of its triangles, three
  // to a triangle, and every ring repeats its first point: an area of
  // more than SKIP_TRIANGULATION points has more than MAX_PIECES
  // triangles, so it goes to the overlay without the triangulation
  // (the Delaunay improvement of large outlines is slow).
  if (static_cast<size_t>(geos::num_points(sh.area.get())) > SKIP_TRIANGULATION) {
    sh.overlay = true;
    return sh;
  }
  // Areas the triangulation refuses (GEOS fails on some repaired
  // outlines) go through the overlay as well.
  geos::Geom tri;
  try {
    tri = geos::constrained_triangulation(sh.area.get());
  } catch (const geos::Error&) {
  }
  const int nt = tri ? geos::num_geometries(tri.get()) : 0;
  if (!tri || static_cast<size_t>(nt) > MAX_PIECES) {
    sh.overlay = true;
    return sh;
  }
  for (int t = 0; t < nt; ++t) {
    XYs v = convex_outline(geos::geometry_n(tri.get(), t));
    if (!v.empty()) sh.pieces.push_back(make_convex(std::move(v)));  // slivers drop out
  }
  return sh;
}

// Cuts area g into tiles of at most TILE_POINTS vertices, halving it along
// its longer side until they are that small.
void FillShapes::tile(Shape& sh, geos::Geom g, int depth) {
  constexpr int TILE_POINTS = 256;
  if (geos::is_empty(g.get())) return;
  double x0, y0, x1, y1;
  geos::bounds(g.get(), x0, y0, x1, y1);
  if (geos::num_points(g.get()) <= TILE_POINTS || depth >= 16) {
    sh.tiles.push_back(std::move(g));
    sh.tile_box.push_back({x0, y0, x1, y1});
    return;
  }
  // Halves along the longer side; both halves share the cut line.
  const bool vertical = x1 - x0 >= y1 - y0;
  const double c = vertical ? 0.5 * (x0 + x1) : 0.5 * (y0 + y1);
  // Rectangle clipping is linear in the vertices, where an overlay of
  // an area of thousands of vertices takes GEOS a good part of a second
  // per cut; a clipped half that comes out invalid is cut again by an
  // overlay.
  auto half = [&](double hx0, double hy0, double hx1, double hy1) {
    geos::Geom h;
    try {
      h = geos::clip_by_rect(g.get(), hx0, hy0, hx1, hy1);
    } catch (const geos::Error&) {
    }
    if (!h || !geos::is_valid(h.get())) {
      const geos::Geom b = geos::box(hx0, hy0, hx1, hy1);
      h = geos::intersection(g.get(), b.get());
    }
    tile(sh, std::move(h), depth + 1);
  };
  if (vertical) {
    half(x0, y0, c, y1);
    half(c, y0, x1, y1);
  } else {
    half(x0, y0, x1, c);
    half(x0, c, x1, y1);
  }
}

// An area made of convex rings has those as its tiles.
void FillShapes::tiles_of(Shape& sh) {
  if (sh.area) {
    tile(sh, geos::clone(sh.area.get()), 0);
    return;
  }
  for (const Convex& v : sh.pieces) {
    sh.tiles.push_back(geos::polygon(v.v));
    double x0, y0, x1, y1;
    geos::bounds(sh.tiles.back().get(), x0, y0, x1, y1);
    sh.tile_box.push_back({x0, y0, x1, y1});
  }
}

// The union of the tiles of fills `ids` within the window, cut to it: by
// plain rectangle clipping when `fast`, which is several times faster than
// an overlay but can give an invalid result where a tile touches the
// window's sides, else by overlays. Null when nothing lies in the window.
geos::Geom FillShapes::joined(const std::vector<size_t>& ids, double wx0, double wy0, double wx1,
                              double wy1, bool fast) {
  const geos::Geom win = fast ? nullptr : geos::box(wx0, wy0, wx1, wy1);
  std::vector<geos::Geom> parts;
  for (size_t id : ids) {
    Shape& sh = shape_of(id);
    if (sh.tiles.empty()) tiles_of(sh);
    for (size_t t = 0; t < sh.tiles.size(); ++t) {
      const auto& b = sh.tile_box[t];
      if (b[2] < wx0 || b[0] > wx1 || b[3] < wy0 || b[1] > wy1) continue;
      work_ += geos::num_points(sh.tiles[t].get());
      geos::Geom part = fast ? geos::clip_by_rect(sh.tiles[t].get(), wx0, wy0, wx1, wy1)
                             : geos::intersection(sh.tiles[t].get(), win.get());
      if (!geos::is_empty(part.get())) parts.push_back(std::move(part));
    }
  }
  if (parts.empty()) return nullptr;
  return parts.size() == 1 ? std::move(parts[0]) : geos::union_all(std::move(parts));
}

const Cover& FillShapes::window_cover(const std::vector<size_t>& ids, double hw, double x0,
                                      double y0, double x1, double y1) {
  // GEOS's fixed cost per cover, in vertices.
  constexpr double COVER_COST = 64;
  work_ += COVER_COST;
  const double m = 2.0 * hw;
  const double wx0 = x0 - m, wy0 = y0 - m, wx1 = x1 + m, wy1 = y1 + m;
  // An invalid union from the fast cut is built again by overlays.
  geos::Geom u;
  try {
    u = joined(ids, wx0, wy0, wx1, wy1, true);
    if (u && !geos::is_valid(u.get())) u = joined(ids, wx0, wy0, wx1, wy1, false);
  } catch (const geos::Error&) {
    u = joined(ids, wx0, wy0, wx1, wy1, false);
  }
  cover_ = Cover{};
  if (!u) return cover_;
  work_ += geos::num_points(u.get());
  geos::Geom g = geos::buffer(u.get(), -hw, 8, GEOSBUF_CAP_ROUND, GEOSBUF_JOIN_ROUND);
  collect_rings(g.get(), cover_.rings);
  if (!cover_.rings.empty()) geos::bounds(g.get(), cover_.x0, cover_.y0, cover_.x1, cover_.y1);
  return cover_;
}

}  // namespace plotmill::clean_imp
