// The exact hidden-line test: each candidate of the raster pass against the
// filled areas of the fills painted at or after it, in paper millimetres.
// A segment is hidden where it lies inside their union shrunk by half its
// line width; it stays whole, goes, or is cut into its visible pieces.
#include "core/clean/clean_imp.h"
#include "core/page_geom.h"
#include "core/rounding.h"

#include <cmath>

namespace plotmill {
namespace {

using namespace clean_imp;

constexpr double MIN_PART = 0.02;       // mm: shorter visible parts vanish
constexpr double WHOLE_TOL = 0.005;     // mm: this little hidden keeps a line whole
constexpr double OVERLAY_STEP = 10.0;   // mm
// A stretch longer than this many steps (beyond any sheet) goes through in
// this many longer windows: a broken file's lines of hundreds of metres
// would otherwise take tens of thousands of covers each.
constexpr int MAX_WINDOWS = 256;

// A candidate segment a → b in millimetres.
struct SegMm {
  double ax, ay, bx, by, dx, dy;
  bool is_point;
  double hw;  // half the line width, at least 0.02 mm
  size_t lo;  // the first map fill painted at or after it
};

SegMm seg_mm(const Segments& segs, size_t i, const FillMap& fm, const std::vector<Style>& styles) {
  SegMm s;
  const int64_t* r = &segs.seg[4 * i];
  const double q = static_cast<double>(Q);
  s.ax = static_cast<double>(r[0]) / q, s.ay = static_cast<double>(r[1]) / q;
  s.bx = static_cast<double>(r[2]) / q, s.by = static_cast<double>(r[3]) / q;
  s.dx = s.bx - s.ax, s.dy = s.by - s.ay;
  s.is_point = r[0] == r[2] && r[1] == r[3];
  s.lo = static_cast<size_t>(
      std::lower_bound(fm.fseq.begin(), fm.fseq.end(), segs.ssq[i]) - fm.fseq.begin());
  const int64_t sid = segs.sst[i];
  const double width =
      sid >= 0 && static_cast<size_t>(sid) < styles.size() ? styles[sid].width_mm : 0.0;
  s.hw = std::max(width / 2.0, 0.02);
  return s;
}

// The fills that can hide part of a segment.
struct NearFills {
  std::vector<size_t> ids;            // map fills, ascending
  std::vector<const Convex*> polys;   // their convex pieces near the segment
  bool overlay = false;               // some go through a GEOS cover
};

// Fills painted at or after the segment whose boxes meet its box; of those,
// only fills within hw of the segment can touch a disc of radius hw around
// one of its points, so the others change nothing. `near_ids` is scratch.
void near_fills(const SegMm& s, BoxGrid& grid, const std::vector<std::array<double, 4>>& box,
                FillShapes& shapes, std::vector<size_t>& near_ids, NearFills& nf) {
  nf.ids.clear();
  nf.polys.clear();
  nf.overlay = false;
  grid.query(std::min(s.ax, s.bx), std::min(s.ay, s.by), std::max(s.ax, s.bx), std::max(s.ay, s.by),
             near_ids);
  for (size_t id : near_ids) {
    if (id < s.lo) continue;
    const Shape& sh = shapes.shape(id);
    if (sh.empty) continue;
    if (sh.overlay) {
      const Convex bb = make_convex({{box[id][0], box[id][1]}, {box[id][2], box[id][1]},
                                     {box[id][2], box[id][3]}, {box[id][0], box[id][3]}});
      if (!seg_convex_near(bb, s.ax, s.ay, s.dx, s.dy, s.hw)) continue;
      nf.overlay = true;
      nf.ids.push_back(id);
      continue;
    }
    bool near = false;
    for (const Convex& v : sh.pieces)
      if (seg_convex_near(v, s.ax, s.ay, s.dx, s.dy, s.hw)) {
        nf.polys.push_back(&v);
        near = true;
      }
    if (near) nf.ids.push_back(id);
  }
}

// The hidden stretch under fills some of which go through GEOS covers. A
// long segment goes through in stretches of at most OVERLAY_STEP, each with
// a window of its own: the work then follows the area near the segment,
// not the whole box of a long oblique line over a large pour. `part` is
// scratch.
void hidden_by_overlay(const SegMm& s, const std::vector<size_t>& ids,
                       const std::vector<std::array<double, 4>>& box, FillShapes& shapes,
                       TIvs& hidden, TIvs& part) {
  const double ax = s.ax, ay = s.ay, dx = s.dx, dy = s.dy, hw = s.hw;
  const bool is_point = s.is_point;
  // Only the stretch within 2 hw of the fills' boxes can be hidden.
  double fx0 = INFINITY, fy0 = INFINITY, fx1 = -INFINITY, fy1 = -INFINITY;
  for (size_t id : ids) {
    fx0 = std::min(fx0, box[id][0] - 2 * hw);
    fy0 = std::min(fy0, box[id][1] - 2 * hw);
    fx1 = std::max(fx1, box[id][2] + 2 * hw);
    fy1 = std::max(fy1, box[id][3] + 2 * hw);
  }
  const Convex fbox = make_convex({{fx0, fy0}, {fx1, fy0}, {fx1, fy1}, {fx0, fy1}});
  double t_in = 0, t_out = 1;
  const bool meets = is_point || clip_convex(fbox, ax, ay, dx, dy, 0, t_in, t_out);
  const double len = std::sqrt(dx * dx + dy * dy) * (t_out - t_in);
  const int steps = !meets      ? 0
                    : is_point ? 1
                               : static_cast<int>(std::clamp(std::ceil(len / OVERLAY_STEP), 1.0,
                                                             static_cast<double>(MAX_WINDOWS)));
  hidden.clear();
  for (int k = 0; k < steps; ++k) {
    const double ta = k == 0 ? t_in : t_in + (t_out - t_in) * k / steps;
    const double tb = k + 1 == steps ? t_out : t_in + (t_out - t_in) * (k + 1) / steps;
    const double xa = ax + ta * dx, ya = ay + ta * dy, xb = ax + tb * dx, yb = ay + tb * dy;
    const Cover& c = shapes.window_cover(ids, hw, std::min(xa, xb), std::min(ya, yb),
                                         std::max(xa, xb), std::max(ya, yb));
    if (is_point) {
      if (!c.rings.empty() && inside_rings(c.rings, ax, ay)) hidden.push_back({0, 1});
    } else {
      hidden_in_cover(c, ax, ay, dx, dy, ta, tb, part);
      hidden.insert(hidden.end(), part.begin(), part.end());
    }
  }
  union_ivs(hidden);
}

// The hidden stretch of the segment, as parameter intervals of it.
void hidden_stretch(const SegMm& s, const NearFills& nf, const std::vector<std::array<double, 4>>& box,
                    FillShapes& shapes, TIvs& hidden, TIvs& part) {
  if (!nf.overlay && nf.polys.size() == 1) {
    // One convex area shrinks to a convex area: a plain clip.
    const Convex& v = *nf.polys[0];
    double t0, t1;
    hidden.clear();
    if (s.is_point ? inside_convex(v, s.ax, s.ay, s.hw) : clip_convex(v, s.ax, s.ay, s.dx, s.dy, s.hw, t0, t1))
      hidden.push_back(s.is_point ? TIv{0, 1} : TIv{t0, t1});
  } else if (!nf.overlay) {
    hidden_convex_union(nf.polys, s.ax, s.ay, s.dx, s.dy, s.hw, hidden);
  } else {
    hidden_by_overlay(s, nf.ids, box, shapes, hidden, part);
  }
}

// The verdict on segment i with hidden stretch `hidden`: hidden, kept
// whole, or cut into its visible pieces of at least MIN_PART. `vis` is
// scratch.
void settle(const SegMm& s, size_t i, const TIvs& hidden, TIvs& vis, detail::ExactResult& out) {
  static const TIvs WHOLE = {{0.0, 1.0}};
  auto to_grid = [](double mm) { return round_even(mm * static_cast<double>(Q)); };
  if (s.is_point) {
    if (!hidden.empty())
      ++out.hidden;
    else
      out.results.push_back({i, true, {}});
    return;
  }
  const double ax = s.ax, ay = s.ay, bx = s.bx, by = s.by, dx = s.dx, dy = s.dy;
  const double len = std::sqrt(dx * dx + dy * dy);
  subtract_ivs(WHOLE, hidden, vis);
  double vislen = 0;
  for (const TIv& v : vis) vislen += (v.second - v.first) * len;
  if (vislen < MIN_PART) {
    ++out.hidden;
    return;
  }
  if (vislen > len - WHOLE_TOL) {
    out.results.push_back({i, true, {}});
    return;
  }
  ++out.cut;
  for (const TIv& v : vis) {
    if ((v.second - v.first) * len < MIN_PART) continue;
    const double xa = v.first == 0 ? ax : ax + v.first * dx, ya = v.first == 0 ? ay : ay + v.first * dy;
    const double xb = v.second == 1 ? bx : ax + v.second * dx, yb = v.second == 1 ? by : ay + v.second * dy;
    out.results.push_back({i, false, {to_grid(xa), to_grid(ya), to_grid(xb), to_grid(yb)}});
  }
}

}  // namespace

namespace detail {

ExactResult exact_hidden(const Segments& segs, const std::vector<size_t>& cand, const FillMap& fm,
                         const std::vector<Style>& styles, double overlay_work) {
  ExactResult out;
  out.results.reserve(cand.size() + cand.size() / 4);
  const size_t nops = fm.ops.size();

  // Boxes of the map fills over their rings of at least 3 points.
  std::vector<std::array<double, 4>> box(nops);
  for (size_t i = 0; i < nops; ++i) box[i] = fill_box(*fm.ops[i]);
  BoxGrid grid(box);
  FillShapes shapes(fm);

  std::vector<size_t> near_ids;
  NearFills nf;
  TIvs hidden, vis, part;
  for (size_t i : cand) {
    const SegMm s = seg_mm(segs, i, fm, styles);
    near_fills(s, grid, box, shapes, near_ids, nf);
    if (nf.ids.empty()) {
      out.results.push_back({i, true, {}});
      continue;
    }
    // Past the work limit of the covers, a segment that needs one is kept
    // whole: a broken file's overlapping areas of hundreds of metres could
    // otherwise hold the page for hours.
    if (nf.overlay && shapes.work() >= overlay_work) {
      ++out.unsettled;
      out.results.push_back({i, true, {}});
      continue;
    }
    hidden_stretch(s, nf, box, shapes, hidden, part);
    settle(s, i, hidden, vis, out);
  }
  return out;
}

}  // namespace detail
}  // namespace plotmill
