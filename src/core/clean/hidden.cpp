// Hidden-geometry removal: a raster pass over the fill map picks the
// segments with a sample near a fill painted at or after them; the exact
// test (exact.cpp) settles those; the kept rows and the visible pieces of
// cut ones are then put back together.
#include "core/clean/clean_imp.h"
#include "core/page_geom.h"

#include <cmath>

namespace plotmill {

using namespace clean_imp;

namespace detail {

SampleRun sample_runs(const int64_t* row, double k) {
  SampleRun r;
  r.x1 = static_cast<double>(row[0]) * k;
  r.y1 = static_cast<double>(row[1]) * k;
  r.dx = static_cast<double>(row[2]) * k - r.x1;
  r.dy = static_cast<double>(row[3]) * k - r.y1;
  r.n = static_cast<int64_t>(std::ceil(std::max(std::fabs(r.dx), std::fabs(r.dy))));
  return r;
}

}  // namespace detail

namespace {

// Sample-count cap per progress chunk.
constexpr int64_t CHUNK_SAMPLES = 4'000'000;

// The raster pass. A sample is visible when the largest map value within one
// cell of it (the map dilated by one cell) is at most the segment's rank.
// Instead of a dilated copy of the map, a grid of tiles bounds that value,
// from the fills' cell boxes widened by one cell: map values grow with map
// order, so the value of a cell is at most that of the last fill whose box
// holds it. A sample in a tile whose bound is at most the rank is visible
// without looking at the map; only samples in hot tiles read their 3 × 3
// cells.
constexpr int TILE = 8;

std::vector<uint32_t> tile_bounds(const FillMap& fm, int& tw, int& th) {
  const int W = fm.M.cols, H = fm.M.rows;
  tw = (W + TILE - 1) / TILE;
  th = (H + TILE - 1) / TILE;
  std::vector<uint32_t> bound(static_cast<size_t>(tw) * static_cast<size_t>(th), 0);
  for (size_t i = 0; i < fm.ops.size(); ++i) {
    // The fill's cells lie within one cell of its vertices' box; one cell
    // more for the dilation.
    const auto box = fill_cells(*fm.ops[i], fm.rm, W, H);
    if (!box) continue;
    const auto [c0, r0, c1, r1] = *box;
    for (int ty = r0 / TILE; ty <= r1 / TILE; ++ty)
      for (int tx = c0 / TILE; tx <= c1 / TILE; ++tx)
        bound[static_cast<size_t>(ty) * static_cast<size_t>(tw) + static_cast<size_t>(tx)] =
            static_cast<uint32_t>(i + 1);  // later fills come later in map order
  }
  return bound;
}

// One bit per cell: set where a fill lies within one cell (the map's
// non-zero cells dilated by one cell). Rows of `words` 64-bit words; a word
// spans the columns of one tile, so only the tiles ever written are read.
template <class T>
BigVec<uint64_t> near_fill_bits(const FillRaster& M, size_t& words) {
  constexpr int T64 = FillRaster::TILE;
  static_assert(T64 == 64, "a tile's row is one word");
  const int W = M.cols, H = M.rows;
  words = static_cast<size_t>(M.tiles_across());
  BigVec<uint64_t> bits(words * static_cast<size_t>(H), 0);
  for (int ty = 0; ty < M.tiles_down(); ++ty)
    for (int tx = 0; tx < M.tiles_across(); ++tx) {
      size_t step;
      const T* cells = M.tile<T>(tx, ty, step);
      if (!cells) continue;
      const int ce = std::min(T64, W - tx * T64), re = std::min(T64, H - ty * T64);
      const auto w = static_cast<size_t>(tx);
      for (int rr = 0; rr < re; ++rr) {
        const T* row = cells + static_cast<size_t>(rr) * step;
        // Most of a page's map is empty: a row of empty cells is found by
        // one pass that vectorises, and only the others are packed bit by bit.
        unsigned nonzero = 0;
        for (int c = 0; c < ce; ++c) nonzero |= row[c] != T(0);
        if (!nonzero) continue;
        uint64_t v = 0;
        for (int c = 0; c < ce; ++c) v |= static_cast<uint64_t>(row[c] != T(0)) << c;
        // Widened by one cell to both sides, carrying into the next words,
        // and set in the rows above and below too.
        const uint64_t mid = v | (v << 1) | (v >> 1);
        const uint64_t left = v << 63, right = v >> 63;  // bit 0 into word w − 1, bit 63 into w + 1
        const int r = ty * T64 + rr;
        for (int y = std::max(r - 1, 0); y <= std::min(r + 1, H - 1); ++y) {
          uint64_t* out = &bits[static_cast<size_t>(y) * words];
          out[w] |= mid;
          if (w > 0) out[w - 1] |= left;
          if (w + 1 < words) out[w + 1] |= right;
        }
      }
    }
  return bits;
}

// Marks as candidates (flag 1) the segments with a sample within one cell of
// a fill painted at or after the segment.
template <class T>
void raster_pass(const Segments& s, const BigVec<int64_t>& rank, int64_t nops, const FillMap& fm,
                 double k, BigVec<uint8_t>& cand, const std::function<void(double)>& progress) {
  const FillRaster& M = fm.M;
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
    for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, H - 1); ++rr)
      for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, W - 1); ++cc)
        if (static_cast<double>(M.at<T>(rr, cc)) > l) return true;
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
                           const std::vector<Style>& styles, double overlay_work) {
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
  if (!cidx.empty()) ex = detail::exact_hidden(segs, cidx, fm, styles, overlay_work);
  res.hidden = ex.hidden;
  res.partial = ex.cut;
  res.unsettled = ex.unsettled;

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
  resize_segs(segs, w + np);
  for (size_t j = 0; j < np; ++j) {
    copy4(&pieces[6 * j], &segs.seg[4 * (w + j)]);
    segs.sst[w + j] = pieces[6 * j + 4];
    segs.ssq[w + j] = pieces[6 * j + 5];
  }
  if (progress) progress(1.0);
  res.segs = std::move(segs);
  return res;
}

}  // namespace plotmill
