// The collinear merge: overlapping or touching collinear segments of one
// style become single segments, exactly on the grid.
#include "core/clean/clean_imp.h"
#include "core/rows.h"

namespace plotmill {

using namespace clean_imp;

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
  resize_segs(segs, w);
  return segs;
}

}  // namespace plotmill
