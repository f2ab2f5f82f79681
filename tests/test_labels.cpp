#include "core/labels.h"
#include "core/page_read.h"

#include "support/pdf_fixture.h"
#include "support/readers.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <sstream>

namespace plotmill {
namespace {

using labels_detail::span_text;

// ------------------------------------------------------------ span texts

std::vector<pdf::HiddenGlyph> glyphs(std::initializer_list<int> codes) {
  std::vector<pdf::HiddenGlyph> g;
  for (int c : codes) g.push_back({c, {}, 0});
  return g;
}

std::vector<pdf::HiddenGlyph> glyphs(const std::string& s) {
  std::vector<pdf::HiddenGlyph> g;
  for (unsigned char c : s) g.push_back({c, {}, 0});
  return g;
}

TEST(LabelText, DecodingAndMarkup) {
  struct Case {
    const char* name;
    std::vector<pdf::HiddenGlyph> in;
    const char* out;
  } cases[] = {
      {"plain", glyphs("R12"), "R12"},
      {"overbar", glyphs("~{RESET}"), "%%oRESET%%o"},
      {"overbar inside", glyphs("~{CS}1"), "%%oCS%%o1"},
      {"sub- and superscript", glyphs("V_{CC}^{2}"), "VCC2"},
      {"unclosed markup stays", glyphs("~{A"), "~{A"},
      {"a lone tilde stays", glyphs("A~B"), "A~B"},
      // FE FF 00 31 00 30 00 30 00 B5 00 46, zero bytes as glyphs with no
      // character, as a simple font shows them.
      {"UTF-16 with byte-order mark", glyphs({0xFE, 0xFF, -1, '1', 0xFFFD, '0', 0, '0', -1, 0xB5, -1, 'F'}),
       "100\xC2\xB5" "F"},
      {"UTF-16 beyond Latin-1", glyphs({0xFE, 0xFF, 0x03, 0xA9, -1, 'x'}), "\xCE\xA9x"},
      {"odd bytes are no UTF-16", glyphs({0xFE, 0xFF, -1, 'A', -1}), "\xC3\xBE\xC3\xBF?A?"},
      {"unknown glyph", glyphs({'A', -1, 'B'}), "A?B"},
  };
  for (const auto& c : cases) EXPECT_EQ(span_text(c.in), c.out) << c.name;
}

// ------------------------------------------------------------ drawn labels

constexpr double SIZE = 10;          // font size of the test labels, points
constexpr double CAP = 0.72 * SIZE;  // their stroked capitals
constexpr double BASE = 0.25 * SIZE; // stroked baseline above the invisible one
constexpr double ADVANCE = 0.8 * SIZE;

std::string num(double v) {
  std::ostringstream s;
  s.precision(10);
  s << (std::abs(v) < 1e-12 ? 0.0 : v);
  return s.str();
}

// The invisible span of a label: `literal` is a PDF string, parentheses
// included; (x, y) its origin in the label's own frame.
std::string invisible(const std::string& literal, double x = 0, double y = 0) {
  return "BT /F1 " + num(SIZE) + " Tf 3 Tr " + num(x) + " " + num(y) + " Td " + literal + " Tj ET\n";
}

// The strokes of `n` characters the way a stroke font draws them: three
// short strokes each, from `from` characters on; with `bar`, an overbar
// over all of them.
std::string strokes(int n, int from = 0, bool bar = false) {
  std::string s = "0 0 1 RG 0.6 w 1 J\n";
  for (int i = from; i < from + n; ++i) {
    const double x = i * ADVANCE;
    s += num(x) + " " + num(BASE) + " m " + num(x) + " " + num(BASE + CAP) + " l S\n";
    s += num(x) + " " + num(BASE + CAP) + " m " + num(x + 0.5 * SIZE) + " " + num(BASE + CAP) + " l S\n";
    s += num(x) + " " + num(BASE) + " m " + num(x + 0.5 * SIZE) + " " + num(BASE + 0.5 * CAP) + " l S\n";
  }
  if (bar)
    s += num(from * ADVANCE) + " " + num(BASE + CAP + 1.5) + " m " + num((from + n - 1) * ADVANCE + 0.5 * SIZE) +
         " " + num(BASE + CAP + 1.5) + " l S\n";
  return s;
}

// A label at (x, y) turned by `deg`: its invisible span, then its strokes.
std::string label(const std::string& literal, int n, double x, double y, double deg = 0, bool bar = false) {
  const double r = deg * std::numbers::pi / 180, c = std::cos(r), s = std::sin(r);
  return "q " + num(c) + " " + num(s) + " " + num(-s) + " " + num(c) + " " + num(x) + " " + num(y) + " cm\n" +
         invisible(literal) + strokes(n, 0, bar) + "Q\n";
}

struct Found {
  LabelResult labels;
  size_t segments_left = 0;
};

Found find(const std::string& content) {
  testsupport::TempDir dir;
  testsupport::PdfFixture fx;
  fx.page(content);
  fx.save(dir / "labels.pdf");
  const pdf::Document doc = pdf::Document::open((dir / "labels.pdf").string());
  const pdf::Page page = doc.load_page(0);
  PageRead r = read_page(page, nullptr, false, false, false, true);
  Found f;
  f.labels = find_labels(r.hidden, r.prim);
  f.segments_left = r.prim.nseg();
  return f;
}

TEST(Labels, TextsFromDrawnLabels) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> texts;  // in order
    double deg;                      // rotation of every text
    size_t glyph_paths, segments_left;
  } cases[] = {
      {"upright", label("(R12)", 3, 100, 500), {"R12"}, 0, 9, 0},
      {"turned 90", label("(R12)", 3, 100, 500, 90), {"R12"}, 90, 9, 0},
      {"turned 180", label("(R12)", 3, 100, 500, 180), {"R12"}, 180, 9, 0},
      {"turned 270", label("(R12)", 3, 100, 500, 270), {"R12"}, 270, 9, 0},
      {"turned 45", label("(R12)", 3, 100, 500, 45), {"R12"}, 45, 9, 0},
      {"a span per word",
       "q 1 0 0 1 100 500 cm\n" + invisible("(VCC)") + invisible("(3V3)", 25) + strokes(3) + strokes(3, 4) + "Q\n",
       {"VCC 3V3"}, 0, 18, 0},
      {"overbar", label("(~{RST})", 3, 100, 500, 0, true), {"%%oRST%%o"}, 0, 10, 0},
      {"UTF-16 with micro sign", label("(\\376\\377\\0001\\0000\\0000\\000\\265\\000F)", 5, 100, 500),
       {"100\xC2\xB5" "F"}, 0, 15, 0},
      // A wire painted before the label crosses its box: it is no stroke of
      // the label, wherever it lies.
      {"wire through the label",
       "0 0 1 RG 0.6 w 95 506 m 140 506 l S\n" + label("(R12)", 3, 100, 500), {"R12"}, 0, 9, 1},
      {"label painted twice", label("(R12)", 3, 100, 500) + label("(R12)", 3, 100, 500), {"R12"}, 0, 18, 0},
      // A hierarchical label's arrow painted right after the text, in its
      // colour: longer than any glyph, it stays.
      {"arrow after the text",
       label("(IN)", 2, 100, 500) + "0 0 1 RG 0.6 w 116 502 m 124 502 l 128 506 l 124 510 l 116 510 l S\n",
       {"IN"}, 0, 6, 4},
      {"two labels", label("(A1)", 2, 100, 500) + label("(B2)", 2, 100, 300, 90), {"A1", "B2"}, -1, 12, 0},
  };
  // Every case's page has other labels too, painted first, as a page has:
  // the page's proportions of strokes to spans are measured on them all.
  const std::string others = label("(C15)", 3, 300, 100) + label("(R7)", 2, 400, 100);
  constexpr size_t OTHERS = 2, OTHER_PATHS = 15;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Found f = find(others + c.content);
    EXPECT_FALSE(f.labels.refused) << *f.labels.refused;
    ASSERT_EQ(f.labels.texts.size(), OTHERS + c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(f.labels.texts[OTHERS + i].text, c.texts[i]);
    EXPECT_EQ(f.labels.glyph_paths, int64_t(OTHER_PATHS + c.glyph_paths));
    EXPECT_EQ(f.segments_left, c.segments_left);
    if (c.deg < 0) continue;
    const TextItem& t = f.labels.texts[OTHERS];
    EXPECT_NEAR(t.rot, c.deg, 1e-6);
    EXPECT_NEAR(t.h, CAP * PT2MM, 0.1 * CAP * PT2MM);
    // The baseline starts where the strokes do.
    const double r = c.deg * std::numbers::pi / 180;
    const double sx = (100 - std::sin(r) * BASE) * PT2MM, sy = (500 + std::cos(r) * BASE) * PT2MM;
    EXPECT_LT(std::hypot(t.x - sx, t.y - sy), 0.3 * t.h) << t.x << " " << t.y;
    ASSERT_TRUE(t.sid);
    EXPECT_EQ(t.rgb, (Rgb{0, 0, 255}));
  }
}

TEST(Labels, GlyphStrokesGoToGlyphStyles) {
  const Found f = find(label("(R1)", 2, 100, 500));
  ASSERT_EQ(f.labels.glyphs.size(), 1u);
  const auto& [sid, recs] = *f.labels.glyphs.begin();
  EXPECT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].kind, EntityKind::Line);
  EXPECT_EQ(f.labels.stats["texts_from_labels"], 1);
  EXPECT_EQ(f.labels.stats["glyph_paths"], 6);
}

TEST(Labels, PagesWhoseInvisibleTextsAreNoLabelsKeepTheirStrokes) {
  // Navigation tags over pads: invisible texts with filled pads and long
  // tracks painted after them, as one board program writes them.
  std::string tags;
  for (int i = 0; i < 6; ++i) {
    const std::string y = num(400 + 30 * i);
    tags += "BT /F1 4 Tf 3 Tr 100 " + y + " Td (PAD" + std::to_string(i) + ") Tj ET\n";
    tags += "0 1 0 rg 98 " + y + " 14 6 re f\n0 1 0 RG 2 w 112 " + num(403 + 30 * i) + " m 300 " +
            num(403 + 30 * i) + " l S\n";
  }
  const Found f = find(tags);
  ASSERT_TRUE(f.labels.refused);
  EXPECT_NE(f.labels.refused->find("0 of 6"), std::string::npos) << *f.labels.refused;
  EXPECT_TRUE(f.labels.texts.empty());
  EXPECT_EQ(f.labels.glyph_paths, 0);
  EXPECT_EQ(f.segments_left, 6u);

  // Strokes that stand in a different proportion to their spans from one
  // label to the next are no font's.
  std::string mixed;
  for (int i = 0; i < 4; ++i) mixed += label("(AB)", 2, 100, 200 + 40 * i);
  for (int i = 0; i < 4; ++i)
    mixed += "q 1 0 0 1 300 " + num(200 + 40 * i) + " cm\n" + invisible("(CD)") + "0 0 1 RG 0 2 m 0 4 l S 9 2 m 9 4 l S\nQ\n";
  const Found g = find(mixed);
  ASSERT_TRUE(g.labels.refused);
  EXPECT_TRUE(g.labels.texts.empty());
}

TEST(Labels, NoInvisibleTextNothingToDo) {
  const Found f = find("0 0 1 RG 10 10 m 20 20 l S\n");
  EXPECT_FALSE(f.labels.refused);
  EXPECT_TRUE(f.labels.texts.empty());
  EXPECT_EQ(f.segments_left, 1u);
}

// ------------------------------------------------------------ the DXF files

using OJson = nlohmann::ordered_json;

// What ezdxf reads, which must audit clean.
OJson read_dxf(const std::filesystem::path& p) {
  OJson j = testsupport::read_page_dxf(p);
  EXPECT_TRUE(j["errors"].empty()) << j["errors"].dump();
  return j;
}

std::vector<OJson> of_kind(const OJson& dxf, const std::string& kind) {
  std::vector<OJson> out;
  for (const auto& e : dxf["entities"])
    if (e["kind"] == kind) out.push_back(e);
  return out;
}

// A page with drawn labels, a three-line note and two lines of a table
// with a rule between them.
std::string note_page() {
  std::string c = label("(C15)", 3, 300, 100) + label("(R7)", 2, 400, 100) + label("(~{RST})", 3, 400, 200, 0, true);
  c += "BT /F1 10 Tf 50 700 Td 12 TL (First line of the note) Tj T* (second line) Tj T* (third line) Tj ET\n";
  c += "BT /F1 10 Tf 50 500 Td (Cell one) Tj 0 -12 Td (Cell two) Tj ET\n";
  c += "0 0 0 RG 0.5 w 45 497.5 m 200 497.5 l S\n";
  return c;
}

TEST(LabelsConvert, CadProfileWritesEditableTexts) {
  testsupport::TempDir dir;
  testsupport::PdfFixture fx;
  fx.page(note_page());
  fx.save(dir / "note.pdf");
  const OJson config{{"pdf", (dir / "note.pdf").string()}, {"outdir", (dir / "out").string()},
                     {"profile", "cad"}, {"version", "both"}};
  const testsupport::RunResult r = testsupport::run_plotmill({"convert", config.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const OJson& stats = r.last("DONE").body["results"][0]["stats"];
  EXPECT_EQ(stats["texts_from_labels"], 3);
  EXPECT_EQ(stats["glyph_paths"], 3 * 8 + 1);
  EXPECT_EQ(stats["paragraphs"], 1);

  const OJson dxf = read_dxf(dir / "out" / "note.dxf");
  EXPECT_LT(dxf["layers"]["PDF_GLYPHS"]["color"].get<int>(), 0);  // switched off
  const auto mtexts = of_kind(dxf, "MTEXT");
  ASSERT_EQ(mtexts.size(), 1u);
  EXPECT_EQ(mtexts[0]["lines"], OJson::array({"First line of the note", "second line", "third line"}));
  EXPECT_EQ(mtexts[0]["attachment"], 1);
  std::vector<std::string> texts;
  for (const auto& t : of_kind(dxf, "TEXT")) {
    texts.push_back(t["text"]);
    EXPECT_EQ(t["halign"], 0) << t.dump();  // left-aligned, not fitted
    EXPECT_FALSE(t.contains("align")) << t.dump();
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Cell one", "Cell two", "C15", "R7", "%%oRST%%o"}));
  size_t glyphs = 0;
  for (const auto& e : dxf["entities"]) glyphs += e["layer"] == "PDF_GLYPHS";
  EXPECT_EQ(glyphs, 3u * 8 + 1);

  // R12 has no MTEXT: a TEXT per line, and the glyph layer off there too.
  const OJson r12 = read_dxf(dir / "out" / "note_R12.dxf");
  EXPECT_LT(r12["layers"]["PDF_GLYPHS"]["color"].get<int>(), 0);
  EXPECT_TRUE(of_kind(r12, "MTEXT").empty());
  EXPECT_EQ(of_kind(r12, "TEXT").size(), 8u);
}

TEST(LabelsConvert, FaithfulKeepsTheStrokes) {
  testsupport::TempDir dir;
  testsupport::PdfFixture fx;
  fx.page(note_page());
  fx.save(dir / "note.pdf");
  const OJson config{{"pdf", (dir / "note.pdf").string()}, {"outdir", (dir / "out").string()}};
  const testsupport::RunResult r = testsupport::run_plotmill({"convert", config.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const OJson& stats = r.last("DONE").body["results"][0]["stats"];
  EXPECT_FALSE(stats.contains("texts_from_labels"));
  const OJson dxf = read_dxf(dir / "out" / "note.dxf");
  EXPECT_FALSE(dxf["layers"].contains("PDF_GLYPHS"));
  EXPECT_TRUE(of_kind(dxf, "MTEXT").empty());
  EXPECT_EQ(of_kind(dxf, "TEXT").size(), 5u);
}

// The ink of a grey render: dark pixels, and where the frame of the page
// lies (the outermost ink) to map paper millimetres to pixels.
struct Ink {
  pdf::Pixmap pix;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // frame, pixels

  explicit Ink(pdf::Pixmap p) : pix(std::move(p)) {
    x0 = pix.width(), y0 = pix.height();
    for (int y = 0; y < pix.height(); ++y)
      for (int x = 0; x < pix.width(); ++x)
        if (dark(x, y)) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  bool dark(int x, int y) const { return pix.samples()[size_t(y) * size_t(pix.stride()) + size_t(x)] < 160; }
  // Dark pixels in the box of paper millimetres (page of w × h mm, y up),
  // and their centre in millimetres.
  struct Box {
    int count = 0;
    double cx = 0, cy = 0;
  };
  Box in(double bx0, double by0, double bx1, double by1, double w, double h) const {
    auto px = [&](double mm) { return x0 + (x1 - x0) * mm / w; };
    auto py = [&](double mm) { return y1 - (y1 - y0) * mm / h; };
    Box b;
    for (int y = int(py(by1)); y <= int(py(by0)); ++y)
      for (int x = int(px(bx0)); x <= int(px(bx1)); ++x)
        if (dark(x, y)) {
          ++b.count;
          b.cx += (x - x0) * w / (x1 - x0), b.cy += (y1 - y) * h / (y1 - y0);
        }
    if (b.count) b.cx /= b.count, b.cy /= b.count;
    return b;
  }
};

// LibreCAD draws each label's TEXT over the place where its strokes were.
TEST(LabelsConvert, LibreCadDrawsTheTextsWhereTheStrokesWere) {
  if (!testsupport::on_path("librecad")) GTEST_SKIP() << "librecad is not installed";
  testsupport::TempDir dir;
  testsupport::PdfFixture fx;
  struct Where {
    double x, y, deg;
  };
  const Where where[] = {{100, 600, 0}, {300, 600, 90}, {100, 300, 45}, {400, 300, 180}};
  std::string c = "0 0 0 RG 1 w 1 1 593 840 re S\n";  // the frame fixes LibreCAD's fit
  for (const Where& w : where) c += label("(R12)", 3, w.x, w.y, w.deg);
  fx.page(c);
  fx.save(dir / "labels.pdf");
  std::vector<std::filesystem::path> files;
  for (const char* mode : {"keep", "labels"}) {
    const OJson config{{"pdf", (dir / "labels.pdf").string()}, {"outdir", (dir / mode).string()}, {"drawn_text", mode}};
    ASSERT_EQ(testsupport::run_plotmill({"convert", config.dump()}).exit_code, 0);
    files.push_back(dir / mode / "labels.dxf");
  }
  const auto lc = testsupport::librecad_dxf2pdf(files, dir.path());
  ASSERT_EQ(lc.exit_code, 0) << lc.out << lc.err;
  auto render = [](const std::filesystem::path& p) {
    return Ink(pdf::Document::open(std::filesystem::path(p).replace_extension(".pdf").string()).load_page(0).render_gray_dpi(150));
  };
  const Ink strokes = render(files[0]), texts = render(files[1]);
  const double w = 595 * PT2MM, h = 842 * PT2MM;
  for (const Where& at : where) {
    SCOPED_TRACE(at.deg);
    // The label's box, axis-aligned, in millimetres.
    const double r = at.deg * std::numbers::pi / 180, len = 2.6 * SIZE, tall = BASE + CAP;
    double bx0 = 1e9, by0 = 1e9, bx1 = -1e9, by1 = -1e9;
    for (auto [u, v] : {std::pair{0.0, 0.0}, {len, 0.0}, {0.0, tall}, {len, tall}}) {
      const double x = (at.x + u * std::cos(r) - v * std::sin(r)) * PT2MM, y = (at.y + u * std::sin(r) + v * std::cos(r)) * PT2MM;
      bx0 = std::min(bx0, x), bx1 = std::max(bx1, x), by0 = std::min(by0, y), by1 = std::max(by1, y);
    }
    const Ink::Box a = strokes.in(bx0 - 1, by0 - 1, bx1 + 1, by1 + 1, w, h);
    const Ink::Box b = texts.in(bx0 - 1, by0 - 1, bx1 + 1, by1 + 1, w, h);
    EXPECT_GT(a.count, 20);
    EXPECT_GT(b.count, 20);
    EXPECT_LT(std::hypot(a.cx - b.cx, a.cy - b.cy), 0.35 * CAP * PT2MM * 3) << a.cx << "," << a.cy << " " << b.cx << "," << b.cy;
  }
}

}  // namespace
}  // namespace plotmill
