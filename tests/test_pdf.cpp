// The PDF layer on PDFs written by the tests themselves (each showing one
// case) and on the shared corpus of real drawings.
#include "platform/pdf.h"
#include "support/corpus.h"
#include "support/pdf_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::PdfFixture;
using testsupport::TempDir;

std::string kinds(const std::vector<pdf::PathItem>& items) {
  std::string s;
  for (const auto& it : items) s += it.kind;
  return s;
}

// A short text per record: type letter, level, item kinds, '+' for a closed
// last subpath. "S2 l" is a stroke at level 2 with one line.
std::string summary(const pdf::DrawRecord& r) {
  static const char* TYPES[] = {"C", "G", "S", "F", "FS"};
  std::string s = TYPES[int(r.type)];
  s += std::to_string(r.level);
  if (r.type != pdf::DrawType::Group) {
    s += ' ';
    s += r.items.empty() ? std::string("-") : kinds(r.items);
  }
  if (r.close_path) s += "+";
  return s;
}

std::vector<pdf::DrawRecord> records(const pdf::Page& page) {
  std::vector<pdf::DrawRecord> out;
  page.walk_drawings([&](const pdf::DrawRecord& r) { out.push_back(r); });
  return out;
}

std::vector<std::string> summaries(const std::vector<pdf::DrawRecord>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(summary(r));
  return out;
}

bool is_path(const pdf::DrawRecord& r) {
  return r.type == pdf::DrawType::Stroke || r.type == pdf::DrawType::Fill ||
         r.type == pdf::DrawType::FillStroke;
}

void expect_point(const pdf::Point& p, double x, double y, const std::string& what) {
  EXPECT_NEAR(p.x, x, 1e-3) << what;
  EXPECT_NEAR(p.y, y, 1e-3) << what;
}

void expect_rect(const pdf::Rect& r, double x0, double y0, double x1, double y1,
                 const std::string& what, double tol = 1e-3) {
  EXPECT_NEAR(r.x0, x0, tol) << what;
  EXPECT_NEAR(r.y0, y0, tol) << what;
  EXPECT_NEAR(r.x1, x1, tol) << what;
  EXPECT_NEAR(r.y1, y1, tol) << what;
}

// Every path record's seqno names its own operation in the box log; a
// FillStroke's stroke is the next entry. Clip and group records carry the
// number the next painting operation takes, so seqnos never go down.
void expect_seqno_matches_box_log(const pdf::Page& page, const std::string& what) {
  const std::vector<pdf::BoxEntry> log = page.box_log();
  int64_t last = 0;
  size_t bad = 0, paths = 0;
  page.walk_drawings([&](const pdf::DrawRecord& r) {
    if (r.seqno < last) ++bad;
    last = r.seqno;
    if (!is_path(r)) return;
    ++paths;
    if (r.seqno < 0 || size_t(r.seqno) >= log.size()) {
      ++bad;
      return;
    }
    const std::string& k = log[size_t(r.seqno)].kind;
    if (r.type == pdf::DrawType::Stroke ? k != "stroke-path" : k != "fill-path") ++bad;
    if (r.type == pdf::DrawType::FillStroke &&
        (size_t(r.seqno) + 1 >= log.size() || log[size_t(r.seqno) + 1].kind != "stroke-path"))
      ++bad;
  });
  EXPECT_EQ(bad, 0u) << what << " (" << paths << " path records, " << log.size() << " log entries)";
}

// Nested clips, a transparency-group form, a soft mask.
const char* NESTED =
    "q 0 0 200 200 re W n"
    " q 10 10 100 100 re W n /Fm1 Do Q"
    " 0 0 1 rg 20 20 30 30 re f"
    " Q 0 0 m 10 10 l S"
    " q /SM gs 0 g 0 0 80 80 re f Q"
    " 1 1 m 2 2 l S";

// One stroke or fill per look.
const char* STYLES =
    "0.5 G 1 w 10 10 m 50 10 l S\n"                                // 0 grey
    "1 0 0 RG 2 w [3 2] 1 d 10 20 m 50 20 l S\n"                   // 1 RGB, dashed
    "0 0 0 1 K 0.5 w [] 0 d 10 30 m 50 30 l S\n"                   // 2 CMYK, solid again
    "q /GS1 gs 0 0 1 rg 10 40 40 20 re f Q\n"                      // 3 fill at 0.5
    "/OC /L1 BDC 0 G 10 70 m 50 70 l S EMC\n"                      // 4 on layer Walls
    "q 2 0 0 2 0 0 cm 1 w [0.1 0.35] 0.05 d 5 40 m 25 40 l S Q\n"  // 5 width and dash scaled
    "10 100 m 20 110 30 110 40 100 c 50 90 60 90 v S\n"            // 6 curves
    "1 0 0 rg 0 0 1 RG 100 100 20 20 re B\n"                       // 7 fill and stroke
    "q 0.8 0.6 -0.6 0.8 100 150 cm 0 0 20 10 re f Q\n"             // 8 turned rectangle
    "10 200 m 20 200 l 20 210 l h 30 200 m 40 200 l 40 210 l h S\n"  // 9 two closed subpaths
    "10 220 m 20 220 l 10 220 l h 30 220 m 40 220 l S\n"           // 10 closed where it began
    "q /GS1 gs 0 0 1 rg 1 0 0 RG 150 10 20 20 re B Q\n";           // 11 translucent fill+stroke

PdfFixture nested_fixture() {
  PdfFixture fx;
  fx.form("Fm1", "1 0 0 RG 5 5 m 50 50 l S", 100, 100, true)
      .form("Mk", "1 g 0 0 50 50 re f", 100, 100, true)
      .soft_mask("SM", "Mk")
      .page(NESTED, 200, 300);
  return fx;
}

PdfFixture styles_fixture() {
  PdfFixture fx;
  fx.extgstate("GS1", 0.5, 0.25).layer("L1", "Walls").page(STYLES, 200, 300);
  return fx;
}

// ------------------------------------------------------------ drawing walk

TEST(PdfWalk, NestedClipsGroupsAndMasksGiveLevels) {
  TempDir dir;
  nested_fixture().save(dir / "w.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "w.pdf").string());
  const std::vector<pdf::DrawRecord> recs = records(doc.load_page(0));
  // The page is a transparency group (it uses a soft mask); the form brings
  // its own group and its bounding-box clip; the soft mask leaves a clip
  // without items, and the mask's own content is not reported.
  const std::vector<std::string> expected = {
      "G0", "C1 r", "C2 r", "G3", "C4 lll+", "S5 l", "F2 r", "S1 l", "C1 -", "F2 r", "S1 l"};
  ASSERT_EQ(summaries(recs), expected);

  expect_rect(*recs[2].rect, 10, 190, 110, 290, "inner clip rect");
  expect_rect(*recs[2].scissor, 10, 190, 110, 290, "inner clip scissor");
  expect_point(recs[5].items[0].p[0], 5, 295, "form content start");
  expect_point(recs[5].items[0].p[1], 50, 250, "form content end");
  // The soft-mask clip covers at least the masked fill.
  ASSERT_TRUE(recs[8].scissor.has_value());
  EXPECT_LE(recs[8].scissor->x0, 0);
  EXPECT_GE(recs[8].scissor->y1, 300);
  expect_seqno_matches_box_log(doc.load_page(0), "nested");
  EXPECT_EQ(doc.load_page(0).box_log().size(), 5u);  // the mask's fill is not painted
}

TEST(PdfWalk, StylesColoursDashesOpacityAndLayer) {
  TempDir dir;
  styles_fixture().save(dir / "w.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "w.pdf").string());
  const pdf::Page page = doc.load_page(0);
  const std::vector<pdf::DrawRecord> r = records(page);
  const std::vector<std::string> expected = {"S0 l", "S0 l", "S0 l",    "F0 r",     "S0 l",   "S0 l",
                                             "S0 cc", "FS0 r", "F0 q", "S0 lllll+", "S0 lll",
                                             // MuPDF knocks out a translucent fill+stroke
                                             "G0", "FS1 r"};
  ASSERT_EQ(summaries(r), expected);

  struct Case {
    int rec;
    int n;              // colour components of the stroke (or fill for fills)
    float v0, v3;       // first and fourth component
    double width;
    pdf::Dash dash;     // exact: the shortest decimal of each single-precision length
    double opacity;     // stroke opacity, or fill opacity for fills
    const char* layer;
  };
  const Case cases[] = {
      {0, 1, 0.5f, 0, 1, {}, 1, ""},
      {1, 3, 1, 0, 2, {{3, 2}, 1}, 1, ""},
      {2, 4, 0, 1, 0.5, {}, 1, ""},
      {3, 3, 0, 0, 0, {}, 0.5, ""},
      {4, 1, 0, 0, 0.5, {}, 1, "Walls"},
      {5, 1, 0, 0, 2, {{0.2, 0.7}, 0.1}, 1, ""},
  };
  for (const Case& c : cases) {
    const pdf::DrawRecord& d = r[size_t(c.rec)];
    const std::string what = "record " + std::to_string(c.rec);
    const bool fill = d.type == pdf::DrawType::Fill;
    const pdf::Colour& col = fill ? d.fill : d.color;
    EXPECT_EQ(col.n, c.n) << what;
    EXPECT_FLOAT_EQ(col.v[0], c.v0) << what;
    if (c.n == 4) {
      EXPECT_FLOAT_EQ(col.v[3], c.v3) << what;
    }
    if (!fill) {
      EXPECT_DOUBLE_EQ(d.width, c.width) << what;
    }
    EXPECT_EQ(d.dash, c.dash) << what;
    const auto op = fill ? d.fill_opacity : d.stroke_opacity;
    ASSERT_TRUE(op.has_value()) << what;
    EXPECT_NEAR(*op, c.opacity, 1e-6) << what;
    EXPECT_EQ(d.layer, c.layer) << what;
  }

  // Curves: the 'v' form repeats the current point as first control point.
  const auto& cv = r[6].items;
  expect_point(cv[1].p[0], 40, 200, "v start");
  expect_point(cv[1].p[1], 40, 200, "v first control");
  expect_point(cv[1].p[3], 60, 210, "v end");
  expect_rect(*r[6].rect, 10, 190, 60, 210, "curve control-point box");

  // Fill then stroke of the same path: one record, both colours, the fill's
  // number; the stroke keeps its own log entry right after it.
  EXPECT_EQ(r[7].fill.n, 3);
  EXPECT_FLOAT_EQ(r[7].fill.v[0], 1);
  EXPECT_FLOAT_EQ(r[7].color.v[2], 1);
  EXPECT_NEAR(*r[12].fill_opacity, 0.5, 1e-6);
  EXPECT_NEAR(*r[12].stroke_opacity, 0.25, 1e-6);

  // A rectangle turned by the transform is a quadrilateral, corners in page
  // space: origin (100, 150) in PDF space is (100, 150) in page space.
  const pdf::PathItem& q = r[8].items[0];
  expect_point(q.p[0], 100, 150, "quad first corner");
  expect_point(q.p[1], 116, 138, "quad second corner");  // (16, 12) up in PDF space

  // The first of two closed subpaths gets its closing line spelled out; the
  // last one sets close_path. A subpath already back at its start gets none.
  expect_point(r[9].items[2].p[0], 20, 90, "explicit close from");
  expect_point(r[9].items[2].p[1], 10, 100, "explicit close to");
  EXPECT_FALSE(r[10].close_path);
  EXPECT_EQ(kinds(r[10].items), "lll");

  expect_seqno_matches_box_log(page, "styles");
  const auto log = page.box_log();
  EXPECT_EQ(log[size_t(r[7].seqno)].kind, "fill-path");
  EXPECT_EQ(log[size_t(r[7].seqno) + 1].kind, "stroke-path");
}

TEST(PdfWalk, OtherColourSpacesArriveAsRgb) {
  TempDir dir;
  PdfFixture fx;
  fx.indexed_colorspace("CS1", {255, 0, 0, 0, 128, 255})
      .page("/CS1 CS 1 SC /CS1 cs 0 sc 10 10 50 50 re B", 200, 300);
  fx.save(dir / "c.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "c.pdf").string());
  const auto r = records(doc.load_page(0));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fill.n, 3);
  EXPECT_NEAR(r[0].fill.v[0], 1, 1e-3);
  EXPECT_NEAR(r[0].fill.v[1], 0, 1e-3);
  EXPECT_EQ(r[0].color.n, 3);
  EXPECT_NEAR(r[0].color.v[1], 128 / 255.0, 1e-3);
  EXPECT_NEAR(r[0].color.v[2], 1, 1e-3);
}

TEST(PdfWalk, RectangleKeepsItsDrawingDirection) {
  // "re" with a negative height runs the other way round; on a page turned
  // by 90 degrees the corners swap axes. The outline of a rect item must
  // keep the orientation of the drawn path in both cases.
  TempDir dir;
  PdfFixture fx;
  fx.page("10 10 20 30 re 10 40 20 -30 re f", 200, 300)
      .page("q 0 1 -1 0 100 0 cm 10 10 20 30 re f Q", 200, 300);
  fx.save(dir / "r.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "r.pdf").string());
  auto orientation = [](const pdf::PathItem& it) {
    return (it.p[1].x - it.p[0].x) * (it.p[1].y - it.p[0].y) > 0 ? 1 : -1;
  };
  const auto a = records(doc.load_page(0));
  ASSERT_EQ(kinds(a[0].items), "rr");
  EXPECT_NE(orientation(a[0].items[0]), orientation(a[0].items[1]));
  // In page space (y down) "re" with positive sizes runs clockwise on screen
  // as seen in PDF space, i.e. with negative signed area in y-down terms.
  const auto b = records(doc.load_page(1));
  ASSERT_EQ(kinds(b[0].items), "r");
  EXPECT_EQ(orientation(b[0].items[0]), orientation(a[0].items[0]));
  expect_rect(*b[0].rect, 60, 270, 90, 290, "turned rect box");
}

TEST(PdfWalk, OnlyOnePaintingOfAPathMergesFillAndStroke) {
  // A fill and a stroke of the same outline written as two paths stay two
  // records, however often it repeats; "B" paints one path both ways.
  TempDir dir;
  PdfFixture fx;
  std::string content;
  for (int i = 0; i < 20; ++i) content += "10 10 40 40 re f 10 10 40 40 re S 5 5 m 9 9 l f 5 5 m 9 9 l S ";
  content += "10 10 40 40 re B 1 1 m 2 2 l f";
  fx.page(content, 200, 300);
  fx.save(dir / "m.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "m.pdf").string());
  const auto recs = records(doc.load_page(0));
  const auto s = summaries(recs);
  ASSERT_EQ(s.size(), 82u);
  // Records reach the callback a few at a time: each still the painting it
  // was, in paint order, across the batches.
  for (size_t i = 1; i < recs.size(); ++i) EXPECT_LT(recs[i - 1].seqno, recs[i].seqno) << i;
  for (int i = 0; i < 80; i += 2) {
    EXPECT_EQ(s[i][0], 'F') << i;
    EXPECT_EQ(s[i + 1][0], 'S') << i;
  }
  EXPECT_EQ(s[80], "FS0 r");
  EXPECT_EQ(s[81], "F0 l");
}

TEST(PdfWalk, CallbackExceptionEndsTheWalkAndIsRethrown) {
  TempDir dir;
  styles_fixture().save(dir / "w.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "w.pdf").string());
  const pdf::Page page = doc.load_page(0);
  int calls = 0;
  struct Stop {};
  EXPECT_THROW(page.walk_drawings([&](const pdf::DrawRecord&) {
    if (++calls == 3) throw Stop{};
  }),
               Stop);
  EXPECT_EQ(calls, 3);
  // The page is still usable afterwards.
  EXPECT_EQ(records(page).size(), 13u);
}

// -------------------------------------------------------------- box log

TEST(PdfBoxLog, KindsForPathTextAndImages) {
  TempDir dir;
  PdfFixture fx;
  fx.image("Im1", 2, 2, 3, std::vector<unsigned char>(12, 200))
      .page("0 0 m 10 10 l S "
            "BT /F1 10 Tf 20 20 Td (A) Tj 1 Tr (B) Tj 3 Tr (C) Tj ET "
            "q 20 0 0 10 30 40 cm /Im1 Do Q "
            "10 10 50 50 re f",
            200, 300);
  fx.save(dir / "b.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "b.pdf").string());
  const auto log = doc.load_page(0).box_log();
  std::vector<std::string> k;
  for (const auto& e : log) k.push_back(e.kind);
  EXPECT_EQ(k, (std::vector<std::string>{"stroke-path", "fill-text", "stroke-text", "ignore-text",
                                          "fill-image", "fill-path"}));
  expect_rect(log[4].box, 30, 250, 50, 260, "image box in page space");
  expect_rect(log[5].box, 10, 240, 60, 290, "fill box in page space");
}

// ------------------------------------------------------ geometry, rotation

TEST(PdfPage, RotationMatricesAndPageSpace) {
  // A 200 × 300 page whose media box starts at (50, 100): page space puts
  // the origin at the top-left of the unrotated page whatever /Rotate says.
  struct Case {
    int rot;
    pdf::Matrix m;
    double w, h;  // displayed size
  };
  const Case cases[] = {{0, {1, 0, 0, 1, 0, 0}, 200, 300},
                        {90, {0, 1, -1, 0, 300, 0}, 300, 200},
                        {180, {-1, 0, 0, -1, 200, 300}, 200, 300},
                        {270, {0, -1, 1, 0, 0, 200}, 300, 200}};
  TempDir dir;
  PdfFixture fx;
  fx.image("Im1", 2, 2, 1, std::vector<unsigned char>(4, 0));
  for (const Case& c : cases)
    fx.page_box("60 110 m 70 120 l S BT /F1 10 Tf 80 130 Td (X) Tj ET q 20 0 0 10 70 140 cm /Im1 Do Q",
                50, 100, 250, 400, c.rot);
  fx.save(dir / "rot.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "rot.pdf").string());
  for (int i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    const std::string what = "rotation " + std::to_string(c.rot);
    const pdf::Page page = doc.load_page(i);
    EXPECT_EQ(page.rotation(), c.rot) << what;
    const pdf::Matrix m = page.rotation_matrix();
    EXPECT_DOUBLE_EQ(m.a, c.m.a) << what;
    EXPECT_DOUBLE_EQ(m.b, c.m.b) << what;
    EXPECT_DOUBLE_EQ(m.c, c.m.c) << what;
    EXPECT_DOUBLE_EQ(m.d, c.m.d) << what;
    EXPECT_DOUBLE_EQ(m.e, c.m.e) << what;
    EXPECT_DOUBLE_EQ(m.f, c.m.f) << what;
    expect_rect(page.rect(), 0, 0, c.w, c.h, what + " rect");
    expect_rect(page.page_rect(), 0, 0, 200, 300, what + " page_rect");
    expect_rect(page.cropbox(), 0, 0, 200, 300, what + " cropbox");
    expect_rect(page.mediabox(), 0, 0, 200, 300, what + " mediabox");

    const auto recs = records(page);
    ASSERT_EQ(recs.size(), 1u) << what;
    expect_point(recs[0].items[0].p[0], 10, 290, what + " line start");
    expect_point(recs[0].items[0].p[1], 20, 280, what + " line end");
    const auto log = page.box_log();
    ASSERT_EQ(log.size(), 3u) << what;
    expect_rect(log[2].box, 20, 250, 40, 260, what + " image in log");
    const auto images = page.images();
    ASSERT_EQ(images.size(), 1u) << what;
    expect_rect(images[0].bbox, 20, 250, 40, 260, what + " image");
    const auto blocks = page.stext(0);
    ASSERT_FALSE(blocks.empty()) << what;
    expect_point(blocks[0].lines[0].spans[0].chars[0].origin, 30, 270, what + " text origin");
    expect_point(blocks[0].lines[0].dir, 1, 0, what + " text direction");
    EXPECT_NEAR(log[1].box.x0, 30, 1) << what;     // text origin x
    EXPECT_LT(log[1].box.y0, 270) << what;         // glyph above the baseline
    EXPECT_NEAR(log[1].box.y1, 270, 3) << what;
    // The rotation matrix puts the page-space corner (0, 0) where the
    // displayed page shows it.
    const pdf::Point corner = pdf::transform(pdf::Point{0, 0}, m);
    const pdf::Rect shown = pdf::transform(page.page_rect(), m);
    expect_rect(shown, 0, 0, c.w, c.h, what + " displayed");
    EXPECT_TRUE(corner.x == 0 || corner.x == c.w) << what;
  }
}

TEST(PdfPage, SetRotationChangesTheDisplayedPageOnly) {
  TempDir dir;
  PdfFixture fx;
  fx.page("10 10 m 20 20 l S", 200, 300);
  fx.save(dir / "r.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "r.pdf").string());
  pdf::Page page = doc.load_page(0);
  page.set_rotation(90);
  EXPECT_EQ(page.rotation(), 90);
  expect_rect(page.rect(), 0, 0, 300, 200, "rect after rotation");
  expect_point(records(page)[0].items[0].p[0], 10, 290, "page space unchanged");
  page.set_rotation(0);
  expect_rect(page.rect(), 0, 0, 200, 300, "rect back");
}

TEST(PdfGeometry, RectAndMatrixHelpers) {
  const pdf::Matrix m{0, 1, -1, 0, 300, 0};
  const pdf::Matrix back = pdf::invert(m);
  const pdf::Point p = pdf::transform(pdf::transform(pdf::Point{12, 34}, m), back);
  expect_point(p, 12, 34, "invert");
  const pdf::Matrix twice = pdf::concat(m, m);  // 180 degrees about the frame
  expect_point(pdf::transform(pdf::Point{0, 0}, twice), 300, 300, "concat");
  expect_rect(pdf::transform(pdf::Rect{0, 0, 200, 100}, m), 200, 0, 300, 200, "rect transform");
  expect_rect(pdf::normalize(pdf::Rect{5, 6, 1, 2}), 1, 2, 5, 6, "normalize");
  const pdf::Rect none = pdf::intersect(pdf::Rect{0, 0, 1, 1}, pdf::Rect{2, 2, 3, 3});
  EXPECT_TRUE(none.is_empty());
  EXPECT_THROW(pdf::invert(pdf::Matrix{1, 2, 2, 4, 0, 0}), pdf::Error);
}

// ------------------------------------------------------------- documents

TEST(PdfDocument, PasswordAndMetadata) {
  TempDir dir;
  PdfFixture fx;
  fx.page("10 10 m 20 20 l S").info("Title", "Plan Ä").info("Producer", "fixture");
  fx.save(dir / "enc.pdf", "secret");
  fx.save(dir / "open.pdf");

  pdf::Document plain = pdf::Document::open((dir / "open.pdf").string());
  EXPECT_FALSE(plain.needs_password());
  EXPECT_EQ(plain.metadata("title"), "Plan Ä");
  EXPECT_EQ(plain.metadata("producer"), "fixture");
  EXPECT_EQ(plain.metadata("creator"), "");

  pdf::Document doc = pdf::Document::open((dir / "enc.pdf").string());
  EXPECT_TRUE(doc.needs_password());  // no password given yet
  EXPECT_FALSE(doc.authenticate(""));
  EXPECT_FALSE(doc.authenticate("wrong"));
  EXPECT_TRUE(doc.needs_password());
  EXPECT_TRUE(doc.authenticate("secret"));
  EXPECT_EQ(doc.page_count(), 1);
  EXPECT_EQ(records(doc.load_page(0)).size(), 1u);
  EXPECT_EQ(doc.metadata("title"), "Plan Ä");
}

TEST(PdfDocument, BadInputThrowsPdfError) {
  TempDir dir;
  PdfFixture fx;
  fx.page("10 10 m 20 20 l S");
  fx.save(dir / "good.pdf");
  const std::string good = testsupport::read_file(dir / "good.pdf");
  testsupport::write_file(dir / "empty.pdf", "");
  testsupport::write_file(dir / "truncated.pdf", good.substr(0, 40));
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (char& ch : noise) ch = char(rng() & 0xff);
  testsupport::write_file(dir / "noise.pdf", noise);
  std::filesystem::create_directory(dir / "folder.pdf");

  for (const char* name : {"missing.pdf", "folder.pdf", "empty.pdf", "truncated.pdf", "noise.pdf"}) {
    try {
      pdf::Document doc = pdf::Document::open((dir / name).string());
      // Whatever MuPDF could repair must still fail cleanly when used.
      const int n = doc.page_count();
      for (int i = 0; i < n; ++i) records(doc.load_page(i));
      ADD_FAILURE() << name << " opened with " << n << " pages";
    } catch (const pdf::Error& e) {
      EXPECT_STRNE(e.what(), "") << name;
    }
  }

  const pdf::Document doc = pdf::Document::open((dir / "good.pdf").string());
  EXPECT_THROW(doc.load_page(1), pdf::Error);
  EXPECT_THROW(doc.load_page(-1), pdf::Error);
}

// A one-page PDF whose content stream is the given bytes under FlateDecode
// (cross-reference table left for the reader to rebuild).
std::string flate_page_pdf(const std::string& stream) {
  std::string pdf = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >> endobj\n";
  pdf += "4 0 obj << /Length " + std::to_string(stream.size()) + " /Filter /FlateDecode >>\nstream\n";
  pdf += stream + "\nendstream endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  return pdf;
}

std::string deflated(const std::string& s) {
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
            static_cast<uLong>(s.size()), 9);
  out.resize(n);
  return out;
}

// Compressed content: a stream inflating 400 times its size (the decoder's
// first guess is too small several times over), and a stream cut short,
// which MuPDF's own repairing decoder measures.
TEST(PdfPage, ContentLengthOfCompressedStreams) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "0 0 m 100 100 l S\n";
  const std::string z = deflated(content);
  ASSERT_GT(content.size(), 100 * z.size());
  std::ofstream(dir / "z.pdf", std::ios::binary) << flate_page_pdf(z);
  EXPECT_EQ(pdf::Document::open((dir / "z.pdf").string()).load_page(0).content_length(), content.size());

  std::ofstream(dir / "cut.pdf", std::ios::binary) << flate_page_pdf(z.substr(0, z.size() / 2));
  const pdf::Document cut = pdf::Document::open((dir / "cut.pdf").string());
  size_t n = 0;
  EXPECT_NO_THROW(n = cut.load_page(0).content_length());
  EXPECT_LT(n, content.size());
}

TEST(PdfPage, ContentLengthCountsDecodedBytes) {
  TempDir dir;
  const std::string content = "0 0 m 100 100 l S 10 10 50 50 re f";
  PdfFixture fx;
  fx.page(content).page("");
  fx.save(dir / "c.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "c.pdf").string());
  EXPECT_EQ(doc.load_page(0).content_length(), content.size());
  EXPECT_EQ(doc.load_page(1).content_length(), 0u);
  EXPECT_NO_THROW(doc.load_page(0).run_null_device());
}

// ------------------------------------------------------------------ text

TEST(PdfText, SpansSplitByFontSizeColourAndVisibility) {
  TempDir dir;
  PdfFixture fx;
  fx.extgstate("GS1", 0.5, 0.5).page("BT /F1 10 Tf 50 250 Td (Ab) Tj /F2 10 Tf (Cd) Tj /F2 12 Tf (Ef) Tj "
          "1 0 0 rg (Gh) Tj 3 Tr (Ij) Tj ET "
          // under clips and a group: the text device must see every
          // container opened and closed in pairs
          "q 0 0 200 300 re W n q /GS1 gs BT /F1 8 Tf 7 Tr 20 100 Td (K) Tj ET Q Q "
          "BT /F1 8 Tf 4 Tr 20 80 Td (L) Tj ET "
          "q 0 0 200 300 re W n BT /F3 10 Tf 0 0 0 rg 0 Tr 50 200 Td (Serif) Tj ET Q",
          200, 300, 90);
  fx.save(dir / "t.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "t.pdf").string());
  const pdf::Page page = doc.load_page(0);
  const auto blocks = page.stext(pdf::STEXT_PRESERVE_LIGATURES | pdf::STEXT_PRESERVE_WHITESPACE |
                                 pdf::STEXT_MEDIABOX_CLIP);
  std::vector<const pdf::TextSpan*> spans;
  for (const auto& b : blocks)
    for (const auto& l : b.lines)
      for (const auto& sp : l.spans) spans.push_back(&sp);
  struct Want {
    const char* text;
    const char* font;
    double size;
    bool bold;
    bool serif;
    uint32_t color;
    int alpha;
  };
  const Want want[] = {{"Ab", "Helvetica", 10, false, false, 0x000000, 255},
                       {"Cd", "Helvetica-Bold", 10, true, false, 0x000000, 255},
                       {"Ef", "Helvetica-Bold", 12, true, false, 0x000000, 255},
                       {"Gh", "Helvetica-Bold", 12, true, false, 0xFF0000, 255},
                       // invisible text comes without a colour
                       {"Ij", "Helvetica-Bold", 12, true, false, 0x000000, 0},
                       {"K", "Helvetica", 8, false, false, 0x000000, 0},  // only clips
                       {"L", "Helvetica", 8, false, false, 0xFF0000, 255},  // fills and clips
                       {"Serif", "Times-Roman", 10, false, true, 0x000000, 255}};
  ASSERT_EQ(spans.size(), std::size(want));
  for (size_t i = 0; i < spans.size(); ++i) {
    const pdf::TextSpan& sp = *spans[i];
    const Want& w = want[i];
    std::string text;
    for (const auto& ch : sp.chars) text += char(ch.c);
    EXPECT_EQ(text, w.text);
    EXPECT_NE(sp.font.find(w.font), std::string::npos) << w.text << ": " << sp.font;
    EXPECT_DOUBLE_EQ(sp.size, w.size) << w.text;
    EXPECT_EQ((sp.flags & 16) != 0, w.bold) << w.text;
    EXPECT_EQ((sp.flags & 4) != 0, w.serif) << w.text;
    EXPECT_EQ(sp.color, w.color) << w.text;
    EXPECT_EQ(sp.alpha, w.alpha) << w.text;
  }
  // Characters are in page space although the page is turned: the first
  // glyph's origin is PDF (50, 250) on a 300 pt high page.
  const pdf::TextChar& a = spans[0]->chars[0];
  expect_point(a.origin, 50, 50, "origin");
  EXPECT_NEAR(a.bbox.y1, 50, 3);  // baseline plus descender
  EXPECT_LT(a.bbox.y0, 45);
  EXPECT_NEAR(a.quad[1].x - a.quad[0].x, pdf::helvetica_width("A", 10, false), 1e-3);

  const std::string plain = page.text();
  EXPECT_NE(plain.find("AbCdEfGhIj"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Serif"), std::string::npos) << plain;
}

// Text painted at zero opacity is invisible, whether filled or stroked;
// half opacity, or a transparent stroke over an opaque fill, is not.
TEST(PdfText, ZeroOpacityTextIsInvisible) {
  TempDir dir;
  PdfFixture fx;
  fx.extgstate("Z", 0, 0).extgstate("H", 0.5, 0.5).extgstate("S", 1, 0)
      .page("BT /F1 10 Tf 20 250 Td (A) Tj ET "
            "q /Z gs BT /F1 10 Tf 20 230 Td (B) Tj ET Q "
            "q /Z gs BT /F1 10 Tf 1 Tr 20 210 Td (C) Tj ET Q "
            "q /H gs BT /F1 10 Tf 20 190 Td (D) Tj ET Q "
            "q /S gs BT /F1 10 Tf 2 Tr 20 170 Td (E) Tj ET Q "
            "BT /F1 10 Tf 1 Tr 20 150 Td (F) Tj ET",
            200, 300);
  fx.save(dir / "z.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "z.pdf").string());
  std::string seen;
  for (const auto& b : doc.load_page(0).stext(0))
    for (const auto& l : b.lines)
      for (const auto& sp : l.spans)
        for (const auto& ch : sp.chars) seen += std::string(1, char(ch.c)) + (sp.alpha ? "+" : "-");
  EXPECT_EQ(seen, "A+B-C-D+E+F+");
}

TEST(PdfText, HelveticaWidths) {
  // Standard Helvetica advances: H 722, e 556, l 222, o 556 (bold: l 278,
  // o 611) per 1000 units.
  EXPECT_NEAR(pdf::helvetica_width("Hello", 10, false), 22.78, 1e-6);
  EXPECT_NEAR(pdf::helvetica_width("Hello", 10, true), 24.45, 1e-6);
  EXPECT_DOUBLE_EQ(pdf::helvetica_width("", 10, false), 0);
  EXPECT_GT(pdf::helvetica_width("\xC3\xA9", 10, false), 0);  // é, two bytes, one glyph
  EXPECT_NEAR(pdf::helvetica_width("\xC3\xA9", 10, false), pdf::helvetica_width("e", 10, false), 1e-6);
}

// ------------------------------------------------------------- rendering

cv::Mat decode(const std::vector<unsigned char>& png) {
  return cv::imdecode(png, cv::IMREAD_UNCHANGED);
}

TEST(PdfRender, SizesPngAndRotation) {
  TempDir dir;
  PdfFixture fx;
  // A black square in the top-left corner of the unrotated page.
  fx.page("0 g 0 200 50 100 re f", 200, 300, 0).page("0 g 0 200 50 100 re f", 200, 300, 90);
  fx.save(dir / "r.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "r.pdf").string());
  struct Case {
    int page;
    int w, h;          // at 72 dpi
    int ink_x, ink_y;  // a pixel that must be black
    int white_x, white_y;
  };
  const Case cases[] = {{0, 200, 300, 10, 10, 190, 10}, {1, 300, 200, 290, 10, 10, 10}};
  for (const Case& c : cases) {
    const pdf::Page page = doc.load_page(c.page);
    const pdf::Pixmap pix = page.render_rgb_dpi(72);
    ASSERT_EQ(pix.width(), c.w);
    ASSERT_EQ(pix.height(), c.h);
    EXPECT_EQ(pix.n(), 3);
    EXPECT_GE(pix.stride(), pix.width() * 3);
    const cv::Mat img = decode(pix.png());
    ASSERT_EQ(img.cols, c.w);
    ASSERT_EQ(img.rows, c.h);
    EXPECT_EQ(img.at<cv::Vec3b>(c.ink_y, c.ink_x), cv::Vec3b(0, 0, 0)) << "page " << c.page;
    EXPECT_EQ(img.at<cv::Vec3b>(c.white_y, c.white_x), cv::Vec3b(255, 255, 255)) << "page " << c.page;

    const pdf::Pixmap grey = page.render_gray_dpi(36);
    EXPECT_EQ(grey.n(), 1);
    EXPECT_EQ(grey.width(), c.w / 2);
    EXPECT_EQ(decode(grey.png()).channels(), 1);
  }
  // A scale matrix as the thumbnail uses it, and a clip in displayed points.
  const pdf::Page page = doc.load_page(1);
  const pdf::Pixmap thumb = page.render_rgb(pdf::Matrix{1.0, 0, 0, 1.0, 0, 0});
  EXPECT_EQ(thumb.width(), 300);
  const pdf::Pixmap part = page.render_rgb_dpi(144, pdf::Rect{250, 0, 300, 50});
  EXPECT_EQ(part.width(), 100);
  EXPECT_EQ(part.height(), 100);
  EXPECT_EQ(part.samples()[0], 0);  // the square is in the clip's top-left
  const pdf::Pixmap small = thumb.scaled(30, 20);
  EXPECT_EQ(small.width(), 30);
  EXPECT_EQ(small.height(), 20);
  EXPECT_EQ(decode(small.png()).cols, 30);
}

TEST(PdfRender, Base64) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xff\xfe\x00"s, "//4A"}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(pdf::base64(std::vector<unsigned char>(in.begin(), in.end())), out) << in;
}

// ---------------------------------------------------------------- images

std::vector<unsigned char> rgb_pixels(int w, int h, unsigned char r, unsigned char g, unsigned char b) {
  std::vector<unsigned char> px;
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b});
  return px;
}

PdfFixture images_fixture(int rotate) {
  PdfFixture fx;
  fx.image("Im1", 4, 2, 3, rgb_pixels(4, 2, 255, 0, 0))
      .form("Fm1", "q 10 0 0 10 0 0 cm /Im1 Do Q", 50, 50)
      .page("q 40 0 0 20 10 10 cm /Im1 Do Q "
            "q 1 0 0 1 100 100 cm /Fm1 Do Q "
            "q 10 0 0 10 150 200 cm BI /W 2 /H 2 /CS /G /BPC 8 /F /AHx ID 00FF00FF> EI Q "
            "0 0 1 rg 0 0 200 300 re f 0 0 1 RG 10 w 0 150 m 200 150 l S",
            200, 300, rotate);
  return fx;
}

TEST(PdfImages, InventoryWithObjectNumbersInPageSpace) {
  for (int rotate : {0, 270}) {
    const std::string what = "rotation " + std::to_string(rotate);
    TempDir dir;
    images_fixture(rotate).save(dir / "i.pdf");
    const pdf::Document doc = pdf::Document::open((dir / "i.pdf").string());
    const pdf::Page page = doc.load_page(0);
    const auto images = page.images();
    const auto log = page.box_log();
    ASSERT_EQ(images.size(), 3u) << what;
    // The same image object drawn directly and from inside a form.
    EXPECT_GT(images[0].xref, 0) << what;
    EXPECT_EQ(images[1].xref, images[0].xref) << what;
    EXPECT_EQ(images[2].xref, 0) << what;  // inline
    EXPECT_EQ(images[0].width, 4);
    EXPECT_EQ(images[0].height, 2);
    EXPECT_EQ(images[2].width, 2);
    expect_rect(images[0].bbox, 10, 270, 50, 290, what + " direct");
    expect_rect(images[1].bbox, 100, 190, 110, 200, what + " in form");
    expect_rect(images[2].bbox, 150, 90, 160, 100, what + " inline");
    for (const auto& im : images) {
      ASSERT_LT(size_t(im.seqno), log.size());
      EXPECT_EQ(log[size_t(im.seqno)].kind, "fill-image") << what;
      expect_rect(log[size_t(im.seqno)].box, im.bbox.x0, im.bbox.y0, im.bbox.x1, im.bbox.y1, what);
    }

    const pdf::Pixmap px = doc.image_pixmap(images[0].xref);
    ASSERT_EQ(px.width(), 4);
    ASSERT_EQ(px.height(), 2);
    ASSERT_EQ(px.n(), 3);
    EXPECT_EQ(px.samples()[0], 255);
    EXPECT_EQ(px.samples()[1], 0);
  }
}

TEST(PdfImages, PicturesOnlyRenderKeepsImagesAndDropsVectors) {
  TempDir dir;
  PdfFixture fx;
  // Grey image over a blue page-filling fill, a thick stroke and text; a
  // second image only visible through a soft mask.
  fx.image("Im1", 2, 2, 1, std::vector<unsigned char>(4, 128))
      .form("Mk", "1 g 0 0 100 100 re f", 200, 300, true)
      .soft_mask("SM", "Mk")
      .page("0 0 1 rg 0 0 200 300 re f "
            "q 50 0 0 50 0 250 cm /Im1 Do Q "
            "q /SM gs 50 0 0 50 20 20 cm /Im1 Do Q "
            "0 1 0 RG 20 w 0 150 m 200 150 l S "
            "BT /F1 40 Tf 100 100 Td (XX) Tj ET",
            200, 300);
  fx.save(dir / "p.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "p.pdf").string());
  const pdf::Page page = doc.load_page(0);
  const pdf::Pixmap all = page.render_rgb_dpi(72);
  const pdf::Pixmap pics = page.render_images_only_rgb_dpi(72);
  ASSERT_EQ(pics.width(), 200);
  ASSERT_EQ(pics.height(), 300);
  auto at = [](const pdf::Pixmap& p, int x, int y) {
    const unsigned char* s = p.samples() + size_t(y) * size_t(p.stride()) + size_t(x) * 3;
    return cv::Vec3b(s[0], s[1], s[2]);
  };
  EXPECT_EQ(at(all, 180, 20), cv::Vec3b(0, 0, 255));       // the blue fill
  EXPECT_EQ(at(pics, 180, 20), cv::Vec3b(255, 255, 255));  // gone
  EXPECT_EQ(at(pics, 100, 150), cv::Vec3b(255, 255, 255)); // stroke gone
  EXPECT_EQ(at(pics, 111, 184), cv::Vec3b(255, 255, 255)); // text gone (the first X's crossing)
  EXPECT_EQ(at(pics, 25, 25), cv::Vec3b(128, 128, 128));   // image kept
  EXPECT_EQ(at(pics, 40, 260), cv::Vec3b(128, 128, 128));  // masked image kept
  // A clip in displayed points limits the render.
  const pdf::Pixmap part = page.render_images_only_rgb_dpi(144, pdf::Rect{0, 0, 50, 50});
  EXPECT_EQ(part.width(), 100);
  EXPECT_EQ(at(part, 50, 50), cv::Vec3b(128, 128, 128));
}

TEST(PdfImages, ImagePixmapRejectsOtherObjects) {
  TempDir dir;
  images_fixture(0).save(dir / "i.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "i.pdf").string());
  EXPECT_THROW(doc.image_pixmap(0), pdf::Error);
  EXPECT_THROW(doc.image_pixmap(1 << 20), pdf::Error);
  // Every object is either an image that loads or a clean error.
  int images = 0, others = 0;
  for (int x = 1; x < 40; ++x) {
    try {
      images += doc.image_pixmap(x).width() > 0;
    } catch (const pdf::Error&) {
      ++others;
    }
  }
  EXPECT_EQ(images, 1);
  EXPECT_GT(others, 0);
}

// The pictures-only page kept as a display list renders as the page itself
// does through the pictures filter, also rotated, and tells where its
// pixels lie on the whole page's pixel grid.
TEST(PdfImages, PicturesPageRendersRegionsOfTheFilteredPage) {
  for (int rotate : {0, 90}) {
    SCOPED_TRACE("rotation " + std::to_string(rotate));
    TempDir dir;
    images_fixture(rotate).save(dir / "i.pdf");
    const pdf::Document doc = pdf::Document::open((dir / "i.pdf").string());
    const pdf::Page page = doc.load_page(0);
    const pdf::PicturesPage pictures(page);
    for (const pdf::Rect clip : {page.rect(), pdf::Rect{10.3, 20.6, 160.2, 120.9}}) {
      const pdf::Pixmap want = page.render_images_only_rgb_dpi(144, clip);
      const pdf::Pixmap got = pictures.render_rgb_dpi(144, clip);
      ASSERT_EQ(got.width(), want.width());
      ASSERT_EQ(got.height(), want.height());
      EXPECT_EQ(got.x(), int(std::floor(clip.x0 * 2 + 0.001)));
      EXPECT_EQ(got.y(), int(std::floor(clip.y0 * 2 + 0.001)));
      size_t differ = 0;
      for (int y = 0; y < got.height(); ++y)
        differ += std::memcmp(got.samples() + size_t(y) * got.stride(), want.samples() + size_t(y) * want.stride(),
                              size_t(got.width()) * 3) != 0;
      EXPECT_EQ(differ, 0u);
    }
  }
}

// Embedded images for a look at their pixels: large ones come at an eighth
// per side, whatever their layout (a stencil mask has no colour, a colour
// key adds alpha), and a header that would need more memory than allowed is
// refused before anything is decoded.
TEST(PdfImages, ImagePixmapShrinksAndCapsDecoding) {
  TempDir dir;
  // 2100 x 2000 stencil mask, 1 bit per pixel: painted (0) on its left half.
  std::string mask;
  for (int y = 0; y < 2000; ++y) mask.append(131, '\0').append(132, '\xff');
  // A grey 4 x 2 image whose value 0 is keyed out.
  const std::string keyed("\x00\x64\x00\x64\x64\x00\x64\x00", 8);
  uLongf len = compressBound(100);
  std::string tiny(len, '\0');
  const std::string zeros(100, '\0');
  compress2(reinterpret_cast<Bytef*>(tiny.data()), &len, reinterpret_cast<const Bytef*>(zeros.data()), 100, 9);
  tiny.resize(len);
  PdfFixture fx;
  fx.raw_xobject("Mask", "/Type /XObject /Subtype /Image /ImageMask true /Width 2100 /Height 2000 /BitsPerComponent 1", mask)
      .raw_xobject("Keyed", "/Type /XObject /Subtype /Image /ColorSpace /DeviceGray /BitsPerComponent 8 /Width 4 /Height 2 /Mask [0 0]", keyed)
      .raw_xobject("Huge", "/Type /XObject /Subtype /Image /ColorSpace /DeviceRGB /BitsPerComponent 8 /Width 60000 /Height 60000 /Filter /FlateDecode", tiny)
      .image("Plain", 100, 80, 3, rgb_pixels(100, 80, 10, 20, 30))
      .page("q 100 0 0 100 0 0 cm /Mask Do Q q 10 0 0 10 200 0 cm /Keyed Do Q "
            "q 10 0 0 10 300 0 cm /Huge Do Q q 10 0 0 10 400 0 cm /Plain Do Q");
  fx.save(dir / "i.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "i.pdf").string());
  const auto images = doc.load_page(0).images();
  ASSERT_EQ(images.size(), 3u);  // the stencil mask is no picture of its own
  std::map<int, int> xref_of_width;
  for (const auto& im : images) xref_of_width[im.width] = im.xref;
  auto at = [](const pdf::Pixmap& p, int x, int y, int c) { return int(p.samples()[size_t(y) * p.stride() + size_t(x) * p.n() + c]); };

  // The stencil mask is found by its object: the one that is no other.
  int mask_xref = 0;
  for (int x = 1; x < 40 && !mask_xref; ++x) {
    try {
      const pdf::Pixmap p = doc.image_pixmap(x, 4'000'000);
      if (p.width() == 262) mask_xref = x;
    } catch (const pdf::Error&) {
    }
  }
  ASSERT_GT(mask_xref, 0);
  const pdf::Pixmap m = doc.image_pixmap(mask_xref, 4'000'000);
  EXPECT_EQ(m.height(), 250);
  ASSERT_EQ(m.n(), 1);
  EXPECT_EQ(at(m, 10, 100, 0), 0);     // painted: black
  EXPECT_EQ(at(m, 250, 100, 0), 255);  // not painted: paper

  const pdf::Pixmap k = doc.image_pixmap(xref_of_width.at(4));
  ASSERT_EQ(k.n(), 3);
  EXPECT_EQ(at(k, 0, 0, 0), 255);  // keyed out: paper
  EXPECT_EQ(at(k, 1, 0, 1), 100);

  const pdf::Pixmap small = doc.image_pixmap(xref_of_width.at(100), 1000);
  EXPECT_EQ(small.width(), 12);
  EXPECT_EQ(small.height(), 10);
  EXPECT_EQ(at(small, 5, 5, 2), 30);
  EXPECT_EQ(doc.image_pixmap(xref_of_width.at(100)).width(), 100);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(doc.image_pixmap(xref_of_width.at(60000), 4'000'000), pdf::Error);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
}

// An image object MuPDF cannot load (here of zero size) would stop every
// run of the page; it is passed over and the rest of the page stays.
TEST(PdfImages, UnloadableImageObjectsArePassedOver) {
  TempDir dir;
  PdfFixture fx;
  fx.raw_xobject("Zero", "/Type /XObject /Subtype /Image /ColorSpace /DeviceRGB /BitsPerComponent 8 /Width 0 /Height 0", "")
      .image("Ok", 2, 2, 1, std::vector<unsigned char>(4, 60))
      .page("1 w 0 0 m 100 0 l S q 50 0 0 50 10 10 cm /Zero Do Q q 50 0 0 50 100 100 cm /Ok Do Q 0 10 m 100 10 l S");
  fx.save(dir / "z.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "z.pdf").string());
  const pdf::Page page = doc.load_page(0);
  EXPECT_EQ(summaries(records(page)), (std::vector<std::string>{"S0 l", "S0 l"}));
  std::vector<std::string> kinds;
  for (const auto& e : page.box_log()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"stroke-path", "fill-image", "stroke-path"}));
  EXPECT_EQ(page.images().size(), 1u);
  EXPECT_NO_THROW(page.render_rgb_dpi(36));
}

// Forms nested thousands deep, each holding the next: the image
// inventory's search through them stops at a depth limit instead of
// exhausting the stack, and still finds the image at the end, which the
// page also draws.
TEST(PdfImages, InventoryThroughDeeplyNestedForms) {
  TempDir dir;
  PdfFixture fx;
  const int n = 16000;  // without the limit, some 14,000 levels exhaust an 8 MB stack
  auto name = [](int i) {
    std::string s = "F";
    s += std::to_string(i);
    return s;
  };
  for (int i = 0; i < n; ++i) fx.nested_form(name(i), "", 10, 10, i + 1 < n ? name(i + 1) : "Im");
  fx.image("Im", 2, 2, 1, std::vector<unsigned char>(4, 60)).page("q 50 0 0 50 10 10 cm /Im Do Q");
  fx.save(dir / "deep.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "deep.pdf").string());
  const auto images = doc.load_page(0).images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_GT(images[0].xref, 0);
}

// ---------------------------------------------------------- one reading

// What a reading's tally must hold, counted from a box log.
pdf::PaintTally tally_of(const std::vector<pdf::BoxEntry>& log) {
  pdf::PaintTally t;
  for (const pdf::BoxEntry& e : log) {
    if (e.kind == "stroke-path" || e.kind == "fill-path") ++t.paths;
    else if (e.kind == "fill-text" || e.kind == "stroke-text") ++t.texts;
    else if (e.kind == "fill-image") t.pictures.push_back(e.box);
  }
  return t;
}

std::string dash_text(const pdf::Dash& d) {
  std::ostringstream out;
  out.precision(17);
  out << '[';
  for (double x : d.lengths) out << x << ' ';
  out << "] " << d.phase;
  return out.str();
}

// Everything of a reading that the converter uses, as text, so that two
// readings compare at once and a difference shows where it is.
std::string fingerprint(const std::vector<pdf::DrawRecord>& recs, const pdf::PaintTally& tally,
                        const std::string& text, const std::vector<pdf::TextBlock>& blocks) {
  std::ostringstream out;
  out.precision(9);
  for (const auto& r : recs) {
    out << summary(r) << ' ' << r.seqno << ' ' << r.layer << ' ' << r.width << ' ' << dash_text(r.dash) << ' '
        << r.fill_opacity.value_or(-1) << ' ' << r.stroke_opacity.value_or(-1);
    for (const auto& it : r.items)
      for (const auto& p : it.p) out << ' ' << p.x << ',' << p.y;
    out << '\n';
  }
  out << tally.paths << " paths " << tally.texts << " texts\n";
  for (const auto& b : tally.pictures) out << "picture " << b.x0 << ' ' << b.y0 << ' ' << b.x1 << ' ' << b.y1 << '\n';
  out << text << '\n';
  for (const auto& b : blocks)
    for (const auto& l : b.lines)
      for (const auto& sp : l.spans) {
        out << sp.font << ' ' << sp.size << ' ' << sp.color << ' ' << sp.alpha << ':';
        for (const auto& ch : sp.chars) out << ' ' << ch.c << '@' << ch.origin.x << ',' << ch.origin.y;
        out << '\n';
      }
  return out.str();
}

// One interpretation feeding the drawing walk, the box log, the plain text
// and the structured text gives what four runs of their own give: on a
// fixture with invisible text under clips and groups, and on the corpus.
// With the structured text it also hands a Text record per text operation,
// whose seqno the characters it drew carry (text that only clips draws
// characters of no operation).
TEST(PdfRead, OneReadingGivesWhatSeparateRunsGive) {
  const int options = pdf::STEXT_PRESERVE_LIGATURES | pdf::STEXT_PRESERVE_WHITESPACE | pdf::STEXT_MEDIABOX_CLIP;
  const auto check = [&](const pdf::Page& page, const std::string& what) {
    const std::string apart =
        fingerprint(records(page), tally_of(page.box_log()), page.text(), page.stext(options));
    std::vector<pdf::DrawRecord> recs;
    std::set<int64_t> text_ops{-1};
    const pdf::PageReading r = page.read(
        [&](const pdf::DrawRecord& d) {
          if (d.type == pdf::DrawType::Text) text_ops.insert(d.seqno);
          else recs.push_back(d);
        },
        true, options);
    EXPECT_TRUE(fingerprint(recs, r.tally, r.text, r.blocks) == apart) << what;
    for (const auto& b : r.blocks)
      for (const auto& l : b.lines)
        for (const auto& sp : l.spans)
          for (const auto& ch : sp.chars) EXPECT_TRUE(text_ops.count(ch.seq)) << what << ' ' << ch.seq;
    EXPECT_GT(text_ops.size(), what == "fixture" ? 2u : 0u) << what;
    // Without the texts asked for, the drawings and the log are the same.
    std::vector<pdf::DrawRecord> recs2;
    const pdf::PageReading r2 = page.read([&](const pdf::DrawRecord& d) { recs2.push_back(d); }, false, std::nullopt);
    EXPECT_TRUE(fingerprint(recs2, r2.tally, page.text(), page.stext(options)) == apart) << what;
    EXPECT_TRUE(r2.text.empty() && r2.blocks.empty()) << what;
  };
  TempDir dir;
  PdfFixture fx;
  fx.extgstate("GS1", 0.5, 0.5)
      .page("BT /F1 10 Tf 50 250 Td (Ab) Tj 3 Tr (Ij) Tj ET 20 20 m 180 280 l S "
            "q 0 0 200 300 re W n q /GS1 gs BT /F1 8 Tf 7 Tr 20 100 Td (K) Tj ET 0 0 1 rg 10 10 50 50 re f Q Q",
            200, 300, 90);
  fx.save(dir / "t.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "t.pdf").string());
  check(doc.load_page(0), "fixture");

  // A callback's exception ends the reading and comes out of it.
  EXPECT_THROW(doc.load_page(0).read([](const pdf::DrawRecord&) { throw std::runtime_error("stop"); }, true, options),
               std::runtime_error);

  if (testsupport::corpus_pdfs().empty()) GTEST_SKIP() << "corpus not present";
  EXPECT_GT(testsupport::for_each_corpus_page(check, 2), 0);
}

// ---------------------------------------------------------------- corpus

TEST(PdfCorpus, SeqnoAndImagesMatchBoxLogOnRealDrawings) {
  if (testsupport::corpus_pdfs().empty()) GTEST_SKIP() << "corpus not present";
  const int pages = testsupport::for_each_corpus_page(
      [](const pdf::Page& page, const std::string& what) {
        expect_seqno_matches_box_log(page, what);
        const auto log = page.box_log();
        // The tally run counts what the box log holds, without its boxes.
        const pdf::PaintTally a = page.tally(), b = tally_of(log);
        EXPECT_EQ(a.paths, b.paths) << what;
        EXPECT_EQ(a.texts, b.texts) << what;
        ASSERT_EQ(a.pictures.size(), b.pictures.size()) << what;
        for (size_t i = 0; i < a.pictures.size(); ++i) {
          const pdf::Rect &p = a.pictures[i], &q = b.pictures[i];
          EXPECT_TRUE(p.x0 == q.x0 && p.y0 == q.y0 && p.x1 == q.x1 && p.y1 == q.y1) << what;
        }
        const auto images = page.images();
        size_t placed = 0;
        for (const auto& e : log) placed += e.kind == "fill-image";
        EXPECT_EQ(images.size(), placed) << what;
        for (const auto& im : images) {
          ASSERT_LT(size_t(im.seqno), log.size()) << what;
          EXPECT_EQ(log[size_t(im.seqno)].kind, "fill-image") << what;
        }
        EXPECT_NO_THROW(page.stext(pdf::STEXT_PRESERVE_LIGATURES | pdf::STEXT_PRESERVE_WHITESPACE |
                                   pdf::STEXT_MEDIABOX_CLIP))
            << what;
      },
      2);
  EXPECT_GT(pages, 0);
}

}  // namespace
