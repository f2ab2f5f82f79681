// Segment arrays in canonical orientation, without duplicates: the first
// step of the cleaning.
#include "core/clean/clean_imp.h"
#include "core/rows.h"

namespace plotmill {
namespace clean_imp {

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

}  // namespace clean_imp

namespace detail {

using namespace clean_imp;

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
    resize_segs(segs, w);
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

}  // namespace detail
}  // namespace plotmill
