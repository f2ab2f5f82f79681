#include "core/laid_segments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace plotmill {
namespace {

struct Row {
  int64_t x1, y1, x2, y2;
  int32_t sid;
  int64_t seq;
};

// Rows of a page: coordinates at the ends of the range extraction keeps and
// at the sign change, runs of one style and paint order, and a style or
// paint order that changes alone.
const std::vector<Row> ROWS = {
    {0, 0, 1, -1, 0, 5},
    {-1, 1, 100000000, -100000000, 0, 5},
    {INT32_MAX, -INT32_MAX, -7, 7, 0, 5},
    {3, 4, 3, 4, 2, 5},
    {10, 20, 30, 40, 2, 6},
    {11, 21, 31, 41, 2, 6},
    {-5, -6, -7, -8, 0, 6},
    {1, 2, 3, 4, 1, 9000000000},
};

LaidSegments lay(const std::vector<Row>& rows, size_t room) {
  LaidSegments l;
  l.xy.reserve(4 * room);
  for (const Row& r : rows) lay_segment(l, r.x1, r.y1, r.x2, r.y2, r.sid, r.seq);
  return l;
}

// What settling must give: the rows as the page's 64-bit arrays.
void expect_settled(const PagePrimitives& p, const std::vector<Row>& rows) {
  ASSERT_EQ(p.nseg(), rows.size());
  ASSERT_EQ(p.seg.size(), 4 * rows.size());
  ASSERT_EQ(p.ssq.size(), rows.size());
  EXPECT_TRUE(p.laid.empty());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.seg[4 * i], rows[i].x1);
    EXPECT_EQ(p.seg[4 * i + 1], rows[i].y1);
    EXPECT_EQ(p.seg[4 * i + 2], rows[i].x2);
    EXPECT_EQ(p.seg[4 * i + 3], rows[i].y2);
    EXPECT_EQ(p.sst[i], rows[i].sid);
    EXPECT_EQ(p.ssq[i], rows[i].seq);
  }
}

TEST(LaidSegments, SettleInPlaceAndIntoNewRoom) {
  // Room for every row settled (widened in the laid buffer), for the rows
  // laid only, and none reserved at all.
  for (const size_t room : {ROWS.size(), ROWS.size() / 2, size_t{0}}) {
    SCOPED_TRACE(room);
    PagePrimitives p;
    p.laid = lay(ROWS, room);
    EXPECT_EQ(p.laid.end.size(), 5u);  // runs: (0, 5), (2, 5), (2, 6), (0, 6), (1, 9e9)
    EXPECT_EQ(p.nseg(), ROWS.size());
    settle_segments(p);
    expect_settled(p, ROWS);
  }
  // Laid rows go after rows already settled.
  PagePrimitives p;
  p.laid = lay({ROWS.begin(), ROWS.begin() + 3}, 8);
  settle_segments(p);
  p.laid = lay({ROWS.begin() + 3, ROWS.end()}, 8);
  settle_segments(p);
  expect_settled(p, ROWS);
  // Nothing laid leaves the page as it is.
  settle_segments(p);
  expect_settled(p, ROWS);
}

TEST(LaidSegments, FilterKeepsOrderAndRuns) {
  // Which rows go: none, all, whole runs, parts of runs.
  const std::vector<std::vector<bool>> drops = {
      {false, false, false, false, false, false, false, false},
      {true, true, true, true, true, true, true, true},
      {true, true, true, false, true, true, false, true},
      {false, true, false, true, false, true, true, false},
  };
  for (size_t d = 0; d < drops.size(); ++d) {
    SCOPED_TRACE(d);
    PagePrimitives p;
    p.laid = lay(ROWS, ROWS.size());
    size_t seen = 0;
    const size_t kept = filter_laid(p.laid, [&](int64_t sid, int64_t seq, const int64_t* s) {
      const Row& r = ROWS[seen];
      EXPECT_EQ(sid, r.sid);
      EXPECT_EQ(seq, r.seq);
      EXPECT_EQ(std::vector<int64_t>(s, s + 4), (std::vector<int64_t>{r.x1, r.y1, r.x2, r.y2}));
      return bool(drops[d][seen++]);
    });
    EXPECT_EQ(seen, ROWS.size());
    std::vector<Row> want;
    for (size_t i = 0; i < ROWS.size(); ++i)
      if (!drops[d][i]) want.push_back(ROWS[i]);
    EXPECT_EQ(kept, want.size());
    settle_segments(p);
    expect_settled(p, want);
  }
}

}  // namespace
}  // namespace plotmill
