// Scan vectorisation: the resolution rule, neighbourhood codes, the thinning
// tables and the round limit, tracing of small skeletons drawn as text, the
// width classes, and whole runs on scanned sheets the tests draw with OpenCV
// and embed in a PDF as a picture: geometry against the drawn centre lines,
// page sizes, bad input, and the driver's scan path through the executable.
#include "core/page_geom.h"
#include "core/scan.h"

#include "platform/pdf.h"
#include "support/pdf_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace plotmill {
namespace {

using testsupport::PdfFixture;
using testsupport::TempDir;
using OJson = nlohmann::ordered_json;

// A bitmap from rows of text: '#' ink, anything else paper.
Bitmap picture(const std::vector<std::string>& rows) {
  Bitmap b(rows.empty() ? 0 : int(rows[0].size()), int(rows.size()));
  for (int r = 0; r < b.h; ++r)
    for (int c = 0; c < b.w; ++c) b.at(r, c) = rows[size_t(r)][size_t(c)] == '#';
  return b;
}

// ------------------------------------------------------------ resolution

TEST(ScanDpi, Table) {
  struct Case {
    const char* name;
    double w_pt, h_pt;
    int dpi;
  };
  const Case cases[] = {
      {"A4", 595.28, 841.89, 300},
      {"A1", 1683.78, 2383.94, 300},
      {"A0", 2383.94, 3370.39, 212},
      {"1 x 1 pt", 1, 1, 300},
      {"no area", 0, 0, 300},
      // 4900 square inches: 150 dpi passes the target but not the hard limit.
      {"70 x 70 in", 5040, 5040, 150},
      // The largest page a PDF can describe: coarser than 150 dpi, held to
      // MAX_SCAN_PIXELS.
      {"200 x 200 in", 14400, 14400, 59},
      {"a kilometre long", 2.8e6, 842, 17},
  };
  for (const Case& c : cases) {
    const int dpi = scan_dpi(c.w_pt, c.h_pt);
    EXPECT_EQ(dpi, c.dpi) << c.name;
    EXPECT_LE(c.w_pt * dpi / 72 * (c.h_pt * dpi / 72), MAX_SCAN_PIXELS) << c.name;
  }
}

// ------------------------------------------------------------- thinning

TEST(NeighbourhoodCode, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    int row, col;
    int code;
  };
  const Case cases[] = {
      {"north and east", {".#.", ".##", "..."}, 1, 1, 5},
      {"north-west only", {"#..", ".#.", "..."}, 1, 1, 128},
      {"all eight", {"###", "###", "###"}, 1, 1, 255},
      {"south and south-west", {"...", "...", "##."}, 1, 1, 16 + 32},
      {"paper pixel counts too", {"...", "#.#", "..."}, 1, 1, 4 + 64},
      {"corner: outside is paper", {"##", "##"}, 0, 0, 4 + 8 + 16},
  };
  for (const Case& c : cases) {
    const Bitmap b = picture(c.rows);
    EXPECT_EQ(detail::neighbourhood_codes(b)[size_t(c.row * b.w + c.col)], c.code) << c.name;
  }
}

TEST(ZhangSuenTables, Table) {
  struct Case {
    const char* name;
    int code;
    int first, second;
  };
  const Case cases[] = {
      {"no neighbours", 0, 0, 0},
      {"end point (one neighbour)", 16, 0, 0},
      {"inside a line (two transitions)", 1 + 16, 0, 0},
      {"surrounded", 255, 0, 0},
      {"west edge of a block", 1 + 2 + 4 + 8 + 16, 0, 1},
      {"east edge of a block", 16 + 32 + 64 + 128 + 1, 1, 0},
      {"north-west corner", 4 + 8 + 16, 1, 1},
      {"south-east corner", 64 + 128 + 1, 1, 1},
  };
  const detail::ZsTables& t = detail::zs_luts();
  for (const Case& c : cases) {
    EXPECT_EQ(t.first[size_t(c.code)], c.first) << c.name;
    EXPECT_EQ(t.second[size_t(c.code)], c.second) << c.name;
  }
}

// Ink pixels with all of a 2 × 2 block inked: none in a skeleton.
int blocks_of_four(const Bitmap& b) {
  int n = 0;
  for (int r = 0; r + 1 < b.h; ++r)
    for (int c = 0; c + 1 < b.w; ++c) n += b.at(r, c) && b.at(r, c + 1) && b.at(r + 1, c) && b.at(r + 1, c + 1);
  return n;
}

int ink_count(const Bitmap& b) { return int(std::count(b.px.begin(), b.px.end(), 1)); }

TEST(Thin, BarsAndRingsBecomeOnePixelWide) {
  struct Case {
    const char* name;
    void (*draw)(cv::Mat&);
    int components;
  };
  const Case cases[] = {
      {"bar 9 px", [](cv::Mat& m) { cv::line(m, {20, 50}, {180, 50}, 1, 9); }, 1},
      {"slanted bar 6 px", [](cv::Mat& m) { cv::line(m, {20, 20}, {180, 90}, 1, 6); }, 1},
      {"ring 7 px", [](cv::Mat& m) { cv::circle(m, {100, 50}, 35, 1, 7); }, 1},
      {"cross", [](cv::Mat& m) {
         cv::line(m, {20, 50}, {180, 50}, 1, 5);
         cv::line(m, {100, 5}, {100, 95}, 1, 5);
       }, 1},
      {"two bars", [](cv::Mat& m) {
         cv::line(m, {20, 20}, {180, 20}, 1, 4);
         cv::line(m, {20, 80}, {180, 80}, 1, 4);
       }, 2},
  };
  for (const Case& c : cases) {
    Bitmap ink(200, 100);
    cv::Mat m(ink.h, ink.w, CV_8U, ink.px.data());
    c.draw(m);
    const Bitmap before = ink;
    const Bitmap sk = thin(ink);
    EXPECT_EQ(ink.px, before.px) << c.name << ": the input changed";
    EXPECT_EQ(blocks_of_four(sk), 0) << c.name;
    EXPECT_GT(ink_count(sk), 100) << c.name;
    for (size_t i = 0; i < sk.px.size(); ++i) ASSERT_LE(sk.px[i], ink.px[i]) << c.name << ": ink added";
    cv::Mat labels;
    const cv::Mat skm(sk.h, sk.w, CV_8U, const_cast<uint8_t*>(sk.px.data()));
    EXPECT_EQ(cv::connectedComponents(skm, labels, 8) - 1, c.components) << c.name;
  }
  // A 9-pixel bar thins to its middle row.
  Bitmap bar(60, 20);
  for (int r = 6; r < 15; ++r)
    for (int c = 5; c < 55; ++c) bar.at(r, c) = 1;
  const Bitmap sk = thin(bar);
  for (int c = 12; c < 48; ++c) EXPECT_EQ(sk.at(10, c), 1) << c;
}

// Each round peels at most one layer from each side: a solid block of 400
// pixels needs about 200 rounds, and the limit stops it at 60 or at 1.
TEST(Thin, RoundLimit) {
  Bitmap block(400, 400);
  std::fill(block.px.begin(), block.px.end(), 1);
  struct Case {
    int rounds;
    int core;    // the block's middle row is still ink from core to 399 - core
    int peeled;  // and paper up to here
  };
  for (const Case& c : {Case{1, 1, 0}, Case{60, 60, 59}}) {
    const Bitmap sk = thin(block, c.rounds);
    for (int col = c.core; col < 400 - c.core; ++col) ASSERT_EQ(sk.at(200, col), 1) << c.rounds << " " << col;
    for (int col = 0; col <= c.peeled; ++col) ASSERT_EQ(sk.at(200, col), 0) << c.rounds << " " << col;
  }
  EXPECT_LT(ink_count(thin(block, 1000)), 2000);
}

// ------------------------------------------------------------- tracing

// The paths of a traced picture as (row, col) sequences.
std::vector<std::vector<std::pair<int, int>>> paths_of(const TracedPaths& t) {
  std::vector<std::vector<std::pair<int, int>>> out;
  for (size_t i = 0; i < t.size(); ++i) {
    auto& p = out.emplace_back();
    for (const int32_t v : t.path(i)) p.emplace_back(t.row[size_t(v)], t.col[size_t(v)]);
  }
  return out;
}

TEST(Trace, Table) {
  using Path = std::vector<std::pair<int, int>>;
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<Path> paths;  // empty Path: any path of the expected count
    size_t count;
  };
  const Case cases[] = {
      {"empty", {"....", "...."}, {}, 0},
      {"isolated pixel", {"...", ".#.", "..."}, {}, 0},
      {"ring without branches closes on itself",
       {"......", ".###..", ".#.#..", ".###..", "......"},
       {{{1, 1}, {1, 2}, {1, 3}, {2, 3}, {3, 3}, {3, 2}, {3, 1}, {2, 1}, {1, 1}}},
       1},
      {"line between end points", {"#######"}, {{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}}}, 1},
      {"line of 4 pixels is a spur", {"####"}, {}, 0},
      // The staircase's diagonals are bridged by its straight steps.
      {"staircase", {"##....", ".##...", "..##..", "...##."},
       {{{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}, {3, 4}}},
       1},
      {"spur of 4 pixels dropped",
       {".....#......", ".....#......", ".....#......", "############"},
       {{{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}},
        {{3, 5}, {3, 6}, {3, 7}, {3, 8}, {3, 9}, {3, 10}, {3, 11}}},
       2},
      {"spur of 5 pixels kept",
       {".....#......", ".....#......", ".....#......", ".....#......", "############"},
       {{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}},
        {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}},
        {{4, 5}, {4, 6}, {4, 7}, {4, 8}, {4, 9}, {4, 10}, {4, 11}}},
       3},
      {"3 pixels between junctions",
       {"....#.#....", "....#.#....", "....#.#....", "....#.#....", "....#.#....", "###########",
        "....#.#....", "....#.#....", "....#.#....", "....#.#....", "....#.#...."},
       {{}, {}, {}, {{5, 4}, {5, 5}, {5, 6}}, {}, {}, {}},
       7},
      // (4, 4) and (4, 5) are junctions side by side: a path of two pixels.
      // The diagonal from (4, 4) to (5, 5) is bridged by (4, 5).
      {"touching junctions",
       {"....#.....", "....#.....", "....#.....", "....#.....", "##########", ".....#....",
        ".....#....", ".....#....", ".....#....", ".....#...."},
       {{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}},
        {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}},
        {{4, 4}, {4, 5}},
        {{4, 5}, {4, 6}, {4, 7}, {4, 8}, {4, 9}},
        {{4, 5}, {5, 5}, {6, 5}, {7, 5}, {8, 5}, {9, 5}}},
       5},
  };
  for (const Case& c : cases) {
    const auto got = paths_of(trace(picture(c.rows)));
    ASSERT_EQ(got.size(), c.count) << c.name;
    for (size_t i = 0; i < c.paths.size(); ++i)
      if (!c.paths[i].empty()) {
        EXPECT_EQ(got[i], c.paths[i]) << c.name << " path " << i;
      }
  }
}

// ------------------------------------------------------- width classes

TEST(WidthClass, Table) {
  struct Case {
    double mm;
    int cls;
  };
  for (const Case& c : {Case{0.0, 0}, {0.29, 0}, {0.3, 1}, {0.59, 1}, {0.6, 2}, {3.0, 2}})
    EXPECT_EQ(detail::width_class(c.mm), c.cls) << c.mm;
}

TEST(WidthClass, MedianRule) {
  struct Case {
    const char* name;
    std::vector<double> widths;
    double median;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"odd count", {0.9, 0.2, 0.25}, 0.25},
      {"even count: mean of the middle two", {0.2, 0.4, 0.9, 0.1}, 0.3},
      // A short thick blob on a long thin line does not change its class.
      {"blob on a thin line", {0.2, 0.2, 0.2, 0.2, 0.2, 1.5, 1.5, 0.2}, 0.2},
  };
  for (Case c : cases) EXPECT_DOUBLE_EQ(detail::median(c.widths), c.median) << c.name;
}

// ------------------------------------------------- drawn scanned sheets

constexpr double SHEET_DPI = 300;
constexpr double PX_MM = SHEET_DPI / 25.4;

// A drawn stroke: its centre line (millimetres, y down from the top-left
// corner of the sheet) and the width class it should land in (-1: none,
// for marks that are to be removed).
struct Drawn {
  std::vector<PointD> line;
  int cls = 0;
};

// A sheet drawn at 300 dpi, grey, white paper, black ink, and what was drawn.
struct Sheet {
  cv::Mat grey;
  std::vector<Drawn> strokes;

  Sheet(double w_mm, double h_mm)
      : grey(int(std::lround(h_mm * PX_MM)), int(std::lround(w_mm * PX_MM)), CV_8U, cv::Scalar(255)) {}
  static cv::Point px(PointD p) { return {int(std::lround(p.x * PX_MM)), int(std::lround(p.y * PX_MM))}; }
  // Pixel centres: pixel (c, r) covers [c, c + 1) / PX_MM, so its centre
  // lies half a pixel in.
  static PointD centre(cv::Point p) { return {(p.x + 0.5) / PX_MM, (p.y + 0.5) / PX_MM}; }
  static int thickness(double width_mm) { return std::max(1, int(std::lround(width_mm * PX_MM))); }

  void line(PointD a, PointD b, double width_mm, int cls) {
    cv::line(grey, px(a), px(b), 0, thickness(width_mm), cv::LINE_AA);
    strokes.push_back({{centre(px(a)), centre(px(b))}, cls});
  }
  void rect(PointD a, PointD b, double width_mm, int cls) {
    cv::rectangle(grey, px(a), px(b), 0, thickness(width_mm), cv::LINE_AA);
    const PointD p = centre(px(a)), q = centre(px(b));
    strokes.push_back({{p, {q.x, p.y}, q, {p.x, q.y}, p}, cls});
  }
  void circle(PointD c, double r_mm, double width_mm, int cls) {
    const int r = int(std::lround(r_mm * PX_MM));
    cv::circle(grey, px(c), r, 0, thickness(width_mm), cv::LINE_AA);
    Drawn d{{}, cls};
    const PointD m = centre(px(c));
    for (int i = 0; i <= 720; ++i) {
      const double t = i * M_PI / 360;
      d.line.push_back({m.x + r / PX_MM * std::cos(t), m.y + r / PX_MM * std::sin(t)});
    }
    strokes.push_back(std::move(d));
  }
  // A filled junction dot.
  void dot(PointD c, double r_mm) { cv::circle(grey, px(c), int(std::lround(r_mm * PX_MM)), 0, cv::FILLED, cv::LINE_AA); }
  // The sheet turned by `deg` counter-clockwise about its centre, as a sheet
  // fed askew; paper comes in at the corners.
  void turn(double deg) {
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(grey.cols / 2.0f, grey.rows / 2.0f), deg, 1.0);
    cv::Mat out;
    cv::warpAffine(grey, out, m, grey.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255));
    grey = out;
  }
  void text(PointD at, const std::string& s, double height_mm) {
    const double scale = height_mm * PX_MM / 22.0;  // Hershey simplex capitals are ~22 units high
    cv::putText(grey, s, px(at), cv::FONT_HERSHEY_SIMPLEX, scale, 0, std::max(1, int(scale * 2)), cv::LINE_AA);
  }
  void speckle(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> x(0, grey.cols - 3), y(0, grey.rows - 3), s(1, 2);
    for (int i = 0; i < n; ++i) {
      const int side = s(rng);
      cv::rectangle(grey, cv::Rect(x(rng), y(rng), side, side), 0, cv::FILLED);
    }
  }
  double w_mm() const { return grey.cols / PX_MM; }
  double h_mm() const { return grey.rows / PX_MM; }

  // The sheet as a one-page PDF: the picture filling a page of exactly its
  // size, so that 300 dpi renders it pixel for pixel.
  void save(const fs::path& file, int rotate = 0) const {
    std::vector<unsigned char> px(grey.datastart, grey.dataend);
    const double w_pt = grey.cols * 72.0 / SHEET_DPI, h_pt = grey.rows * 72.0 / SHEET_DPI;
    char content[160];
    std::snprintf(content, sizeof content, "q %.4f 0 0 %.4f 0 0 cm /Scan Do Q\n", w_pt, h_pt);
    PdfFixture().compressed().image("Scan", grey.cols, grey.rows, 1, px).page(content, w_pt, h_pt, rotate).save(file);
  }
};

// A traced segment in millimetres (y down, as drawn) with its class.
struct Traced {
  PointD a, b;
  int cls;
};

PagePrimitives vectorize(const fs::path& file, bool skip_text = true) {
  const pdf::Document doc = pdf::Document::open(file.string());
  const PageGeom geom(doc.load_page(0));
  Options opts;
  opts.scan_skip_text = skip_text;
  return vectorize_scan(file.string(), 0, geom, opts, nullptr, std::nullopt);
}

std::vector<Traced> traced_mm(const PagePrimitives& prim) {
  std::vector<Traced> out;
  const double h = prim.geom.h_mm;
  for (size_t i = 0; i < prim.nseg(); ++i) {
    const int64_t* s = prim.seg.data() + 4 * i;
    out.push_back({{s[0] / 100.0, h - s[1] / 100.0}, {s[2] / 100.0, h - s[3] / 100.0}, int(prim.sst[i])});
  }
  return out;
}

double dist_to_segment(PointD p, PointD a, PointD b) {
  const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

// Calls f(point) every `step` mm along a - b.
template <class F>
void sample(PointD a, PointD b, double step, F&& f) {
  const double len = std::hypot(b.x - a.x, b.y - a.y);
  const int n = std::max(1, int(len / step));
  for (int i = 0; i < n; ++i) {
    const double t = (i + 0.5) / n;
    f(PointD{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}, len / n);
  }
}

// How well traced segments and drawn centre lines agree.
struct Agreement {
  double drawn_covered = 0;   // share of drawn length within tol of a traced segment
  double traced_on_line = 0;  // share of traced length within tol of a drawn line
  std::vector<double> in_class;  // per drawn stroke: share of its covered length traced in its class
};

Agreement agree(const std::vector<Drawn>& drawn, const std::vector<Traced>& traced, double tol) {
  Agreement g;
  double total = 0, covered = 0;
  for (const Drawn& d : drawn) {
    if (d.cls < 0) continue;
    double near = 0, right = 0;
    for (size_t i = 0; i + 1 < d.line.size(); ++i)
      sample(d.line[i], d.line[i + 1], 0.1, [&](PointD p, double len) {
        total += len;
        double best = tol;
        int cls = -1;
        for (const Traced& t : traced)
          if (const double e = dist_to_segment(p, t.a, t.b); e <= best) {
            best = e;
            cls = t.cls;
          }
        if (cls < 0) return;
        covered += len;
        near += len;
        right += cls == d.cls ? len : 0;
      });
    g.in_class.push_back(near > 0 ? right / near : 0);
  }
  g.drawn_covered = total > 0 ? covered / total : 0;
  double ttotal = 0, on = 0;
  for (const Traced& t : traced)
    sample(t.a, t.b, 0.1, [&](PointD p, double len) {
      ttotal += len;
      for (const Drawn& d : drawn) {
        if (d.cls < 0) continue;
        for (size_t i = 0; i + 1 < d.line.size(); ++i)
          if (dist_to_segment(p, d.line[i], d.line[i + 1]) <= tol) {
            on += len;
            return;
          }
      }
    });
  g.traced_on_line = ttotal > 0 ? on / ttotal : 0;
  return g;
}

// The sheet of the geometry test: lines, rectangles and circles in the
// three widths, a grid, some text and speckle noise.
Sheet drawn_sheet() {
  Sheet s(210, 148);
  const double widths[] = {0.25, 0.5, 0.8};
  for (int k = 0; k < 3; ++k) {
    const double x = 10 + 65 * k, w = widths[k];
    s.line({x, 10}, {x + 55, 10}, w, k);
    s.line({x, 20}, {x + 50, 45}, w, k);
    s.rect({x, 55}, {x + 50, 80}, w, k);
    s.circle({x + 25, 110}, 15 + 2 * k, w, k);
  }
  // A grid of thin lines: crossings become junctions.
  for (int i = 0; i < 5; ++i) {
    s.line({10, 132 + 3.0 * i}, {60, 132 + 3.0 * i}, 0.25, 0);
    s.line({10 + 12.5 * i, 132}, {10 + 12.5 * i, 144}, 0.25, 0);
  }
  s.text({80, 140}, "SCAN 12", 2.5);
  s.speckle(400, 7);
  return s;
}

TEST(ScanSheet, CentreLinesWithinTolerance) {
  TempDir dir;
  const Sheet sheet = drawn_sheet();
  sheet.save(dir / "sheet.pdf");
  const PagePrimitives prim = vectorize(dir / "sheet.pdf");
  EXPECT_EQ(prim.stat["scan_dpi"], 300);
  EXPECT_GT(prim.stat["scan_paths"].get<int>(), 12);
  ASSERT_EQ(prim.styles.size(), 3u);
  const char* layers[] = {"SCAN_thin", "SCAN_medium", "SCAN_thick"};
  const double widths[] = {0.18, 0.35, 0.7};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(prim.styles[i].layer, layers[i]);
    EXPECT_EQ(prim.styles[i].width_mm, widths[i]);
    EXPECT_EQ(prim.styles[i].rgb, (Rgb{0, 0, 0}));
  }
  for (size_t i = 0; i < prim.nseg(); ++i) ASSERT_EQ(prim.ssq[i], int64_t(i));

  const Agreement g = agree(sheet.strokes, traced_mm(prim), 0.3);
  std::printf("drawn centre lines within 0.3 mm of traced: %.1f %%; traced within 0.3 mm of drawn: %.1f %%\n",
              100 * g.drawn_covered, 100 * g.traced_on_line);
  EXPECT_GE(g.drawn_covered, 0.95);
  EXPECT_GE(g.traced_on_line, 0.95);
  for (size_t i = 0; i < g.in_class.size(); ++i) {
    std::printf("stroke %zu (class %d): %.1f %% in class\n", i, sheet.strokes[i].cls, 100 * g.in_class[i]);
    EXPECT_GE(g.in_class[i], 0.9) << "stroke " << i << " of class " << sheet.strokes[i].cls;
  }
}

// Text only: every character below 3.2 mm goes with scan_skip_text on and
// is traced with it off.
TEST(ScanSheet, TextOnly) {
  TempDir dir;
  Sheet s(100, 60);
  s.text({10, 20}, "ABC 123", 2.5);
  s.text({10, 40}, "R2 DETAIL", 2.0);
  s.save(dir / "text.pdf");
  EXPECT_EQ(vectorize(dir / "text.pdf", true).nseg(), 0u);
  EXPECT_GT(vectorize(dir / "text.pdf", false).nseg(), 20u);
}

// A rotated page is traced unrotated and mapped through its PageGeom: every
// segment lands where the unrotated page's segment is carried by the turn.
TEST(ScanSheet, RotatedPage) {
  TempDir dir;
  Sheet s(80, 50);
  s.rect({10, 10}, {70, 40}, 0.5, 1);
  s.line({10, 25}, {60, 45}, 0.25, 0);
  s.save(dir / "flat.pdf");
  const PagePrimitives flat = vectorize(dir / "flat.pdf");
  ASSERT_GT(flat.nseg(), 3u);
  for (const int rotate : {90, 180, 270}) {
    s.save(dir / "turned.pdf", rotate);
    const PagePrimitives turned = vectorize(dir / "turned.pdf");
    ASSERT_EQ(turned.nseg(), flat.nseg()) << rotate;
    for (size_t i = 0; i < 4 * flat.nseg(); i += 2) {
      // Back to page space through the unrotated page, then onto the turned one.
      const double x_pt = flat.seg[i] / 100.0 / PT2MM, y_pt = (flat.geom.h_mm - flat.seg[i + 1] / 100.0) / PT2MM;
      const auto [x, y] = turned.geom.pt(x_pt, y_pt);
      EXPECT_NEAR(turned.seg[i] / 100.0, x, 0.011) << rotate << " at " << i;
      EXPECT_NEAR(turned.seg[i + 1] / 100.0, y, 0.011) << rotate << " at " << i;
    }
  }
}

// A grid picture stretched over pages of several sizes: the resolution the
// page gets, and the grid traced at it.
TEST(ScanSheet, PageSizes) {
  struct Case {
    const char* name;
    double w_mm, h_mm;
    int dpi;
  };
  const Case cases[] = {{"A4", 210, 297, 300}, {"A1", 594, 841, 300}, {"A0", 841, 1189, 212}};
  for (const Case& c : cases) {
    TempDir dir;
    // 4 pixels per millimetre; lines 2 pixels (0.5 mm) wide every 50 mm.
    const int w = int(c.w_mm * 4), h = int(c.h_mm * 4);
    cv::Mat grid(h, w, CV_8U, cv::Scalar(255));
    std::vector<Drawn> drawn;
    for (int x = 100; x < w - 50; x += 200) {
      cv::rectangle(grid, cv::Rect(x, 40, 2, h - 80), 0, cv::FILLED);
      drawn.push_back({{{(x + 1) / 4.0, 10}, {(x + 1) / 4.0, (h - 40) / 4.0}}, 1});
    }
    for (int y = 100; y < h - 50; y += 200) {
      cv::rectangle(grid, cv::Rect(40, y, w - 80, 2), 0, cv::FILLED);
      drawn.push_back({{{10, (y + 1) / 4.0}, {(w - 40) / 4.0, (y + 1) / 4.0}}, 1});
    }
    const double w_pt = c.w_mm / 25.4 * 72, h_pt = c.h_mm / 25.4 * 72;
    char content[160];
    std::snprintf(content, sizeof content, "q %.4f 0 0 %.4f 0 0 cm /Grid Do Q\n", w_pt, h_pt);
    PdfFixture()
        .compressed()
        .image("Grid", w, h, 1, std::vector<unsigned char>(grid.datastart, grid.dataend))
        .page(content, w_pt, h_pt)
        .save(dir / "grid.pdf");
    const auto t0 = std::chrono::steady_clock::now();
    const PagePrimitives prim = vectorize(dir / "grid.pdf");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(prim.stat["scan_dpi"], c.dpi) << c.name;
    const Agreement g = agree(drawn, traced_mm(prim), 0.3);
    std::printf("%s at %d dpi: %zu segments, %.1f s; drawn covered %.1f %%, traced on lines %.1f %%\n", c.name,
                c.dpi, prim.nseg(), secs, 100 * g.drawn_covered, 100 * g.traced_on_line);
    EXPECT_GE(g.drawn_covered, 0.95) << c.name;
    EXPECT_GE(g.traced_on_line, 0.95) << c.name;
  }
}

// Pages that hold no drawing: no failure, no hang, few paths.
TEST(ScanSheet, BadInput) {
  struct Case {
    const char* name;
    double w_pt, h_pt;
    int img_w, img_h;
    int fill;  // 0 black, 255 white, -1 noise, -2 no picture at all, -3 black in the middle
    size_t max_paths;
  };
  const Case cases[] = {
      {"all black", 595, 842, 100, 140, 0, 50},
      // Ink only in a band along the square's edge, as wide as the
      // threshold's neighbourhood: thinning needs most of its rounds.
      {"black square on white", 595, 842, 100, 100, -3, 50},
      {"all white", 595, 842, 100, 140, 255, 0},
      {"pure noise", 283, 283, 1181, 1181, -1, 1000000},
      {"1 x 1 pt", 1, 1, 4, 4, 0, 0},
      {"huge blank page", 14400, 14400, 0, 0, -2, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string content;
    PdfFixture fx;
    fx.compressed();
    if (c.fill != -2) {
      std::vector<unsigned char> px(size_t(c.img_w) * size_t(c.img_h), uint8_t(std::max(0, c.fill)));
      if (c.fill == -1) {
        std::mt19937 rng(3);
        for (auto& v : px) v = uint8_t(rng() & 255);
      }
      fx.image("Img", c.img_w, c.img_h, 1, px);
      content = c.fill == -3 ? "q 400 0 0 400 97 221 cm /Img Do Q\n"
                             : "q " + std::to_string(c.w_pt) + " 0 0 " + std::to_string(c.h_pt) + " 0 0 cm /Img Do Q\n";
    }
    fx.page(content, c.w_pt, c.h_pt).save(dir / "bad.pdf");
    const auto t0 = std::chrono::steady_clock::now();
    PagePrimitives prim;
    ASSERT_NO_THROW(prim = vectorize(dir / "bad.pdf")) << c.name;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: %d dpi, %zu paths, %zu segments, %.1f s\n", c.name, prim.stat["scan_dpi"].get<int>(),
                prim.stat["scan_paths"].get<size_t>(), prim.nseg(), secs);
    EXPECT_LE(prim.stat["scan_paths"].get<size_t>(), c.max_paths) << c.name;
    EXPECT_LT(secs, 120) << c.name;
  }
}

// ------------------------------------------------------------ the driver

OJson done_of(const testsupport::RunResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return r.last("DONE").body;
}

// A scanned sheet in "auto" mode goes through vectorisation: LOG line, kind,
// resolution, centre lines on the SCAN_ layers in layer mode "pdf", the scan
// itself underneath on "SCAN_IMAGE"; `scan` switched off sends it down the
// vector path, and "scan" sends a vector page through vectorisation.
TEST(ScanConvert, DriverPath) {
  TempDir dir;
  Sheet s(120, 80);
  s.rect({10, 10}, {110, 70}, 0.5, 1);
  s.line({10, 40}, {110, 40}, 0.25, 0);
  s.circle({60, 40}, 20, 0.8, 2);
  s.save(dir / "sheet.pdf");
  PdfFixture().page("2 w 50 50 m 300 50 l S\n", 400, 300).save(dir / "vector.pdf");

  const auto run = [&](const std::string& pdf, const char* scan) {
    OJson cfg{{"pdf", (dir / pdf).string()}, {"outdir", (dir / "out").string()}};
    if (scan) cfg["scan"] = scan;
    return testsupport::run_plotmill({"convert", cfg.dump()});
  };
  const auto r = run("sheet.pdf", nullptr);
  const OJson res = done_of(r)["results"][0];
  const OJson& st = res["stats"];
  ASSERT_GE(r.count("LOG"), 1u);
  bool logged = false;
  for (const auto& m : r.messages)
    logged |= m.kind == "LOG" && m.body["msg"] == "page 1: scanned drawing -> raster vectorisation";
  EXPECT_TRUE(logged) << r.out;
  EXPECT_EQ(st["kind"], "scan");
  EXPECT_EQ(st["scan_dpi"], 300);
  EXPECT_GE(st["scan_paths"].get<int>(), 3);
  EXPECT_FALSE(st.contains("wide_polylines"));
  EXPECT_EQ(st["layer_mode"], "pdf");
  EXPECT_EQ(res["images"].size(), 1u);
  const std::string dxf = testsupport::read_file(res["files"]["dxf"].get<std::string>());
  for (const char* layer : {"SCAN_thin", "SCAN_medium", "SCAN_thick", "SCAN_IMAGE"})
    EXPECT_NE(dxf.find(std::string("\n") + layer + "\n"), std::string::npos) << layer;
  EXPECT_GT(st["entities"].value("line", 0) + st["entities"].value("pl", 0) + st["entities"].value("circle", 0) +
                st["entities"].value("arc", 0),
            0);

  const OJson off = done_of(run("sheet.pdf", "never"))["results"][0]["stats"];
  EXPECT_EQ(off["kind"], "scan");
  EXPECT_FALSE(off.contains("scan_dpi"));

  const OJson forced = done_of(run("vector.pdf", "scan"))["results"][0]["stats"];
  EXPECT_EQ(forced["kind"], "scan");
  EXPECT_EQ(forced["scan_dpi"], 300);
  EXPECT_GE(forced["scan_paths"].get<int>(), 1);
}

// A schematic: a bus and wires 0.3 mm wide meeting at junction dots of
// 0.5 mm radius (a cross, a T and a corner), one crossing without a dot, a
// 0.6 mm frame and an inverter bubble (an open circle, which is no dot).
Sheet schematic() {
  Sheet s(150, 100);
  s.rect({5, 5}, {145, 95}, 0.6, 2);
  s.line({10, 40}, {140, 40}, 0.3, 0);   // the bus
  s.line({30, 15}, {30, 80}, 0.3, 0);    // crosses it at a dot
  s.line({60, 40}, {60, 85}, 0.3, 0);    // a T onto it at a dot
  s.line({90, 15}, {90, 80}, 0.3, 0);    // crosses it, no dot
  s.line({120, 40}, {120, 70}, 0.3, 0);  // a corner: bus end ... at a dot
  s.line({120, 70}, {140, 70}, 0.3, 0);
  s.dot({30, 40}, 0.5);
  s.dot({60, 40}, 0.5);
  s.dot({120, 70}, 0.5);
  s.circle({75, 70}, 0.6, 0.3, 0);
  s.line({75.6, 70}, {85, 70}, 0.3, 0);
  return s;
}

// What ezdxf reads of a converted page: every entity.
OJson dxf_entities(const OJson& result) {
  const auto r = testsupport::run_command(
      {PLOTMILL_PYTHON, PLOTMILL_SOURCE_DIR "/tests/read_page_dxf.py", result["files"]["dxf"].get<std::string>()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return OJson::parse(r.out)[0]["entities"];
}

// The straight pieces of a page's lines and polylines, millimetres.
std::vector<std::array<double, 4>> pieces_of(const OJson& entities) {
  std::vector<std::array<double, 4>> out;
  for (const auto& e : entities) {
    if (e["kind"] != "LINE" && e["kind"] != "LWPOLYLINE") continue;
    const auto& p = e["pts"];
    for (size_t i = 0; i + 1 < p.size(); ++i)
      out.push_back({p[i][0].get<double>(), p[i][1].get<double>(), p[i + 1][0].get<double>(), p[i + 1][1].get<double>()});
  }
  return out;
}

// Regression (issue 41): junction dots of a scan become junction points, a
// filled disc on the layer of their wires, and the wires through them stay
// whole; no small closed loop is left where a dot was. The crossing without
// a dot and the bubble are no dots.
TEST(ScanJunctions, DotsBecomeDiscsAndWiresStayWhole) {
  TempDir dir;
  schematic().save(dir / "schematic.pdf");
  const PagePrimitives prim = vectorize(dir / "schematic.pdf");
  const double h = prim.geom.h_mm;
  ASSERT_EQ(prim.junctions.size(), 3u * 4);
  const PointD want[] = {{30, 40}, {60, 40}, {120, 70}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(prim.junctions[4 * i], want[i].x, 0.15);
    EXPECT_NEAR(h - prim.junctions[4 * i + 1], want[i].y, 0.15);
    EXPECT_NEAR(prim.junctions[4 * i + 2], 0.5, 0.12);
    EXPECT_EQ(prim.junctions[4 * i + 3], 0);  // the thin wires' class
  }

  const auto r = testsupport::run_plotmill(
      {"convert", OJson{{"pdf", (dir / "schematic.pdf").string()}, {"outdir", (dir / "out").string()}}.dump()});
  const OJson res = done_of(r)["results"][0];
  EXPECT_EQ(res["stats"]["scan_junctions"], 3);
  EXPECT_FALSE(res["stats"].contains("scan_tilt"));
  const OJson ents = dxf_entities(res);
  int discs = 0;
  for (const auto& e : ents) {
    if (e["kind"] != "LWPOLYLINE" || !e["closed"].get<bool>()) continue;
    const auto& p = e["pts"];
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const auto& q : p) {
      x0 = std::min(x0, q[0].get<double>()), x1 = std::max(x1, q[0].get<double>());
      y0 = std::min(y0, q[1].get<double>()), y1 = std::max(y1, q[1].get<double>());
    }
    if (p.size() == 2 && e["bulges"][0] == 1.0) {
      ++discs;
      EXPECT_EQ(e["layer"], "SCAN_thin");
      continue;
    }
    // Closed loops left are the frame and the bubble (1.2 mm across, four
    // of its 0.3 mm strokes); none smaller than three stroke widths.
    EXPECT_GE(std::max(x1 - x0, y1 - y0), 3 * 0.3) << e.dump();
  }
  EXPECT_EQ(discs, 3);
  // Each wire through a dot is one line or polyline from end to end: the
  // bus (also through the crossing without a dot), the crossing wire at x =
  // 30 and the T's stem down to the dot's centre.
  const double top = h;  // the DXF's y runs up from the sheet's bottom
  const struct {
    const char* name;
    double x0, y0, x1, y1;
  } wires[] = {{"bus", 10, 40, 140, 40}, {"wire through the dot", 30, 15, 30, 80}, {"T stem", 60, 40, 60, 85}};
  for (const auto& w : wires) {
    bool found = false;
    std::string seen;
    for (const auto& e : ents) {
      if (e["kind"] != "LINE" && e["kind"] != "LWPOLYLINE") continue;
      const auto& p = e["pts"];
      const double ax = p[0][0], ay = top - p[0][1].get<double>();
      const double bx = p[p.size() - 1][0], by = top - p[p.size() - 1][1].get<double>();
      const bool fwd = std::hypot(ax - w.x0, ay - w.y0) < 0.5 && std::hypot(bx - w.x1, by - w.y1) < 0.5;
      const bool back = std::hypot(bx - w.x0, by - w.y0) < 0.5 && std::hypot(ax - w.x1, ay - w.y1) < 0.5;
      found = found || fwd || back;
      seen += " (" + std::to_string(ax) + "," + std::to_string(ay) + ")-(" + std::to_string(bx) + "," +
              std::to_string(by) + ")";
    }
    EXPECT_TRUE(found) << w.name << " is not one line:" << seen;
  }
}

// With "cad" (or `deskew` on its own) a sheet scanned 0.5° and 2° askew
// comes back with its lines within 0.1° of the axes, the tilt measured and
// logged; "faithful" leaves the tilt in the vectors. The picture is the
// scan as it is.
TEST(ScanDeskew, TiltTurnedBackOutOfTheVectors) {
  TempDir dir;
  for (const double deg : {0.5, 2.0}) {
    SCOPED_TRACE(deg);
    Sheet s = schematic();
    s.line({10, 55}, {140, 55}, 0.3, 0);
    s.line({20, 50}, {20, 90}, 0.3, 0);
    s.turn(deg);
    const fs::path pdf = dir / ("tilted_" + std::to_string(int(deg * 10)) + ".pdf");
    s.save(pdf);
    const auto run = [&](const OJson& extra) {
      OJson cfg{{"pdf", pdf.string()}, {"outdir", (dir / "out").string()}};
      cfg.update(extra);
      return testsupport::run_plotmill({"convert", cfg.dump()});
    };
    // The worst angle off the nearest axis of the pieces longer than 20 mm.
    const auto worst = [](const OJson& ents) {
      double w = 0;
      for (const auto& p : pieces_of(ents)) {
        if (std::hypot(p[2] - p[0], p[3] - p[1]) < 20) continue;
        const double a = std::atan2(p[3] - p[1], p[2] - p[0]) * 180 / M_PI;
        w = std::max(w, std::abs(a - 90 * std::round(a / 90)));
      }
      return w;
    };
    for (const OJson& cfg : {OJson{{"profile", "cad"}}, OJson{{"deskew", true}}}) {
      SCOPED_TRACE(cfg.dump());
      const auto r = run(cfg);
      const OJson res = done_of(r)["results"][0];
      const double tilt = res["stats"]["scan_tilt"].get<double>();
      std::printf("[ measured ] sheet turned %.1f deg: tilt %.2f deg\n", deg, tilt);
      EXPECT_NEAR(tilt, deg, 0.1);
      bool logged = false;
      for (const auto& m : r.messages)
        logged |= m.kind == "LOG" && m.body["msg"].get<std::string>().find("scan tilted") != std::string::npos;
      EXPECT_TRUE(logged) << r.out;
      EXPECT_LE(worst(dxf_entities(res)), 0.1);
      EXPECT_EQ(res["stats"]["scan_junctions"], 3);
    }
    const OJson faithful = done_of(run(OJson::object()))["results"][0];
    EXPECT_FALSE(faithful["stats"].contains("scan_tilt"));
    EXPECT_GE(worst(dxf_entities(faithful)), deg - 0.1);
  }
}

// A scanned A0 sheet (70 million pixels) with the address space capped at
// 200 MB: the page fails as "MEMORY" and the process ends normally.
TEST(ScanConvert, OutOfMemoryIsAPageError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space capped: not under AddressSanitizer";
#endif
  TempDir dir;
  std::vector<unsigned char> px(64 * 64, 200);
  PdfFixture().image("A", 64, 64, 1, px).page("q 2383.94 0 0 3370.39 0 0 cm /A Do Q\n", 2383.94, 3370.39).save(dir / "a0.pdf");
  const OJson config{{"pdf", (dir / "a0.pdf").string()}, {"outdir", (dir / "out").string()}};
  const auto r = testsupport::run_command(
      {"/bin/sh", "-c", "ulimit -v 200000 && exec \"$0\" convert \"$1\"", PLOTMILL_EXE, config.dump()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const OJson err = r.last("ERROR").body;
  EXPECT_EQ(err["errors"], OJson::array({OJson{{"page", 1}, {"message", "MEMORY"}}})) << r.out;
}

}  // namespace
}  // namespace plotmill
