// Segments as extraction lays them down (LaidSegments) and their settling
// into the page's 64-bit segment arrays.
//
// Laying packs each end of a segment into one word and starts a new run
// only when the style id or the paint order changes. Settling widens the
// coordinates in place, in the same buffer, so a page's segments take the
// room of the 64-bit arrays only once they are settled; a filter on the way
// keeps what it keeps in order, so its result is what filtering the settled
// arrays would give.
#pragma once

#include "core/records.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace plotmill {

namespace laid_detail {

inline int64_t pack(int64_t x, int64_t y) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(x))) |
                              (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(y))) << 32));
}
inline int64_t unpack_x(int64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(w))); }
inline int64_t unpack_y(int64_t w) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(w) >> 32));
}

}  // namespace laid_detail

// Largest grid coordinate a laid segment may have, in magnitude.
constexpr int64_t LAID_MAX_COORD = INT32_MAX;

// Appends a segment in grid units (each coordinate within LAID_MAX_COORD in
// magnitude) with its style id and paint order. Throws std::bad_alloc past
// 2^32 - 1 rows.
inline void lay_segment(LaidSegments& l, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int32_t sid, int64_t seq) {
  if (l.end.empty() || l.sid.back() != sid || l.seq.back() != seq) {
    l.end.push_back(l.end.empty() ? 0 : l.end.back());
    l.sid.push_back(sid);
    l.seq.push_back(seq);
  }
  if (l.end.back() == UINT32_MAX) throw std::bad_alloc();
  l.xy.push_back(laid_detail::pack(x1, y1));
  l.xy.push_back(laid_detail::pack(x2, y2));
  ++l.end.back();
}

// Keeps the laid rows for which drop(sid, seq, s) is false, in order, where
// s points at the row's x1, y1, x2, y2 as 64-bit values; drop sees the rows
// in order, each once. Returns the number kept. When fewer than half are
// kept, the buffers shrink to what is kept.
template <class Drop>
size_t filter_laid(LaidSegments& l, Drop&& drop) {
  size_t row = 0, kept = 0, runs = 0;
  for (size_t r = 0; r < l.end.size(); ++r) {
    const size_t first_kept = kept;
    for (; row < l.end[r]; ++row) {
      const int64_t a = l.xy[2 * row], b = l.xy[2 * row + 1];
      const int64_t s[4] = {laid_detail::unpack_x(a), laid_detail::unpack_y(a), laid_detail::unpack_x(b),
                            laid_detail::unpack_y(b)};
      if (drop(static_cast<int64_t>(l.sid[r]), l.seq[r], s)) continue;
      l.xy[2 * kept] = a;
      l.xy[2 * kept + 1] = b;
      ++kept;
    }
    if (kept == first_kept) continue;
    l.end[runs] = static_cast<uint32_t>(kept);
    l.sid[runs] = l.sid[r];
    l.seq[runs] = l.seq[r];
    ++runs;
  }
  const size_t n = row;
  l.xy.resize(2 * kept);
  l.end.resize(runs);
  l.sid.resize(runs);
  l.seq.resize(runs);
  // When most rows went (a plotter sheet's hairlines), the room goes back.
  if (kept < n / 2) {
    l.xy.shrink_to_fit();
    l.end.shrink_to_fit();
    l.sid.shrink_to_fit();
    l.seq.shrink_to_fit();
  }
  return kept;
}

// Keeps the first `n` settled rows (seg, sst, ssq) for which drop(i) is
// false, in order, and nothing after them. Returns the number kept. When
// fewer than half are kept, the arrays give their room back.
template <class Drop>
size_t filter_settled(PagePrimitives& prim, size_t n, Drop&& drop) {
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (drop(i)) continue;
    if (kept != i) {
      std::copy(&prim.seg[4 * i], &prim.seg[4 * i + 4], &prim.seg[4 * kept]);
      prim.sst[kept] = prim.sst[i];
      prim.ssq[kept] = prim.ssq[i];
    }
    ++kept;
  }
  prim.seg.resize(4 * kept);
  prim.sst.resize(kept);
  prim.ssq.resize(kept);
  if (kept < n / 2) {
    prim.seg.shrink_to_fit();
    prim.sst.shrink_to_fit();
    prim.ssq.shrink_to_fit();
  }
  return kept;
}

// Moves the laid rows after the page's settled rows (x1, y1, x2, y2 in
// seg, style ids in sst, paint orders in ssq) and leaves `laid` empty.
// The one way rows are settled: the page's reading lays them, and the stage
// that takes them settles them, wide recovery (after its hairline filter)
// or else cleaning; extract_vectors settles them for its other callers. The
// coordinates are widened in the laid buffer itself when it has the room
// (extraction reserves it); a page without laid rows is left as it is.
void settle_segments(PagePrimitives& prim);

}  // namespace plotmill
