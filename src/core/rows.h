// Sorting rows of int64 columns: the permutation that orders a table, or
// the table's rows as packed keys in order.
//
// A table is n rows over columns given as strided flat arrays (column k of
// row i is p[i * stride]), most significant column first; a column may sort
// descending. Each column is offset to its minimum (maximum when
// descending) and takes only the bits its range needs, so most tables pack
// into one or two machine words per row and sort by bucket passes rather
// than by comparisons.
//
// Every sort here is stable in effect: rows equal in all columns keep their
// index order. A paint-order sort of records kept in several groups is one
// column of paint orders over the groups laid end to end: sort_rows then
// gives (paint order, group, index) order.
//
// Tables have fewer than 2^32 rows: row indices are 32 bits (packed_sorted
// and sorted_rows throw std::bad_alloc beyond that). Working memory comes
// from bigmem; running out of it throws std::bad_alloc.
#pragma once

#include "platform/bigmem.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <vector>

namespace plotmill::rows {

// Number of bits needed for values 0 … v.
inline int bit_width_of(uint64_t v) {
  int b = 0;
  while (v) {
    ++b;
    v >>= 1;
  }
  return b;
}

// Sorts keys whose significant bits are the low `bits`: one bucket pass on
// the top bits, then std::sort inside each bucket. `tmp` is scratch.
void radix_sort(BigVec<uint64_t>& a, int bits, BigVec<uint64_t>& tmp);
void radix_sort(BigVec<uint64_t>& a, int bits);

// A column of int64 values for sort_rows: value of row i is p[i * stride];
// `desc` sorts it descending.
struct Col {
  const int64_t* p;
  size_t stride = 1;
  bool desc = false;
  int64_t at(size_t i) const { return p[i * stride]; }
};

namespace detail {

inline uint64_t shl(uint64_t v, int b) { return b >= 64 ? 0 : v << b; }
inline uint64_t low_mask(int b) { return b >= 64 ? ~uint64_t{0} : (uint64_t{1} << b) - 1; }

// Bits [off, off + b) of the 128-bit value (hi, lo).
inline uint64_t bits_at(uint64_t hi, uint64_t lo, int off, int b) {
  if (b == 0) return 0;
  uint64_t v;
  if (off >= 64)
    v = hi >> (off - 64);
  else
    v = (lo >> off) | (off == 0 ? 0 : shl(hi, 64 - off));
  return v & low_mask(b);
}

}  // namespace detail

// Packs rows of int64 columns into keys of up to 128 bits that sort like the
// rows, most significant column first: each column is offset to its
// minimum (maximum when descending) and takes the bits its range needs.
// Lossless when the columns need 128 bits or fewer. The columns are
// borrowed: they must outlive the packer and stay unchanged.
struct RowPacker {
  std::vector<Col> cols;
  std::vector<uint64_t> base;
  std::vector<int> bits, off;  // width and lowest key bit of each column
  int total = 0, keybits = 0;

  RowPacker(size_t n, std::initializer_list<Col> c);
  bool exact() const { return total <= 128; }
  uint64_t field(size_t k, size_t i) const {
    const uint64_t v = static_cast<uint64_t>(cols[k].at(i));
    return cols[k].desc ? base[k] - v : v - base[k];
  }
  void pack(size_t i, uint64_t& hi, uint64_t& lo) const {
    hi = lo = 0;
    int used = 0;
    for (size_t k = 0; k < cols.size() && used < keybits; ++k) {
      int b = bits[k];
      uint64_t v = field(k, i);
      if (used + b > keybits) {
        v >>= used + b - keybits;
        b = keybits - used;
      }
      hi = detail::shl(hi, b) | (b == 0 ? 0 : b >= 64 ? lo : lo >> (64 - b));
      lo = detail::shl(lo, b) | v;
      used += b;
    }
  }
  // Column k of an exact key.
  int64_t unpack(size_t k, uint64_t hi, uint64_t lo) const {
    const uint64_t f = detail::bits_at(hi, lo, off[k], bits[k]);
    return static_cast<int64_t>(cols[k].desc ? base[k] - f : base[k] + f);
  }
};

// A packed key with a payload (a row index or a value carried along).
struct KV {
  uint64_t hi, lo;
  int64_t v;
};

// Whether two keys agree in all bits from `lowest` up.
inline bool same_above(const KV& a, const KV& b, int lowest) {
  if (lowest >= 128) return true;
  if (lowest >= 64) return (a.hi >> (lowest - 64)) == (b.hi >> (lowest - 64));
  return a.hi == b.hi && (a.lo >> lowest) == (b.lo >> lowest);
}

// Order of keys, then payloads. A function object, so that the sorts
// inline it.
struct KvLess {
  bool operator()(const KV& x, const KV& y) const {
    if (x.hi != y.hi) return x.hi < y.hi;
    if (x.lo != y.lo) return x.lo < y.lo;
    return x.v < y.v;
  }
};
inline constexpr KvLess kv_less{};

namespace detail {

// Sorts a[0, n) by (key, payload) when the keys agree in all bits from
// `top` up: buckets by the next digit, recursing into big buckets and
// skipping digits that do not vary; small buckets are sorted in cache. tmp
// has room for n.
void msd_sort(KV* a, KV* tmp, size_t n, int top);

}  // namespace detail

// The rows packed by `pk`, with payload(i) carried along, sorted by (key,
// payload). The rows are dealt into buckets by the key's top bits as they
// are packed; big buckets are then sorted further by msd_sort.
template <class Payload>
BigVec<KV> packed_sorted(size_t n, const RowPacker& pk, Payload&& payload) {
  if (n >= (size_t{1} << 32)) throw std::bad_alloc();  // beyond any page
  BigVec<KV> a(n);
  uint64_t hi, lo;
  const int b = std::min(12, pk.keybits), shift = pk.keybits - b;
  if (n < 4096 || b <= 0) {
    for (size_t i = 0; i < n; ++i) {
      pk.pack(i, hi, lo);
      a[i] = {hi, lo, payload(i)};
    }
    std::sort(a.begin(), a.end(), kv_less);
    return a;
  }
  std::vector<size_t> start((size_t{1} << b) + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    pk.pack(i, hi, lo);
    ++start[detail::bits_at(hi, lo, shift, b) + 1];
  }
  for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  std::vector<size_t> pos(start.begin(), start.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    pk.pack(i, hi, lo);
    a[pos[detail::bits_at(hi, lo, shift, b)]++] = {hi, lo, payload(i)};
  }
  size_t biggest = 0;
  for (size_t d = 0; d + 1 < start.size(); ++d) biggest = std::max(biggest, start[d + 1] - start[d]);
  BigVec<KV> tmp(biggest);
  for (size_t d = 0; d + 1 < start.size(); ++d)
    if (start[d + 1] - start[d] > 1)
      detail::msd_sort(a.data() + start[d], tmp.data(), start[d + 1] - start[d], shift);
  return a;
}

// The rows sorted by `pk` with their indices as payloads; rows with equal
// values keep their index order (truncated keys are settled by the full
// columns).
BigVec<KV> sorted_rows(size_t n, const RowPacker& pk);

// The permutation that sorts n rows by the columns (most significant first),
// equal rows in index order.
BigVec<uint32_t> sort_rows(size_t n, std::initializer_list<Col> cols);

}  // namespace plotmill::rows
