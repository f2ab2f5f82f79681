// What the files of the cleaning stage share, and nothing else: the helpers
// of the segment arrays and of raster sampling, the plane geometry of convex
// pieces, the box grid, the fills' shapes and covers of the exact hidden
// test, and the collinearity keys. Only the files of src/core/clean/
// include this header; the stage's contract is core/clean.h.
//
// Units as there: segment rows in grid units (millimetres × Q); the plane
// geometry of the exact hidden test in paper millimetres.
#pragma once

#include "core/clean.h"
#include "platform/geos.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace plotmill::clean_imp {

// ------------------------------------------------------ segment arrays

// Copies the four values of a row (no library call for so few values).
inline void copy4(const int64_t* src, int64_t* dst) {
  dst[0] = src[0];
  dst[1] = src[1];
  dst[2] = src[2];
  dst[3] = src[3];
}

inline void push_seg(Segments& out, const int64_t* row, int64_t st, int64_t sq) {
  for (int k = 0; k < 4; ++k) out.seg.push_back(row[k]);
  out.sst.push_back(st);
  out.ssq.push_back(sq);
}

inline void reserve_segs(Segments& s, size_t n) {
  s.seg.reserve(4 * n);
  s.sst.reserve(n);
  s.ssq.reserve(n);
}

inline void resize_segs(Segments& s, size_t n) {
  s.seg.resize(4 * n);
  s.sst.resize(n);
  s.ssq.resize(n);
}

// Keeps the rows i with keep[i] set, in order, at the front of the arrays.
template <class Flags>
size_t compact(Segments& s, const Flags& keep) {
  size_t w = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!keep[i]) continue;
    if (w != i) {
      copy4(&s.seg[4 * i], &s.seg[4 * w]);
      s.sst[w] = s.sst[i];
      s.ssq[w] = s.ssq[i];
    }
    ++w;
  }
  resize_segs(s, w);
  return w;
}

// Reverses rows whose second endpoint is smaller in (x, then y) order.
void orient_canonical(std::vector<int64_t>& S);

// ------------------------------------------------------- raster sampling

// Nearest integer, halves to even, for |v| < 2^51; avoids a library call in
// the sampling loops on targets without a rounding instruction.
inline double rint_fast(double v) {
  constexpr double MAGIC = 6755399441055744.0;  // 1.5 × 2^52
  return (v + MAGIC) - MAGIC;
}

// Cell index of a sample coordinate: nearest, halves to even, clamped to
// 0 … size − 1. Clamping first keeps the value in the fast rounding's range
// without changing the result.
inline int cell_of(double v, int size) {
  const double c = rint_fast(std::clamp(v, -1.0, static_cast<double>(size)));
  return static_cast<int>(std::clamp(c, 0.0, static_cast<double>(size - 1)));
}

// Calls fn(column, row) for every sample of a segment on a W × H raster and
// stops early when fn returns false; returns whether it ran to the end.
template <class Fn>
bool for_each_cell(const detail::SampleRun& r, int W, int H, Fn&& fn) {
  const double nn = static_cast<double>(std::max<int64_t>(r.n, 1));
  for (int64_t j = 0; j <= r.n; ++j) {
    const double jd = static_cast<double>(j);
    if (!fn(cell_of(r.x1 + jd * r.dx / nn, W), cell_of(r.y1 + jd * r.dy / nn, H))) return false;
  }
  return true;
}

// The box of a fill over its rings of at least 3 points, millimetres, as
// {x0, y0, x1, y1}; inverted (x0 > x1) when it has no such ring.
std::array<double, 4> fill_box(const Fill& f);
// The cells of a fill's box on a map of `rm` cells per millimetre and W × H
// cells, two cells wider on every side (the cells its edges reach, and one
// more for a dilation by one cell), clamped to the map, as {c0, r0, c1, r1};
// nullopt when the fill has no ring of at least 3 points or lies wholly off
// the map. Non-finite or far-off box sides clamp to the map's edges.
std::optional<std::array<int, 4>> fill_cells(const Fill& f, double rm, int W, int H);

// ----------------------------------------- plane geometry (millimetres)

using XYs = std::vector<geos::XY>;

// Signed area of a ring, positive when counter-clockwise.
double ring_area(const XYs& pts);

// The vertices of ring pts as a convex polygon, counter-clockwise, without
// repeated or collinear vertices; empty when the ring does not bound one
// simple convex area (a star whose turns all go one way winds more than
// once: its edges change their x direction more than twice).
XYs convex_ring(const XYs& pts);

// The outline of a single convex polygon without holes, as convex_ring
// gives it; empty for any other area.
XYs convex_outline(const GEOSGeometry* g);

// Stretches of a segment as parameter intervals [t0, t1] within [0, 1].
using TIv = std::pair<double, double>;
using TIvs = std::vector<TIv>;

// Sorts and merges overlapping or touching intervals, dropping empty ones.
void union_ivs(TIvs& v);

// out = a minus b; a and b sorted and disjoint.
void subtract_ivs(const TIvs& a, const TIvs& b, TIvs& out);

// A convex polygon, counter-clockwise, with its sides as half-planes: a
// point p is inside side j when nx·p.x + ny·p.y ≥ c (inward unit normal).
struct Convex {
  XYs v;
  std::vector<std::array<double, 3>> hp;  // nx, ny, c per side v[j] → v[j + 1]
};

Convex make_convex(XYs v);

// The part t ∈ [t0, t1] of a + t·d inside a convex polygon shrunk by
// `inset`: every side's inward distance at least `inset`. False when
// nothing is inside.
bool clip_convex(const Convex& cv, double ax, double ay, double dx, double dy, double inset,
                 double& t0, double& t1);

// Whether the point lies strictly inside the convex polygon shrunk by inset.
bool inside_convex(const Convex& cv, double x, double y, double inset);

// Whether segment a + t·d (t ∈ [0, 1]) comes within r of a convex polygon.
bool seg_convex_near(const Convex& cv, double ax, double ay, double dx, double dy, double r);

// The stretch of segment a + t·d hidden under the union of convex polygons
// shrunk by hw: in the union and at least hw from its boundary. The
// boundary is every edge piece whose outer side no other polygon covers.
// For a point (d = 0) `hidden` is {[0, 1]} when it lies strictly so.
void hidden_convex_union(const std::vector<const Convex*>& P, double ax, double ay, double dx,
                         double dy, double hw, TIvs& hidden);

// A fill whose rings are convex and do not overlap (the triangles of
// plotted solids, strips and fans) covers the union of its rings under
// either fill rule, so its convex pieces come straight from the rings,
// without unions through GEOS. Absent for any other fill, and beyond 64
// rings, where the pairwise test would cost more than the overlay.
std::optional<std::vector<Convex>> convex_rings(const Fill& f);

// ------------------------------------------------------------- box grid

// Fill boxes bucketed on a uniform grid (flat arrays): the query of the
// exact test runs once per candidate segment, so it allocates nothing and
// builds no geometry. Cells are about as large as the page shared out among
// the boxes; a box is listed in every cell it meets. Borrows the boxes.
class BoxGrid {
 public:
  explicit BoxGrid(const std::vector<std::array<double, 4>>& box);

  // The boxes meeting [x0, x1] × [y0, y1] (boundaries included), ascending.
  void query(double x0, double y0, double x1, double y1, std::vector<size_t>& out);

  static bool valid(const std::array<double, 4>& b) {
    return b[0] <= b[2] && b[1] <= b[3] && std::isfinite(b[2] - b[0]) && std::isfinite(b[3] - b[1]);
  }

 private:
  std::array<int, 4> cells(double x0, double y0, double x1, double y1) const;

  const std::vector<std::array<double, 4>>& box_;
  double x0_ = 0, y0_ = 0, cs_ = 1;
  int nx_ = 0, ny_ = 0;
  std::vector<size_t> start_;  // cell c lists ids_[start_[c] .. start_[c + 1])
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> seen_;  // stamp of the last query that met each box
  uint32_t stamp_ = 0;
};

// ---------------------------------------------- fills' shapes and covers

// The filled area of a map fill as the exact test uses it, as convex pieces
// so that most tests need no overlay: the fill's own rings when they are
// convex and apart, else the area from GEOS, itself when convex or as its
// triangles. An area of very many pieces keeps to GEOS.
struct Shape {
  bool ready = false;
  bool empty = false;
  bool overlay = false;  // tested through a GEOS cover
  geos::Geom area;  // none when the pieces are the fill's rings
  std::vector<Convex> pieces;
  // For the overlay: the area cut into tiles of few vertices each, with
  // their boxes, built on first use.
  std::vector<geos::Geom> tiles;
  std::vector<std::array<double, 4>> tile_box;
};

// A shrunk cover from GEOS, kept as its rings for a plain line clip.
struct Cover {
  std::vector<XYs> rings;  // closing point not repeated
  double x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

// Even-odd point-in-area over all rings of a cover.
bool inside_rings(const std::vector<XYs>& rings, double x, double y);

// The stretch of segment a + t·d (t_lo ≤ t ≤ t_hi) inside the cover: split
// at every crossing with a ring, each part classified by its middle point.
void hidden_in_cover(const Cover& c, double ax, double ay, double dx, double dy, double t_lo,
                     double t_hi, TIvs& hidden);

// The shapes of the fills of a fill map, each built on first use, and the
// shrunk covers of the areas that are not convex pieces. Borrows the map.
class FillShapes {
 public:
  explicit FillShapes(const FillMap& fm) : fm_(fm), shapes_(fm.ops.size()) {}

  // The shape of map fill i, built once.
  const Shape& shape(size_t i) { return shape_of(i); }

  // The union of the areas of map fills `ids` shrunk by hw, built by GEOS
  // and cut to a window around the box [x0, x1] × [y0, y1] first. A disc of
  // radius hw around a point of the box lies wholly inside the window when
  // the window reaches 2 hw beyond the box, so the shrunk union of the cut
  // areas agrees with the shrunk union of the whole areas along a segment in
  // the box, while the work follows the few edges near it rather than whole
  // copper pours or hatched regions of thousands of vertices. Valid until
  // the next call.
  const Cover& window_cover(const std::vector<size_t>& ids, double hw, double x0, double y0,
                            double x1, double y1);

  // The work the covers have taken so far: a fixed share per cover for
  // GEOS's own overhead plus the vertices clipped and joined.
  double work() const { return work_; }

 private:
  Shape& shape_of(size_t i);
  void tiles_of(Shape& sh);
  void tile(Shape& sh, geos::Geom g, int depth);
  geos::Geom joined(const std::vector<size_t>& ids, double wx0, double wy0, double wx1, double wy1,
                    bool fast);

  const FillMap& fm_;
  std::vector<Shape> shapes_;
  Cover cover_;
  double work_ = 0;
};

// ------------------------------------------------------------------ dots

// Takes the zero-length rows out of `s` as dot rows (x, y, style id, paint
// order), in input order.
std::vector<int64_t> take_dots(Segments& s);

// One dot per (x, y, style): the one painted first; the rows come sorted by
// (x, y, style id, paint order).
std::vector<int64_t> unique_dots(const std::vector<int64_t>& dots);

// ------------------------------------------------------ collinearity keys

// Collinearity key of one segment row: rows with equal (kind, akey, off) lie
// on one line and measure positions t1, t2 along one common direction.
// `i` makes the key of a short oblique row unique.
struct LineKey {
  int64_t kind;  // 0 horizontal, 1 vertical, 2 oblique
  int64_t akey;  // oblique: angle in 1/20,000 rad; short oblique: unique
  int64_t off, t1, t2;
};
LineKey line_key(const int64_t* r, size_t i);

// (kind, angle key) as one int64 in the same order: kind in the high bits,
// the angle key offset to be non-negative (short-oblique keys go down to
// −10^9 − N).
inline int64_t kind_angle(int64_t kind, int64_t akey) {
  return kind * (int64_t{1} << 40) + (akey + (int64_t{1} << 39));
}

// Line keys with kind and angle key folded into one column.
struct PackedKeys {
  BigVec<int64_t> ka, off, t1, t2;
};
PackedKeys packed_keys(const std::vector<int64_t>& S);

}  // namespace plotmill::clean_imp
