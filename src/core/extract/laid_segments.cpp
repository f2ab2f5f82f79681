// Settling laid segments: the packed rows extraction lays down widened into
// the page's 64-bit segment arrays, in place when the buffer has the room.
#include "core/laid_segments.h"

#include <utility>

namespace plotmill {

void settle_segments(PagePrimitives& prim) {
  LaidSegments& l = prim.laid;
  const size_t n = l.rows();
  if (n == 0) {
    l = LaidSegments{};
    return;
  }
  using laid_detail::unpack_x;
  using laid_detail::unpack_y;
  const size_t base = prim.sst.size();
  if (base == 0 && l.xy.capacity() >= 4 * n) {
    // Row i moves from words 2i, 2i + 1 to words 4i .. 4i + 3: from the last
    // row back, each row's words are read before anything is written over
    // them (row i's new place holds rows 2i and 2i + 1, settled already).
    prim.seg = std::move(l.xy);
    std::vector<int64_t>& s = prim.seg;
    s.resize(4 * n);
    for (size_t i = n; i-- > 0;) {
      const int64_t a = s[2 * i], b = s[2 * i + 1];
      s[4 * i] = unpack_x(a);
      s[4 * i + 1] = unpack_y(a);
      s[4 * i + 2] = unpack_x(b);
      s[4 * i + 3] = unpack_y(b);
    }
  } else {
    prim.seg.reserve(prim.seg.size() + 4 * n);
    for (size_t i = 0; i < n; ++i) {
      const int64_t a = l.xy[2 * i], b = l.xy[2 * i + 1];
      prim.seg.insert(prim.seg.end(), {unpack_x(a), unpack_y(a), unpack_x(b), unpack_y(b)});
    }
  }
  prim.sst.reserve(base + n);
  prim.ssq.reserve(base + n);
  for (size_t r = 0, row = 0; r < l.end.size(); row = l.end[r], ++r) {
    prim.sst.insert(prim.sst.end(), l.end[r] - row, static_cast<int64_t>(l.sid[r]));
    prim.ssq.insert(prim.ssq.end(), l.end[r] - row, l.seq[r]);
  }
  l = LaidSegments{};
}

}  // namespace plotmill
