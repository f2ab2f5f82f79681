#include "core/clean.h"
#include "core/extract.h"
#include "core/failure.h"
#include "core/progress.h"
#include "platform/pdf.h"
#include "support/corpus.h"
#include "support/run.h"
#include "support/shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace plotmill {
namespace {

using Row = std::array<int64_t, 4>;
using Rows = std::vector<Row>;

// A page of w × h millimetres with the given line widths as styles 0, 1, ….
PagePrimitives make_page(std::vector<double> widths = {0.25}, double w = 210, double h = 297) {
  PagePrimitives p;
  for (double wd : widths) {
    Style s;
    s.width_mm = wd;
    p.styles.push_back(s);
  }
  p.geom.w_mm = w;
  p.geom.h_mm = h;
  return p;
}

void add_seg(PagePrimitives& p, Row r, int64_t st, int64_t sq) {
  p.seg.insert(p.seg.end(), r.begin(), r.end());
  p.sst.push_back(st);
  p.ssq.push_back(sq);
}

Segments make_segs(const std::vector<std::tuple<Row, int64_t, int64_t>>& rows) {
  Segments s;
  for (const auto& [r, st, sq] : rows) {
    s.seg.insert(s.seg.end(), r.begin(), r.end());
    s.sst.push_back(st);
    s.ssq.push_back(sq);
  }
  return s;
}

// Rows of a segment set as (x1, y1, x2, y2, style, paint order).
std::vector<std::array<int64_t, 6>> rows_of(const Segments& s) {
  std::vector<std::array<int64_t, 6>> out;
  for (size_t i = 0; i < s.size(); ++i)
    out.push_back({s.seg[4 * i], s.seg[4 * i + 1], s.seg[4 * i + 2], s.seg[4 * i + 3], s.sst[i],
                   s.ssq[i]});
  return out;
}

// An axis-aligned rectangle fill, millimetres.
Fill rect_fill(double x0, double y0, double x1, double y1, int64_t seq, Rgb rgb = {255, 255, 255},
               bool opaque = true) {
  Fill f;
  f.rgb = rgb;
  f.polys = {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
  f.seq = seq;
  f.opaque = opaque;
  return f;
}

Fill poly_fill(Ring ring, int64_t seq) {
  Fill f;
  f.polys = {std::move(ring)};
  f.seq = seq;
  return f;
}

Options options(bool hidden, bool merge, bool fills) {
  Options o;
  o.hidden = hidden;
  o.merge = merge;
  o.fills = fills;
  return o;
}

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

bool same_polys(const Rings& a, const Rings& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j)
      if (a[i][j].x != b[i][j].x || a[i][j].y != b[i][j].y) return false;
  }
  return true;
}

double ring_area(std::span<const PointD> r) {
  double s = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    const auto& a = r[i];
    const auto& b = r[(i + 1) % r.size()];
    s += a.x * b.y - b.x * a.y;
  }
  return std::fabs(s) / 2;
}

// ============================================================ de-duplication

TEST(CanonDedupe, Cases) {
  struct Case {
    const char* name;
    std::vector<std::tuple<Row, int64_t, int64_t>> in;
    std::vector<std::array<int64_t, 6>> want;
  };
  const Case cases[] = {
      {"reverse in one style is one segment, smaller end first",
       {{{100, 5, 0, 5}, 0, 1}, {{0, 5, 100, 5}, 0, 1}},
       {{0, 5, 100, 5, 0, 1}}},
      {"vertical reversed by y",
       {{{7, 90, 7, 10}, 0, 1}},
       {{7, 10, 7, 90, 0, 1}}},
      {"same segment in two styles stays twice",
       {{{0, 0, 10, 10}, 1, 1}, {{0, 0, 10, 10}, 0, 1}},
       {{0, 0, 10, 10, 0, 1}, {0, 0, 10, 10, 1, 1}}},
      {"paint orders 9 and 5 keep the later copy",
       {{{0, 0, 10, 10}, 0, 9}, {{10, 10, 0, 0}, 0, 5}},
       {{0, 0, 10, 10, 0, 9}}},
      {"output sorted by style then coordinates",
       {{{5, 0, 6, 0}, 1, 1}, {{3, 0, 4, 0}, 0, 1}, {{1, 0, 2, 0}, 1, 1}},
       {{3, 0, 4, 0, 0, 1}, {1, 0, 2, 0, 1, 1}, {5, 0, 6, 0, 1, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_of(detail::canon_dedupe(make_segs(c.in))), c.want) << c.name;
  }
  EXPECT_EQ(detail::canon_dedupe(Segments{}).size(), 0u);
}

// Random rows drawn from a small pool of coordinates (so that duplicates,
// reverses and zero-length rows are common) against a plain sort; the
// coordinate spans pick the different key packings of the sort.
TEST(CanonDedupe, MatchesPlainSortOnRandomRows) {
  for (int64_t span : {int64_t{50}, int64_t{120'000}, int64_t{1} << 40}) {
    SCOPED_TRACE(span);
    std::mt19937_64 rng(static_cast<uint64_t>(span));
    std::vector<int64_t> pool(12);
    for (auto& v : pool) v = static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * span)) - span;
    Segments in;
    for (int i = 0; i < 40000; ++i) {  // enough for big buckets in the sort
      for (int k = 0; k < 4; ++k) in.seg.push_back(pool[rng() % (k < 2 ? 12 : 3)]);
      in.sst.push_back(static_cast<int64_t>(rng() % 3));
      in.ssq.push_back(static_cast<int64_t>(rng() % 100));
    }
    std::vector<std::array<int64_t, 6>> rows;
    for (size_t i = 0; i < in.size(); ++i) {
      std::array<int64_t, 6> r = {in.sst[i], in.seg[4 * i], in.seg[4 * i + 1], in.seg[4 * i + 2],
                                  in.seg[4 * i + 3], in.ssq[i]};
      if (r[1] > r[3] || (r[1] == r[3] && r[2] > r[4])) {
        std::swap(r[1], r[3]);
        std::swap(r[2], r[4]);
      }
      rows.push_back(r);
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::array<int64_t, 6>> want;  // as (x1, y1, x2, y2, style, paint order)
    for (size_t i = 0; i < rows.size(); ++i) {
      auto same = [&](size_t a, size_t b) {
        return std::equal(rows[a].begin(), rows[a].begin() + 5, rows[b].begin());
      };
      const bool dot = rows[i][1] == rows[i][3] && rows[i][2] == rows[i][4];
      if (dot ? (i > 0 && same(i - 1, i)) : (i + 1 < rows.size() && same(i, i + 1))) continue;
      want.push_back({rows[i][1], rows[i][2], rows[i][3], rows[i][4], rows[i][0], rows[i][5]});
    }
    EXPECT_EQ(rows_of(detail::canon_dedupe(std::move(in))), want);
  }
}

// ================================================================ pipeline

TEST(Clean, DuplicateDotsKeepFirstPaintAndDotsOnLinesGo) {
  PagePrimitives p = make_page({0.25, 0.5});
  add_seg(p, {5000, 5000, 5000, 5000}, 0, 7);
  add_seg(p, {5000, 5000, 5000, 5000}, 0, 3);
  add_seg(p, {5000, 5000, 5000, 5000}, 1, 4);  // another style: its own dot
  add_seg(p, {1000, 1000, 1000, 1000}, 1, 2);  // on the line below (other style)
  add_seg(p, {0, 1000, 2000, 1000}, 0, 1);
  CleanResult r = clean(p, Options{}, nullptr);
  EXPECT_EQ(r.dots, (std::vector<int64_t>{5000, 5000, 0, 3, 5000, 5000, 1, 4}));
  EXPECT_EQ(r.stats["dots"], 2);
}

TEST(Clean, AllOptionsOffStillDedupesChainsAndMakesDots) {
  PagePrimitives p = make_page();
  add_seg(p, {0, 0, 1000, 0}, 0, 1);
  add_seg(p, {1000, 0, 0, 0}, 0, 2);
  add_seg(p, {1000, 0, 1000, 1000}, 0, 3);
  add_seg(p, {9000, 9000, 9000, 9000}, 0, 4);
  p.fills.push_back(rect_fill(1, 1, 20, 20, 10, {255, 0, 0}));  // would hide the lines
  CleanResult r = clean(p, options(false, false, false), nullptr);
  EXPECT_EQ(keys_of(r.stats),
            (std::vector<std::string>{"raw_segments", "unique_segments", "dots", "polylines"}));
  EXPECT_EQ(r.stats["raw_segments"], 4);
  EXPECT_EQ(r.stats["unique_segments"], 3);
  EXPECT_EQ(r.stats["dots"], 1);
  EXPECT_EQ(r.stats["polylines"], 1);
  ASSERT_EQ(r.polylines.at(0).size(), 1u);
  EXPECT_EQ(r.polylines.at(0)[0].pts, (std::vector<int64_t>{0, 0, 1000, 0, 1000, 1000}));
  EXPECT_EQ(r.polylines.at(0)[0].seq, 3);
  EXPECT_TRUE(r.fills.empty());
}

TEST(Clean, StatsKeysInOrderWithEverythingOn) {
  PagePrimitives p = make_page({0.5});
  add_seg(p, {1000, 5000, 3000, 5000}, 0, 1);
  p.fills.push_back(rect_fill(15, 45, 40, 55, 5));
  CleanResult r = clean(p, Options{}, nullptr);
  EXPECT_EQ(keys_of(r.stats),
            (std::vector<std::string>{"raw_segments", "unique_segments", "hidden_removed",
                                      "hidden_cut", "hidden_checked", "overpainted_removed",
                                      "merged_segments", "dots", "polylines", "fills"}));
  EXPECT_EQ(r.stats["hidden_cut"], 1);
  // Cut half the line's width into the mask.
  ASSERT_EQ(r.polylines.at(0).size(), 1u);
  EXPECT_EQ(r.polylines.at(0)[0].pts, (std::vector<int64_t>{1000, 5000, 1525, 5000}));
  EXPECT_TRUE(r.fills.empty());  // the white mask is never output
}

TEST(Clean, FillsPaintedBeforeEverySegmentBuildNoMap) {
  PagePrimitives p = make_page();
  p.fills.push_back(rect_fill(10, 10, 50, 50, 1, {255, 0, 0}));
  p.fills.push_back(rect_fill(20, 20, 40, 40, 2, {0, 0, 255}));  // covers most of the red one
  add_seg(p, {1500, 3000, 4500, 3000}, 0, 3);
  CleanResult r = clean(p, Options{}, nullptr);
  EXPECT_FALSE(r.stats.contains("hidden_removed"));
  EXPECT_EQ(r.stats["polylines"], 1);
  ASSERT_EQ(r.fills.size(), 2u);  // both whole: nothing measured their visibility
  EXPECT_TRUE(same_polys(r.fills[0].polys, p.fills[0].polys));
}

TEST(Clean, PageWithoutSegments) {
  PagePrimitives p = make_page();
  p.fills.push_back(rect_fill(10, 10, 50, 50, 1, {0, 128, 0}));
  p.fills.push_back(rect_fill(20, 20, 30, 30, 2));  // white: never output
  CleanResult r = clean(p, Options{}, nullptr);
  EXPECT_EQ(r.stats, (Json{{"raw_segments", 0},
                           {"unique_segments", 0},
                           {"overpainted_removed", 0},
                           {"merged_segments", 0},
                           {"dots", 0},
                           {"polylines", 0},
                           {"fills", 1}}));
  EXPECT_TRUE(r.polylines.empty());
  EXPECT_TRUE(r.dots.empty());
}

TEST(Clean, ProgressRisesToOne) {
  PagePrimitives p = make_page();
  add_seg(p, {1000, 5000, 3000, 5000}, 0, 1);
  p.fills.push_back(rect_fill(15, 45, 40, 55, 5));
  std::vector<double> seen;
  Progress prog(1, [&] {
    static double t = 0;
    return t += 10;  // every call passes the throttle
  });
  testing::internal::CaptureStdout();
  clean(p, Options{}, &prog);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\"stage\": \"clean\""), std::string::npos);
  EXPECT_NE(out.find("\"percent\": 64.0"), std::string::npos);  // clean ends at 64 %
}

TEST(Clean, BadStyleIdFailsThePage) {
  PagePrimitives p = make_page();
  add_seg(p, {0, 0, 10, 0}, 3, 1);
  EXPECT_THROW(clean(p, Options{}, nullptr), Failure);
}

// ========================================================== hidden geometry

struct HiddenCase {
  const char* name;
  std::vector<Fill> fills;
  Row seg;
  int64_t seq;
  double width_mm;
  Rows want;  // rows after removal
  int64_t hidden, partial, checked;
};

TEST(RemoveHidden, Cases) {
  const Fill mask = rect_fill(50, 50, 150, 150, 10);
  // An L: the square above with its upper-right quarter cut away.
  const Fill ell = poly_fill({{50, 50}, {150, 50}, {150, 100}, {100, 100}, {100, 150}, {50, 150}}, 10);
  // The mask square as two triangles of one fill, wound both ways.
  Fill strip = poly_fill({{50, 50}, {150, 50}, {150, 150}}, 10);
  strip.polys.push_back({{50, 50}, {50, 150}, {150, 150}});
  // Two squares of one even-odd fill overlapping in [90, 110] x [50, 150]:
  // the overlap is a hole.
  Fill twice = poly_fill({{50, 50}, {110, 50}, {110, 150}, {50, 150}}, 10);
  twice.polys.push_back({{90, 50}, {150, 50}, {150, 150}, {90, 150}});
  twice.evenodd = true;
  const HiddenCase cases[] = {
      {"deep under a later mask: removed", {mask}, {6000, 10000, 14000, 10000}, 1, 0.5, {}, 1, 0, 1},
      {"on the mask's edge: kept whole", {mask}, {5000, 6000, 5000, 14000}, 1, 0.5,
       {{5000, 6000, 5000, 14000}}, 0, 0, 1},
      {"across: two outer parts reaching half the width in", {mask},
       {2000, 10000, 18000, 10000}, 1, 0.5,
       {{2000, 10000, 5025, 10000}, {14975, 10000, 18000, 10000}}, 0, 1, 1},
      {"hairline across: reaches the 0.02 mm minimum in", {mask}, {2000, 10000, 18000, 10000}, 1, 0,
       {{2000, 10000, 5002, 10000}, {14998, 10000, 18000, 10000}}, 0, 1, 1},
      {"stroke of the fill's own path survives on its edge", {mask}, {5000, 5000, 15000, 5000}, 10,
       0.5, {{5000, 5000, 15000, 5000}}, 0, 0, 1},
      {"painted after the mask: kept untested", {mask}, {6000, 10000, 14000, 10000}, 11, 0.5,
       {{6000, 10000, 14000, 10000}}, 0, 0, 0},
      {"zero length under a mask: removed", {mask}, {10000, 10000, 10000, 10000}, 1, 0.5, {}, 1, 0, 1},
      {"zero length beside a mask: kept", {mask}, {4990, 10000, 4990, 10000}, 1, 0.5,
       {{4990, 10000, 4990, 10000}}, 0, 0, 1},
      {"translucent later fill hides nothing",
       {rect_fill(50, 50, 150, 150, 10, {0, 0, 0}, false), rect_fill(0, 0, 1, 1, 20)},
       {6000, 10000, 14000, 10000}, 1, 0.5, {{6000, 10000, 14000, 10000}}, 0, 0, 0},
      {"non-convex mask, across its lower arm", {ell}, {2000, 7000, 18000, 7000}, 1, 0.5,
       {{2000, 7000, 5025, 7000}, {14975, 7000, 18000, 7000}}, 0, 1, 1},
      {"non-convex mask, along the edge of its notch: kept", {ell}, {10005, 12000, 14000, 12000},
       1, 0.5, {{10005, 12000, 14000, 12000}}, 0, 0, 1},
      {"two triangles of one fill hide a line along their shared side", {strip},
       {6000, 6000, 14000, 14000}, 1, 0.5, {}, 1, 0, 1},
      {"overlapping rings of an even-odd fill: the overlap stays open", {twice},
       {2000, 10000, 18000, 10000}, 1, 0.5,
       {{2000, 10000, 5025, 10000}, {8975, 10000, 11025, 10000}, {14975, 10000, 18000, 10000}}, 0, 1, 1},
      {"two abutting masks hide as one",
       {rect_fill(50, 50, 100, 150, 10), rect_fill(100, 50, 150, 150, 11)},
       {6000, 10000, 14000, 10000}, 1, 0.5, {}, 1, 0, 1},
      {"only the later of two masks counts",
       {rect_fill(50, 50, 100, 150, 0), rect_fill(100, 50, 150, 150, 11)},
       {6000, 10000, 14000, 10000}, 1, 0.5, {{6000, 10000, 10025, 10000}}, 0, 1, 1},
      {"visible parts each under 0.02 mm: gone though counted as cut", {mask},
       {5001, 10000, 14999, 10000}, 1, 0.05, {}, 0, 1, 1},
      // Its area would take GEOS most of a minute to repair: it hides nothing.
      {"fill crossing itself too often to repair", {poly_fill(testsupport::scribble(50, 50, 100, 400), 10)},
       {6000, 10000, 14000, 10000}, 1, 0.5, {{6000, 10000, 14000, 10000}}, 0, 0, 1},
  };
  for (const HiddenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Style> styles(1);
    styles[0].width_mm = c.width_mm;
    auto fm = build_fill_map(c.fills, 210, 297);
    ASSERT_TRUE(fm);
    HiddenResult r = remove_hidden(make_segs({{c.seg, 0, c.seq}}), *fm, {}, styles);
    Rows got;
    for (size_t i = 0; i < r.segs.size(); ++i)
      got.push_back({r.segs.seg[4 * i], r.segs.seg[4 * i + 1], r.segs.seg[4 * i + 2],
                     r.segs.seg[4 * i + 3]});
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.hidden, c.hidden);
    EXPECT_EQ(r.partial, c.partial);
    EXPECT_EQ(r.checked_exactly, c.checked);
  }
}

// A comb of a hundred teeth 0.8 mm wide at a pitch of 1.6 mm, from x = 20 to
// 180 mm: spine from y = 50 to 70 mm, teeth up to y = 150 mm (402 vertices).
Ring comb_ring() {
  Ring comb = {{20, 50}, {180, 50}, {180, 70}};
  for (int k = 99; k >= 0; --k) {
    const double x = 20 + 1.6 * k;
    comb.insert(comb.end(), {{x + 0.8, 70}, {x + 0.8, 150}, {x, 150}, {x, 70}});
  }
  return comb;
}

// A comb of a hundred teeth (402 vertices): too many triangles for the
// convex-piece test, so the shrunk union comes from GEOS over the part of
// the comb near each segment. The spine hides a line within it; a hairline
// across the teeth keeps exactly the gaps, each widened by 0.02 mm a side.
TEST(RemoveHidden, LargeNonConvexMask) {
  const Ring comb = comb_ring();
  std::vector<Style> styles(2);
  styles[0].width_mm = 0.5;
  styles[1].width_mm = 0.0;
  const std::vector<Fill> fills = {poly_fill(comb, 10)};  // the map points into them
  auto fm = build_fill_map(fills, 210, 297);
  ASSERT_TRUE(fm);
  HiddenResult r = remove_hidden(
      make_segs({{{3000, 6000, 17000, 6000}, 0, 1}, {{1000, 10000, 19000, 10000}, 1, 2}}), *fm, {},
      styles);
  EXPECT_EQ(r.hidden, 1);
  EXPECT_EQ(r.partial, 1);
  std::vector<std::pair<double, double>> want = {{10, 20.02}};
  for (int k = 0; k < 99; ++k) want.push_back({20 + 1.6 * k + 0.78, 20 + 1.6 * (k + 1) + 0.02});
  want.push_back({20 + 1.6 * 99 + 0.78, 190});
  ASSERT_EQ(r.segs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(static_cast<double>(r.segs.seg[4 * i]), want[i].first * 100, 1.0);
    EXPECT_NEAR(static_cast<double>(r.segs.seg[4 * i + 2]), want[i].second * 100, 1.0);
    EXPECT_EQ(r.segs.seg[4 * i + 1], 10000);
    EXPECT_EQ(r.segs.sst[i], 1);
  }
}

// A line of two metres, reaching far off the page, through the spine of the
// comb: only the stretch near the comb is examined, and the line keeps its
// two outer parts, each reaching half its width into the spine.
TEST(RemoveHidden, VeryLongLineThroughALargeMask) {
  const Ring comb = comb_ring();
  std::vector<Style> styles(1);
  styles[0].width_mm = 0.5;
  const std::vector<Fill> fills = {poly_fill(comb, 10)};
  auto fm = build_fill_map(fills, 210, 297);
  ASSERT_TRUE(fm);
  HiddenResult r = remove_hidden(make_segs({{{-100000, 6000, 120000, 6000}, 0, 1}}), *fm, {}, styles);
  EXPECT_EQ(r.checked_exactly, 1);
  EXPECT_EQ(r.partial, 1);
  EXPECT_EQ(rows_of(r.segs), (std::vector<std::array<int64_t, 6>>{{-100000, 6000, 2025, 6000, 0, 1},
                                                                   {17975, 6000, 120000, 6000, 0, 1}}));
}

// A broken file's drawing can reach hundreds of metres: fifty lines of
// 400 m through the spine of the comb blown up 2000 times. Each keeps its
// two outer parts as with the small comb, and the test of the stretch under
// the mask is done in a bounded number of windows, so the page ends in
// moments rather than a cover every 10 mm (tens of seconds).
TEST(RemoveHidden, FarReachingLinesThroughAFarReachingMask) {
  Ring comb = comb_ring();
  for (PointD& p : comb) p = {p.x * 2000, p.y * 2000};
  std::vector<Style> styles(1);
  styles[0].width_mm = 0.5;
  const std::vector<Fill> fills = {poly_fill(comb, 100)};
  auto fm = build_fill_map(fills, 210, 297);
  ASSERT_TRUE(fm);
  std::vector<std::tuple<Row, int64_t, int64_t>> rows;
  for (int64_t k = 0; k < 50; ++k) {
    const int64_t y = 10'500'000 + 50'000 * k;
    rows.push_back({{0, y, 40'000'000, y}, 0, k});
  }
  HiddenResult r = remove_hidden(make_segs(rows), *fm, {}, styles);
  EXPECT_EQ(r.partial, 50);
  EXPECT_EQ(r.unsettled, 0);
  ASSERT_EQ(r.segs.size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const bool left = r.segs.seg[4 * i] == 0;
    EXPECT_NEAR(static_cast<double>(left ? r.segs.seg[4 * i + 2] : r.segs.seg[4 * i]),
                left ? 4'000'025 : 35'999'975, 1.0);
  }
}

// Once the covers' work is spent, segments that need one are kept whole
// and counted; segments settled without a cover are still settled.
TEST(RemoveHidden, PastTheWorkLimitSegmentsAreKeptWhole) {
  std::vector<Style> styles(1);
  styles[0].width_mm = 0.5;
  const std::vector<Fill> fills = {poly_fill(comb_ring(), 10), rect_fill(190, 200, 200, 210, 11)};
  auto fm = build_fill_map(fills, 210, 297);
  ASSERT_TRUE(fm);
  const Row in_spine = {3000, 6000, 17000, 6000}, in_square = {19200, 20500, 19800, 20500};
  HiddenResult r = remove_hidden(make_segs({{in_spine, 0, 1}, {in_square, 0, 2}}), *fm, {}, styles, 0.0);
  EXPECT_EQ(r.unsettled, 1);
  EXPECT_EQ(r.hidden, 1);
  EXPECT_EQ(rows_of(r.segs), (std::vector<std::array<int64_t, 6>>{{3000, 6000, 17000, 6000, 0, 1}}));
}

// A plotted dot: a disc of radius 0.275 mm drawn as a fan of 17 triangles
// around its centre, each triangle a fill of its own. A hairline from next
// to the centre out past the rim is hidden up to 0.02 mm inside the rim:
// the edges the triangles share around the centre are no boundary.
TEST(RemoveHidden, FanOfTrianglesAroundOnePoint) {
  const std::vector<Ring> fan = {
      {{45.398971223, 242.174883492}, {45.420137889, 242.280716823}, {45.144971229, 242.280716823}},
      {{45.420137889, 242.280716823}, {45.144971229, 242.280716823}, {45.398971223, 242.386550154}},
      {{45.144971229, 242.280716823}, {45.398971223, 242.386550154}, {45.335471225, 242.471216818}},
      {{45.335471225, 242.471216818}, {45.250804560, 242.534716817}, {45.144971229, 242.280716823}},
      {{45.250804560, 242.534716817}, {45.144971229, 242.280716823}, {45.144971229, 242.555883483}},
      {{45.144971229, 242.280716823}, {45.144971229, 242.555883483}, {45.039137898, 242.534716817}},
      {{45.039137898, 242.534716817}, {44.943887900, 242.471216818}, {45.144971229, 242.280716823}},
      {{44.943887900, 242.471216818}, {45.144971229, 242.280716823}, {44.890971235, 242.386550154}},
      {{45.144971229, 242.280716823}, {44.890971235, 242.386550154}, {44.869804568, 242.280716823}},
      {{44.869804568, 242.280716823}, {44.890971235, 242.174883492}, {45.144971229, 242.280716823}},
      {{44.890971235, 242.174883492}, {45.144971229, 242.280716823}, {44.943887900, 242.079633494}},
      {{45.144971229, 242.280716823}, {44.943887900, 242.079633494}, {45.039137898, 242.026716828}},
      {{45.039137898, 242.026716828}, {45.144971229, 242.005550162}, {45.144971229, 242.280716823}},
      {{45.144971229, 242.005550162}, {45.144971229, 242.280716823}, {45.250804560, 242.026716828}},
      {{45.144971229, 242.280716823}, {45.250804560, 242.026716828}, {45.335471225, 242.079633494}},
      {{45.335471225, 242.079633494}, {45.398971223, 242.174883492}, {45.144971229, 242.280716823}},
      {{45.398971223, 242.174883492}, {45.144971229, 242.280716823}, {45.420137889, 242.280716823}},
  };
  std::vector<Fill> fills;
  for (const Ring& t : fan) fills.push_back(poly_fill(t, 10));
  std::vector<Style> styles(1);
  styles[0].width_mm = 0.0;
  auto fm = build_fill_map(fills, 210, 297);
  ASSERT_TRUE(fm);
  HiddenResult r = remove_hidden(make_segs({{{4514, 24228, 4540, 24239}, 0, 1}}), *fm, {}, styles);
  EXPECT_EQ(r.partial, 1);
  ASSERT_EQ(r.segs.size(), 1u);
  EXPECT_GE(r.segs.seg[0], 4536);  // the rim lies 0.275 mm from the centre
  EXPECT_EQ(r.segs.seg[2], 4540);
  EXPECT_EQ(r.segs.seg[3], 24239);
}

// The raster pass sends a segment to the exact test as soon as one of its
// samples lies within a cell of a fill painted at or after it. Long
// horizontal and vertical runs (many 64-cell words of the near-fill bits)
// that stop a cell short of a mask go; those that stop half a millimetre
// short do not; both ways, whether every fill counts or an earlier fill
// lowers the bar.
TEST(RemoveHidden, RasterPassOnLongAxisRuns) {
  std::vector<Style> styles(1);
  styles[0].width_mm = 0.25;
  struct Case {
    const char* name;
    Row seg;
    int64_t checked;
  };
  const Case cases[] = {
      {"horizontal, a cell short", {2000, 10500, 9990, 10500}, 1},
      {"horizontal, half a millimetre short", {2000, 10500, 9950, 10500}, 0},
      {"horizontal from the far side, a cell short", {19000, 10500, 11010, 10500}, 1},
      {"vertical, a cell short", {10500, 2000, 10500, 9990}, 1},
      {"vertical, half a millimetre short", {10500, 2000, 10500, 9950}, 0},
      {"horizontal through", {2000, 10500, 19000, 10500}, 1},
  };
  for (bool earlier_fill : {false, true}) {
    std::vector<Fill> fills = {rect_fill(100, 100, 110, 110, 10)};
    if (earlier_fill) fills.push_back(rect_fill(10, 200, 20, 210, 1));
    auto fm = build_fill_map(fills, 210, 297);
    ASSERT_TRUE(fm);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (earlier_fill ? ", after an earlier fill" : ""));
      HiddenResult r = remove_hidden(make_segs({{c.seg, 0, 5}}), *fm, {}, styles);
      EXPECT_EQ(r.checked_exactly, c.checked);
      EXPECT_EQ(r.hidden, 0);
    }
  }
}

TEST(RemoveHidden, KeptFirstInInputOrderThenPiecesWithTheirStyle) {
  std::vector<Style> styles(2);
  styles[0].width_mm = 0.5;
  styles[1].width_mm = 0.5;
  std::vector<Fill> fills = {rect_fill(50, 50, 150, 150, 10)};
  auto fm = build_fill_map(fills, 210, 297);
  Segments s = make_segs({{{2000, 10000, 18000, 10000}, 1, 4},   // cut
                          {{1000, 1000, 2000, 1000}, 0, 1},      // far away
                          {{6000, 9000, 14000, 9000}, 0, 2},     // hidden
                          {{5000, 6000, 5000, 14000}, 0, 3}});   // on the edge
  HiddenResult r = remove_hidden(std::move(s), *fm, {}, styles);
  EXPECT_EQ(rows_of(r.segs), (std::vector<std::array<int64_t, 6>>{
                                 {1000, 1000, 2000, 1000, 0, 1},
                                 {5000, 6000, 5000, 14000, 0, 3},
                                 {2000, 10000, 5025, 10000, 1, 4},
                                 {14975, 10000, 18000, 10000, 1, 4}}));
  EXPECT_EQ(r.checked_exactly, 3);
}

TEST(FillMap, CellTypeSwitchesAt65000OpaqueFills) {
  for (size_t count : {64'999u, 65'000u}) {
    SCOPED_TRACE(count);
    // count − 1 small fills in a grid, then the mask over the line, painted last.
    std::vector<Fill> fills;
    fills.reserve(count);
    for (size_t i = 0; i + 1 < count; ++i) {
      const double x = 1 + static_cast<double>(i % 250) * 0.8, y = 200 + static_cast<double>(i / 250) * 0.35;
      fills.push_back(rect_fill(x, y, x + 0.3, y + 0.2, static_cast<int64_t>(i), {0, 0, 0}));
    }
    fills.push_back(rect_fill(50, 50, 150, 150, 1'000'000));
    auto fm = build_fill_map(fills, 210, 297);
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->M.type(), count < 65'000 ? CV_16U : CV_32F);
    std::vector<Style> styles(1);
    HiddenResult r = remove_hidden(make_segs({{{6000, 10000, 14000, 10000}, 0, 5},
                                              {{2000, 10000, 18000, 10000}, 0, 5}}),
                                   *fm, {}, styles);
    EXPECT_EQ(r.hidden, 1);
    EXPECT_EQ(r.partial, 1);
    const int row = static_cast<int>(std::lround(200.1 * fm->rm));
    const int col = static_cast<int>(std::lround(1.15 * fm->rm));
    const double v = fm->M.type() == CV_16U ? fm->M.at<uint16_t>(row, col) : fm->M.at<float>(row, col);
    EXPECT_EQ(v, 1.0);  // map index of the first fill + 1
  }
}

TEST(FillMap, EvenOddOverRingsWhateverTheRule) {
  Fill frame = rect_fill(10, 10, 50, 50, 5, {0, 0, 0});
  frame.polys.push_back({{20, 20}, {40, 20}, {40, 40}, {20, 40}});  // same winding
  frame.evenodd = false;
  auto fm = build_fill_map({frame}, 100, 100);
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->M.at<uint16_t>(150, 150), 1);  // in the frame
  EXPECT_EQ(fm->M.at<uint16_t>(300, 300), 0);  // in the hole
  EXPECT_EQ(fm->M.rows, 1004);
  EXPECT_FALSE(build_fill_map({rect_fill(0, 0, 1, 1, 1, {0, 0, 0}, false)}, 100, 100));
}

// The tiled raster draws each fill in a window around it: it must hold the
// very cells the dense raster gets, also for fills crossing the raster's
// edges (clipped there) and painted over one another, in both cell types,
// cell by cell, in windows and in the tiles read whole.
TEST(FillMap, TiledRasterHoldsTheCellsOfTheDenseOne) {
  std::mt19937 rng(7);
  const int H = 150, W = 230;  // not whole tiles
  for (int type : {CV_16U, CV_32F}) {
    SCOPED_TRACE(type);
    FillRaster dense(H, W, type, true), tiled(H, W, type, false);
    std::uniform_int_distribution<int> big_x(-400, 4 * W + 400), big_y(-400, 4 * H + 400), n(3, 8);
    for (int i = 0; i < 300; ++i) {
      std::vector<std::vector<cv::Point>> rings(1 + i % 2);
      const int cx = big_x(rng), cy = big_y(rng);
      for (auto& r : rings)
        for (int k = n(rng); k > 0; --k) {
          const cv::Point p{big_x(rng), big_y(rng)};
          // Mostly small fills near (cx, cy); every fifth spans the raster.
          r.push_back(i % 5 ? cv::Point{cx + (p.x - cx) / 16, cy + (p.y - cy) / 16} : p);
        }
      dense.paint(rings, i + 1);
      tiled.paint(rings, i + 1);
    }
    size_t differ = 0, painted = 0;
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const double d = type == CV_16U ? dense.at<uint16_t>(r, c) : dense.at<float>(r, c);
        const double t = type == CV_16U ? tiled.at<uint16_t>(r, c) : tiled.at<float>(r, c);
        differ += d != t;
        painted += d != 0;
      }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(painted, 0u);
    for (const cv::Rect w : {cv::Rect(0, 0, W, H), cv::Rect(60, 10, 100, 70), cv::Rect(W - 5, H - 3, 5, 3)}) {
      cv::Mat ne;
      cv::compare(dense.window(w), tiled.window(w), ne, cv::CMP_NE);
      EXPECT_EQ(cv::countNonZero(ne), 0);
    }
    // Tiles never written read as null; the others hold the raster's cells.
    for (int ty = 0; ty < tiled.tiles_down(); ++ty)
      for (int tx = 0; tx < tiled.tiles_across(); ++tx) {
        size_t step;
        const bool made = type == CV_16U ? tiled.tile<uint16_t>(tx, ty, step) != nullptr
                                         : tiled.tile<float>(tx, ty, step) != nullptr;
        const cv::Rect w(tx * 64, ty * 64, std::min(64, W - tx * 64), std::min(64, H - ty * 64));
        if (!made) {
          EXPECT_EQ(cv::countNonZero(dense.window(w)), 0);
        }
      }
  }
}

TEST(FillMap, UnallocatableMapIsAMemoryFailure) {
  std::vector<Fill> fills = {rect_fill(0, 0, 1, 1, 1)};
  EXPECT_THROW(build_fill_map(fills, 1e6, 1e6, 1e13), std::bad_alloc);
}

TEST(VisibleFills, ByVisibleShare) {
  struct Case {
    const char* name;
    double cover_x1;  // the later mask covers x from 10 to this (mm)
    bool kept;
    bool clipped;
  };
  const Case cases[] = {
      {"98 % visible: unchanged", 10.1, true, false},
      {"50 % visible: clipped to the visible half", 15, true, true},
      {"1 % visible: dropped", 19.9, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Fill> fills = {rect_fill(10, 10, 20, 20, 1, {255, 0, 0}),
                               rect_fill(9, 9, c.cover_x1, 21, 2, {0, 0, 255})};
    auto fm = build_fill_map(fills, 210, 297);
    std::vector<Fill> out = visible_fills(fills, &*fm);
    ASSERT_EQ(out.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(out.back().rgb, (Rgb{0, 0, 255}));  // the top fill is whole
    if (!c.kept) continue;
    const Fill& red = out[0];
    EXPECT_EQ(!same_polys(red.polys, fills[0].polys), c.clipped);
    if (c.clipped) {
      EXPECT_TRUE(red.evenodd);
      ASSERT_EQ(red.polys.size(), 1u);
      EXPECT_NEAR(ring_area(red.polys[0]), 50, 1.5);
      for (const PointD& q : red.polys[0]) EXPECT_GE(q.x, 14.85);
    }
  }
}

// A map of wide cells (the type past 65,000 opaque fills) shows the same
// fills as one of narrow cells holding the same values: a fill half painted
// over is clipped alike.
TEST(VisibleFills, BothCellTypesClipAlike) {
  std::vector<Fill> fills = {rect_fill(10, 10, 20, 20, 1, {255, 0, 0}), rect_fill(9, 9, 15, 21, 2, {0, 0, 255}),
                             rect_fill(30, 30, 40, 36, 3, {0, 255, 0}), rect_fill(35, 28, 38, 33, 4, {0, 0, 0})};
  auto narrow = build_fill_map(fills, 210, 297);
  ASSERT_TRUE(narrow);
  ASSERT_EQ(narrow->M.type(), CV_16U);
  FillMap wide;
  wide.rm = narrow->rm;
  wide.fseq = narrow->fseq;
  wide.ops = narrow->ops;
  wide.src = narrow->src;
  wide.M = FillRaster(narrow->M.rows, narrow->M.cols, CV_32F, false);
  // The fills' rectangles in quarter cells, painted in map order as the map
  // builder does.
  for (size_t i = 0; i < wide.ops.size(); ++i) {
    const Rings& r = wide.ops[i]->polys;
    auto q = [&](double v) { return static_cast<int>(std::lround(v * wide.rm * 4)); };
    wide.M.paint({{{q(r[0][0].x), q(r[0][0].y)}, {q(r[0][1].x), q(r[0][1].y)}, {q(r[0][2].x), q(r[0][2].y)},
                   {q(r[0][3].x), q(r[0][3].y)}}},
                 static_cast<double>(i + 1));
  }
  size_t differ = 0;
  for (int y = 0; y < narrow->M.rows; ++y)
    for (int x = 0; x < narrow->M.cols; ++x) differ += narrow->M.at<uint16_t>(y, x) != wide.M.at<float>(y, x);
  ASSERT_EQ(differ, 0u);

  const std::vector<Fill> a = visible_fills(fills, &*narrow), b = visible_fills(fills, &wide);
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].seq, b[i].seq);
    EXPECT_TRUE(same_polys(a[i].polys, b[i].polys)) << "fill " << i;
  }
  EXPECT_FALSE(same_polys(a[0].polys, fills[0].polys));  // the red one is clipped
  EXPECT_FALSE(same_polys(a[2].polys, fills[2].polys));  // so is the green one
}

TEST(VisibleFills, WhiteNeverTranslucentAndUnmappedWhole) {
  std::vector<Fill> fills = {rect_fill(10, 10, 20, 20, 1, {250, 251, 255}),
                             rect_fill(10, 10, 20, 20, 2, {0, 0, 0}, false),
                             rect_fill(10, 10, 20, 20, 3, {249, 255, 255})};
  auto fm = build_fill_map(fills, 210, 297);
  std::vector<Fill> out = visible_fills(fills, &*fm);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].seq, 2);
  EXPECT_EQ(out[1].seq, 3);
  EXPECT_EQ(visible_fills(fills, nullptr).size(), 2u);
}

// ===================================================== overpaint and merge

TEST(Intervals, SubtractAndAdd) {
  using detail::Intervals;
  struct SubCase {
    Intervals pieces, lst, want;
  };
  const SubCase subs[] = {
      {{{0, 10}}, {{3, 5}}, {{0, 3}, {5, 10}}},
      {{{0, 10}}, {{10, 20}}, {{0, 10}}},  // touching removes nothing
      {{{0, 10}}, {{-5, 0}}, {{0, 10}}},
      {{{0, 10}}, {{-5, 2}, {4, 6}, {9, 30}}, {{2, 4}, {6, 9}}},
      {{{0, 10}, {20, 30}}, {{5, 25}}, {{0, 5}, {25, 30}}},
      {{{0, 10}}, {{0, 10}}, {}},
  };
  for (const auto& c : subs) EXPECT_EQ(detail::sub_iv(c.pieces, c.lst), c.want);

  Intervals lst;
  detail::add_iv(lst, 10, 20);
  detail::add_iv(lst, 30, 40);
  EXPECT_EQ(lst, (Intervals{{10, 20}, {30, 40}}));
  detail::add_iv(lst, 0, 5);
  detail::add_iv(lst, 20, 25);  // touching merges
  EXPECT_EQ(lst, (Intervals{{0, 5}, {10, 25}, {30, 40}}));
  detail::add_iv(lst, 4, 31);
  EXPECT_EQ(lst, (Intervals{{0, 40}}));
}

TEST(RemoveOverpainted, Cases) {
  using R6 = std::vector<std::array<int64_t, 6>>;
  struct Case {
    const char* name;
    std::vector<std::tuple<Row, int64_t, int64_t>> in;
    std::vector<int64_t> wid;
    R6 want;
    int64_t removed;
  };
  const Case cases[] = {
      {"later wider black line cuts the red one",
       {{{0, 500, 900, 500}, 0, 1}, {{300, 500, 500, 500}, 1, 2}}, {25, 35},
       {{300, 500, 500, 500, 1, 2}, {0, 500, 300, 500, 0, 1}, {500, 500, 900, 500, 0, 1}}, 0},
      {"black painted first: nothing changes",
       {{{0, 500, 900, 500}, 0, 2}, {{300, 500, 500, 500}, 1, 1}}, {25, 35},
       {{0, 500, 900, 500, 0, 2}, {300, 500, 500, 500, 1, 1}}, 0},
      {"reversed segment: pieces still run low to high",
       {{{900, 500, 0, 500}, 0, 1}, {{300, 500, 500, 500}, 1, 2}}, {25, 35},
       {{300, 500, 500, 500, 1, 2}, {0, 500, 300, 500, 0, 1}, {500, 500, 900, 500, 0, 1}}, 0},
      {"covered entirely: removed and counted",
       {{{300, 500, 500, 500}, 0, 1}, {{0, 500, 900, 500}, 1, 2}}, {25, 35},
       {{0, 500, 900, 500, 1, 2}}, 1},
      {"a later 25 hides an earlier 28",
       {{{0, 0, 0, 900}, 0, 1}, {{0, 0, 0, 900}, 1, 2}}, {28, 25},
       {{0, 0, 0, 900, 1, 2}}, 1},
      {"a later 24 does not hide an earlier 28",
       {{{0, 0, 0, 900}, 0, 1}, {{0, 0, 0, 900}, 1, 2}}, {28, 24},
       {{0, 0, 0, 900, 1, 2}, {0, 0, 0, 900, 0, 1}}, 0},
      {"same style never hides itself; other lines aside in input order",
       {{{0, 0, 900, 0}, 0, 1}, {{5, 7, 9, 7}, 1, 1}, {{100, 0, 200, 0}, 0, 2}}, {25, 35},
       {{0, 0, 900, 0, 0, 1}, {5, 7, 9, 7, 1, 1}, {100, 0, 200, 0, 0, 2}}, 0},
      {"oblique overpaint on one line",
       {{{0, 0, 1000, 1000}, 0, 1}, {{200, 200, 600, 600}, 1, 2}}, {25, 25},
       {{200, 200, 600, 600, 1, 2}, {0, 0, 200, 200, 0, 1}, {600, 600, 1000, 1000, 0, 1}}, 0},
      {"hidden paint still hides what lies under it",
       {{{0, 0, 900, 0}, 0, 1}, {{0, 0, 900, 0}, 1, 2}, {{0, 0, 900, 0}, 0, 3}}, {25, 25},
       {{0, 0, 900, 0, 0, 3}}, 2},
  };
  for (const Case& c : cases) {
    OverpaintResult r = remove_overpainted(make_segs(c.in), c.wid);
    EXPECT_EQ(rows_of(r.segs), c.want) << c.name;
    EXPECT_EQ(r.removed, c.removed) << c.name;
  }
}

TEST(MergeCollinear, Cases) {
  using R6 = std::vector<std::array<int64_t, 6>>;
  struct Case {
    const char* name;
    std::vector<std::tuple<Row, int64_t, int64_t>> in;
    R6 want;
  };
  const Case cases[] = {
      {"touching pieces merge", {{{100, 0, 250, 0}, 0, 2}, {{100, 0, 0, 0}, 0, 1}},
       {{0, 0, 250, 0, 0, 2}}},
      {"a one-unit gap keeps them apart", {{{0, 0, 100, 0}, 0, 1}, {{101, 0, 250, 0}, 0, 1}},
       {{0, 0, 100, 0, 0, 1}, {101, 0, 250, 0, 0, 1}}},
      {"three overlapping take the latest paint order",
       {{{0, 0, 0, 500}, 0, 4}, {{0, 400, 0, 800}, 0, 9}, {{0, 100, 0, 300}, 0, 6}},
       {{0, 0, 0, 800, 0, 9}}},
      {"contained segment does not end the run early",
       {{{0, 0, 1000, 0}, 0, 1}, {{100, 0, 200, 0}, 0, 1}, {{1000, 0, 1200, 0}, 0, 1}},
       {{0, 0, 1200, 0, 0, 1}}},
      {"long obliques on one line merge",
       {{{300, 300, 0, 0}, 0, 1}, {{200, 200, 500, 500}, 0, 2}}, {{0, 0, 500, 500, 0, 2}}},
      {"short obliques never merge",
       {{{0, 0, 20, 10}, 0, 1}, {{10, 5, 30, 15}, 0, 1}},
       {{10, 5, 30, 15, 0, 1}, {0, 0, 20, 10, 0, 1}}},  // each its own key
      {"a corner is not collinear", {{{0, 0, 100, 0}, 0, 1}, {{100, 0, 100, 100}, 0, 1}},
       {{0, 0, 100, 0, 0, 1}, {100, 0, 100, 100, 0, 1}}},
      {"styles merge separately", {{{0, 0, 100, 0}, 1, 1}, {{50, 0, 150, 0}, 0, 1}},
       {{50, 0, 150, 0, 0, 1}, {0, 0, 100, 0, 1, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_of(merge_collinear(make_segs(c.in))), c.want) << c.name;
}

// The pipeline runs both stages over one shared sort; it must give what the
// stages give one after the other. Segments crowd a few lines (horizontal,
// vertical, two oblique directions, so that cut pieces get keys of other
// lines) in four styles with close widths and repeated paint orders; a few
// reversed rows take the path through the stages.
TEST(OverpaintMerge, SameAsTheTwoStages) {
  const std::vector<int64_t> wid = {25, 28, 35, 10};
  for (int seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    auto U = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
    Segments in;
    for (int i = 0; i < 400; ++i) {
      const int64_t t0 = U(2000), len = 1 + U(600), line = U(3) * 100;
      Row r;
      switch (U(5)) {
        case 0: r = {t0, line, t0 + len, line}; break;  // horizontal
        case 1: r = {line, t0, line, t0 + len}; break;  // vertical
        case 2: r = {3 * t0, 4 * t0 + line, 3 * (t0 + len), 4 * (t0 + len) + line}; break;
        case 3: r = {t0, 2 * t0 + line, t0 + len, 2 * (t0 + len) + line}; break;
        default: r = {t0, t0, t0 + 1 + U(15), t0 + 1 + U(15)}; break;  // mostly short obliques
      }
      if (seed % 8 == 0 && U(50) == 0) std::swap(r[0], r[2]);  // not canonical
      in.seg.insert(in.seg.end(), r.begin(), r.end());
      in.sst.push_back(U(4));
      in.ssq.push_back(U(40));
    }
    Segments copy = in;
    OverpaintResult one = remove_overpainted(std::move(copy), wid);
    const auto want = rows_of(merge_collinear(std::move(one.segs)));
    OverpaintResult both = detail::overpaint_merge(std::move(in), wid);
    EXPECT_EQ(rows_of(both.segs), want);
    EXPECT_EQ(both.removed, one.removed);
  }
}

// ======================================================== dots and chaining

TEST(DropDotsOnLines, Cases) {
  struct Case {
    const char* name;
    double w, h;
    Row line;
    int64_t dx, dy;
    bool kept;
  };
  const Case cases[] = {
      // A4: 4 cells per millimetre, 25 grid units per cell.
      {"on the line", 210, 297, {5000, 10000, 15000, 10000}, 10000, 10000, false},
      {"one cell beside", 210, 297, {5000, 10000, 15000, 10000}, 10000, 10025, false},
      {"two cells away", 210, 297, {5000, 10000, 15000, 10000}, 10000, 10050, true},
      {"beyond the line's end", 210, 297, {5000, 10000, 15000, 10000}, 15050, 10000, true},
      {"of an oblique line", 210, 297, {0, 0, 20000, 20000}, 10000, 10000, false},
      // Cell 16 starts a new block of the tracking grid.
      {"one cell beside, across a block edge", 210, 297, {375, 0, 375, 5000}, 400, 2000, false},
      {"two cells away, across a block edge", 210, 297, {350, 0, 350, 5000}, 400, 2000, true},
      // A0 is capped at 4 cells per millimetre (7.75 uncapped would keep it).
      {"A0, one cell beside", 841, 1189, {5000, 10000, 15000, 10000}, 10000, 10025, false},
      // 10,000,000 mm²: sqrt(6) cells per millimetre, about 0.41 mm.
      {"large page, 0.5 mm off", 2000, 5000, {10000, 0, 90000, 0}, 50000, 50, false},
      {"large page, 0.9 mm off", 2000, 5000, {10000, 0, 90000, 0}, 50000, 90, true},
  };
  for (const Case& c : cases) {
    const std::vector<int64_t> dots = {c.dx, c.dy, 0, 1};
    auto out = drop_dots_on_lines(std::vector<int64_t>(c.line.begin(), c.line.end()), dots, c.w, c.h);
    EXPECT_EQ(out.size() == 4, c.kept) << c.name;
  }
  EXPECT_DOUBLE_EQ(detail::dot_raster_rm(841, 1189), 4.0);
  EXPECT_NEAR(detail::dot_raster_rm(2000, 5000), std::sqrt(6.0), 1e-12);
}

TEST(Chain, Cases) {
  struct Want {
    bool closed;
    std::vector<int64_t> pts;
    int64_t seq;
  };
  struct Case {
    const char* name;
    std::vector<std::tuple<Row, int64_t, int64_t>> in;
    std::vector<Want> want;  // style 0
  };
  const Case cases[] = {
      {"single segment from its smaller end",
       {{{100, 0, 0, 0}, 0, -3}},
       {{false, {0, 0, 100, 0}, 0}}},
      {"square closes",
       {{{0, 0, 100, 0}, 0, 1}, {{100, 0, 100, 100}, 0, 5}, {{100, 100, 0, 100}, 0, 2},
        {{0, 100, 0, 0}, 0, 3}},
       {{true, {0, 0, 100, 0, 100, 100, 0, 100}, 5}}},
      {"T: three pieces from the junction",
       {{{0, 0, 100, 0}, 0, 1}, {{100, 0, 200, 0}, 0, 2}, {{100, 0, 100, 100}, 0, 3}},
       {{false, {0, 0, 100, 0}, 1},
        {false, {100, 0, 200, 0}, 2},
        {false, {100, 0, 100, 100}, 3}}},
      {"two segments on the same two nodes stay open",
       {{{0, 0, 100, 0}, 0, 1}, {{0, 0, 100, 0}, 0, 2}},
       {{false, {0, 0, 100, 0, 0, 0}, 2}}},
      {"loop hanging on a line",
       {{{0, 0, 100, 0}, 0, 1}, {{100, 0, 200, 0}, 0, 1}, {{200, 0, 150, 100}, 0, 1},
        {{150, 100, 100, 0}, 0, 1}},
       {{false, {0, 0, 100, 0}, 1}, {true, {100, 0, 200, 0, 150, 100}, 1}}},
      {"path through degree-2 nodes",
       {{{200, 0, 300, 50}, 0, 1}, {{0, 0, 100, 0}, 0, 1}, {{100, 0, 200, 0}, 0, 1}},
       {{false, {0, 0, 100, 0, 200, 0, 300, 50}, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolylineMap m = chain(make_segs(c.in));
    ASSERT_EQ(m.size(), 1u);
    const auto& got = m.at(0);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].closed, c.want[i].closed) << i;
      EXPECT_EQ(got[i].pts, c.want[i].pts) << i;
      EXPECT_EQ(got[i].seq, c.want[i].seq) << i;
    }
  }
}

TEST(Chain, StylesApartAndAscending) {
  PolylineMap m = chain(make_segs({{{0, 0, 100, 0}, 7, 1}, {{100, 0, 200, 0}, 2, 1}}));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, 2);
  EXPECT_EQ(m.at(7)[0].pts, (std::vector<int64_t>{0, 0, 100, 0}));
  EXPECT_TRUE(chain(Segments{}).empty());
}

// Every page of every drawing in the corpus cleans after extraction, and the
// result keeps its invariants.
TEST(CleanPdf, Corpus) {
  if (testsupport::corpus_pdfs().empty()) GTEST_SKIP() << "no corpus";
  const int pages = testsupport::for_each_corpus_page([](const pdf::Page& page, const std::string&) {
    PagePrimitives p = extract_vectors(page, nullptr);
    const size_t n = p.nseg();
    CleanResult r;
    ASSERT_NO_THROW(r = clean(p, Options{}, nullptr));
    EXPECT_EQ(r.stats["raw_segments"], n);
    size_t count = 0;
    for (const auto& [st, pls] : r.polylines) {
      ASSERT_LT(static_cast<size_t>(st), p.styles.size());
      for (const ChainedPolyline& pl : pls) {
        ++count;
        ASSERT_GE(pl.size(), pl.closed ? 3u : 2u);
        for (size_t k = 1; k < pl.size(); ++k)
          ASSERT_TRUE(pl.pts[2 * k] != pl.pts[2 * k - 2] || pl.pts[2 * k + 1] != pl.pts[2 * k - 1]);
        if (pl.closed) {
          ASSERT_TRUE(pl.pts[0] != pl.pts[2 * pl.size() - 2] || pl.pts[1] != pl.pts[2 * pl.size() - 1]);
        }
        ASSERT_GE(pl.seq, 0);
      }
    }
    EXPECT_EQ(r.stats["polylines"], count);
    for (size_t k = 4; k < r.dots.size(); k += 4)
      ASSERT_TRUE(std::lexicographical_compare(&r.dots[k - 4], &r.dots[k - 1], &r.dots[k], &r.dots[k + 3]));
    for (const Fill& f : r.fills) ASSERT_FALSE(f.rgb[0] >= 250 && f.rgb[1] >= 250 && f.rgb[2] >= 250);
  });
  EXPECT_GT(pages, 0);
}

}  // namespace
}  // namespace plotmill
