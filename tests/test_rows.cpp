#include "core/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace plotmill::rows {
namespace {

constexpr uint64_t FULL = std::numeric_limits<uint64_t>::max();

// One column of a test table: values lo + step · r for r drawn from
// [0, span] (span FULL: any int64), stored with the given stride.
struct ColShape {
  int64_t lo;
  uint64_t span;
  uint64_t step = 1;
  size_t stride = 1;
  bool desc = false;
};

struct Table {
  std::vector<std::vector<int64_t>> data;  // one array per column, strided
  std::vector<ColShape> cols;
  size_t n = 0;
  int64_t at(size_t k, size_t i) const { return data[k][i * cols[k].stride]; }
};

Table make_table(size_t n, const std::vector<ColShape>& cols, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Table t{{}, cols, n};
  for (const ColShape& c : cols) {
    std::vector<int64_t> col(n * c.stride, -7);  // filler between strided values
    for (size_t i = 0; i < n; ++i) {
      const uint64_t r = c.span == FULL ? rng() : c.step * (rng() % (c.span + 1));
      col[i * c.stride] = static_cast<int64_t>(static_cast<uint64_t>(c.lo) + r);
    }
    t.data.push_back(std::move(col));
  }
  return t;
}

// The reference order: stable sort of the row indices by the columns.
std::vector<uint32_t> reference(const Table& t) {
  std::vector<uint32_t> idx(t.n);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
    for (size_t k = 0; k < t.cols.size(); ++k) {
      const int64_t x = t.at(k, a), y = t.at(k, b);
      if (x != y) return t.cols[k].desc ? x > y : x < y;
    }
    return false;
  });
  return idx;
}

std::vector<Col> cols_of(const Table& t) {
  std::vector<Col> c;
  for (size_t k = 0; k < t.cols.size(); ++k) c.push_back({t.data[k].data(), t.cols[k].stride, t.cols[k].desc});
  return c;
}

// Calls fn with the table's columns as the list the sorts take (up to four).
template <class Fn>
auto with_cols(const Table& t, Fn&& fn) {
  const std::vector<Col> c = cols_of(t);
  using L = std::initializer_list<Col>;
  switch (c.size()) {
    case 1: return fn(L{c[0]});
    case 2: return fn(L{c[0], c[1]});
    case 3: return fn(L{c[0], c[1], c[2]});
    default: return fn(L{c[0], c[1], c[2], c[3]});
  }
}

BigVec<uint32_t> sort_table(const Table& t) {
  return with_cols(t, [&](std::initializer_list<Col> c) { return sort_rows(t.n, c); });
}

RowPacker packer_of(const Table& t) {
  return with_cols(t, [&](std::initializer_list<Col> c) { return RowPacker(t.n, c); });
}

constexpr int64_t MIN64 = std::numeric_limits<int64_t>::min();

// Each case drives one path: key and index in one word (small or bucketed),
// two-word keys, keys cut short (columns over 128 bits, ties settled by the
// full columns), descending and strided columns, constant columns, many
// equal rows (index order decides), the full int64 range.
struct SortCase {
  const char* name;
  size_t n;
  std::vector<ColShape> cols;
};

const std::vector<SortCase> SORT_CASES = {
    {"empty", 0, {{0, 100}}},
    {"one row", 1, {{5, FULL}}},
    {"one word, small", 300, {{-50, 40}, {0, 3}}},
    {"one word, bucketed", 20'000, {{-1'000'000, 2'000'000}, {0, 7}}},
    {"many equal rows", 20'000, {{0, 3}, {10, 1}}},
    {"constant column", 5'000, {{42, 0}, {0, 1000}}},
    {"two words", 20'000, {{-(int64_t{1} << 40), uint64_t{1} << 41}, {0, uint64_t{1} << 30}}},
    {"descending", 20'000, {{0, 50}, {-1000, 5000, 1, 1, true}, {0, 1'000'000}}},
    {"strided rows", 9'000, {{0, 1u << 20, 1, 4}, {-5, 10, 1, 4}, {0, 1u << 20, 1, 4}, {0, 100, 1, 4}}},
    {"cut short", 20'000, {{MIN64, FULL}, {MIN64, FULL}, {0, 3}}},
    // Wide columns of few values: keys cut short often agree, and the cut
    // columns decide.
    {"cut short, equal keys", 6'000,
     {{MIN64, 3, uint64_t{1} << 62}, {MIN64, 3, uint64_t{1} << 62, 1, true}, {0, 7}, {0, 3}}},
};

TEST(SortRows, SameOrderAsAStableSort) {
  for (const SortCase& c : SORT_CASES) {
    const Table t = make_table(c.n, c.cols, 11);
    const BigVec<uint32_t> got = sort_table(t);
    const std::vector<uint32_t> want = reference(t);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << c.name;

    const BigVec<KV> kv = sorted_rows(t.n, packer_of(t));
    ASSERT_EQ(kv.size(), want.size()) << c.name;
    bool same = true;
    for (size_t i = 0; i < kv.size(); ++i) same = same && kv[i].v == static_cast<int64_t>(want[i]);
    EXPECT_TRUE(same) << c.name;
  }
}

// Exact keys unpack to the row's own values, and the keys of rows that
// differ only from a column on agree above that column's lowest bit.
TEST(RowPacker, ExactKeysUnpackAndCompareByColumn) {
  const Table t = make_table(1000, {{-3, 6}, {MIN64, FULL}, {100, 1000, 1, 1, true}}, 5);
  const RowPacker pk = packer_of(t);
  ASSERT_TRUE(pk.exact());
  for (size_t i = 0; i < t.n; ++i) {
    uint64_t hi, lo;
    pk.pack(i, hi, lo);
    for (size_t k = 0; k < 3; ++k) ASSERT_EQ(pk.unpack(k, hi, lo), t.at(k, i)) << i << " " << k;
  }
  const BigVec<KV> kv = sorted_rows(t.n, pk);
  for (size_t i = 1; i < kv.size(); ++i) {
    const size_t a = static_cast<size_t>(kv[i - 1].v), b = static_cast<size_t>(kv[i].v);
    EXPECT_EQ(same_above(kv[i - 1], kv[i], pk.off[0]), t.at(0, a) == t.at(0, b));
    EXPECT_EQ(same_above(kv[i - 1], kv[i], pk.off[1]),
              t.at(0, a) == t.at(0, b) && t.at(1, a) == t.at(1, b));
  }
}

// A payload carried along settles equal keys, ascending.
TEST(PackedSorted, EqualKeysByPayload) {
  const std::vector<int64_t> key = {3, 1, 3, 1, 2, 3};
  const std::vector<int64_t> pay = {9, 4, -2, 8, 0, 5};
  const RowPacker pk(key.size(), {{key.data()}});
  const BigVec<KV> a = packed_sorted(key.size(), pk, [&](size_t i) { return pay[i]; });
  std::vector<int64_t> got;
  for (const KV& x : a) got.push_back(x.v);
  EXPECT_EQ(got, (std::vector<int64_t>{4, 8, 0, -2, 5, 9}));
}

TEST(RadixSort, SameAsStdSort) {
  struct Case {
    size_t n;
    int bits;
  };
  std::mt19937_64 rng(3);
  for (const Case c : {Case{0, 10}, Case{100, 64}, Case{5000, 8}, Case{5000, 12}, Case{50'000, 13},
                       Case{50'000, 40}, Case{50'000, 64}}) {
    BigVec<uint64_t> a(c.n);
    for (auto& v : a) v = c.bits == 64 ? rng() : rng() & ((uint64_t{1} << c.bits) - 1);
    std::vector<uint64_t> want(a.begin(), a.end());
    std::sort(want.begin(), want.end());
    radix_sort(a, c.bits);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), want.begin(), want.end())) << c.n << " " << c.bits;
  }
}

}  // namespace
}  // namespace plotmill::rows
