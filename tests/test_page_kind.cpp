/*
 * Builds one-page PDFs from content strings and checks how a page is classed, together with its
 * counts of painted paths and visible texts and the share that pictures cover. Helpers write the
 * PDF operators, a table pairs contents with expected results, and the loop saves, reopens and
 * measures each page. Every fixture registers the picture Im, which adds cover only where the
 * content draws it.
 */
#include "core/page_kind.h"

#include "support/pdf_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <string>

namespace plotmill {
namespace {

using testsupport::PdfFixture;
using testsupport::TempDir;

// `n` painted paths, strokes and fills alternating.
std::string paths(int n) {
  // Strokes and fills count alike, so 39 gives 20 strokes and 19 fills, expected as 39 paths.
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += (i % 2 == 0) ? "10 10 m 50 20 l S\n" : "10 30 20 10 re f\n";
  }
  return s;
}

// The picture "Im" drawn into the rectangle (x, y, w, h), page coordinates.
std::string picture(double x, double y, double w, double h) {
  // PDF draws an image in the unit square, which the matrix stretches over the rectangle; q and Q
  // keep that matrix off the paths and pictures that follow.
  return "q " + std::to_string(w) + " 0 0 " + std::to_string(h) + " " + std::to_string(x) + " " +
         std::to_string(y) + " cm /Im Do Q\n";
}

std::string text(const std::string& s, int render_mode = 0) {
  return "BT /F1 12 Tf " + std::to_string(render_mode) + " Tr 72 72 Td (" + s + ") Tj ET\n";
}

struct KindCase {
  const char* name;
  std::string content;
  const char* kind;
  int64_t paths, texts;
  // Picture area over page area, clipped to the page and capped at 1: a 600 x 800 picture at
  // (-300, -400) leaves 300 x 400 of 480000, so 0.25.
  double cover;
  int rotate = 0;
};

// Pages of 600 x 800 points (800 x 600 when turned), so that a picture of
// 600 x 400 covers half the page.
TEST(PageKind, Classification) {
  const KindCase cases[] = {
      {"page-filling picture, few paths", picture(0, 0, 600, 800) + paths(10), "scan", 10, 0, 1.0},
      {"page-filling picture, some paths", picture(0, 0, 600, 800) + paths(100), "mixed", 100, 0,
       1.0},
      {"page-filling picture, many paths", picture(0, 0, 600, 800) + paths(500), "vector", 500, 0,
       1.0},
      {"half picture, 39 paths", picture(0, 0, 600, 400) + paths(39), "scan", 39, 0, 0.5},
      {"half picture, 40 paths", picture(0, 0, 600, 400) + paths(40), "mixed", 40, 0, 0.5},
      {"half picture, 399 paths", picture(0, 0, 600, 400) + paths(399), "mixed", 399, 0, 0.5},
      {"third of the page, 5 paths", picture(0, 0, 200, 800) + paths(5), "scan", 5, 0, 0.333},
      {"third of the page, 25 paths", picture(0, 0, 200, 800) + paths(25), "vector", 25, 0, 0.333},
      {"small picture, paths and text", picture(0, 0, 96, 200) + paths(3) + text("A"), "vector", 3,
       1, 0.04},
      {"small picture, paths, no text", picture(0, 0, 96, 200) + paths(3), "empty", 3, 0, 0.04},
      {"text only", text("PLAN"), "vector", 0, 1, 0.0},
      {"stroked text", text("PLAN", 1), "vector", 0, 1, 0.0},
      {"invisible text is not counted", text("PLAN", 3), "empty", 0, 0, 0.0},
      {"nothing painted", "", "empty", 0, 0, 0.0},
      {"two page-filling pictures on top of each other",
       picture(0, 0, 600, 800) + picture(0, 0, 600, 800), "scan", 0, 0, 1.0},
      {"two half pictures in the same place count twice",
       picture(0, 0, 600, 400) + picture(0, 0, 600, 400), "scan", 0, 0, 1.0},
      {"picture reaching beyond the page", picture(-300, -400, 600, 800), "scan", 0, 0, 0.25},
      {"picture wholly off the page", picture(700, 0, 600, 800), "empty", 0, 0, 0.0},
      {"turned page, quarter picture", picture(0, 0, 300, 400), "scan", 0, 0, 0.25, 90},
  };
  TempDir dir;
  int n = 0;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / ("kind" + std::to_string(n++) + ".pdf");
    PdfFixture()
        .image("Im", 2, 2, 1, {0, 255, 255, 0})
        .page(c.content, 600, 800, c.rotate)
        .save(file);
    const pdf::Document doc = pdf::Document::open(file.string());
    const PageKind k = page_kind(doc.load_page(0));
    EXPECT_EQ(k.kind, c.kind);
    EXPECT_EQ(k.paths, c.paths);
    EXPECT_EQ(k.texts, c.texts);
    // The near-exact comparison relies on cover being rounded to three decimals: 200 x 800 of 600
    // x 800 is a third, expected as 0.333.
    EXPECT_DOUBLE_EQ(k.image_cover, c.cover);
  }
}

}  // namespace
}  // namespace plotmill
