// The preview: canvas sizes, colours and thickness of the line work, each
// entity kind where it lands (the y axis flipped), fills blended once,
// pictures warped and dimmed, the PNG data URL, and the preview of the
// bundled sample as the executable returns it.
#include "core/page_geom.h"
#include "core/preview.h"

#include "platform/png.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace plotmill {
namespace {

using testsupport::TempDir;

constexpr double A4W = 297, A4H = 210;
const cv::Vec3b GROUND(33, 30, 25);  // blue-green-red
const std::string URL_HEAD = "data:image/png;base64,";

cv::Vec3b bgr(const Rgb& c) {
  return {static_cast<uint8_t>(c[2]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[0])};
}

// The image of a PNG data URL, blue-green-red; empty when it is none.
cv::Mat decode(const std::string& url) {
  if (url.rfind(URL_HEAD, 0) != 0) return {};
  static const std::string ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = URL_HEAD.size(); i < url.size() && url[i] != '='; ++i) {
    const size_t v = ALPHABET.find(url[i]);
    if (v == std::string::npos) return {};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) bits -= 8, bytes.push_back(static_cast<unsigned char>(acc >> bits));
  }
  return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// A page of a given size in millimetres and what is on it.
struct Page {
  double w = A4W, h = A4H;
  EntitySet ents;
  std::vector<Style> styles;
  std::vector<Fill> fills;
  std::vector<ImageItem> pictures;

  double s() const { return PREVIEW_MAX_PX / std::max(w, h); }
  cv::Mat draw() const { return detail::draw(ents, styles, fills, pictures, w, h); }
  // The pixel at a point in millimetres (y up).
  cv::Vec3b at(const cv::Mat& m, double x, double y) const {
    return m.at<cv::Vec3b>(static_cast<int>(std::lround((h - y) * s())),
                           static_cast<int>(std::lround(x * s())));
  }
  // The millimetre y of the centre of pixel row `row`.
  double y_of_row(int row) const { return h - row / s(); }
  int64_t style(Rgb rgb, double width_mm = 0) {
    Style st;
    st.rgb = rgb;
    st.width_mm = width_mm;
    styles.push_back(st);
    return static_cast<int64_t>(styles.size() - 1);
  }
};

// Entities from millimetres, in grid units.
Entity line(double x1, double y1, double x2, double y2) {
  Entity e;
  e.kind = EntityKind::Line;
  e.x1 = x1 * Q, e.y1 = y1 * Q, e.x2 = x2 * Q, e.y2 = y2 * Q;
  return e;
}
Entity round_entity(EntityKind kind, double cx, double cy, double r, double width = 0) {
  Entity e;
  e.kind = kind;
  e.cx = cx * Q, e.cy = cy * Q, e.r = r * Q, e.width = width * Q;
  return e;
}
Entity arc(double cx, double cy, double r, double start, double end) {
  Entity e = round_entity(EntityKind::Arc, cx, cy, r);
  e.start = start, e.end = end;
  return e;
}
Entity poly(EntityKind kind, std::vector<double> pts_mm, std::vector<double> bulges, bool closed,
            double width = 0) {
  Entity e;
  e.kind = kind;
  for (double& v : pts_mm) v *= Q;
  e.pts = std::move(pts_mm);
  e.bulges = std::move(bulges);
  e.closed = closed;
  e.width = width * Q;
  return e;
}

Fill square(Rgb rgb, double x0, double y0, double side) {
  Fill f;
  f.rgb = rgb;
  f.polys.push_back({{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}});
  return f;
}

bool all_ground(const cv::Mat& m) {
  cv::Mat diff;
  cv::absdiff(m, cv::Scalar(GROUND[0], GROUND[1], GROUND[2]), diff);
  return cv::countNonZero(diff.reshape(1)) == 0;
}

TEST(Preview, CanvasSizeAndEmptyPage) {
  struct Case {
    const char* name;
    double w, h;
    int cols, rows;
  };
  const Case cases[] = {{"A4 landscape", 297, 210, 1600, 1131},
                        {"A4 portrait", 210, 297, 1131, 1600},
                        {"square", 500, 500, 1600, 1600},
                        {"thin strip keeps one row", 1000, 0.1, 1600, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = render({}, {}, {}, {}, c.w, c.h);
    ASSERT_EQ(url.rfind(URL_HEAD, 0), 0u);
    const cv::Mat m = decode(url);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.cols, c.cols);
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_TRUE(all_ground(m));
  }
}

// The PNG holds the canvas pixel for pixel, channels in their order.
TEST(Preview, RenderIsTheCanvasAsPng) {
  Page p;
  p.ents[p.style({200, 40, 10}, 1.0)].push_back(line(10, 10, 280, 200));
  p.fills.push_back(square({0, 90, 220}, 50, 50, 40));
  const cv::Mat canvas = p.draw();
  const cv::Mat png = decode(render(p.ents, p.styles, p.fills, {}, p.w, p.h));
  ASSERT_EQ(png.size(), canvas.size());
  EXPECT_EQ(cv::norm(png, canvas, cv::NORM_INF), 0.0);
  EXPECT_FALSE(all_ground(canvas));
}

TEST(Preview, LineColours) {
  struct Case {
    const char* name;
    Rgb pdf, shown;
  };
  const Case cases[] = {{"black turns light", {0, 0, 0}, {235, 235, 235}},
                        {"near black (39, 39, 39) too", {39, 39, 39}, {235, 235, 235}},
                        {"(40, 0, 0) keeps its colour", {40, 0, 0}, {40, 0, 0}},
                        {"white turns grey", {255, 255, 255}, {200, 200, 200}},
                        {"sum above 700 is white", {250, 250, 201}, {200, 200, 200}},
                        {"sum of 700 keeps its colour", {250, 250, 200}, {250, 250, 200}},
                        {"a colour stays", {200, 100, 50}, {200, 100, 50}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::col(c.pdf), c.shown);
    // A 2-pixel line centred on a pixel row fills that row with its colour.
    Page p;
    const double y = p.y_of_row(500);
    p.ents[p.style(c.pdf, 1.0)].push_back(line(20, y, 280, y));
    const cv::Mat m = p.draw();
    EXPECT_EQ(p.at(m, 150, y), bgr(c.shown));
    EXPECT_EQ(p.at(m, 150, y + 20), GROUND);
  }
}

// A style is drawn 2 pixels thick when its width exceeds 1.6 pixels.
TEST(Preview, LineThickness) {
  struct Case {
    const char* name;
    double w, h, width_mm;
    int pixels;  // thickness
  };
  const Case cases[] = {{"0.35 mm on A0 (1.35 px/mm)", 1189, 841, 0.35, 1},
                        {"0.35 mm on A4 (5.39 px/mm)", 297, 210, 0.35, 2},
                        {"hairline on A4", 297, 210, 0.0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p;
    p.w = c.w, p.h = c.h;
    const double y = p.y_of_row(400);
    p.ents[p.style({255, 0, 0}, c.width_mm)].push_back(line(5, y, c.w - 5, y));
    const cv::Mat m = p.draw();
    // The ink across the line in one column, in pixels of full colour.
    double ink = 0;
    for (int r = 390; r < 410; ++r) ink += (m.at<cv::Vec3b>(r, m.cols / 2)[2] - GROUND[2]) / (255.0 - GROUND[2]);
    // Anti-aliasing adds about a pixel's worth of edge: 1.3 pixels of ink
    // for a 1-pixel line, 3.4 for a 2-pixel one.
    if (c.pixels == 1)
      EXPECT_LT(ink, 2.0);
    else
      EXPECT_GT(ink, 2.5);
    EXPECT_GT(ink, 0.8);
  }
}

TEST(Preview, Donuts) {
  struct Case {
    const char* name;
    double r, width;  // mid-line radius and width, mm
    bool centre;      // the centre is covered
    double covered;   // a distance from the centre that is covered, mm
  };
  const Case cases[] = {{"no hole: a disc", 0.5, 1.0, true, 0.6},
                        {"with a hole: a ring", 5.0, 1.0, false, 5.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p;
    p.ents[p.style({0, 200, 0})].push_back(round_entity(EntityKind::Donut, 100, 100, c.r, c.width));
    const cv::Mat m = p.draw();
    EXPECT_EQ(p.at(m, 100, 100) == GROUND, !c.centre);
    EXPECT_EQ(p.at(m, 100 + c.covered, 100), cv::Vec3b(0, 200, 0));
    EXPECT_EQ(p.at(m, 100, 100 - c.covered), cv::Vec3b(0, 200, 0));
    EXPECT_EQ(p.at(m, 100 + c.r + c.width, 100), GROUND);
  }
}

TEST(Preview, BulgePoints) {
  {
    SCOPED_TRACE("bulge 1: the lower half circle, counter-clockwise");
    const std::vector<PointD> pts = bulge_pts({0, 0}, {2, 0}, 1.0);
    ASSERT_EQ(pts.size(), 12u);
    for (int i = 1; i <= 12; ++i) {
      const double a = M_PI + M_PI * i / 12;  // from the left end, below the chord
      EXPECT_NEAR(pts[i - 1].x, 1 + std::cos(a), 1e-12) << i;
      EXPECT_NEAR(pts[i - 1].y, std::sin(a), 1e-12) << i;
    }
    EXPECT_NEAR(pts.back().x, 2.0, 1e-12);
    EXPECT_NEAR(pts.back().y, 0.0, 1e-12);
  }
  {
    SCOPED_TRACE("bulge -1: the upper half, clockwise");
    const std::vector<PointD> pts = bulge_pts({0, 0}, {2, 0}, -1.0, 4);
    ASSERT_EQ(pts.size(), 4u);
    EXPECT_NEAR(pts[1].x, 1.0, 1e-12);
    EXPECT_NEAR(pts[1].y, 1.0, 1e-12);
  }
  struct Case {
    const char* name;
    PointD p1, p2;
    double b;
  };
  const Case alone[] = {{"bulge 0", {0, 0}, {2, 0}, 0.0},
                        {"equal points", {3, 4}, {3, 4}, 1.0},
                        {"bulge below the angle's threshold", {0, 0}, {2, 0}, 1e-8},
                        {"bulge not a number", {0, 0}, {2, 0}, std::nan("")}};
  for (const Case& c : alone) {
    SCOPED_TRACE(c.name);
    const std::vector<PointD> pts = bulge_pts(c.p1, c.p2, c.b);
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0].x, c.p2.x);
    EXPECT_EQ(pts[0].y, c.p2.y);
  }
}

// Each kind lands where the DXF has it, y up on the page and down on the
// canvas: points that must be drawn and points that must stay ground.
TEST(Preview, EntityKindsWhereTheyLie) {
  struct Spot {
    double x, y;
    bool drawn;
  };
  struct Case {
    const char* name;
    Entity e;
    std::vector<Spot> spots;
  };
  const double d = 10 / std::sqrt(2.0);  // 45 degrees on a 10 mm radius
  const Case cases[] = {
      {"line", line(50, 50, 150, 50), {{100, 50, true}, {100, 60, false}}},
      {"circle", round_entity(EntityKind::Circle, 100, 100, 10), {{110, 100, true}, {100, 90, true}, {100, 100, false}}},
      {"arc 0 to 90: the upper right quarter", arc(100, 100, 10, 0, 90),
       {{100 + d, 100 + d, true}, {100 + d, 100 - d, false}, {100 - d, 100 + d, false}}},
      {"arc 270 to 0 wraps past 360", arc(100, 100, 10, 270, 0),
       {{100 + d, 100 - d, true}, {100 + d, 100 + d, false}}},
      {"closed pl draws its closing side", poly(EntityKind::Pl, {50, 50, 150, 50, 150, 150}, {}, true),
       {{100, 100, true}, {150, 100, true}}},
      {"open pl leaves it out", poly(EntityKind::Pl, {50, 50, 150, 50, 150, 150}, {}, false),
       {{100, 100, false}, {150, 100, true}}},
      {"pl with a bulge draws the arc, not the chord",
       poly(EntityKind::Pl, {90, 100, 110, 100}, {1.0, 0.0}, false), {{100, 90, true}, {100, 100, false}}},
      {"closed pl's closing bulge", poly(EntityKind::Pl, {90, 100, 110, 100}, {0.0, 1.0}, true),
       {{100, 110, true}, {100, 100, true}, {100, 90, false}}},
      {"wide polyline with a bulge", poly(EntityKind::Wpl, {90, 100, 110, 100}, {-1.0, 0.0}, false, 2.0),
       {{100, 110, true}, {100, 110.7, true}, {100, 112, false}, {100, 100, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p;
    Entity e = c.e;
    p.ents[p.style({255, 0, 255}, 1.0)].push_back(e);
    const cv::Mat m = p.draw();
    for (const Spot& s : c.spots)
      EXPECT_EQ(p.at(m, s.x, s.y) == GROUND, !s.drawn) << "at " << s.x << ", " << s.y;
  }
}

// Lines and plain polylines lie over wide polylines, donuts, circles and
// arcs of any style; a batch larger than one drawing call is drawn whole.
TEST(Preview, BatchedLinesOnTopAndWhole) {
  Page p;
  const int64_t thin = p.style({255, 255, 0});
  const int64_t wide = p.style({0, 0, 255});
  p.styles[thin].width_mm = 1.0;
  p.ents[thin].push_back(line(50, 100, 150, 100));
  p.ents[wide].push_back(poly(EntityKind::Wpl, {100, 50, 100, 150}, {}, false, 5.0));
  p.ents[wide].push_back(round_entity(EntityKind::Donut, 140, 100, 1.0, 2.0));
  for (int i = 0; i < 20000; ++i) p.ents[thin].push_back(line(20, 20, 30, 20));
  p.ents[thin].push_back(line(250, 20, 250, 190));  // the 20,002nd of the batch
  const cv::Mat m = p.draw();
  EXPECT_EQ(p.at(m, 100, 100), cv::Vec3b(0, 255, 255));  // the line over the wide polyline
  EXPECT_EQ(p.at(m, 140, 100), cv::Vec3b(0, 255, 255));  // and over the donut
  EXPECT_EQ(p.at(m, 100, 120), cv::Vec3b(255, 0, 0));
  EXPECT_NE(p.at(m, 250, 100), GROUND);
}

TEST(Preview, FillsBlendedOnce) {
  const Rgb red{200, 0, 0}, blue{0, 0, 200};
  // 0.45 × fill + 0.55 × ground, rounded.
  auto blended = [](const Rgb& c) {
    cv::Vec3b out;
    for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>(std::lround(0.45 * c[2 - k] + 0.55 * GROUND[k]));
    return out;
  };
  // Equal up to the rounding of an exact half.
  auto near = [](cv::Vec3b a, cv::Vec3b b) { return cv::norm(a, b, cv::NORM_INF) <= 1; };
  Page p;
  p.fills.push_back(square(red, 50, 50, 40));
  p.fills.push_back(square(blue, 70, 70, 40));  // over the red one's corner
  Fill holed = square(red, 150, 50, 60);
  holed.polys.push_back({{170, 70}, {190, 70}, {190, 90}, {170, 90}});
  p.fills.push_back(holed);
  Fill degenerate;
  degenerate.polys.push_back({{10, 10}, {20, 20}});  // a ring of two points is no area
  p.fills.push_back(degenerate);
  const cv::Mat m = p.draw();
  EXPECT_PRED2(near, p.at(m, 60, 60), blended(red));
  EXPECT_PRED2(near, p.at(m, 80, 80), blended(blue));  // the later fill alone, not blended twice
  EXPECT_PRED2(near, p.at(m, 155, 55), blended(red));
  EXPECT_EQ(p.at(m, 180, 80), GROUND);  // the hole
  EXPECT_EQ(p.at(m, 15, 15), GROUND);
}

TEST(Preview, PicturesWarpedAndDimmed) {
  TempDir tmp;
  // 20 × 10 pixels: left half red, right half blue.
  std::vector<unsigned char> rgb(20 * 10 * 3, 0);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) rgb[(y * 20 + x) * 3 + (x < 10 ? 0 : 2)] = 255;
  const std::string file = (tmp / "pic.png").string();
  png::write_rgb(file, rgb.data(), 20, 10, 60);
  // 0.55 × picture + 0.45 × ground, truncated.
  const cv::Vec3b red(14, 13, 151), blue(155, 13, 11);

  struct Case {
    const char* name;
    PointD tl, tr, bl;
    PointD red_at, blue_at;
  };
  const Case cases[] = {
      {"upright", {50, 150}, {150, 150}, {50, 100}, {75, 125}, {125, 125}},
      {"turned half round", {150, 100}, {50, 100}, {150, 150}, {125, 125}, {75, 125}},
      {"turned a quarter", {50, 100}, {50, 180}, {90, 100}, {70, 120}, {70, 160}},
      {"partly off the page", {-20, 150}, {80, 150}, {-20, 100}, {10, 125}, {60, 125}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p;
    ImageItem missing;
    missing.file = (tmp / "gone.png").string();
    missing.tl = {0, 210}, missing.tr = {297, 210}, missing.bl = {0, 0};
    ImageItem im;
    im.file = file, im.w = 20, im.h = 10;
    im.tl = c.tl, im.tr = c.tr, im.bl = c.bl;
    p.pictures = {missing, im};
    p.ents[p.style({0, 0, 0}, 1.0)].push_back(line(200, 20, 200, 190));
    const cv::Mat m = p.draw();
    EXPECT_EQ(p.at(m, c.red_at.x, c.red_at.y), red);
    EXPECT_EQ(p.at(m, c.blue_at.x, c.blue_at.y), blue);
    EXPECT_EQ(p.at(m, 20, 20), GROUND);  // the missing picture left out
    EXPECT_EQ(p.at(m, 200, 100), cv::Vec3b(235, 235, 235));
  }
}

TEST(Preview, BadInput) {
  EXPECT_THROW(render({}, {}, {}, {}, 0, 210), std::invalid_argument);
  EXPECT_THROW(render({}, {}, {}, {}, 297, std::nan("")), std::invalid_argument);
  EXPECT_THROW(render({}, {}, {}, {}, 297, std::numeric_limits<double>::infinity()), std::invalid_argument);
  EXPECT_THROW(render({}, {}, {}, {}, 297, 210, 0), std::invalid_argument);
  Page p;
  p.ents[3].push_back(line(0, 0, 1, 1));  // no style 3
  EXPECT_THROW(p.draw(), std::out_of_range);

  // Records no drawing has but a damaged file might give: drawn or left out,
  // never a crash.
  Page odd;
  const int64_t s = odd.style({0, 0, 0}, 1.0);
  odd.ents[s].push_back(poly(EntityKind::Pl, {}, {}, true));
  odd.ents[s].push_back(poly(EntityKind::Wpl, {1, 1}, {5.0}, true, 1e12));
  odd.ents[s].push_back(line(-1e15, 5, 1e15, 5));
  odd.ents[s].push_back(arc(100, 100, 1e13, std::nan(""), 90));
  odd.ents[s].push_back(arc(100, 100, 10, 1e300, -1e300));
  odd.ents[s].push_back(round_entity(EntityKind::Circle, 100, 100, -5));
  odd.ents[s].push_back(round_entity(EntityKind::Donut, std::nan(""), 100, 1e30, -1));
  EXPECT_NO_THROW(odd.draw());
}

// The bundled sample converted by the executable: its preview is the A3
// sheet on the dark ground with the outer wall where the drawing has it.
TEST(PreviewConvert, SampleDrawing) {
  TempDir tmp;
  const nlohmann::json config = {{"pdf", PLOTMILL_SOURCE_DIR "/samples/plan.pdf"},
                                 {"outdir", tmp.path().string()}};
  const testsupport::RunResult r = testsupport::run_plotmill({"convert", config.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  for (const auto& msg : r.messages)
    if (msg.kind == "LOG") {
      EXPECT_EQ(msg.raw.find("preview failed"), std::string::npos) << msg.raw;
    }
  const auto& res = r.last("DONE").body["results"][0];
  ASSERT_TRUE(res["preview"].is_string());
  const cv::Mat m = decode(res["preview"].get<std::string>());
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.cols, 1600);
  EXPECT_EQ(m.rows, 1131);  // 297 × 1600 / 420
  EXPECT_EQ(m.at<cv::Vec3b>(0, 0), GROUND);
  EXPECT_EQ(m.at<cv::Vec3b>(m.rows - 1, m.cols - 1), GROUND);
  // The outer wall's bottom side, black in the PDF, runs at 70 mm from the
  // sheet's foot from 40 to 280 mm: light grey on the canvas.
  Page a3;
  a3.w = 420, a3.h = 297;
  EXPECT_EQ(a3.at(m, 100, 70), cv::Vec3b(235, 235, 235));
  EXPECT_EQ(a3.at(m, 100, 80), GROUND);
}

}  // namespace
}  // namespace plotmill
