// The row sorts: bucket passes over packed keys, std::sort inside small
// buckets, and the full columns where a key had to be cut short.
#include "core/rows.h"

namespace plotmill::rows {

// Keys must have no bits set at or above `bits`: the bucket digit is masked, so a higher bit would
// be ignored when dealing. After a bucket pass `tmp` holds the unsorted input, because the buffers
// are swapped.
void radix_sort(BigVec<uint64_t>& a, int bits, BigVec<uint64_t>& tmp) {
  constexpr int D = 12;
  if (a.size() < 4096 || bits <= D) {
    std::sort(a.begin(), a.end());
    return;
  }
  const int shift = bits - D;
  std::vector<size_t> start((size_t{1} << D) + 1, 0);
  // Counting one slot up makes the running sum below turn start[d] into the first index of bucket
  // d, with start[d + 1] as its end.
  for (uint64_t v : a) ++start[((v >> shift) & ((uint64_t{1} << D) - 1)) + 1];
  for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  tmp.resize(a.size());
  // The dealing advances this copy; `start` must stay intact to bound the sorts of the buckets.
  std::vector<size_t> pos(start.begin(), start.end() - 1);
  for (uint64_t v : a) tmp[pos[(v >> shift) & ((uint64_t{1} << D) - 1)]++] = v;
  a.swap(tmp);
  for (size_t d = 0; d + 1 < start.size(); ++d)
    if (start[d + 1] - start[d] > 1) std::sort(a.begin() + start[d], a.begin() + start[d + 1]);
}

void radix_sort(BigVec<uint64_t>& a, int bits) {
  BigVec<uint64_t> tmp;
  radix_sort(a, bits, tmp);
}

RowPacker::RowPacker(size_t n, std::initializer_list<Col> c) : cols(c) {
  base.resize(cols.size());
  bits.resize(cols.size());
  off.resize(cols.size());
  for (size_t k = 0; k < cols.size(); ++k) {
    int64_t mn = n ? cols[k].at(0) : 0, mx = mn;
    for (size_t i = 1; i < n; ++i) {
      const int64_t v = cols[k].at(i);
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
    base[k] = static_cast<uint64_t>(cols[k].desc ? mx : mn);
    // Subtracting as unsigned keeps a range wider than int64 from overflowing. Values -3 to 4 span
    // 7 and take 3 bits; a constant column takes none.
    bits[k] = bit_width_of(static_cast<uint64_t>(mx) - static_cast<uint64_t>(mn));
    total += bits[k];
  }
  keybits = std::min(total, 128);
  int o = total;
  for (size_t k = 0; k < cols.size(); ++k) {
    o -= bits[k];
    // With columns of 120 and 20 bits, total is 140 and keybits 128: the offsets are 8 and -12, so
    // the second column loses its low 12 bits.
    off[k] = o - (total - keybits);  // negative: cut off the key's bottom
  }
}

namespace detail {

void msd_sort(KV* a, KV* tmp, size_t n, int top) {
  constexpr int D = 11;
  constexpr size_t SMALL = 512;
  size_t count[(size_t{1} << D) + 1];
  for (;;) {
    // At top 0 the keys are equal and only the payloads are left to order.
    if (n <= SMALL || top <= 0) {
      std::sort(a, a + n, kv_less);
      return;
    }
    const int b = std::min(D, top), shift = top - b;
    std::fill(count, count + (size_t{1} << b) + 1, 0);
    for (size_t i = 0; i < n; ++i) ++count[bits_at(a[i].hi, a[i].lo, shift, b) + 1];
    if (count[bits_at(a[0].hi, a[0].lo, shift, b) + 1] == n) {
      top = shift;  // one digit value: look further down
      continue;
    }
    for (size_t d = 1; d <= (size_t{1} << b); ++d) count[d] += count[d - 1];
    for (size_t i = 0; i < n; ++i) tmp[count[bits_at(a[i].hi, a[i].lo, shift, b)]++] = a[i];
    // The buckets go back into `a` because the recursion sorts in place and reuses `tmp` as
    // scratch.
    std::copy(tmp, tmp + n, a);
    // count[d] is now the end of bucket d.
    size_t from = 0;
    for (size_t d = 0; d < (size_t{1} << b); ++d) {
      if (count[d] - from > 1) msd_sort(a + from, tmp + from, count[d] - from, shift);
      from = count[d];
    }
    return;
  }
}

}  // namespace detail

BigVec<KV> sorted_rows(size_t n, const RowPacker& pk) {
  BigVec<KV> a = packed_sorted(n, pk, [](size_t i) { return static_cast<int64_t>(i); });
  if (!pk.exact()) {
    auto less = [&](const KV& x, const KV& y) {
      for (size_t k = 0; k < pk.cols.size(); ++k) {
        const uint64_t fx = pk.field(k, static_cast<size_t>(x.v));
        const uint64_t fy = pk.field(k, static_cast<size_t>(y.v));
        if (fx != fy) return fx < fy;
      }
      return x.v < y.v;
    };
    // A cut key is a prefix of the full one, so only runs of equal keys can be out of order, and
    // sorting within each run is enough.
    for (size_t b = 0; b < n;) {
      size_t e = b + 1;
      while (e < n && a[e].hi == a[b].hi && a[e].lo == a[b].lo) ++e;
      if (e - b > 1) std::sort(a.begin() + b, a.begin() + e, less);
      b = e;
    }
  }
  return a;
}

BigVec<uint32_t> sort_rows(size_t n, std::initializer_list<Col> cols) {
  const RowPacker pk(n, cols);
  BigVec<uint32_t> perm(n);
  // For 1000 rows the largest index, 999, takes 10 bits, which leaves up to 54 for the key.
  const int ibits = n ? bit_width_of(n - 1) : 0;
  if (pk.keybits + ibits <= 64) {
    // Key and row index in one word: the index settles ties.
    BigVec<uint64_t> k(n);
    uint64_t hi, lo;
    for (size_t i = 0; i < n; ++i) {
      pk.pack(i, hi, lo);
      // The key fits in 64 bits here, so `hi` is zero and `lo` holds all of it.
      k[i] = detail::shl(lo, ibits) | i;
    }
    radix_sort(k, pk.keybits + ibits);
    for (size_t i = 0; i < n; ++i) perm[i] = static_cast<uint32_t>(k[i] & detail::low_mask(ibits));
    return perm;
  }
  const BigVec<KV> a = sorted_rows(n, pk);
  for (size_t i = 0; i < n; ++i) perm[i] = static_cast<uint32_t>(a[i].v);
  return perm;
}

}  // namespace plotmill::rows
