#include "core/clean.h"

#include "core/extract.h"
#include "core/rows.h"
#include "platform/geos.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <numeric>
#include <tuple>

namespace plotmill {
namespace {

// ------------------------------------------------------------------ helpers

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

// OpenCV reports exhausted memory as cv::Exception; the engine expects
// std::bad_alloc so that the page fails as "MEMORY".
template <class Fn>
decltype(auto) cv_guard(Fn&& fn) {
  try {
    return fn();
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
    throw;
  }
}

cv::Mat zeros_mat(int rows, int cols, int type) {
  return cv_guard([&] { return cv::Mat(rows, cols, type, cv::Scalar(0)); });
}

// A zeroed raster whose cells live in `store` (large rasters: bigmem).
cv::Mat big_mat(int rows, int cols, int type, bigmem::Buffer& store) {
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * CV_ELEM_SIZE(type);
  store = bigmem::Buffer(bytes);
  return cv::Mat(rows, cols, type, store.data());
}

// Copies the four values of a row (no library call for so few values).
inline void copy4(const int64_t* src, int64_t* dst) {
  dst[0] = src[0];
  dst[1] = src[1];
  dst[2] = src[2];
  dst[3] = src[3];
}

void push_seg(Segments& out, const int64_t* row, int64_t st, int64_t sq) {
  for (int k = 0; k < 4; ++k) out.seg.push_back(row[k]);
  out.sst.push_back(st);
  out.ssq.push_back(sq);
}

void reserve_segs(Segments& s, size_t n) {
  s.seg.reserve(4 * n);
  s.sst.reserve(n);
  s.ssq.reserve(n);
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
  s.seg.resize(4 * w);
  s.sst.resize(w);
  s.ssq.resize(w);
  return w;
}

// Reverses rows whose second endpoint is smaller in (x, then y) order.
void orient_canonical(std::vector<int64_t>& S) {
  const size_t n = S.size() / 4;
  for (size_t i = 0; i < n; ++i) {
    int64_t* r = &S[4 * i];
    if (r[0] > r[2] || (r[0] == r[2] && r[1] > r[3])) {
      std::swap(r[0], r[2]);
      std::swap(r[1], r[3]);
    }
  }
}

// ---------------------------------------------------------- raster of fills

// Rings of a fill in quarter cells of a raster of `rm` cells per millimetre
// whose cell (0, 0) lies at cell (ox, oy) of the page raster; rings of fewer
// than 3 points and rings with non-finite points are left out. Far-away
// vertices are first clipped to a box around the raster so that the integer
// coordinates cannot overflow; inside the box the area is unchanged.
void quarter_cell_rings(const Fill& f, double rm, int ox, int oy, int W, int H,
                        std::vector<std::vector<cv::Point>>& out) {
  constexpr double LIMIT = 268435456.0;  // 2^28 quarter cells
  out.clear();
  std::vector<cv::Point2d> ring, clipped;
  for (const Ring& r : f.polys) {
    if (r.size() < 3) continue;
    ring.clear();
    bool finite = true, far = false;
    for (const PointD& p : r) {
      const double x = (p.x * rm - ox) * 4.0, y = (p.y * rm - oy) * 4.0;
      if (!std::isfinite(x) || !std::isfinite(y)) finite = false;
      if (std::fabs(x) > LIMIT || std::fabs(y) > LIMIT) far = true;
      ring.push_back({x, y});
    }
    if (!finite) continue;
    if (far) {
      // Sutherland–Hodgman against a box two cells beyond the raster: it keeps
      // the winding of every point inside the box, so the filled cells do not
      // change.
      const double bx0 = -8, by0 = -8, bx1 = 4.0 * W + 8, by1 = 4.0 * H + 8;
      for (int side = 0; side < 4 && !ring.empty(); ++side) {
        auto inside = [&](const cv::Point2d& p) {
          switch (side) {
            case 0: return p.x >= bx0;
            case 1: return p.x <= bx1;
            case 2: return p.y >= by0;
            default: return p.y <= by1;
          }
        };
        auto cross = [&](const cv::Point2d& a, const cv::Point2d& b) {
          const double v = side == 0 ? bx0 : side == 1 ? bx1 : side == 2 ? by0 : by1;
          const double t = side < 2 ? (v - a.x) / (b.x - a.x) : (v - a.y) / (b.y - a.y);
          return cv::Point2d(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y));
        };
        clipped.clear();
        for (size_t i = 0; i < ring.size(); ++i) {
          const cv::Point2d& a = ring[(i + ring.size() - 1) % ring.size()];
          const cv::Point2d& b = ring[i];
          if (inside(b)) {
            if (!inside(a)) clipped.push_back(cross(a, b));
            clipped.push_back(b);
          } else if (inside(a)) {
            clipped.push_back(cross(a, b));
          }
        }
        ring.swap(clipped);
      }
      if (ring.size() < 3) continue;
    }
    std::vector<cv::Point> q;
    q.reserve(ring.size());
    for (const auto& p : ring)
      q.emplace_back(static_cast<int>(round_even(p.x)), static_cast<int>(round_even(p.y)));
    out.push_back(std::move(q));
  }
}

// Fills all rings of one fill together, even-odd, 2 fractional bits.
void fill_rings(cv::Mat& img, const std::vector<std::vector<cv::Point>>& rings, double value) {
  if (rings.empty()) return;
  cv_guard([&] { cv::fillPoly(img, rings, cv::Scalar(value), cv::LINE_8, 2); });
}

// ------------------------------------------------------------ filled areas

using XYs = std::vector<geos::XY>;

double ring_area(const XYs& pts) {
  double s = 0;
  for (size_t i = 0, n = pts.size(); i < n; ++i) {
    const auto& a = pts[i];
    const auto& b = pts[(i + 1) % n];
    s += a.x * b.y - b.x * a.y;
  }
  return 0.5 * s;
}

// The filled area of a fill in millimetres: an empty polygon when there is
// none, repaired when not valid.
geos::Geom fill_area(const Fill& f) {
  geos::Geom g = shape(f.polys, f.evenodd);
  if (!g) return geos::empty_polygon();
  if (!geos::is_valid(g.get())) return geos::make_valid(g.get());
  return g;
}

// The vertices of ring pts as a convex polygon, counter-clockwise, without
// repeated or collinear vertices; empty when the ring does not bound one
// simple convex area (a star whose turns all go one way winds more than
// once: its edges change their x direction more than twice).
XYs convex_ring(const XYs& pts) {
  XYs v;
  for (const auto& p : pts)
    if (v.empty() || p.x != v.back().x || p.y != v.back().y) v.push_back(p);
  while (v.size() > 1 && v.front().x == v.back().x && v.front().y == v.back().y) v.pop_back();
  if (v.size() < 3) return {};
  if (ring_area(v) < 0) std::reverse(v.begin(), v.end());
  // Drop collinear vertices; any right turn means not convex.
  XYs c;
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& a = v[(i + n - 1) % n];
    const auto& b = v[i];
    const auto& d = v[(i + 1) % n];
    const double cr = (b.x - a.x) * (d.y - b.y) - (b.y - a.y) * (d.x - b.x);
    if (cr < 0) return {};
    if (cr > 0) c.push_back(b);
  }
  if (c.size() < 3) return {};
  int flips = 0, last = 0;
  for (size_t i = 0; i <= c.size(); ++i) {
    const double dx = c[(i + 1) % c.size()].x - c[i % c.size()].x;
    const int sgn = (dx > 0) - (dx < 0);
    if (sgn == 0) continue;
    if (last != 0 && sgn != last) ++flips;
    last = sgn;
  }
  return flips <= 2 ? c : XYs{};
}

// The outline of a single convex polygon without holes, as convex_ring
// gives it; empty for any other area.
XYs convex_outline(const GEOSGeometry* g) {
  if (geos::type_id(g) != GEOS_POLYGON || geos::is_empty(g) || geos::num_interior_rings(g) != 0)
    return {};
  XYs pts = geos::coords(geos::exterior_ring(g));
  if (!pts.empty()) pts.pop_back();  // closing point
  return convex_ring(pts);
}

}  // namespace

// ================================================================ dedupe

namespace detail {

Segments canon_dedupe(Segments segs) {
  const size_t n = segs.size();
  if (n == 0) return segs;
  std::vector<int64_t>& S = segs.seg;
  const std::vector<int64_t>& st = segs.sst;
  const std::vector<int64_t>& sq = segs.ssq;
  orient_canonical(S);
  // Rows equal in style and coordinates form one run. A line keeps its
  // latest copy; a zero-length row (a dot to be) keeps its earliest, as dots
  // do. Paint order is thus chosen per run rather than sorted on.
  const rows::RowPacker pk(n, {{st.data()}, {&S[0], 4}, {&S[1], 4}, {&S[2], 4}, {&S[3], 4}});
  if (pk.exact()) {
    // The key holds the whole row: sort it with the paint order as payload
    // and write the surviving rows back from the keys, in place.
    const BigVec<rows::KV> a = rows::packed_sorted(n, pk, [&](size_t i) { return sq[i]; });
    size_t w = 0;
    for (size_t p = 0; p < n;) {
      size_t e = p + 1;
      int64_t lo_sq = a[p].v, hi_sq = a[p].v;
      for (; e < n && a[e].hi == a[p].hi && a[e].lo == a[p].lo; ++e) {
        lo_sq = std::min(lo_sq, a[e].v);
        hi_sq = std::max(hi_sq, a[e].v);
      }
      int64_t* r = &segs.seg[4 * w];
      for (size_t k = 0; k < 4; ++k) r[k] = pk.unpack(k + 1, a[p].hi, a[p].lo);
      segs.sst[w] = pk.unpack(0, a[p].hi, a[p].lo);
      segs.ssq[w] = r[0] == r[2] && r[1] == r[3] ? lo_sq : hi_sq;
      ++w;
      p = e;
    }
    segs.seg.resize(4 * w);
    segs.sst.resize(w);
    segs.ssq.resize(w);
    return segs;
  }
  const BigVec<uint32_t> perm = rows::sort_rows(
      n, {{st.data()}, {&S[0], 4}, {&S[1], 4}, {&S[2], 4}, {&S[3], 4}, {sq.data()}});
  auto same = [&](size_t a, size_t b) {
    return st[a] == st[b] && S[4 * a] == S[4 * b] && S[4 * a + 1] == S[4 * b + 1] &&
           S[4 * a + 2] == S[4 * b + 2] && S[4 * a + 3] == S[4 * b + 3];
  };
  Segments out;
  // A quarter more room than rows: the hidden-line test appends the pieces
  // of the segments it cuts, and room left untouched costs no memory.
  reserve_segs(out, n + n / 4);
  for (size_t p = 0; p < n; ++p) {
    const size_t i = perm[p];
    const bool dot = S[4 * i] == S[4 * i + 2] && S[4 * i + 1] == S[4 * i + 3];
    if (dot ? (p == 0 || !same(perm[p - 1], i)) : (p + 1 == n || !same(i, perm[p + 1])))
      push_seg(out, &S[4 * i], st[i], sq[i]);
  }
  return out;
}

SampleRun sample_runs(const int64_t* row, double k) {
  SampleRun r;
  r.x1 = static_cast<double>(row[0]) * k;
  r.y1 = static_cast<double>(row[1]) * k;
  r.dx = static_cast<double>(row[2]) * k - r.x1;
  r.dy = static_cast<double>(row[3]) * k - r.y1;
  r.n = static_cast<int64_t>(std::ceil(std::max(std::fabs(r.dx), std::fabs(r.dy))));
  return r;
}

double dot_raster_rm(double w_mm, double h_mm) {
  return std::min(4.0, std::sqrt(60'000'000.0 / std::max(w_mm * h_mm, 1.0)));
}

}  // namespace detail

namespace {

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

// Sample-count cap per progress chunk.
constexpr int64_t CHUNK_SAMPLES = 4'000'000;

}  // namespace

// ========================================================== hidden geometry

std::optional<FillMap> build_fill_map(const std::vector<Fill>& fills, double w_mm, double h_mm,
                                      double budget) {
  FillMap fm;
  for (size_t i = 0; i < fills.size(); ++i)
    if (fills[i].opaque) fm.src.push_back(i);
  if (fm.src.empty()) return std::nullopt;
  std::stable_sort(fm.src.begin(), fm.src.end(),
                   [&](size_t a, size_t b) { return fills[a].seq < fills[b].seq; });
  for (size_t i : fm.src) {
    fm.ops.push_back(&fills[i]);
    fm.fseq.push_back(fills[i].seq);
  }
  w_mm = std::max(w_mm, 0.0);
  h_mm = std::max(h_mm, 0.0);
  fm.rm = std::min(10.0, std::sqrt(budget / std::max(w_mm * h_mm, 1.0)));
  const double hh = std::trunc(h_mm * fm.rm) + 4, ww = std::trunc(w_mm * fm.rm) + 4;
  // A raster beyond OpenCV's int sizes could never be allocated anyway.
  if (hh > INT32_MAX || ww > INT32_MAX) throw std::bad_alloc();
  const int HH = static_cast<int>(hh), WW = static_cast<int>(ww);
  const bool wide_cells = fm.ops.size() >= 65'000;
  fm.M = big_mat(HH, WW, wide_cells ? CV_32F : CV_16U, fm.cells);
  std::vector<std::vector<cv::Point>> rings;
  for (size_t i = 0; i < fm.ops.size(); ++i) {
    quarter_cell_rings(*fm.ops[i], fm.rm, 0, 0, WW, HH, rings);
    fill_rings(fm.M, rings, static_cast<double>(i + 1));
  }
  return fm;
}

namespace {

// The raster pass. A sample is visible when the largest map value within one
// cell of it (the map dilated by one cell) is at most the segment's rank.
// Instead of a dilated copy of the map, a grid of tiles bounds that value,
// from the fills' cell boxes widened by one cell: map values grow with map
// order, so the value of a cell is at most that of the last fill whose box
// holds it. A sample in a tile whose bound is at most the rank is visible
// without looking at the map; only samples in hot tiles read their 3 × 3
// cells.
constexpr int TILE = 8;

// The box of a fill over its rings of at least 3 points, millimetres, as
// {x0, y0, x1, y1}; inverted (x0 > x1) when it has no such ring.
std::array<double, 4> fill_box(const Fill& f) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const Ring& r : f.polys) {
    if (r.size() < 3) continue;
    for (const PointD& p : r) {
      x0 = std::min(x0, p.x);
      y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
  }
  return {x0, y0, x1, y1};
}

std::vector<uint32_t> tile_bounds(const FillMap& fm, int& tw, int& th) {
  const int W = fm.M.cols, H = fm.M.rows;
  tw = (W + TILE - 1) / TILE;
  th = (H + TILE - 1) / TILE;
  std::vector<uint32_t> bound(static_cast<size_t>(tw) * static_cast<size_t>(th), 0);
  // Non-finite or far-off boxes clamp to the raster's edges.
  auto cell = [](double v, int size) {
    return static_cast<int>(std::clamp(v, -1.0, static_cast<double>(size)));
  };
  for (size_t i = 0; i < fm.ops.size(); ++i) {
    const auto [x0, y0, x1, y1] = fill_box(*fm.ops[i]);
    if (!(x0 <= x1 && y0 <= y1)) continue;
    // The fill's cells lie within one cell of its vertices' box; one cell
    // more for the dilation.
    const int c0 = std::max(cell(std::floor(x0 * fm.rm) - 2, W), 0);
    const int c1 = std::min(cell(std::ceil(x1 * fm.rm) + 2, W), W - 1);
    const int r0 = std::max(cell(std::floor(y0 * fm.rm) - 2, H), 0);
    const int r1 = std::min(cell(std::ceil(y1 * fm.rm) + 2, H), H - 1);
    for (int ty = r0 / TILE; ty <= r1 / TILE; ++ty)
      for (int tx = c0 / TILE; tx <= c1 / TILE; ++tx)
        bound[static_cast<size_t>(ty) * static_cast<size_t>(tw) + static_cast<size_t>(tx)] =
            static_cast<uint32_t>(i + 1);  // later fills come later in map order
  }
  return bound;
}

// One bit per cell: set where a fill lies within one cell (the map's
// non-zero cells dilated by one cell). Rows of `words` 64-bit words.
template <class T>
BigVec<uint64_t> near_fill_bits(const cv::Mat& M, size_t& words) {
  const int W = M.cols, H = M.rows;
  words = (static_cast<size_t>(W) + 63) / 64;
  BigVec<uint64_t> bits(words * static_cast<size_t>(H));
  BigVec<uint64_t> line(words * 3);  // widened rows r − 1, r, r + 1, cyclic
  auto widen_row = [&](int r, uint64_t* dst) {
    const T* row = M.ptr<T>(r);
    uint64_t* b = dst;
    for (size_t w = 0; w < words; ++w) {
      uint64_t v = 0;
      const int c0 = static_cast<int>(w * 64), ce = std::min(c0 + 64, W);
      for (int c = c0; c < ce; ++c) v |= static_cast<uint64_t>(row[c] != T(0)) << (c - c0);
      b[w] = v;
    }
    // Widen by one cell to both sides, carrying across words.
    uint64_t prev = 0;
    for (size_t w = 0; w < words; ++w) {
      const uint64_t x = b[w], next = w + 1 < words ? b[w + 1] : 0;
      b[w] = x | (x << 1) | (prev >> 63) | (x >> 1) | (next << 63);
      prev = x;
    }
  };
  if (H == 0) return bits;
  widen_row(0, &line[0]);
  for (int r = 0; r < H; ++r) {
    const uint64_t* up = r > 0 ? &line[static_cast<size_t>((r - 1) % 3) * words] : nullptr;
    const uint64_t* mid = &line[static_cast<size_t>(r % 3) * words];
    uint64_t* down = nullptr;
    if (r + 1 < H) {
      down = &line[static_cast<size_t>((r + 1) % 3) * words];
      widen_row(r + 1, down);
    }
    uint64_t* out = &bits[static_cast<size_t>(r) * words];
    for (size_t w = 0; w < words; ++w) out[w] = mid[w] | (up ? up[w] : 0) | (down ? down[w] : 0);
  }
  return bits;
}

// Marks as candidates (flag 1) the segments with a sample within one cell of
// a fill painted at or after the segment.
template <class T>
void raster_pass(const Segments& s, const BigVec<int64_t>& rank, int64_t nops, const FillMap& fm,
                 double k, BigVec<uint8_t>& cand, const std::function<void(double)>& progress) {
  const cv::Mat& M = fm.M;
  const int W = M.cols, H = M.rows;
  int tw, th;
  const std::vector<uint32_t> bound = tile_bounds(fm, tw, th);
  size_t words;
  const BigVec<uint64_t> near = near_fill_bits<T>(M, words);
  auto tile = [&](int c, int r) {
    return static_cast<int64_t>(
        bound[static_cast<size_t>(r / TILE) * static_cast<size_t>(tw) + static_cast<size_t>(c / TILE)]);
  };
  auto near_fill = [&](int c, int r) {
    return near[static_cast<size_t>(r) * words + static_cast<size_t>(c) / 64] >> (c % 64) & 1;
  };
  // Whether the largest map value within one cell exceeds the rank.
  auto above = [&](int c, int r, int64_t lim) {
    const double l = static_cast<double>(lim);
    for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, H - 1); ++rr) {
      const T* row = M.ptr<T>(rr);
      for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, W - 1); ++cc)
        if (static_cast<double>(row[cc]) > l) return true;
    }
    return false;
  };
  // A segment longer than the raster's perimeter reaches far off the page;
  // sampling it cell by cell buys nothing, so it goes to the exact test.
  const int64_t max_n = 4 * (static_cast<int64_t>(W) + H) + 16;
  size_t todo = 0, done = 0;
  for (size_t i = 0; i < s.size(); ++i) todo += rank[i] < nops;
  int64_t chunk = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (rank[i] >= nops) continue;
    const detail::SampleRun r = detail::sample_runs(&s.seg[4 * i], k);
    if (r.n > max_n) {
      cand[i] = 1;
    } else {
      const int64_t lim = rank[i];
      // All samples lie in the box of the end cells (rounding and clamping
      // are monotone): when its tiles are all cool, the segment is visible.
      const int c0 = cell_of(std::min(r.x1, r.x1 + r.dx), W), c1 = cell_of(std::max(r.x1, r.x1 + r.dx), W);
      const int r0 = cell_of(std::min(r.y1, r.y1 + r.dy), H), r1 = cell_of(std::max(r.y1, r.y1 + r.dy), H);
      bool cool = (c1 / TILE - c0 / TILE + 1) * (r1 / TILE - r0 / TILE + 1) <= 16;
      for (int ty = r0 / TILE; cool && ty <= r1 / TILE; ++ty)
        for (int tx = c0 / TILE; cool && tx <= c1 / TILE; ++tx) cool = tile(tx * TILE, ty * TILE) <= lim;
      // A horizontal or vertical run samples one row or column, and its
      // samples fill the range between its end cells (steps of at most one
      // cell): when no fill lies near that range, it is visible.
      if (!cool && (r.dx == 0 || r.dy == 0)) {
        const bool row_run = r.dy == 0;
        const int a = row_run ? c0 : r0, b = row_run ? c1 : r1;
        bool any = false;
        if (row_run) {
          const uint64_t* w = &near[static_cast<size_t>(r0) * words];
          for (int c = a; !any && c <= b;) {
            const int bit = c % 64, take = std::min(64 - bit, b - c + 1);
            const uint64_t m = take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1) << bit;
            any = (w[static_cast<size_t>(c) / 64] & m) != 0;
            c += take;
          }
        } else {
          for (int row = a; !any && row <= b; ++row) any = near_fill(c0, row);
        }
        cool = !any;
        if (!cool && lim == 0) cand[i] = 1;  // every fill counts: a near one is enough
      }
      if (!cool && !cand[i]) {
        const bool visible = for_each_cell(r, W, H, [&](int c, int row) {
          return !near_fill(c, row) || (lim > 0 && (tile(c, row) <= lim || !above(c, row, lim)));
        });
        cand[i] = !visible;
      }
      chunk += r.n + 1;
    }
    ++done;
    if (chunk >= CHUNK_SAMPLES) {
      chunk = 0;
      if (progress) progress(0.6 * static_cast<double>(done) / static_cast<double>(todo));
    }
  }
  if (progress && todo) progress(0.6);
}

}  // namespace

HiddenResult remove_hidden(Segments segs, const FillMap& fm,
                           const std::function<void(double)>& progress,
                           const std::vector<Style>& styles) {
  HiddenResult res;
  const size_t n = segs.size();
  const int64_t nops = static_cast<int64_t>(fm.fseq.size());
  BigVec<int64_t> rank(n);
  for (size_t i = 0; i < n; ++i)
    rank[i] = std::lower_bound(fm.fseq.begin(), fm.fseq.end(), segs.ssq[i]) - fm.fseq.begin();

  BigVec<uint8_t> cand(n, 0);
  const double k = fm.rm / static_cast<double>(Q);
  if (fm.M.type() == CV_16U)
    raster_pass<uint16_t>(segs, rank, nops, fm, k, cand, progress);
  else
    raster_pass<float>(segs, rank, nops, fm, k, cand, progress);
  std::vector<size_t> cidx;
  cidx.reserve(static_cast<size_t>(std::count(cand.begin(), cand.end(), 1)));
  for (size_t i = 0; i < n; ++i)
    if (cand[i]) cidx.push_back(i);
  res.checked_exactly = static_cast<int64_t>(cidx.size());

  detail::ExactResult ex;
  if (!cidx.empty()) ex = detail::exact_hidden(segs, cidx, fm, styles);
  res.hidden = ex.hidden;
  res.partial = ex.cut;

  // Pieces carry the style and paint order of their segment: gather them
  // before the kept rows are compacted over the dropped ones, then write
  // them after the kept rows.
  size_t np = 0;
  for (const auto& r : ex.results) np += !r.whole;
  BigVec<int64_t> pieces(6 * np);
  size_t p = 0;
  for (const auto& r : ex.results) {
    if (r.whole) {
      cand[r.i] = 0;  // kept whole: back into the first group
      continue;
    }
    int64_t* q = &pieces[6 * p++];
    copy4(r.piece.data(), q);
    q[4] = segs.sst[r.i];
    q[5] = segs.ssq[r.i];
  }
  ex.results = {};
  for (auto& c : cand) c = !c;
  const size_t w = compact(segs, cand);
  segs.seg.resize(4 * (w + np));
  segs.sst.resize(w + np);
  segs.ssq.resize(w + np);
  for (size_t j = 0; j < np; ++j) {
    copy4(&pieces[6 * j], &segs.seg[4 * (w + j)]);
    segs.sst[w + j] = pieces[6 * j + 4];
    segs.ssq[w + j] = pieces[6 * j + 5];
  }
  if (progress) progress(1.0);
  res.segs = std::move(segs);
  return res;
}

namespace {

// ------------------------------------------- exact test: plane geometry (mm)

// Stretches of a segment as parameter intervals [t0, t1] within [0, 1].
using TIv = std::pair<double, double>;
using TIvs = std::vector<TIv>;

// A convex polygon, counter-clockwise, with its sides as half-planes: a
// point p is inside side j when nx·p.x + ny·p.y ≥ c (inward unit normal).
struct Convex {
  XYs v;
  std::vector<std::array<double, 3>> hp;  // nx, ny, c per side v[j] → v[j + 1]
};

Convex make_convex(XYs v) {
  Convex cv;
  cv.hp.reserve(v.size());
  for (size_t j = 0; j < v.size(); ++j) {
    const geos::XY& p = v[j];
    const geos::XY& q = v[(j + 1) % v.size()];
    const double ex = q.x - p.x, ey = q.y - p.y, el = std::sqrt(ex * ex + ey * ey);
    const double nx = -ey / el, ny = ex / el;
    cv.hp.push_back({nx, ny, nx * p.x + ny * p.y});
  }
  cv.v = std::move(v);
  return cv;
}

// Sorts and merges overlapping or touching intervals, dropping empty ones.
void union_ivs(TIvs& v) {
  std::sort(v.begin(), v.end());
  size_t w = 0;
  for (const TIv& iv : v) {
    if (!(iv.second > iv.first)) continue;
    if (w && iv.first <= v[w - 1].second)
      v[w - 1].second = std::max(v[w - 1].second, iv.second);
    else
      v[w++] = iv;
  }
  v.resize(w);
}

// Whether the open interval (lo, hi) meets one of the sorted intervals v.
bool meets_ivs(const TIvs& v, double lo, double hi) {
  for (const TIv& iv : v)
    if (iv.first < hi && lo < iv.second) return true;
  return false;
}

// out = a minus b; a and b sorted and disjoint.
void subtract_ivs(const TIvs& a, const TIvs& b, TIvs& out) {
  out.clear();
  size_t j = 0;
  for (TIv cur : a) {
    while (j < b.size() && b[j].second <= cur.first) ++j;
    for (size_t k = j; k < b.size() && b[k].first < cur.second; ++k) {
      if (b[k].first > cur.first) out.push_back({cur.first, b[k].first});
      cur.first = std::max(cur.first, b[k].second);
    }
    if (cur.second > cur.first) out.push_back(cur);
  }
}

// The part t ∈ [t0, t1] of a + t·d inside a convex polygon shrunk by
// `inset`: every side's inward distance at least `inset`. False when
// nothing is inside.
// Liang–Barsky over the sides of cv: the parameters t ∈ [t0, t1] ⊆ [0, 1]
// of a + t·d with n·x − c ≥ shift(n) on every side (n, c). False when none.
template <class Shift>
bool clip_sides(const Convex& cv, double ax, double ay, double dx, double dy, Shift shift,
                double& t0, double& t1) {
  t0 = 0;
  t1 = 1;
  for (const auto& [nx, ny, c] : cv.hp) {
    const double f0 = nx * ax + ny * ay - c - shift(nx, ny);
    const double fd = nx * dx + ny * dy;
    if (fd == 0) {
      if (f0 < 0) return false;
    } else if (fd > 0) {
      t0 = std::max(t0, -f0 / fd);
    } else {
      t1 = std::min(t1, -f0 / fd);
    }
    if (t0 > t1) return false;
  }
  return true;
}

bool clip_convex(const Convex& cv, double ax, double ay, double dx, double dy, double inset,
                 double& t0, double& t1) {
  return clip_sides(cv, ax, ay, dx, dy, [inset](double, double) { return inset; }, t0, t1);
}

// Whether the point lies strictly inside the convex polygon shrunk by inset.
bool inside_convex(const Convex& cv, double x, double y, double inset) {
  for (const auto& [nx, ny, c] : cv.hp)
    if (!(nx * x + ny * y - c - inset > 0)) return false;
  return true;
}

double point_seg_dist(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
  double t = l2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / l2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

// Whether segment a + t·d (t ∈ [0, 1]) comes within r of a convex polygon.
bool seg_convex_near(const Convex& cv, double ax, double ay, double dx, double dy, double r) {
  // Cheap reject: the segment lies beyond one side by more than r.
  for (const auto& [nx, ny, c] : cv.hp) {
    const double fa = nx * ax + ny * ay - c, fb = fa + nx * dx + ny * dy;
    if (fa < -r && fb < -r) return false;
  }
  double t0, t1;
  if (clip_convex(cv, ax, ay, dx, dy, 0, t0, t1)) return true;
  const XYs& v = cv.v;
  for (size_t j = 0; j < v.size(); ++j) {
    const geos::XY& p = v[j];
    const geos::XY& q = v[(j + 1) % v.size()];
    // Segments that do not cross: the closest pair has an end point.
    if (point_seg_dist(ax, ay, p.x, p.y, q.x, q.y) <= r ||
        point_seg_dist(ax + dx, ay + dy, p.x, p.y, q.x, q.y) <= r ||
        point_seg_dist(p.x, p.y, ax, ay, ax + dx, ay + dy) <= r)
      return true;
  }
  return false;
}

// The t (unbounded) where a + t·d is closer than r to segment p–q, as one
// open interval (the capsule around p–q is convex). False when never.
bool capsule_hit(double ax, double ay, double dx, double dy, const geos::XY& p, const geos::XY& q,
                 double r, double& lo, double& hi) {
  lo = INFINITY;
  hi = -INFINITY;
  const double dd = dx * dx + dy * dy;
  auto disc = [&](double cx, double cy) {
    const double fx = ax - cx, fy = ay - cy;
    const double b = fx * dx + fy * dy, c = fx * fx + fy * fy - r * r;
    const double disc2 = b * b - dd * c;
    if (disc2 <= 0) return;
    const double sq = std::sqrt(disc2);
    lo = std::min(lo, (-b - sq) / dd);
    hi = std::max(hi, (-b + sq) / dd);
  };
  disc(p.x, p.y);
  disc(q.x, q.y);
  const double ex = q.x - p.x, ey = q.y - p.y, el = std::sqrt(ex * ex + ey * ey);
  if (el > 0) {
    // Band: 0 < along < el and |across| < r.
    const double ux = ex / el, uy = ey / el;
    double t0 = -INFINITY, t1 = INFINITY;
    auto slab = [&](double f0, double fd, double mn, double mx) {
      if (fd == 0) {
        if (f0 <= mn || f0 >= mx) t0 = INFINITY;
        return;
      }
      double a = (mn - f0) / fd, b = (mx - f0) / fd;
      if (a > b) std::swap(a, b);
      t0 = std::max(t0, a);
      t1 = std::min(t1, b);
    };
    slab(ux * (ax - p.x) + uy * (ay - p.y), ux * dx + uy * dy, 0, el);
    slab(-uy * (ax - p.x) + ux * (ay - p.y), -uy * dx + ux * dy, -r, r);
    if (t0 < t1) {
      lo = std::min(lo, t0);
      hi = std::max(hi, t1);
    }
  }
  return lo < hi;
}

// Where on edge p–q (parameter s ∈ [0, 1]) the convex polygon cv covers the
// edge's outer side (outward unit normal o): points with point + ε·o inside
// cv for all small ε. There the edge is no boundary of the union. False
// when nowhere.
bool covered_outside(const geos::XY& p, const geos::XY& q, double ox, double oy, const Convex& cv,
                     double& s0, double& s1) {
  constexpr double EPS = 1e-9;  // mm: shared edges of abutting fills meet within this
  // On a side's line, the outward step must not leave cv.
  return clip_sides(cv, p.x, p.y, q.x - p.x, q.y - p.y,
                    [&](double nx, double ny) { return nx * ox + ny * oy >= 0 ? -EPS : EPS; }, s0,
                    s1);
}

// The sides of a set of convex polygons in a small hash by their end points,
// to find the sides that two of them share: the same two vertices, run the
// other way round (exactly equal coordinates).
class SharedSides {
 public:
  void reset(const std::vector<const Convex*>& P) {
    P_ = &P;
    cap_ = 0;
    if (P.size() < 2) return;
    size_t nside = 0;
    for (const Convex* cv : P) nside += cv->v.size();
    cap_ = 16;
    while (cap_ < 2 * nside) cap_ *= 2;
    slots_.assign(cap_, EMPTY);
    for (size_t k = 0; k < P.size(); ++k) {
      const XYs& v = P[k]->v;
      for (size_t i = 0; i < v.size(); ++i) {
        size_t h = hash(v[i], v[(i + 1) % v.size()]) & (cap_ - 1);
        while (slots_[h] != EMPTY) h = (h + 1) & (cap_ - 1);
        slots_[h] = (static_cast<uint64_t>(k) << 32) | i;
      }
    }
  }
  // Whether another polygon than P[k] has the side q → p.
  bool shared(size_t k, const geos::XY& p, const geos::XY& q) const {
    if (!cap_) return false;
    for (size_t h = hash(q, p) & (cap_ - 1); slots_[h] != EMPTY; h = (h + 1) & (cap_ - 1)) {
      const size_t j = slots_[h] >> 32;
      if (j == k) continue;
      const XYs& w = (*P_)[j]->v;
      const size_t i = slots_[h] & 0xffffffffu;
      const geos::XY& a = w[i];
      const geos::XY& b = w[(i + 1) % w.size()];
      if (a.x == q.x && a.y == q.y && b.x == p.x && b.y == p.y) return true;
    }
    return false;
  }

 private:
  static constexpr uint64_t EMPTY = UINT64_MAX;
  static uint64_t hash(const geos::XY& a, const geos::XY& b) {
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (double d : {a.x, a.y, b.x, b.y}) {
      uint64_t u;
      std::memcpy(&u, &d, 8);
      h = (h ^ u) * 0xff51afd7ed558ccdULL;
      h ^= h >> 29;
    }
    return h;
  }
  const std::vector<const Convex*>* P_ = nullptr;
  std::vector<uint64_t> slots_;  // polygon << 32 | side
  size_t cap_ = 0;
};

// The stretch of segment a + t·d hidden under the union of convex polygons
// shrunk by hw: in the union and at least hw from its boundary. The
// boundary is every edge piece whose outer side no other polygon covers.
// For a point (d = 0) `hidden` is {[0, 1]} when it lies strictly so.
void hidden_convex_union(const std::vector<const Convex*>& P, double ax, double ay, double dx,
                         double dy, double hw, TIvs& hidden) {
  hidden.clear();
  const bool point = dx == 0 && dy == 0;
  // Scratch kept between calls: this runs once per candidate segment.
  static thread_local TIvs in, near, cov;
  static thread_local std::vector<std::array<double, 4>> pbox;
  struct NearEdge {
    double span;  // how much of the inside its capsule holds
    uint32_t k, i;  // polygon, side
  };
  static thread_local std::vector<NearEdge> edges;
  static thread_local SharedSides sides;
  in.clear();
  near.clear();
  double t0, t1;
  for (const Convex* cv : P)
    if (point ? clip_convex(*cv, ax, ay, 0, 0, 0, t0, t1) : clip_convex(*cv, ax, ay, dx, dy, 0, t0, t1))
      in.push_back(point ? TIv{0, 1} : TIv{t0, t1});
  union_ivs(in);
  if (in.empty()) return;
  // Boxes of the polygons, widened by the coverage tolerance: a polygon can
  // cover an edge's outer side only where its box meets the edge's box.
  constexpr double BOX_TOL = 1e-6;  // mm
  pbox.clear();
  for (const Convex* cv : P) {
    std::array<double, 4> b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const geos::XY& v : cv->v) {
      b[0] = std::min(b[0], v.x);
      b[1] = std::min(b[1], v.y);
      b[2] = std::max(b[2], v.x);
      b[3] = std::max(b[3], v.y);
    }
    pbox.push_back({b[0] - BOX_TOL, b[1] - BOX_TOL, b[2] + BOX_TOL, b[3] + BOX_TOL});
  }
  // Sides shared by two of the polygons (the inner sides of triangle strips
  // and fans) have a polygon on both sides: no boundary.
  sides.reset(P);
  // Of the other sides, only those whose capsule of radius hw meets the
  // segment where it is inside the union can shorten the hidden stretch:
  // the capsules of a side's boundary pieces lie within the side's own. The
  // margin keeps rounding from skipping a side that a piece would hit. Sides
  // whose capsule spans most of the inside go first: a boundary piece whose
  // capsule holds the whole inside settles the segment as not hidden.
  const double in_lo = in.front().first, in_hi = in.back().second;
  const double r = hw * (1 + 1e-9) + 1e-12;
  const double sx0 = std::min(ax, ax + dx) - r, sx1 = std::max(ax, ax + dx) + r;
  const double sy0 = std::min(ay, ay + dy) - r, sy1 = std::max(ay, ay + dy) + r;
  edges.clear();
  for (size_t k = 0; k < P.size(); ++k) {
    const XYs& v = P[k]->v;
    for (size_t i = 0; i < v.size(); ++i) {
      const geos::XY& p = v[i];
      const geos::XY& q = v[(i + 1) % v.size()];
      if (std::min(p.x, q.x) > sx1 || std::max(p.x, q.x) < sx0 || std::min(p.y, q.y) > sy1 ||
          std::max(p.y, q.y) < sy0)
        continue;  // farther than r from the segment's box
      if (sides.shared(k, p, q)) continue;
      double span = 1;
      if (point) {
        if (point_seg_dist(ax, ay, p.x, p.y, q.x, q.y) > r) continue;
      } else {
        double lo, hi;
        if (!capsule_hit(ax, ay, dx, dy, p, q, r, lo, hi) || !meets_ivs(in, lo, hi)) continue;
        span = std::min(hi, in_hi) - std::max(lo, in_lo);
      }
      edges.push_back({span, static_cast<uint32_t>(k), static_cast<uint32_t>(i)});
    }
  }
  std::sort(edges.begin(), edges.end(), [](const NearEdge& a, const NearEdge& b) {
    return a.span != b.span ? a.span > b.span : a.k != b.k ? a.k < b.k : a.i < b.i;
  });
  for (const NearEdge& e : edges) {
    const size_t k = e.k, i = e.i;
    const XYs& v = P[k]->v;
    const geos::XY& p = v[i];
    const geos::XY& q = v[(i + 1) % v.size()];
    const double ox = -P[k]->hp[i][0], oy = -P[k]->hp[i][1];  // outward
    cov.clear();
    const double ex0 = std::min(p.x, q.x), ey0 = std::min(p.y, q.y);
    const double ex1 = std::max(p.x, q.x), ey1 = std::max(p.y, q.y);
    for (size_t j = 0; j < P.size(); ++j) {
      const auto& b = pbox[j];
      if (j == k || b[0] > ex1 || b[2] < ex0 || b[1] > ey1 || b[3] < ey0) continue;
      double s0, s1;
      if (covered_outside(p, q, ox, oy, *P[j], s0, s1)) cov.push_back({s0, s1});
    }
    union_ivs(cov);
    double from = 0;
    // Where pieces meet at a shared corner, the tolerance of the coverage
    // test leaves an uncovered stretch of about a nanometre at the corner:
    // no boundary, and its capsule would wrongly keep everything within hw
    // of the corner. Stretches this short are skipped; a real boundary runs
    // on into edges long enough to count.
    constexpr double MIN_BOUNDARY = 1e-5;  // mm
    const double elen = std::hypot(q.x - p.x, q.y - p.y);
    bool settled = false;  // the inside lies wholly near the boundary
    auto piece = [&](double s0, double s1) {
      if (!((s1 - s0) * elen > MIN_BOUNDARY)) return;
      const geos::XY a{p.x + s0 * (q.x - p.x), p.y + s0 * (q.y - p.y)};
      const geos::XY b{p.x + s1 * (q.x - p.x), p.y + s1 * (q.y - p.y)};
      if (point) {
        settled = settled || point_seg_dist(ax, ay, a.x, a.y, b.x, b.y) <= hw;
        return;
      }
      double lo, hi;
      if (capsule_hit(ax, ay, dx, dy, a, b, hw, lo, hi)) {
        near.push_back({std::max(lo, 0.0), std::min(hi, 1.0)});
        settled = settled || (lo <= in_lo && hi >= in_hi);
      }
    };
    for (const TIv& c : cov) {
      piece(from, c.first);
      from = std::max(from, c.second);
    }
    piece(from, 1);
    if (settled) return;
  }
  union_ivs(near);
  subtract_ivs(in, near, hidden);
}

// A shrunk cover from GEOS, kept as its rings for a plain line clip.
struct Cover {
  std::vector<XYs> rings;  // closing point not repeated
  double x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

void collect_rings(const GEOSGeometry* g, std::vector<XYs>& rings) {
  if (geos::is_empty(g)) return;
  const int type = geos::type_id(g);
  if (type == GEOS_POLYGON) {
    auto add = [&](const GEOSGeometry* ring) {
      XYs pts = geos::coords(ring);
      if (!pts.empty()) pts.pop_back();
      if (pts.size() >= 3) rings.push_back(std::move(pts));
    };
    add(geos::exterior_ring(g));
    for (int k = 0, nh = geos::num_interior_rings(g); k < nh; ++k) add(geos::interior_ring(g, k));
  } else if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
    for (int k = 0, np = geos::num_geometries(g); k < np; ++k) collect_rings(geos::geometry_n(g, k), rings);
  }
}

// Even-odd point-in-area over all rings of a cover.
bool inside_rings(const std::vector<XYs>& rings, double x, double y) {
  bool in = false;
  for (const XYs& r : rings)
    for (size_t i = 0, j = r.size() - 1; i < r.size(); j = i++)
      if ((r[i].y > y) != (r[j].y > y) &&
          x < (r[j].x - r[i].x) * (y - r[i].y) / (r[j].y - r[i].y) + r[i].x)
        in = !in;
  return in;
}

// The stretch of segment a + t·d inside the cover: split at every crossing
// with a ring, each part classified by its middle point.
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

// Whether the insides of two convex polygons overlap: false when a side of
// either leaves all of the other's vertices on its outer side (touching
// allowed within 1e-9 mm).
bool insides_overlap(const Convex& a, const Convex& b) {
  constexpr double EPS = 1e-9;
  auto apart = [](const Convex& p, const Convex& q) {
    for (const auto& [nx, ny, c] : p.hp) {
      bool out = true;
      for (const geos::XY& v : q.v)
        if (nx * v.x + ny * v.y - c > EPS) {
          out = false;
          break;
        }
      if (out) return true;
    }
    return false;
  };
  return !apart(a, b) && !apart(b, a);
}

// A fill whose rings are convex and do not overlap (the triangles of
// plotted solids, strips and fans) covers the union of its rings under
// either fill rule, so its convex pieces come straight from the rings,
// without unions through GEOS. Absent for any other fill, and beyond 64
// rings, where the pairwise test would cost more than the overlay.
std::optional<std::vector<Convex>> convex_rings(const Fill& f) {
  constexpr size_t MAX_RINGS = 64;
  constexpr double MIN_AREA = 1e-9;  // mm²: rings this small enclose nothing
  if (f.polys.size() > MAX_RINGS) return std::nullopt;
  std::vector<Convex> out;
  XYs pts;
  for (const Ring& r : f.polys) {
    if (r.size() < 3) continue;
    pts.clear();
    for (const PointD& p : r) pts.push_back({p.x, p.y});
    XYs c = convex_ring(pts);
    if (c.empty()) return std::nullopt;
    if (ring_area(c) <= MIN_AREA) continue;
    Convex cv = make_convex(std::move(c));
    for (const Convex& o : out)
      if (insides_overlap(o, cv)) return std::nullopt;
    out.push_back(std::move(cv));
  }
  return out;
}

// Fill boxes bucketed on a uniform grid (flat arrays): the query of the
// exact test runs once per candidate segment, so it allocates nothing and
// builds no geometry. Cells are about as large as the page shared out among
// the boxes; a box is listed in every cell it meets.
class BoxGrid {
 public:
  explicit BoxGrid(const std::vector<std::array<double, 4>>& box) : box_(box), seen_(box.size(), 0) {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const auto& b : box)
      if (valid(b)) {
        x0 = std::min(x0, b[0]);
        y0 = std::min(y0, b[1]);
        x1 = std::max(x1, b[2]);
        y1 = std::max(y1, b[3]);
      }
    if (!(x0 <= x1)) return;  // no usable box
    x0_ = x0;
    y0_ = y0;
    const double n = static_cast<double>(box.size());
    const double area = std::max((x1 - x0) * (y1 - y0), 1e-6);
    // Coarser cells while the listing would pass 8 entries per box, which
    // many large overlapping boxes would otherwise blow up.
    for (double cs = std::max(std::sqrt(area / n), 1e-3);; cs *= 2) {
      nx_ = static_cast<int>(std::min((x1 - x0) / cs, 4096.0)) + 1;
      ny_ = static_cast<int>(std::min((y1 - y0) / cs, 4096.0)) + 1;
      cs_ = std::max((x1 - x0) / nx_, (y1 - y0) / ny_) * (1 + 1e-12) + 1e-12;
      double entries = 0;
      for (const auto& b : box)
        if (valid(b)) {
          const auto [cx0, cy0, cx1, cy1] = cells(b[0], b[1], b[2], b[3]);
          entries += static_cast<double>(cx1 - cx0 + 1) * static_cast<double>(cy1 - cy0 + 1);
        }
      if (entries <= 8 * n + 1024 || (nx_ == 1 && ny_ == 1)) break;
    }
    start_.assign(static_cast<size_t>(nx_) * static_cast<size_t>(ny_) + 1, 0);
    std::vector<size_t> next;  // where the next id of each cell goes
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        for (size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        ids_.resize(start_.back());
        next.assign(start_.begin(), start_.end() - 1);
      }
      for (size_t i = 0; i < box.size(); ++i) {
        if (!valid(box[i])) continue;
        const auto [cx0, cy0, cx1, cy1] = cells(box[i][0], box[i][1], box[i][2], box[i][3]);
        for (int cy = cy0; cy <= cy1; ++cy)
          for (int cx = cx0; cx <= cx1; ++cx) {
            const size_t c = static_cast<size_t>(cy) * static_cast<size_t>(nx_) + static_cast<size_t>(cx);
            if (pass == 0)
              ++start_[c + 1];
            else
              ids_[next[c]++] = static_cast<uint32_t>(i);
          }
      }
    }
  }

  // The boxes meeting [x0, x1] × [y0, y1] (boundaries included), ascending.
  void query(double x0, double y0, double x1, double y1, std::vector<size_t>& out) {
    out.clear();
    if (nx_ == 0) return;
    ++stamp_;
    const auto [cx0, cy0, cx1, cy1] = cells(x0, y0, x1, y1);
    for (int cy = cy0; cy <= cy1; ++cy)
      for (int cx = cx0; cx <= cx1; ++cx) {
        const size_t c = static_cast<size_t>(cy) * static_cast<size_t>(nx_) + static_cast<size_t>(cx);
        for (size_t k = start_[c]; k < start_[c + 1]; ++k) {
          const uint32_t i = ids_[k];
          if (seen_[i] == stamp_) continue;
          seen_[i] = stamp_;
          const auto& b = box_[i];
          if (b[2] < x0 || b[0] > x1 || b[3] < y0 || b[1] > y1) continue;
          out.push_back(i);
        }
      }
    std::sort(out.begin(), out.end());
  }

  static bool valid(const std::array<double, 4>& b) {
    return b[0] <= b[2] && b[1] <= b[3] && std::isfinite(b[2] - b[0]) && std::isfinite(b[3] - b[1]);
  }

 private:
  std::array<int, 4> cells(double x0, double y0, double x1, double y1) const {
    auto cx = [&](double x) {
      return static_cast<int>(std::clamp(std::floor((x - x0_) / cs_), 0.0, static_cast<double>(nx_ - 1)));
    };
    auto cy = [&](double y) {
      return static_cast<int>(std::clamp(std::floor((y - y0_) / cs_), 0.0, static_cast<double>(ny_ - 1)));
    };
    return {cx(x0), cy(y0), cx(x1), cy(y1)};
  }

  const std::vector<std::array<double, 4>>& box_;
  double x0_ = 0, y0_ = 0, cs_ = 1;
  int nx_ = 0, ny_ = 0;
  std::vector<size_t> start_;  // cell c lists ids_[start_[c] .. start_[c + 1])
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> seen_;  // stamp of the last query that met each box
  uint32_t stamp_ = 0;
};

}  // namespace

namespace detail {

ExactResult exact_hidden(const Segments& segs, const std::vector<size_t>& cand, const FillMap& fm,
                         const std::vector<Style>& styles) {
  return [&] {
    ExactResult out;
    out.results.reserve(cand.size() + cand.size() / 4);
    const size_t nops = fm.ops.size();

    // Boxes of the map fills over their rings of at least 3 points.
    std::vector<std::array<double, 4>> box(nops);
    for (size_t i = 0; i < nops; ++i) box[i] = fill_box(*fm.ops[i]);
    BoxGrid grid(box);
    std::vector<size_t> near_ids;

    // shape_of: the filled area of map fill i, built once, as convex pieces
    // so that most tests need no overlay: the fill's own rings when they are
    // convex and apart, else the area from GEOS, itself when convex or as
    // its triangles. An area of very many pieces keeps to GEOS.
    constexpr size_t MAX_PIECES = 64;
    constexpr size_t SKIP_TRIANGULATION = 8 * MAX_PIECES;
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
    std::vector<Shape> shapes(nops);
    auto shape_of = [&](size_t i) -> Shape& {
      Shape& sh = shapes[i];
      if (sh.ready) return sh;
      sh.ready = true;
      if (auto pieces = convex_rings(*fm.ops[i])) {
        sh.pieces = std::move(*pieces);
        sh.empty = sh.pieces.empty();
        return sh;
      }
      sh.area = fill_area(*fm.ops[i]);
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
    };

    // Shrunk union built by GEOS for areas that are not convex pieces, cut
    // to a window around the segment first. A disc of radius hw around a
    // point of the segment lies wholly inside the window when the window
    // reaches 2 hw beyond the segment's box, so the shrunk union of the cut
    // areas agrees with the shrunk union of the whole areas along the
    // segment, while the work follows the few edges near it rather than
    // whole copper pours or hatched regions of thousands of vertices.
    constexpr int TILE_POINTS = 256;
    auto tile = [&](auto&& self, Shape& sh, geos::Geom g, int depth) -> void {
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
        self(self, sh, std::move(h), depth + 1);
      };
      if (vertical) {
        half(x0, y0, c, y1);
        half(c, y0, x1, y1);
      } else {
        half(x0, y0, x1, c);
        half(x0, c, x1, y1);
      }
    };
    // An area made of convex rings has those as its tiles.
    auto tiles_of = [&](Shape& sh) {
      if (sh.area) {
        tile(tile, sh, geos::clone(sh.area.get()), 0);
        return;
      }
      for (const Convex& v : sh.pieces) {
        sh.tiles.push_back(geos::polygon(v.v));
        double x0, y0, x1, y1;
        geos::bounds(sh.tiles.back().get(), x0, y0, x1, y1);
        sh.tile_box.push_back({x0, y0, x1, y1});
      }
    };
    Cover cover;
    auto window_cover = [&](const std::vector<size_t>& ids, double hw, double x0, double y0,
                            double x1, double y1) -> const Cover& {
      const double m = 2.0 * hw;
      const double wx0 = x0 - m, wy0 = y0 - m, wx1 = x1 + m, wy1 = y1 + m;
      // The tiles cut by plain rectangle clipping, which is several times
      // faster than an overlay; its result can be invalid where a tile
      // touches the window's sides, so an invalid union is built again by
      // overlays.
      auto joined = [&](bool fast) -> geos::Geom {
        const geos::Geom win = fast ? nullptr : geos::box(wx0, wy0, wx1, wy1);
        std::vector<geos::Geom> parts;
        for (size_t id : ids) {
          Shape& sh = shape_of(id);
          if (sh.tiles.empty()) tiles_of(sh);
          for (size_t t = 0; t < sh.tiles.size(); ++t) {
            const auto& b = sh.tile_box[t];
            if (b[2] < wx0 || b[0] > wx1 || b[3] < wy0 || b[1] > wy1) continue;
            geos::Geom part = fast ? geos::clip_by_rect(sh.tiles[t].get(), wx0, wy0, wx1, wy1)
                                   : geos::intersection(sh.tiles[t].get(), win.get());
            if (!geos::is_empty(part.get())) parts.push_back(std::move(part));
          }
        }
        if (parts.empty()) return nullptr;
        return parts.size() == 1 ? std::move(parts[0]) : geos::union_all(std::move(parts));
      };
      geos::Geom u;
      try {
        u = joined(true);
        if (u && !geos::is_valid(u.get())) u = joined(false);
      } catch (const geos::Error&) {
        u = joined(false);
      }
      cover = Cover{};
      if (!u) return cover;
      geos::Geom g = geos::buffer(u.get(), -hw, 8, GEOSBUF_CAP_ROUND, GEOSBUF_JOIN_ROUND);
      collect_rings(g.get(), cover.rings);
      if (!cover.rings.empty()) geos::bounds(g.get(), cover.x0, cover.y0, cover.x1, cover.y1);
      return cover;
    };

    constexpr double MIN_PART = 0.02;   // mm: shorter visible parts vanish
    constexpr double WHOLE_TOL = 0.005; // mm: this little hidden keeps a line whole
    auto to_grid = [](double mm) { return round_even(mm * static_cast<double>(Q)); };

    std::vector<size_t> ids;
    std::vector<const Convex*> polys;
    TIvs hidden, vis, part;
    const TIvs WHOLE = {{0.0, 1.0}};
    constexpr double OVERLAY_STEP = 10.0;  // mm
    for (size_t i : cand) {
      const int64_t* r = &segs.seg[4 * i];
      const double q = static_cast<double>(Q);
      const double ax = static_cast<double>(r[0]) / q, ay = static_cast<double>(r[1]) / q;
      const double bx = static_cast<double>(r[2]) / q, by = static_cast<double>(r[3]) / q;
      const double dx = bx - ax, dy = by - ay;
      const bool is_point = r[0] == r[2] && r[1] == r[3];
      const size_t lo = static_cast<size_t>(
          std::lower_bound(fm.fseq.begin(), fm.fseq.end(), segs.ssq[i]) - fm.fseq.begin());
      const int64_t sid = segs.sst[i];
      const double width =
          sid >= 0 && static_cast<size_t>(sid) < styles.size() ? styles[sid].width_mm : 0.0;
      const double hw = std::max(width / 2.0, 0.02);

      // Fills painted at or after the segment whose boxes meet its box; of
      // those, only fills within hw of the segment can touch a disc of
      // radius hw around one of its points, so the others change nothing.
      ids.clear();
      polys.clear();
      bool overlay = false;
      grid.query(std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by), near_ids);
      for (size_t id : near_ids) {
        if (id < lo) continue;
        const Shape& sh = shape_of(id);
        if (sh.empty) continue;
        if (sh.overlay) {
          const Convex bb = make_convex({{box[id][0], box[id][1]}, {box[id][2], box[id][1]},
                                         {box[id][2], box[id][3]}, {box[id][0], box[id][3]}});
          if (!seg_convex_near(bb, ax, ay, dx, dy, hw)) continue;
          overlay = true;
          ids.push_back(id);
          continue;
        }
        bool near = false;
        for (const Convex& v : sh.pieces)
          if (seg_convex_near(v, ax, ay, dx, dy, hw)) {
            polys.push_back(&v);
            near = true;
          }
        if (near) ids.push_back(id);
      }
      if (ids.empty()) {
        out.results.push_back({i, true, {}});
        continue;
      }

      // The hidden stretch, as parameter intervals of the segment.
      if (!overlay && polys.size() == 1) {
        // One convex area shrinks to a convex area: a plain clip.
        const Convex& v = *polys[0];
        double t0, t1;
        hidden.clear();
        if (is_point ? inside_convex(v, ax, ay, hw) : clip_convex(v, ax, ay, dx, dy, hw, t0, t1))
          hidden.push_back(is_point ? TIv{0, 1} : TIv{t0, t1});
      } else if (!overlay) {
        hidden_convex_union(polys, ax, ay, dx, dy, hw, hidden);
      } else {
        // A long segment goes through in stretches of at most OVERLAY_STEP,
        // each with a window of its own: the work then follows the area
        // near the segment, not the whole box of a long oblique line over
        // a large pour.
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
        const int steps = !meets ? 0 : is_point ? 1 : static_cast<int>(std::clamp(std::ceil(len / OVERLAY_STEP), 1.0, 1e6));
        hidden.clear();
        for (int k = 0; k < steps; ++k) {
          const double ta = k == 0 ? t_in : t_in + (t_out - t_in) * k / steps;
          const double tb = k + 1 == steps ? t_out : t_in + (t_out - t_in) * (k + 1) / steps;
          const double xa = ax + ta * dx, ya = ay + ta * dy, xb = ax + tb * dx, yb = ay + tb * dy;
          const Cover& c = window_cover(ids, hw, std::min(xa, xb), std::min(ya, yb),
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

      if (is_point) {
        if (!hidden.empty())
          ++out.hidden;
        else
          out.results.push_back({i, true, {}});
        continue;
      }
      const double len = std::sqrt(dx * dx + dy * dy);
      subtract_ivs(WHOLE, hidden, vis);
      double vislen = 0;
      for (const TIv& v : vis) vislen += (v.second - v.first) * len;
      if (vislen < MIN_PART) {
        ++out.hidden;
        continue;
      }
      if (vislen > len - WHOLE_TOL) {
        out.results.push_back({i, true, {}});
        continue;
      }
      ++out.cut;
      for (const TIv& v : vis) {
        if ((v.second - v.first) * len < MIN_PART) continue;
        const double xa = v.first == 0 ? ax : ax + v.first * dx, ya = v.first == 0 ? ay : ay + v.first * dy;
        const double xb = v.second == 1 ? bx : ax + v.second * dx, yb = v.second == 1 ? by : ay + v.second * dy;
        out.results.push_back({i, false, {to_grid(xa), to_grid(ya), to_grid(xb), to_grid(yb)}});
      }
    }
    return out;
  }();
}

}  // namespace detail

std::vector<Fill> visible_fills(const std::vector<Fill>& fills, const FillMap* fm,
                                double min_frac) {
  std::vector<Fill> out;
  std::vector<int64_t> midx(fills.size(), -1);
  if (fm)
    for (size_t i = 0; i < fm->src.size(); ++i)
      if (fm->src[i] < fills.size()) midx[fm->src[i]] = static_cast<int64_t>(i);
  std::vector<std::vector<cv::Point>> rings;
  for (size_t j = 0; j < fills.size(); ++j) {
    const Fill& f = fills[j];
    if (f.rgb[0] >= 250 && f.rgb[1] >= 250 && f.rgb[2] >= 250) continue;  // masks only
    if (!fm || midx[j] < 0) {
      out.push_back(f);
      continue;
    }
    const double k = static_cast<double>(midx[j] + 1);
    const double rm = fm->rm;
    const int WW = fm->M.cols, HH = fm->M.rows;
    double mnx = INFINITY, mny = INFINITY, mxx = -INFINITY, mxy = -INFINITY;
    for (const Ring& r : f.polys)
      for (const PointD& p : r) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        mnx = std::min(mnx, p.x);
        mny = std::min(mny, p.y);
        mxx = std::max(mxx, p.x);
        mxy = std::max(mxy, p.y);
      }
    if (!(mnx <= mxx && mny <= mxy)) {  // no usable point: nothing to measure
      out.push_back(f);
      continue;
    }
    // Window one cell beyond the fill, clamped to the raster (computed in
    // doubles: the fill may reach far off the page).
    const double x0 = std::max(std::floor(mnx * rm) - 1, 0.0);
    const double y0 = std::max(std::floor(mny * rm) - 1, 0.0);
    const double x1 = std::min(std::ceil(mxx * rm) + 1, WW - 1.0);
    const double y1 = std::min(std::ceil(mxy * rm) + 1, HH - 1.0);
    if (x1 <= x0 || y1 <= y0) continue;  // off the raster
    const int ix0 = static_cast<int>(x0), iy0 = static_cast<int>(y0);
    const int w = static_cast<int>(x1) - ix0 + 1, h = static_cast<int>(y1) - iy0 + 1;
    cv::Mat mask = zeros_mat(h, w, CV_8U);
    quarter_cell_rings(f, rm, ix0, iy0, w, h, rings);
    fill_rings(mask, rings, 1.0);
    const int area = cv::countNonZero(mask);
    if (area == 0) {
      out.push_back(f);
      continue;
    }
    cv::Mat vis = cv_guard([&] {
      cv::Mat eq;
      cv::compare(fm->M(cv::Rect(ix0, iy0, w, h)), cv::Scalar(k), eq, cv::CMP_EQ);
      cv::bitwise_and(eq, mask, eq);
      return eq;
    });
    const double frac = static_cast<double>(cv::countNonZero(vis)) / area;
    if (frac > 0.97) {
      out.push_back(f);
      continue;
    }
    if (frac < min_frac) continue;
    // Outline of the visible cells. A zero border keeps cells on the window's
    // edge inside the traced area.
    std::vector<std::vector<cv::Point>> contours;
    cv_guard([&] {
      cv::Mat padded;
      cv::copyMakeBorder(vis, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
      std::vector<cv::Vec4i> hierarchy;
      cv::findContours(padded, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    });
    Fill clipped = f;
    clipped.polys.clear();
    clipped.evenodd = true;
    std::vector<cv::Point> approx;
    for (const auto& c : contours) {
      if (c.size() < 3) continue;
      cv_guard([&] { cv::approxPolyDP(c, approx, 0.7, true); });
      if (approx.size() < 3) continue;
      Ring ring;
      ring.reserve(approx.size());
      for (const cv::Point& p : approx)
        ring.push_back({(p.x - 1 + ix0) / rm, (p.y - 1 + iy0) / rm});
      clipped.polys.push_back(std::move(ring));
    }
    if (!clipped.polys.empty()) out.push_back(std::move(clipped));
  }
  return out;
}

// ================================================== overpaint and merging

namespace detail {

namespace {

// Collinearity key of one segment (see LineKeys).
struct LineKey {
  int64_t kind, akey, off, t1, t2;
};

inline LineKey line_key(const int64_t* r, size_t i) {
  const int64_t x1 = r[0], y1 = r[1], x2 = r[2], y2 = r[3];
  const int64_t dx = x2 - x1, dy = y2 - y1;
  if (dy == 0) return {0, 0, y1, x1, x2};
  if (dx == 0) return {1, 0, x1, y1, y2};
  const int64_t a =
      round_even(std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * 20000.0);
  const double th = static_cast<double>(a) / 20000.0;
  const double c = std::cos(th), s = std::sin(th);
  const double fx1 = static_cast<double>(x1), fy1 = static_cast<double>(y1);
  const double fx2 = static_cast<double>(x2), fy2 = static_cast<double>(y2);
  // Under 0.3 mm the direction is too uncertain to share a line.
  const bool short_seg = std::abs(dx) < 30 && std::abs(dy) < 30 && dx * dx + dy * dy < 900;
  return {2, short_seg ? -1'000'000'000 - static_cast<int64_t>(i) : a, round_even(fx1 * s - fy1 * c),
          round_even(fx1 * c + fy1 * s), round_even(fx2 * c + fy2 * s)};
}

}  // namespace

LineKeys line_keys(std::span<const int64_t> S) {
  const size_t n = S.size() / 4;
  LineKeys K;
  K.kind.resize(n);
  K.akey.resize(n);
  K.off.resize(n);
  K.t1.resize(n);
  K.t2.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const LineKey k = line_key(&S[4 * i], i);
    K.kind[i] = k.kind;
    K.akey[i] = k.akey;
    K.off[i] = k.off;
    K.t1[i] = k.t1;
    K.t2[i] = k.t2;
  }
  return K;
}

void sub_iv_into(const Intervals& pieces, const Intervals& lst, Intervals& out) {
  out.clear();
  for (const auto& [lo, hi] : pieces) {
    auto it = std::lower_bound(lst.begin(), lst.end(), Interval{lo, lo});
    if (it != lst.begin() && std::prev(it)->second > lo) --it;
    int64_t cur = lo;
    for (; it != lst.end() && it->first < hi; ++it) {
      if (it->first > cur) out.push_back({cur, std::min(it->first, hi)});
      cur = std::max(cur, it->second);
      if (cur >= hi) break;
    }
    if (cur < hi) out.push_back({cur, hi});
  }
}

Intervals sub_iv(const Intervals& pieces, const Intervals& lst) {
  Intervals out;
  sub_iv_into(pieces, lst, out);
  return out;
}

void add_iv(Intervals& lst, int64_t lo, int64_t hi) {
  auto it = std::lower_bound(lst.begin(), lst.end(), Interval{lo, lo});
  if (it != lst.begin() && std::prev(it)->second >= lo) --it;
  auto first = it;
  for (; it != lst.end() && it->first <= hi; ++it) {
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
  }
  if (first == it) {
    lst.insert(first, {lo, hi});
  } else {
    *first = {lo, hi};
    lst.erase(first + 1, it);
  }
}

}  // namespace detail

namespace {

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

PackedKeys packed_keys(const std::vector<int64_t>& S) {
  const size_t n = S.size() / 4;
  PackedKeys K;
  K.ka.resize(n);
  K.off.resize(n);
  K.t1.resize(n);
  K.t2.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const detail::LineKey k = detail::line_key(&S[4 * i], i);
    K.ka[i] = kind_angle(k.kind, k.akey);
    K.off[i] = k.off;
    K.t1[i] = k.t1;
    K.t2[i] = k.t2;
  }
  return K;
}

}  // namespace

namespace {

// The overpaint walk along one line: the segments come latest paint first;
// each loses what later paint of another, at least as wide (3 grid units of
// slack) style covers, and then adds its whole interval to its own style's
// coverage.
class LineWalk {
 public:
  explicit LineWalk(const std::vector<int64_t>& wid_units) : wid_(wid_units) {}

  void start_line() {
    for (size_t c = 0; c < active_; ++c) pool_[c].iv.clear();
    active_ = 0;
  }

  // Segment row r of style s with positions ta, tb: calls emit(row, whole)
  // for the unchanged row or each remaining piece (ascending position);
  // returns false when nothing is left of it.
  template <class Emit>
  bool step(const int64_t* r, int64_t s, int64_t ta, int64_t tb, Emit&& emit) {
    const int64_t a = std::min(ta, tb), b = std::max(ta, tb);
    pieces_.assign(1, {a, b});
    const int64_t ws = width(s);
    for (size_t c = 0; c < active_ && !pieces_.empty(); ++c) {
      if (pool_[c].st == s || width(pool_[c].st) < ws - 3) continue;
      detail::sub_iv_into(pieces_, pool_[c].iv, rest_);
      pieces_.swap(rest_);
    }
    const bool left = !pieces_.empty();
    if (pieces_.size() == 1 && pieces_[0] == detail::Interval{a, b}) {
      emit(r, true);
    } else {
      // A piece runs from its lower to its higher position.
      const double span = tb == ta ? 1.0 : static_cast<double>(tb - ta);
      const double x1 = static_cast<double>(r[0]), y1 = static_cast<double>(r[1]);
      const double ddx = static_cast<double>(r[2] - r[0]), ddy = static_cast<double>(r[3] - r[1]);
      for (const auto& [lo, hi] : pieces_) {
        const double fa = static_cast<double>(lo - ta) / span;
        const double fb = static_cast<double>(hi - ta) / span;
        const int64_t row[4] = {round_even(x1 + fa * ddx), round_even(y1 + fa * ddy),
                                round_even(x1 + fb * ddx), round_even(y1 + fb * ddy)};
        emit(row, false);
      }
    }
    // Paint that is itself covered still hides what lies under it.
    size_t c = 0;
    while (c < active_ && pool_[c].st != s) ++c;
    if (c == active_) {
      if (active_ == pool_.size()) pool_.push_back({s, {}});
      pool_[active_++].st = s;
    }
    detail::add_iv(pool_[c].iv, a, b);
    return left;
  }

 private:
  int64_t width(int64_t st) const {
    return st >= 0 && static_cast<size_t>(st) < wid_.size() ? wid_[st] : 0;
  }
  struct Coverage {
    int64_t st;
    detail::Intervals iv;
  };
  const std::vector<int64_t>& wid_;
  std::vector<Coverage> pool_;  // coverage per style in order of entry; buffers kept
  size_t active_ = 0;
  detail::Intervals pieces_, rest_;
};

}  // namespace

OverpaintResult remove_overpainted(Segments segs, const std::vector<int64_t>& wid_units) {
  OverpaintResult res;
  const size_t n = segs.size();
  if (n < 2) {
    res.segs = std::move(segs);
    return res;
  }
  // One sort gives the groups in ascending (kind, angle key, offset) and,
  // within a group, the walking order: latest paint first, ties in input
  // order. A group is walked when it holds two or more styles.
  BigVec<uint32_t> order;  // walked segments in walking order
  std::vector<size_t> group_end;
  BigVec<uint8_t> aside(n, 1);
  BigVec<int64_t> t1, t2;
  {
    PackedKeys K = packed_keys(segs.seg);
    const rows::RowPacker pk(n, {{K.ka.data()}, {K.off.data()}, {segs.ssq.data(), 1, true}});
    const BigVec<rows::KV> sorted = rows::sorted_rows(n, pk);
    for (size_t a = 0; a < n;) {
      const size_t ia = static_cast<size_t>(sorted[a].v);
      size_t b = a + 1;
      bool styles2 = false;
      for (; b < n; ++b) {
        const size_t ib = static_cast<size_t>(sorted[b].v);
        const bool same = pk.exact() ? rows::same_above(sorted[a], sorted[b], pk.off[1])
                                     : K.ka[ib] == K.ka[ia] && K.off[ib] == K.off[ia];
        if (!same) break;
        styles2 |= segs.sst[ib] != segs.sst[ia];
      }
      if (styles2) {
        for (size_t j = a; j < b; ++j) {
          order.push_back(static_cast<uint32_t>(sorted[j].v));
          aside[order.back()] = 0;
        }
        group_end.push_back(order.size());
      }
      a = b;
    }
    if (order.empty()) {
      res.segs = std::move(segs);
      return res;
    }
    t1 = std::move(K.t1);
    t2 = std::move(K.t2);
  }

  // The walked rows, copied in walking order; the others stay in place, in
  // input order, and the walk appends after them.
  const size_t nw = order.size();
  BigVec<int64_t> W(8 * nw);  // x1, y1, x2, y2, style, paint order, t1, t2
  for (size_t p = 0; p < nw; ++p) {
    const size_t j = order[p];
    int64_t* w = &W[8 * p];
    copy4(&segs.seg[4 * j], w);
    w[4] = segs.sst[j];
    w[5] = segs.ssq[j];
    w[6] = t1[j];
    w[7] = t2[j];
  }
  order = {};
  t1 = {};
  t2 = {};
  compact(segs, aside);
  aside = {};

  LineWalk walk(wid_units);
  size_t p = 0;
  for (size_t gend : group_end) {
    walk.start_line();
    for (; p < gend; ++p) {
      const int64_t* r = &W[8 * p];
      const int64_t st = r[4], sq = r[5];
      const bool left = walk.step(r, st, r[6], r[7], [&](const int64_t* row, bool) {
        push_seg(segs, row, st, sq);
      });
      res.removed += !left;
    }
  }
  res.segs = std::move(segs);
  return res;
}

Segments merge_collinear(Segments segs) {
  const size_t n = segs.size();
  if (n < 2) return segs;
  orient_canonical(segs.seg);
  // Sorted by style, line and start: a run of one line ends where a segment
  // starts beyond the largest end so far.
  BigVec<uint8_t> starts(n);   // a new merge run begins at this sorted row
  BigVec<int64_t> G(7 * n);    // sorted rows: x1, y1, x2, y2, style, paint order, t2
  {
    PackedKeys K = packed_keys(segs.seg);
    const rows::RowPacker pk(n, {{segs.sst.data()}, {K.ka.data()}, {K.off.data()}, {K.t1.data()}});
    const BigVec<rows::KV> sorted = rows::sorted_rows(n, pk);
    int64_t tmax = 0;
    for (size_t p = 0; p < n; ++p) {
      const size_t i = static_cast<size_t>(sorted[p].v);
      bool fresh = p == 0;
      if (!fresh) {
        const size_t h = static_cast<size_t>(sorted[p - 1].v);
        const bool same_line = pk.exact() ? rows::same_above(sorted[p], sorted[p - 1], pk.off[2])
                                          : segs.sst[i] == segs.sst[h] && K.ka[i] == K.ka[h] &&
                                                K.off[i] == K.off[h];
        fresh = !same_line || K.t1[i] > tmax;
      }
      tmax = fresh ? K.t2[i] : std::max(tmax, K.t2[i]);
      starts[p] = fresh;
      int64_t* g = &G[7 * p];
      copy4(&segs.seg[4 * i], g);
      g[4] = segs.sst[i];
      g[5] = segs.ssq[i];
      g[6] = K.t2[i];
    }
  }
  // Each run becomes one segment from the first row's start to the end of
  // its first row reaching the run's largest end, written back in place.
  size_t w = 0;
  for (size_t a = 0; a < n;) {
    const int64_t* f = &G[7 * a];
    const int64_t* end = f;
    int64_t sq = f[5];
    size_t b = a + 1;
    for (; b < n && !starts[b]; ++b) {
      const int64_t* g = &G[7 * b];
      if (g[6] > end[6]) end = g;
      sq = std::max(sq, g[5]);
    }
    int64_t* r = &segs.seg[4 * w];
    r[0] = f[0];
    r[1] = f[1];
    r[2] = end[2];
    r[3] = end[3];
    segs.sst[w] = f[4];
    segs.ssq[w] = sq;
    ++w;
    a = b;
  }
  segs.seg.resize(4 * w);
  segs.sst.resize(w);
  segs.ssq.resize(w);
  return segs;
}

namespace detail {

OverpaintResult overpaint_merge(Segments segs, const std::vector<int64_t>& wid_units) {
  const size_t n = segs.size();
  auto one_by_one = [&] {
    OverpaintResult o = remove_overpainted(std::move(segs), wid_units);
    o.segs = merge_collinear(std::move(o.segs));
    return o;
  };
  if (n < 2) return one_by_one();

  // Sorted by line, style, position and input order. The input is read-only
  // until the end, so that a case the shared sort cannot settle can still go
  // through the two stages.
  PackedKeys K = packed_keys(segs.seg);
  const rows::RowPacker pk(n, {{K.ka.data()}, {K.off.data()}, {segs.sst.data()}, {K.t1.data()}});
  const BigVec<rows::KV> sorted = rows::sorted_rows(n, pk);
  auto same_line = [&](size_t x, size_t y) {
    const size_t i = static_cast<size_t>(sorted[x].v), j = static_cast<size_t>(sorted[y].v);
    return pk.exact() ? rows::same_above(sorted[x], sorted[y], pk.off[1])
                      : K.ka[i] == K.ka[j] && K.off[i] == K.off[j];
  };

  // A row with its merge data. `tie` is the row's place in the output of the
  // overpaint stage: kept rows in input order first, then the walked ones.
  struct Row {
    int64_t r[4];
    int64_t st, sq, t1, t2, tie;
  };
  struct Merged {
    int64_t r[4];
    int64_t st, sq;
  };
  // A line of the output: its key and where its merged rows begin.
  struct Line {
    int64_t ka, off;
    size_t begin;
  };
  BigVec<Merged> out;
  out.reserve(n);
  std::vector<Line> lines;
  // Merge runs over rows of one line sorted by (style, t1, tie).
  auto merge_runs = [&](size_t cnt, auto&& row_at, BigVec<Merged>& dst) {
    for (size_t a = 0; a < cnt;) {
      const Row f = row_at(a);
      int64_t tmax = f.t2, sq = f.sq, ex = f.r[2], ey = f.r[3];
      size_t b = a + 1;
      for (; b < cnt; ++b) {
        const Row g = row_at(b);
        if (g.st != f.st || g.t1 > tmax) break;
        if (g.t2 > tmax) {
          tmax = g.t2;
          ex = g.r[2];
          ey = g.r[3];
        }
        sq = std::max(sq, g.sq);
      }
      dst.push_back({{f.r[0], f.r[1], ex, ey}, f.st, sq});
      a = b;
    }
  };
  auto input_row = [&](size_t i) {
    const int64_t* r = &segs.seg[4 * i];
    return Row{{r[0], r[1], r[2], r[3]}, segs.sst[i], segs.ssq[i], K.t1[i], K.t2[i],
               static_cast<int64_t>(i)};
  };
  auto by_style_pos = [](const Row& x, const Row& y) {
    return std::tie(x.st, x.t1, x.tie) < std::tie(y.st, y.t1, y.tie);
  };

  // Pieces whose own key names another line than the one they were cut on.
  struct Stray {
    int64_t ka, off;
    Row row;
  };
  std::vector<Stray> strays;
  LineWalk walk(wid_units);
  std::vector<Row> group, kept;
  std::vector<size_t> worder;
  int64_t removed = 0, walked_out = 0;
  // Rows are read in sorted order, scattered over the arrays: ask for them
  // a little ahead.
  size_t ahead = 0;
  auto prefetch_to = [&](size_t end) {
    for (end = std::min(end, n); ahead < end; ++ahead) {
      const size_t i = static_cast<size_t>(sorted[ahead].v);
      __builtin_prefetch(&segs.seg[4 * i]);
      __builtin_prefetch(&segs.sst[i]);
      __builtin_prefetch(&segs.ssq[i]);
      __builtin_prefetch(&K.t1[i]);
      __builtin_prefetch(&K.t2[i]);
    }
  };
  auto reversed = [](const int64_t* r) { return r[0] > r[2] || (r[0] == r[2] && r[1] > r[3]); };
  for (size_t a = 0; a < n;) {
    size_t b = a + 1;
    while (b < n && same_line(a, b)) ++b;
    prefetch_to(b + 32);
    const size_t ia = static_cast<size_t>(sorted[a].v), ib = static_cast<size_t>(sorted[b - 1].v);
    const int64_t ka = K.ka[ia], off = K.off[ia];
    lines.push_back({ka, off, out.size()});
    const bool one_style = segs.sst[ia] == segs.sst[ib];
    bool canonical = true;
    for (size_t q = a; q < b && canonical; ++q) canonical = !reversed(&segs.seg[4 * sorted[q].v]);
    if (one_style && canonical) {
      // One style on this line, as the merge stage sees it: merge straight
      // away.
      merge_runs(
          b - a, [&](size_t q) { return input_row(static_cast<size_t>(sorted[a + q].v)); }, out);
      a = b;
      continue;
    }
    group.clear();
    for (size_t q = a; q < b; ++q) group.push_back(input_row(static_cast<size_t>(sorted[q].v)));
    kept.clear();
    // A row as the merge stage takes it: oriented, and keyed afresh when it
    // was turned or newly cut; it stays with this line only when its key
    // still names it. A short oblique keeps a key of its own.
    auto keep = [&](Row k, bool fresh) {
      const bool turn = reversed(k.r);
      if (turn) {
        std::swap(k.r[0], k.r[2]);
        std::swap(k.r[1], k.r[3]);
      }
      if (!turn && !fresh) {
        kept.push_back(k);
        return;
      }
      const detail::LineKey lk = detail::line_key(k.r, 0);
      k.t1 = lk.t1;
      k.t2 = lk.t2;
      const bool short_line = ka < kind_angle(2, -1'000'000'000 + 1);
      int64_t pka = kind_angle(lk.kind, lk.akey);
      if (lk.kind == 2 && lk.akey <= -1'000'000'000) {
        if (!fresh && short_line) {  // the same short row, turned: still its own line
          kept.push_back(k);
          return;
        }
        // A new short piece comes after all input rows in the merge stage's
        // input, so its own key lies below theirs.
        pka = kind_angle(2, -1'000'000'000 - static_cast<int64_t>(n) - k.tie);
      }
      if (pka == ka && lk.off == off)
        kept.push_back(k);
      else
        strays.push_back({pka, lk.off, k});
    };
    if (one_style) {
      for (const Row& g : group) keep(g, false);
    } else {
      // Walk the line latest paint first (ties in input order).
      worder.resize(group.size());
      std::iota(worder.begin(), worder.end(), 0);
      std::sort(worder.begin(), worder.end(), [&](size_t x, size_t y) {
        return group[x].sq != group[y].sq ? group[x].sq > group[y].sq : group[x].tie < group[y].tie;
      });
      walk.start_line();
      for (size_t q : worder) {
        const Row& g = group[q];
        const bool left = walk.step(g.r, g.st, g.t1, g.t2, [&](const int64_t* r, bool whole) {
          const int64_t tie = static_cast<int64_t>(n) + walked_out++;
          keep(Row{{r[0], r[1], r[2], r[3]}, g.st, g.sq, g.t1, g.t2, tie}, !whole);
        });
        removed += !left;
      }
    }
    std::sort(kept.begin(), kept.end(), by_style_pos);
    merge_runs(kept.size(), [&](size_t q) { return kept[q]; }, out);
    a = b;
  }

  if (!strays.empty()) {
    // Strays merge among themselves, line by line; a stray on a line that
    // has rows of its own needs the two stages.
    std::sort(strays.begin(), strays.end(), [&](const Stray& x, const Stray& y) {
      return std::tie(x.ka, x.off) != std::tie(y.ka, y.off) ? std::tie(x.ka, x.off) < std::tie(y.ka, y.off)
                                                            : by_style_pos(x.row, y.row);
    });
    BigVec<Merged> sout;
    std::vector<Line> slines;
    for (size_t a = 0; a < strays.size();) {
      size_t b = a + 1;
      while (b < strays.size() && strays[b].ka == strays[a].ka && strays[b].off == strays[a].off) ++b;
      const auto at = std::lower_bound(lines.begin(), lines.end(), strays[a], [](const Line& l, const Stray& x) {
        return std::tie(l.ka, l.off) < std::tie(x.ka, x.off);
      });
      if (at != lines.end() && at->ka == strays[a].ka && at->off == strays[a].off) return one_by_one();
      slines.push_back({strays[a].ka, strays[a].off, sout.size()});
      merge_runs(b - a, [&](size_t q) { return strays[a + q].row; }, sout);
      a = b;
    }
    // Both line lists ascend: interleave them line by line.
    BigVec<Merged> all;
    all.reserve(out.size() + sout.size());
    std::vector<Line> alll;
    size_t i = 0, j = 0;
    auto take = [&](const std::vector<Line>& ls, size_t k, const BigVec<Merged>& src) {
      const size_t end = k + 1 < ls.size() ? ls[k + 1].begin : src.size();
      alll.push_back({ls[k].ka, ls[k].off, all.size()});
      all.insert(all.end(), src.begin() + static_cast<ptrdiff_t>(ls[k].begin),
                 src.begin() + static_cast<ptrdiff_t>(end));
    };
    while (i < lines.size() || j < slines.size()) {
      const bool main_first =
          j == slines.size() ||
          (i < lines.size() && std::tie(lines[i].ka, lines[i].off) < std::tie(slines[j].ka, slines[j].off));
      if (main_first)
        take(lines, i++, out);
      else
        take(slines, j++, sout);
    }
    out.swap(all);
  }

  // Line-major to style-major: a stable counting sort by style gives the
  // order of the merge stage (style, line, position).
  const size_t m = out.size();
  int64_t smax = 0, smin = 0;
  for (const Merged& r : out) {
    smax = std::max(smax, r.st);
    smin = std::min(smin, r.st);
  }
  segs.seg.resize(4 * m);
  segs.sst.resize(m);
  segs.ssq.resize(m);
  auto put = [&](size_t w, const Merged& r) {
    copy4(r.r, &segs.seg[4 * w]);
    segs.sst[w] = r.st;
    segs.ssq[w] = r.sq;
  };
  if (smin >= 0 && smax < (int64_t{1} << 24)) {
    std::vector<size_t> start(static_cast<size_t>(smax) + 2, 0);
    for (const Merged& r : out) ++start[static_cast<size_t>(r.st) + 1];
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    for (const Merged& r : out) put(start[static_cast<size_t>(r.st)]++, r);
  } else {
    std::stable_sort(out.begin(), out.end(), [](const Merged& x, const Merged& y) { return x.st < y.st; });
    for (size_t w = 0; w < m; ++w) put(w, out[w]);
  }
  OverpaintResult res;
  res.segs = std::move(segs);
  res.removed = removed;
  return res;
}

}  // namespace detail

// ======================================================== dots and chaining

std::vector<int64_t> drop_dots_on_lines(std::span<const int64_t> S, std::vector<int64_t> dots,
                                        double w_mm, double h_mm) {
  if (dots.empty()) return dots;
  w_mm = std::max(w_mm, 0.0);
  h_mm = std::max(h_mm, 0.0);
  const double rm = detail::dot_raster_rm(w_mm, h_mm);
  const double k = rm / static_cast<double>(Q);
  const double hh = std::trunc(h_mm * rm) + 4, ww = std::trunc(w_mm * rm) + 4;
  if (hh > INT32_MAX || ww > INT32_MAX) throw std::bad_alloc();
  const int HH = static_cast<int>(hh), WW = static_cast<int>(ww);

  // A dot goes when a segment cell lies in its 3 × 3 neighbourhood (clamped
  // to the raster). Only those neighbourhoods are tracked: the raster is cut
  // into blocks of B × B cells, and each block touching a neighbourhood gets
  // an occupancy bit mask. Segments whose cell box meets no such block are
  // not sampled at all.
  constexpr int B = 16;
  const size_t nbx = (static_cast<size_t>(WW) + B - 1) / B;
  const size_t nby = (static_cast<size_t>(HH) + B - 1) / B;
  BigVec<int32_t> slot(nbx * nby, -1);
  std::vector<std::array<uint64_t, B * B / 64>> masks;
  const size_t nd = dots.size() / 4;
  std::vector<std::pair<int, int>> dcell(nd);
  for (size_t i = 0; i < nd; ++i) {
    const int c = cell_of(static_cast<double>(dots[4 * i]) * k, WW);
    const int r = cell_of(static_cast<double>(dots[4 * i + 1]) * k, HH);
    dcell[i] = {c, r};
    for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, HH - 1); ++rr)
      for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, WW - 1); ++cc) {
        int32_t& sl = slot[static_cast<size_t>(rr / B) * nbx + static_cast<size_t>(cc / B)];
        if (sl < 0) {
          sl = static_cast<int32_t>(masks.size());
          masks.push_back({});
        }
      }
  }
  auto bit_of = [](int c, int r) { return (r % B) * B + c % B; };
  auto block_of = [&](int c, int r) {
    return slot[static_cast<size_t>(r / B) * nbx + static_cast<size_t>(c / B)];
  };

  const int64_t max_n = 4 * (static_cast<int64_t>(WW) + HH) + 16;
  const size_t n = S.size() / 4;
  for (size_t i = 0; i < n; ++i) {
    detail::SampleRun r = detail::sample_runs(&S[4 * i], k);
    if (r.n > max_n) {
      // A segment reaching far off the page: sample only its stretch over
      // the raster (plus a cell), so that its length cannot stall the pass.
      double t0 = 0, t1 = 1;
      const double lo[2] = {-2, -2}, hi[2] = {WW + 1.0, HH + 1.0};
      const double p0[2] = {r.x1, r.y1}, d[2] = {r.dx, r.dy};
      for (int ax = 0; ax < 2; ++ax) {
        if (d[ax] == 0) {
          if (p0[ax] < lo[ax] || p0[ax] > hi[ax]) t0 = 2;
          continue;
        }
        double ta = (lo[ax] - p0[ax]) / d[ax], tb = (hi[ax] - p0[ax]) / d[ax];
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
      }
      if (t0 > t1) continue;
      r.x1 += t0 * d[0];
      r.y1 += t0 * d[1];
      r.dx *= t1 - t0;
      r.dy *= t1 - t0;
      r.n = static_cast<int64_t>(std::ceil(std::max(std::fabs(r.dx), std::fabs(r.dy))));
    }
    // Cell rounding and clamping are monotone, so every sample cell lies in
    // the box of the end cells.
    const int c0 = cell_of(std::min(r.x1, r.x1 + r.dx), WW), c1 = cell_of(std::max(r.x1, r.x1 + r.dx), WW);
    const int r0 = cell_of(std::min(r.y1, r.y1 + r.dy), HH), r1 = cell_of(std::max(r.y1, r.y1 + r.dy), HH);
    const int bx0 = c0 / B, bx1 = c1 / B, by0 = r0 / B, by1 = r1 / B;
    if ((bx1 - bx0 + 1) * (by1 - by0 + 1) <= 64) {
      bool near = false;
      for (int by = by0; by <= by1 && !near; ++by)
        for (int bx = bx0; bx <= bx1 && !near; ++bx)
          near = slot[static_cast<size_t>(by) * nbx + static_cast<size_t>(bx)] >= 0;
      if (!near) continue;
    }
    for_each_cell(r, WW, HH, [&](int c, int row) {
      const int32_t sl = block_of(c, row);
      if (sl >= 0) {
        const int b = bit_of(c, row);
        masks[static_cast<size_t>(sl)][b >> 6] |= uint64_t{1} << (b & 63);
      }
      return true;
    });
  }
  auto marked = [&](int c, int r) {
    const int32_t sl = block_of(c, r);
    const int b = bit_of(c, r);
    return sl >= 0 && (masks[static_cast<size_t>(sl)][b >> 6] >> (b & 63) & 1);
  };
  size_t w = 0;
  for (size_t i = 0; i < nd; ++i) {
    const auto [c, r] = dcell[i];
    bool hit = false;
    for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, HH - 1) && !hit; ++rr)
      for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, WW - 1) && !hit; ++cc)
        hit = marked(cc, rr);
    if (hit) continue;
    if (w != i) copy4(&dots[4 * i], &dots[4 * w]);
    ++w;
  }
  dots.resize(4 * w);
  return dots;
}

namespace {

// Node numbering of one style's 2m endpoints (endpoint 2q and 2q + 1 are the
// ends of segment q): nodes are the distinct positions in ascending (x, y).
// `keys` and `tmp` are scratch kept from call to call.
void number_nodes(const BigVec<int64_t>& ex, const BigVec<int64_t>& ey, BigVec<uint32_t>& node,
                  BigVec<int64_t>& nx, BigVec<int64_t>& ny, BigVec<uint64_t>& keys,
                  BigVec<uint64_t>& tmp) {
  const size_t ne = ex.size();
  node.resize(ne);
  nx.clear();
  ny.clear();
  const auto [xmn, xmx] = std::minmax_element(ex.begin(), ex.end());
  const auto [ymn, ymx] = std::minmax_element(ey.begin(), ey.end());
  const int bx = rows::bit_width_of(static_cast<uint64_t>(*xmx) - static_cast<uint64_t>(*xmn));
  const int by = rows::bit_width_of(static_cast<uint64_t>(*ymx) - static_cast<uint64_t>(*ymn));
  const int bi = rows::bit_width_of(ne - 1);
  auto assign = [&](auto&& endpoint_at, size_t count) {
    for (size_t p = 0; p < count; ++p) {
      const size_t e = endpoint_at(p);
      if (nx.empty() || ex[e] != nx.back() || ey[e] != ny.back()) {
        nx.push_back(ex[e]);
        ny.push_back(ey[e]);
      }
      node[e] = static_cast<uint32_t>(nx.size() - 1);
    }
  };
  if (bx + by + bi <= 64) {
    // One sortable key per endpoint: position offsets above the endpoint
    // number.
    keys.resize(ne);
    const uint64_t x0 = static_cast<uint64_t>(*xmn), y0 = static_cast<uint64_t>(*ymn);
    for (size_t e = 0; e < ne; ++e) {
      const uint64_t dx = static_cast<uint64_t>(ex[e]) - x0, dy = static_cast<uint64_t>(ey[e]) - y0;
      keys[e] = (bx ? dx << (by + bi) : 0) | (dy << bi) | e;
    }
    rows::radix_sort(keys, bx + by + bi, tmp);
    const uint64_t emask = bi ? (uint64_t{1} << bi) - 1 : 0;
    assign([&](size_t p) { return static_cast<size_t>(keys[p] & emask); }, ne);
  } else {
    BigVec<size_t> idx(ne);
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      return std::tie(ex[a], ey[a], a) < std::tie(ex[b], ey[b], b);
    });
    assign([&](size_t p) { return idx[p]; }, ne);
  }
}

}  // namespace

PolylineMap chain(const Segments& segs) {
  PolylineMap out;
  const size_t n = segs.size();
  if (n == 0) return out;

  // Segments grouped by style, received order kept within a style.
  BigVec<size_t> order(n);
  const auto [smn, smx] = std::minmax_element(segs.sst.begin(), segs.sst.end());
  if (*smn >= 0 && *smx < (int64_t{1} << 24)) {
    std::vector<size_t> start(static_cast<size_t>(*smx) + 2, 0);
    for (int64_t s : segs.sst) ++start[static_cast<size_t>(s) + 1];
    for (size_t s = 1; s < start.size(); ++s) start[s] += start[s - 1];
    for (size_t i = 0; i < n; ++i) order[start[static_cast<size_t>(segs.sst[i])]++] = i;
  } else {
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return segs.sst[a] < segs.sst[b]; });
  }

  BigVec<int64_t> ex, ey, nx, ny;
  BigVec<uint32_t> node, deg, deg1, off, adj;
  BigVec<uint8_t> used;
  BigVec<uint64_t> keys, tmp;
  // What a walk reads of segment q, in one place: its end nodes and paint
  // order.
  struct Edge {
    uint32_t a, b;
    int64_t sq;
  };
  BigVec<Edge> edge;
  std::vector<int64_t> pts;  // the walk in progress
  for (size_t b = 0; b < n;) {
    const int64_t style = segs.sst[order[b]];
    size_t e = b;
    while (e < n && segs.sst[order[e]] == style) ++e;
    const size_t m = e - b;  // segments q = 0 … m − 1 are order[b + q]

    ex.resize(2 * m);
    ey.resize(2 * m);
    for (size_t q = 0; q < m; ++q) {
      const int64_t* r = &segs.seg[4 * order[b + q]];
      ex[2 * q] = r[0];
      ey[2 * q] = r[1];
      ex[2 * q + 1] = r[2];
      ey[2 * q + 1] = r[3];
    }
    number_nodes(ex, ey, node, nx, ny, keys, tmp);
    const size_t nn = nx.size();

    // Degrees and compressed adjacency: per node first the segments whose
    // first end lies on it, then those whose second end does, each in
    // ascending segment number.
    deg.assign(nn, 0);
    deg1.assign(nn, 0);
    for (size_t q = 0; q < m; ++q) {
      ++deg[node[2 * q]];
      ++deg1[node[2 * q]];
      ++deg[node[2 * q + 1]];
    }
    off.assign(nn + 1, 0);
    for (size_t v = 0; v < nn; ++v) off[v + 1] = off[v] + deg[v];
    adj.resize(2 * m);
    {
      BigVec<uint32_t> fill1(off.begin(), off.end() - 1), fill2(nn);
      for (size_t v = 0; v < nn; ++v) fill2[v] = off[v] + deg1[v];
      for (size_t q = 0; q < m; ++q) adj[fill1[node[2 * q]]++] = static_cast<uint32_t>(q);
      for (size_t q = 0; q < m; ++q) adj[fill2[node[2 * q + 1]]++] = static_cast<uint32_t>(q);
    }
    used.assign(m, 0);
    edge.resize(m);
    for (size_t q = 0; q < m; ++q) edge[q] = {node[2 * q], node[2 * q + 1], segs.ssq[order[b + q]]};

    std::vector<ChainedPolyline>& lines = out[style];
    auto walk = [&](uint32_t A, uint32_t s) {
      pts.assign({nx[A], ny[A]});
      int64_t sq = 0;
      uint32_t cur = A;
      for (;;) {
        const Edge& ed = edge[s];
        used[s] = 1;
        sq = std::max(sq, ed.sq);
        cur = cur == ed.a ? ed.b : ed.a;
        pts.push_back(nx[cur]);
        pts.push_back(ny[cur]);
        if (deg[cur] != 2 || cur == A) break;
        const uint32_t e0 = adj[off[cur]], e1 = adj[off[cur] + 1];
        const uint32_t ns = e0 != s ? e0 : e1;
        if (used[ns]) break;
        s = ns;
      }
      ChainedPolyline pl;
      // Back on its start after at least three segments: closed, the start
      // not repeated. Two segments between the same nodes stay open.
      pl.closed = cur == A && pts.size() > 6;
      pl.pts.assign(pts.begin(), pts.end() - (pl.closed ? 2 : 0));
      pl.seq = sq;
      lines.push_back(std::move(pl));
    };
    for (uint32_t v = 0; v < nn; ++v) {
      if (deg[v] == 2) continue;
      for (uint32_t p = off[v]; p < off[v + 1]; ++p)
        if (!used[adj[p]]) walk(v, adj[p]);
    }
    for (uint32_t q = 0; q < m; ++q)
      if (!used[q]) walk(edge[q].a, q);
    b = e;
  }
  return out;
}

// ================================================================ pipeline

CleanResult clean(PagePrimitives& prim, const Options& opts, Progress* progress) {
  TraceScope scope("clean");
  bigmem::Scope keep_blocks;  // recycle big temporaries between the stages
  auto report = [&](double f) {
    if (progress) (*progress)("clean", f);
  };
  const size_t n = prim.sst.size();
  if (prim.seg.size() != 4 * n || prim.ssq.size() != n)
    throw Failure(INVALID_VALUE, "segment arrays of unequal length");
  for (int64_t s : prim.sst)
    if (s < 0 || static_cast<size_t>(s) >= prim.styles.size())
      throw Failure(INVALID_VALUE, "style id " + std::to_string(s) + " out of range");
  const bool o_hidden = opts.hidden, o_merge = opts.merge, o_fills = opts.fills;

  CleanResult res;
  try {
    res.stats["raw_segments"] = n;
    Segments s = detail::canon_dedupe(
        Segments{std::move(prim.seg), std::move(prim.sst), std::move(prim.ssq)});
    prim.seg.clear();
    prim.sst.clear();
    prim.ssq.clear();
    res.stats["unique_segments"] = s.size();
    report(0.08);

    // Hidden geometry, when some opaque fill is painted after some segment.
    std::optional<FillMap> fm;
    if (o_hidden && !prim.fills.empty() && s.size() > 0) {
      int64_t last_fill = -1;
      for (const Fill& f : prim.fills)
        if (f.opaque) last_fill = std::max(last_fill, f.seq);
      const int64_t first_seg = *std::min_element(s.ssq.begin(), s.ssq.end());
      if (last_fill > first_seg) {
        fm = build_fill_map(prim.fills, prim.geom.w_mm, prim.geom.h_mm);
        if (fm) {
          report(0.15);
          HiddenResult h = remove_hidden(
              std::move(s), *fm, [&](double f) { report(0.15 + 0.3 * f); }, prim.styles);
          s = std::move(h.segs);
          res.stats["hidden_removed"] = h.hidden;
          res.stats["hidden_cut"] = h.partial;
          res.stats["hidden_checked"] = h.checked_exactly;
        }
      }
    }
    report(0.45);

    // Zero-length segments become dots.
    std::vector<int64_t> dots;
    {
      std::vector<uint8_t> line(s.size());
      for (size_t i = 0; i < s.size(); ++i) {
        const int64_t* r = &s.seg[4 * i];
        line[i] = r[0] != r[2] || r[1] != r[3];
        if (!line[i]) dots.insert(dots.end(), {r[0], r[1], s.sst[i], s.ssq[i]});
      }
      compact(s, line);
    }

    if (o_merge) {
      std::vector<int64_t> wid(prim.styles.size());
      for (size_t i = 0; i < wid.size(); ++i)
        wid[i] = round_even(prim.styles[i].width_mm * static_cast<double>(Q));
      // Overpaint removal and the collinear merge share one sort by line.
      OverpaintResult o = detail::overpaint_merge(std::move(s), wid);
      s = std::move(o.segs);
      res.stats["overpainted_removed"] = o.removed;
      report(0.6);
      res.stats["merged_segments"] = s.size();
    }
    report(0.7);

    if (!dots.empty()) {
      // One dot per (x, y, style): the one painted first.
      const size_t nd = dots.size() / 4;
      const BigVec<uint32_t> perm =
          rows::sort_rows(nd, {{&dots[0], 4}, {&dots[1], 4}, {&dots[2], 4}, {&dots[3], 4}});
      std::vector<int64_t> uniq;
      for (size_t p = 0; p < nd; ++p) {
        const int64_t* d = &dots[4 * perm[p]];
        const size_t u = uniq.size();
        if (u && uniq[u - 4] == d[0] && uniq[u - 3] == d[1] && uniq[u - 2] == d[2]) continue;
        uniq.insert(uniq.end(), d, d + 4);
      }
      dots.swap(uniq);
      dots = drop_dots_on_lines(s.seg, std::move(dots), prim.geom.w_mm, prim.geom.h_mm);
      report(0.78);
    }
    res.stats["dots"] = dots.size() / 4;
    res.dots = std::move(dots);

    res.polylines = chain(s);
    size_t npl = 0;
    for (const auto& [st, pls] : res.polylines) npl += pls.size();
    res.stats["polylines"] = npl;
    report(0.95);

    if (o_fills) {
      res.fills = visible_fills(prim.fills, fm ? &*fm : nullptr);
      res.stats["fills"] = res.fills.size();
    }
    fm.reset();
    report(1.0);
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
    throw;
  }
  return res;
}

}  // namespace plotmill
