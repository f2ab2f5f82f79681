#include "core/page_geom.h"

#include "platform/pdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plotmill {
namespace {

TEST(PaperName, Table) {
  struct Case {
    double w, h;
    std::string expected;
  };
  const Case cases[] = {
      {210, 297, "A4"},
      {297, 210, "A4"},
      {212, 299, "A4"},
      {214, 297, "214\u00d7297 mm"},  // 4 mm off is not less than 4
      {215.9, 279.4, "Letter"},
      {279.4, 215.9, "Letter"},
      {420, 297, "A3"},
      {841, 1189, "A0"},
      {1189, 841, "A0"},
      {215.9, 355.6, "Legal"},
      {431.8, 279.4, "Tabloid"},
      {558.8, 863.6, "ANSI D"},
      {863.6, 1117.6, "ANSI E"},
      {148, 210, "A5"},
      {500.5, 700.5, "500\u00d7700 mm"},  // halves to even, width first
      {700.5, 501.5, "700\u00d7502 mm"},  // not sorted
  };
  for (const auto& c : cases) EXPECT_EQ(paper_name(c.w, c.h), c.expected) << c.w << " x " << c.h;
}

TEST(PageGeom, Unrotated) {
  const PageGeom g(pdf::Matrix{}, 595, 842);
  EXPECT_DOUBLE_EQ(g.w_mm, 595 * PT2MM);
  auto [x0, y0] = g.pt(0, 0);
  EXPECT_DOUBLE_EQ(x0, 0);
  EXPECT_DOUBLE_EQ(y0, g.h_mm);
  auto [x1, y1] = g.pt(595, 842);
  EXPECT_DOUBLE_EQ(x1, g.w_mm);
  EXPECT_DOUBLE_EQ(y1, 0);
  auto [dx, dy] = g.vec(1, 1);  // down-right in page space is down-right y-up
  EXPECT_EQ(dx, 1);
  EXPECT_EQ(dy, -1);
}

// Rotation matrices as the PDF library gives them for an unrotated page of
// W × H points turned by 90, 180 and 270 degrees.
TEST(PageGeom, RotatedPagesStayOnTheSheet) {
  const double W = 595, H = 842;
  struct Case {
    int rot;
    pdf::Matrix m;
    double w, h;
  };
  const Case cases[] = {
      {90, {0, 1, -1, 0, H, 0}, H, W},
      {180, {-1, 0, 0, -1, W, H}, W, H},
      {270, {0, -1, 1, 0, 0, W}, H, W},
  };
  for (const auto& c : cases) {
    const PageGeom g(c.m, c.w, c.h);
    for (double x : {0.0, 100.0, W})
      for (double y : {0.0, 300.0, H}) {
        auto [X, Y] = g.pt(x, y);
        EXPECT_GE(X, -1e-9) << c.rot;
        EXPECT_LE(X, g.w_mm + 1e-9) << c.rot;
        EXPECT_GE(Y, -1e-9) << c.rot;
        EXPECT_LE(Y, g.h_mm + 1e-9) << c.rot;
      }
  }
  // Turned by 90 degrees clockwise: the unrotated top-left corner is the
  // displayed top-right corner.
  const PageGeom g(cases[0].m, H, W);
  auto [X, Y] = g.pt(0, 0);
  EXPECT_NEAR(X, g.w_mm, 1e-9);
  EXPECT_NEAR(Y, g.h_mm, 1e-9);
  const std::vector<double> xs{0, W}, ys{0, H};
  auto [AX, AY] = g.arr(xs, ys);
  ASSERT_EQ(AX.size(), 2u);
  EXPECT_NEAR(AX[1], 0, 1e-9);
  EXPECT_NEAR(AY[1], 0, 1e-9);
}

}  // namespace
}  // namespace plotmill
