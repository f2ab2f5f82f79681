// Pictures: grouping and resolution as tables, extraction on PDFs the tests
// write (each showing one case), bad input through the executable, and the
// shared corpus of real drawings.
#include "core/images.h"
#include "core/page_geom.h"

#include "core/extract.h"
#include "support/pdf_fixture.h"
#include "support/readers.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace plotmill {
namespace {

using testsupport::PdfFixture;
using testsupport::TempDir;
using OJson = nlohmann::ordered_json;

// ------------------------------------------------------------ grouping

TEST(GroupBoxes, Table) {
  using Boxes = std::vector<pdf::Rect>;
  using Groups = std::vector<std::vector<size_t>>;
  struct Case {
    const char* name;
    Boxes boxes;
    double tol;
    Groups groups;
  };
  const Case cases[] = {
      {"nothing", {}, 1, {}},
      {"touching", {{0, 0, 10, 10}, {10, 0, 20, 10}}, 1, {{0, 1}}},
      {"1 pt apart", {{0, 0, 10, 10}, {11, 0, 20, 10}}, 1, {{0, 1}}},
      {"2 pt apart", {{0, 0, 10, 10}, {12, 0, 20, 10}}, 1, {{0}, {1}}},
      {"stacked 1 pt apart", {{0, 0, 10, 10}, {0, 11, 10, 20}}, 1, {{0, 1}}},
      {"inline strips 6 pt apart", {{0, 0, 10, 10}, {0, 16, 10, 20}}, 6, {{0, 1}}},
      {"inline strips 8 pt apart", {{0, 0, 10, 10}, {0, 18, 10, 20}}, 6, {{0}, {1}}},
      // Near in x but not in y: corners alone do not join.
      {"diagonal", {{0, 0, 10, 10}, {10, 13, 20, 20}}, 1, {{0}, {1}}},
      // Far apart, joined through a third box that touches both.
      {"bridge", {{0, 0, 10, 10}, {30, 0, 40, 10}, {9, 5, 31, 6}}, 1, {{0, 1, 2}}},
      // Groups listed by their lowest member whatever the left edges say.
      {"order", {{50, 0, 60, 10}, {0, 0, 10, 10}, {55, 5, 70, 20}}, 1, {{0, 2}, {1}}},
      // A long box stays active while later boxes start further right.
      {"long row", {{0, 0, 100, 5}, {20, 50, 30, 60}, {90, 5.5, 95, 20}}, 1, {{0, 2}, {1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::group_boxes(c.boxes, c.tol), c.groups) << c.name;
}

// ---------------------------------------------------------- resolution

TEST(PictureDpi, Table) {
  const pdf::Rect a4_part{0, 0, 200, 100};   // a picture on an A4 page
  const pdf::Rect a0{0, 0, 2383.94, 3370.39};  // page-filling on A0
  struct Case {
    const char* name;
    double native;
    pdf::Rect rect;
    int dpi;
  };
  const Case cases[] = {
      {"native 600", 600, a4_part, 300},  {"native 96", 96, a4_part, 150},
      {"native 200", 200, a4_part, 200},  {"unknown", 0, a4_part, 300},
      // The native resolution stands where it is below the limit.
      {"A0, native 600", 600, a0, 160},   {"A0, native 96", 96, a0, 150},
      {"A0, unknown", 0, a0, 160},        {"native 72.9", 72.9, a4_part, 150},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::picture_dpi(c.native, c.rect), c.dpi) << c.name;
  // A sheet some metres wide stays within the pixel limit, below 72 dpi.
  const pdf::Rect huge{0, 0, 14400, 14400};
  const int dpi = detail::picture_dpi(300, huge);
  EXPECT_LT(dpi, 72);
  EXPECT_LE(std::pow(14400 / 72.0 * dpi, 2), 40e6);
}

// ------------------------------------------------- extraction on PDFs

// A w × h RGB picture that is all ink and far from flat.
std::vector<unsigned char> texture(int w, int h) {
  std::vector<unsigned char> px;
  px.reserve(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px.insert(px.end(), {static_cast<unsigned char>((x * 37 + y * 11) % 200),
                           static_cast<unsigned char>((x * 7 + y * 53) % 200),
                           static_cast<unsigned char>((x + y) % 200)});
  return px;
}

std::vector<unsigned char> flat(int w, int h, unsigned char r, unsigned char g, unsigned char b) {
  std::vector<unsigned char> px;
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b});
  return px;
}

// Content that draws XObject `name` over (x, y, w, h), PDF user space.
std::string draw(const std::string& name, double x, double y, double w, double h) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "q %g 0 0 %g %g %g cm /%s Do Q\n", w, h, x, y, name.c_str());
  return buf;
}

// An inline 4 x 4 RGB picture over (x, y, w, h).
std::string draw_inline(double x, double y, double w, double h) {
  static const char* HEX = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char v : texture(4, 4)) {
    hex += HEX[v >> 4];
    hex += HEX[v & 15];
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "q %g 0 0 %g %g %g cm ", w, h, x, y);
  return buf + std::string("BI /W 4 /H 4 /CS /RGB /BPC 8 /F /AHx ID ") + hex + "> EI Q\n";
}

// What extraction gave for page `index` of a fixture, with the fills that
// path extraction finds on it, into `dir`/out under the base name "pic".
struct Extracted {
  std::vector<ImageItem> items;
  PageGeom geom;
  std::vector<std::string> files;  // names in the output folder, sorted
};

Extracted extract(const PdfFixture& fx, const TempDir& dir, int index = 0) {
  const fs::path pdf = dir / "in.pdf";
  fx.save(pdf);
  const pdf::Document doc = pdf::Document::open(pdf.string());
  const pdf::Page page = doc.load_page(index);
  Extracted out;
  out.geom = PageGeom(page);
  const PagePrimitives prim = extract_vectors(page, nullptr);
  fs::create_directories(dir / "out");
  out.items = extract_images(pdf.string(), index, out.geom, dir / "out", "pic", prim.fills,
                             std::nullopt, nullptr);
  for (const auto& e : fs::directory_iterator(dir / "out")) out.files.push_back(e.path().filename().string());
  std::sort(out.files.begin(), out.files.end());
  return out;
}

// The saved PNG of an item, checked against the item's pixel size.
cv::Mat png_of(const ImageItem& im) {
  cv::Mat m = cv::imread(im.file, cv::IMREAD_COLOR);
  EXPECT_FALSE(m.empty()) << im.file;
  EXPECT_EQ(m.cols, im.w) << im.file;
  EXPECT_EQ(m.rows, im.h) << im.file;
  return m;
}

double mm(double pt) { return pt * PT2MM; }

TEST(ExtractImages, PageWithoutPicturesWritesNothing) {
  TempDir dir;
  PdfFixture fx;
  fx.page("0 0 1 rg 10 10 100 100 re f 1 w 0 0 m 200 200 l S BT /F1 12 Tf 20 300 Td (Plan) Tj ET");
  const Extracted e = extract(fx, dir);
  EXPECT_TRUE(e.items.empty());
  EXPECT_TRUE(e.files.empty());
}

// Tiles that touch or nearly touch become one picture; a white background
// tile (one grey level) is dropped before grouping, so it joins nothing,
// while a flat colour is a picture like any other.
TEST(ExtractImages, GroupingOfTilesOnThePage) {
  struct Case {
    const char* name;
    std::string content;
    size_t pictures;
  };
  const std::string a = draw("A", 50, 600, 100, 100), b = draw("B", 250, 600, 100, 100);
  const Case cases[] = {
      {"touching", draw("A", 50, 600, 100, 100) + draw("B", 150, 600, 100, 100), 1},
      {"1 pt apart", draw("A", 50, 600, 100, 100) + draw("B", 151, 600, 100, 100), 1},
      {"2 pt apart", draw("A", 50, 600, 100, 100) + draw("B", 152, 600, 100, 100), 2},
      {"white tile between", a + draw("White", 150, 600, 100, 100) + b, 2},
      {"red tile between", a + draw("Red", 150, 600, 100, 100) + b, 1},
      {"inline 6 pt apart", draw_inline(50, 300, 100, 100) + draw_inline(156, 300, 100, 100), 1},
      {"inline 8 pt apart", draw_inline(50, 300, 100, 100) + draw_inline(158, 300, 100, 100), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PdfFixture fx;
    fx.image("A", 40, 40, 3, texture(40, 40))
        .image("B", 40, 40, 3, texture(40, 40))
        .image("White", 40, 40, 1, std::vector<unsigned char>(1600, 255))
        .image("Red", 40, 40, 3, flat(40, 40, 255, 0, 0))
        .page(c.content);
    const Extracted e = extract(fx, dir);
    ASSERT_EQ(e.items.size(), c.pictures);
    for (const auto& im : e.items) png_of(im);
    EXPECT_EQ(e.files.size(), c.pictures);
  }
}

// A picture that renders white (nothing darker than 248) is skipped and
// takes no number: the next saved picture is number 01. Files of the page
// are named after its base name.
TEST(ExtractImages, WhitePictureTakesNoNumber) {
  TempDir dir;
  std::vector<unsigned char> pale;
  for (int i = 0; i < 400; ++i) pale.push_back(i % 2 ? 250 : 255);  // not one grey level
  PdfFixture fx;
  fx.image("Pale", 20, 20, 1, pale)
      .image("A", 40, 40, 3, texture(40, 40))
      .page(draw("Pale", 50, 600, 100, 100) + draw("A", 300, 300, 100, 100));
  const Extracted e = extract(fx, dir);
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_EQ(fs::path(e.items[0].file).filename(), "pic_image_01.png");
  EXPECT_EQ(e.files, std::vector<std::string>{"pic_image_01.png"});
  EXPECT_TRUE(fs::path(e.items[0].file).is_absolute());
  EXPECT_NEAR(e.items[0].tl.x, mm(300), 0.2);
}

// An opaque white box painted over the right half of a picture after it is
// painted back and cropped away; painted before the picture it changes
// nothing. A coloured box painted after stays in the picture.
TEST(ExtractImages, OpaqueFillsPaintedAfterArePaintedBack) {
  struct Case {
    const char* name;
    std::string content;
    double width_pt;
    cv::Vec3b right;  // colour (BGR) a quarter from the right edge
  };
  const std::string pic = draw("A", 100, 500, 200, 100);
  const std::string white = "1 1 1 rg 200 500 100 100 re f\n";
  const std::string blue = "0 0 1 rg 200 500 100 100 re f\n";
  const Case cases[] = {
      {"white after", pic + white, 100, {0, 0, 0}},
      {"white before", white + pic, 200, {0, 0, 0}},
      {"blue after", pic + blue, 200, {255, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PdfFixture fx;
    fx.image("A", 80, 40, 3, texture(80, 40)).page(c.content);
    const Extracted e = extract(fx, dir);
    ASSERT_EQ(e.items.size(), 1u);
    const ImageItem& im = e.items[0];
    const double px = 25.4 / 150;  // the render is at 150 dpi (native 28.8)
    EXPECT_NEAR(im.tr.x - im.tl.x, mm(c.width_pt), 2.5 * px);
    EXPECT_NEAR(im.tl.x, mm(100), 1.5 * px);
    EXPECT_NEAR(im.tl.y - im.bl.y, mm(100), 2.5 * px);
    EXPECT_NEAR(im.tl.y, e.geom.h_mm - mm(842 - 600), 1.5 * px);
    EXPECT_NEAR(im.cover, (im.tr.x - im.tl.x) * (im.tl.y - im.bl.y) / (e.geom.w_mm * e.geom.h_mm), 1e-9);
    const cv::Mat png = png_of(im);
    if (c.right != cv::Vec3b(0, 0, 0)) {
      EXPECT_EQ(png.at<cv::Vec3b>(png.rows / 2, png.cols * 3 / 4), c.right);
    }
  }
}

// The render follows the picture's own resolution, 150 to 300 dpi, and the
// pixel limit: a page-filling picture on A0 is rendered at 160 dpi.
TEST(ExtractImages, ResolutionFollowsTheNativeOne) {
  struct Case {
    const char* name;
    int px_w, px_h;          // the image's pixels
    double draw_w, draw_h;   // drawn over draw_w x draw_h points
    double page_w, page_h;
    int dpi;
  };
  const double a0w = 2383.94, a0h = 3370.39;
  const Case cases[] = {
      {"native 600", 600, 600, 72, 72, 595, 842, 300},
      {"native 96", 96, 96, 72, 72, 595, 842, 150},
      {"native 200", 200, 200, 72, 72, 595, 842, 200},
      // 172 dpi across (the larger of both directions counts), over A0.
      {"A0 page-filling", 5700, 1, a0w, a0h, a0w, a0h, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PdfFixture fx;
    fx.image("A", c.px_w, c.px_h, 3, texture(c.px_w, c.px_h))
        .page(draw("A", 0, 0, c.draw_w, c.draw_h), c.page_w, c.page_h);
    const Extracted e = extract(fx, dir);
    ASSERT_EQ(e.items.size(), 1u);
    const double want = c.draw_w / 72 * c.dpi;
    EXPECT_NEAR(e.items[0].w, want, 2.5);
    EXPECT_LE(double(e.items[0].w) * e.items[0].h, 40e6 * 1.001);
  }
}

// On a rotated page a picture comes out upright as the page is displayed:
// its corners are those of its place on the displayed page (tr right of tl,
// bl below it), and the picture's left half shows where the page shows it.
TEST(ExtractImages, UprightOnRotatedPages) {
  for (const int rotate : {0, 90, 180, 270}) {
    SCOPED_TRACE("rotation " + std::to_string(rotate));
    TempDir dir;
    PdfFixture fx;
    // Left pixel black, right pixel red.
    fx.image("Two", 2, 1, 3, {0, 0, 0, 255, 0, 0}).page(draw("Two", 50, 60, 100, 50), 300, 200, rotate);
    const Extracted e = extract(fx, dir);
    ASSERT_EQ(e.items.size(), 1u);
    const ImageItem& im = e.items[0];
    // The place on the displayed page: page space is y down from the top.
    double lx = 1e9, hx = -1e9, ly = 1e9, hy = -1e9;
    for (const auto& [x, y] : {std::pair{50.0, 140.0}, {150.0, 140.0}, {50.0, 90.0}, {150.0, 90.0}}) {
      const auto [mx, my] = e.geom.pt(x, y);
      lx = std::min(lx, mx), hx = std::max(hx, mx), ly = std::min(ly, my), hy = std::max(hy, my);
    }
    const double tol = 2.5 * 25.4 / 150;
    EXPECT_NEAR(im.tl.x, lx, tol);
    EXPECT_NEAR(im.tl.y, hy, tol);
    EXPECT_NEAR(im.tr.x, hx, tol);
    EXPECT_NEAR(im.tr.y, hy, tol);
    EXPECT_NEAR(im.bl.x, lx, tol);
    EXPECT_NEAR(im.bl.y, ly, tol);
    // The image's x axis on the displayed page, in PNG directions (y down).
    const auto [vx, vy] = e.geom.vec(1, 0);
    const cv::Mat png = png_of(im);
    const cv::Point centre(png.cols / 2, png.rows / 2);
    const cv::Point step(int(std::lround(vx * png.cols / 4)), int(std::lround(-vy * png.rows / 4)));
    EXPECT_EQ(png.at<cv::Vec3b>(centre - step), cv::Vec3b(0, 0, 0));      // black, BGR
    EXPECT_EQ(png.at<cv::Vec3b>(centre + step), cv::Vec3b(0, 0, 255));  // red
  }
}

// --------------------------------------------------------- bad input

// A zlib stream of `n` zero bytes.
std::string deflate_zeros(size_t n) {
  const std::vector<unsigned char> in(n, 0);
  uLongf len = compressBound(uLong(n));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, in.data(), uLong(n), 9);
  out.resize(len);
  return out;
}

// Runs the executable on a one-page PDF: a line, a good picture and the
// picture under test. The page converts; the bad picture is skipped or the
// stage logs "images skipped", and nothing crashes.
struct BadRun {
  testsupport::RunResult run;
  OJson done;
};

BadRun convert_with(const TempDir& dir, const std::string& dict, const std::string& data,
                    const std::string& shell_prefix = "") {
  PdfFixture fx;
  fx.image("Good", 40, 40, 3, texture(40, 40))
      .raw_xobject("Bad", dict, data)
      .page("1 w 20 20 m 500 20 l S\n" + draw("Good", 300, 500, 100, 100) + draw("Bad", 50, 100, 100, 100));
  fx.save(dir / "bad.pdf");
  const OJson config{{"pdf", (dir / "bad.pdf").string()}, {"outdir", (dir / "out").string()}};
  BadRun r;
  r.run = testsupport::run_command(
      {"/bin/sh", "-c", shell_prefix + "exec \"$0\" convert \"$1\"", PLOTMILL_EXE, config.dump()});
  if (!r.run.messages.empty() && r.run.messages.back().kind == "DONE") r.done = r.run.messages.back().body;
  return r;
}

bool logged_skip(const testsupport::RunResult& r) {
  for (const auto& m : r.messages)
    if (m.kind == "LOG" && m.body["msg"].get<std::string>().starts_with("images skipped: ")) return true;
  return false;
}

TEST(ExtractImagesBadInput, PageConvertsWithoutCrash) {
  const std::string img = "/Type /XObject /Subtype /Image ";
  const std::string rgb = img + "/ColorSpace /DeviceRGB /BitsPerComponent 8 ";
  struct Case {
    const char* name;
    std::string dict, data;
  };
  const Case cases[] = {
      {"broken stream", rgb + "/Width 50 /Height 50 /Filter /FlateDecode", "this is no zlib stream"},
      {"short stream", rgb + "/Width 50 /Height 50", std::string(100, '\x40')},
      {"zero size", rgb + "/Width 0 /Height 0", ""},
      {"negative size", rgb + "/Width -5 /Height 20", std::string(300, '\x10')},
      {"image mask alone", img + "/ImageMask true /Width 16 /Height 16 /BitsPerComponent 1",
       std::string(32, '\x55')},
      {"soft mask that is no image", rgb + "/Width 2 /Height 2 /SMask << /Type /XObject >>",
       std::string(12, '\x20')},
      {"huge declared size", rgb + "/Width 100000 /Height 100000 /Filter /FlateDecode",
       deflate_zeros(300000)},
      {"JBIG2", img + "/ColorSpace /DeviceGray /BitsPerComponent 1 /Width 64 /Height 64 /Filter /JBIG2Decode",
       "\x97JB2\r\n\x1a\n\x01\x00\x00\x00\x01 garbage"},
      {"JPX", img + "/Width 64 /Height 64 /Filter /JPXDecode",
       std::string("\x00\x00\x00\x0cjP  \r\n\x87\n", 12) + "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The address space is capped so that a decoder that believes a huge
    // header fails for lack of memory here rather than on a bigger machine.
#if defined(__SANITIZE_ADDRESS__)
    const BadRun r = convert_with(dir, c.dict, c.data);
#else
    const BadRun r = convert_with(dir, c.dict, c.data, "ulimit -v 3000000 && ");
#endif
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    ASSERT_EQ(r.done["results"].size(), 1u) << r.run.out;
    EXPECT_EQ(r.done["errors"], OJson::array());
    const OJson& res = r.done["results"][0];
    EXPECT_EQ(res["stats"]["entities"].value("line", 0), 1);
    // The good picture comes through unless the stage gave up as a whole.
    if (!logged_skip(r.run)) {
      ASSERT_GE(res["images"].size(), 1u) << r.run.out;
    }
    for (const auto& f : res["images"]) EXPECT_TRUE(fs::exists(f.get<std::string>()));
    EXPECT_EQ(res["stats"]["entities"]["image"], res["images"].size());
  }
}

// A picture whose render needs more memory than there is: an A0 page filled
// by one picture, rendered at 160 dpi into a pixmap of about 100 MB, with
// the address space capped at 200 MB (the rest of the page converts within
// some 170; the render fails from about 230 down).
// The page converts without pictures and says why, or fails as "MEMORY";
// the process ends normally either way.
TEST(ExtractImagesBadInput, RenderOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space capped: not under AddressSanitizer";
#endif
  TempDir dir;
  PdfFixture fx;
  fx.image("A", 64, 64, 3, texture(64, 64)).page(draw("A", 0, 0, 2383.94, 3370.39), 2383.94, 3370.39);
  fx.save(dir / "a0.pdf");
  // The page is a scan; with scanning off the picture render is what runs
  // out of memory.
  const OJson config{{"pdf", (dir / "a0.pdf").string()}, {"outdir", (dir / "out").string()}, {"scan", "never"}};
  const auto r = testsupport::run_command(
      {"/bin/sh", "-c", "ulimit -v 200000 && exec \"$0\" convert \"$1\"", PLOTMILL_EXE, config.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const OJson done = r.messages.back().body;
  if (done["errors"].empty()) {
    ASSERT_EQ(done["results"].size(), 1u) << r.out;
    EXPECT_EQ(done["results"][0]["images"], OJson::array());
    EXPECT_TRUE(logged_skip(r)) << r.out;
  } else {
    EXPECT_EQ(done["errors"][0]["message"], "MEMORY") << r.out;
  }
}

// --------------------------------------------------------------- driver

// The box of all pictures of page `index` on the displayed page, paper
// millimetres: x0, y0, x1, y1.
std::array<double, 4> pictures_box_mm(const fs::path& pdf, int index) {
  const pdf::Document doc = pdf::Document::open(pdf.string());
  const pdf::Page page = doc.load_page(index);
  const PageGeom geom(page);
  std::array<double, 4> box{1e300, 1e300, -1e300, -1e300};
  for (const auto& im : page.images())
    for (const auto& [x, y] : {std::pair{im.bbox.x0, im.bbox.y0}, {im.bbox.x1, im.bbox.y1}}) {
      const auto [mx, my] = geom.pt(x, y);
      box = {std::min(box[0], mx), std::min(box[1], my), std::max(box[2], mx), std::max(box[3], my)};
    }
  return box;
}

// A converted page's pictures in the DXF as ezdxf reads them: each IMAGE
// names its PNG by file name alone (it lies beside the DXF) with its pixel
// size, stands upright with square pixels, and lies where the page paints
// pictures (`box_mm`, give or take a pixel).
void expect_images_placed(const OJson& result, double scale_k, const std::array<double, 4>& box_mm) {
  const std::string dxf = result["files"]["dxf"];
  const auto r = testsupport::run_command(
      {PLOTMILL_PYTHON, PLOTMILL_SOURCE_DIR "/tests/read_page_dxf.py", dxf});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const OJson doc = OJson::parse(r.out)[0];
  ASSERT_FALSE(doc.contains("exception")) << doc.dump();
  EXPECT_EQ(doc["errors"], OJson::array());
  std::vector<OJson> images;
  for (const auto& e : doc["entities"])
    if (e["kind"] == "IMAGE") images.push_back(e);
  ASSERT_EQ(images.size(), result["images"].size());
  for (size_t i = 0; i < images.size(); ++i) {
    const OJson& e = images[i];
    const std::string name = e["file"];
    EXPECT_EQ(fs::path(name).filename().string(), name) << "a folder in the reference";
    const std::string file = (fs::path(dxf).parent_path() / name).string();
    EXPECT_NE(std::find(result["images"].begin(), result["images"].end(), file), result["images"].end())
        << file;
    const cv::Mat png = cv::imread(file, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(png.empty()) << file;
    EXPECT_EQ(e["size"], OJson::array({double(png.cols), double(png.rows)}));
    // Upright, square pixels, inside the page.
    const double u = e["u"][0], v = e["v"][1];
    EXPECT_NEAR(double(e["u"][1]), 0, 1e-9);
    EXPECT_NEAR(double(e["v"][0]), 0, 1e-9);
    EXPECT_NEAR(u, v, 1e-6 * u);
    // Whole pixels: the outermost ones may reach a pixel (at 72 dpi at
    // most) past the pictures' edge.
    const double x0 = e["pts"][0][0], y0 = e["pts"][0][1];
    const double slack = (25.4 / 72 + 0.05) * scale_k;
    EXPECT_GE(x0, box_mm[0] * scale_k - slack);
    EXPECT_GE(y0, box_mm[1] * scale_k - slack);
    EXPECT_LE(x0 + u * png.cols, box_mm[2] * scale_k + slack);
    EXPECT_LE(y0 + v * png.rows, box_mm[3] * scale_k + slack);
    // And they are not far inside it: only white margins are cropped.
    EXPECT_LE(x0, box_mm[0] * scale_k + slack);
    EXPECT_GE(y0 + v * png.rows, box_mm[3] * scale_k - slack);
  }
}

TEST(ConvertPictures, ScannedSheetAndLibreCad) {
  TempDir dir;
  PdfFixture fx;
  // A page that is one full-page picture, and a page with a logo.
  fx.image("Scan", 200, 280, 3, texture(200, 280))
      .image("Logo", 40, 40, 3, texture(40, 40))
      .page(draw("Scan", 0, 0, 595, 842))
      .page("1 w 20 20 m 500 20 l S\n" + draw("Logo", 400, 40, 100, 100));
  fx.save(dir / "plan.pdf");
  const auto r = testsupport::run_plotmill(
      {"convert", OJson{{"pdf", (dir / "plan.pdf").string()}, {"outdir", (dir / "out").string()},
                        {"scale", 50}, {"units", "cm"}}.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const OJson done = r.messages.back().body;
  ASSERT_EQ(done["results"].size(), 2u);
  const OJson& scan = done["results"][0];
  EXPECT_EQ(scan["stats"]["kind"], "scan");
  ASSERT_EQ(scan["images"].size(), 1u);
  EXPECT_EQ(fs::path(scan["images"][0].get<std::string>()).filename(), "plan_p1_image_01.png");
  EXPECT_EQ(scan["stats"]["entities"]["image"], 1);
  const OJson& logo = done["results"][1];
  ASSERT_EQ(logo["images"].size(), 1u);
  EXPECT_EQ(fs::path(logo["images"][0].get<std::string>()).filename(), "plan_p2_image_01.png");
  const double k = 50 / 10.0;  // drawing units (cm at 1:50) per paper mm
  expect_images_placed(scan, k, pictures_box_mm(dir / "plan.pdf", 0));
  expect_images_placed(logo, k, pictures_box_mm(dir / "plan.pdf", 1));
  // The full-page picture of a scanned page lies on its own layer.
  const auto read = testsupport::run_command(
      {PLOTMILL_PYTHON, PLOTMILL_SOURCE_DIR "/tests/read_page_dxf.py", scan["files"]["dxf"].get<std::string>(),
       logo["files"]["dxf"].get<std::string>()});
  const OJson docs = OJson::parse(read.out);
  std::set<std::string> layers[2];
  for (int i = 0; i < 2; ++i)
    for (const auto& e : docs[i]["entities"])
      if (e["kind"] == "IMAGE") layers[i].insert(e["layer"]);
  EXPECT_EQ(layers[0], std::set<std::string>{"SCAN_IMAGE"});
  EXPECT_EQ(layers[1], std::set<std::string>{"PDF_IMAGES"});

  if (!testsupport::on_path("librecad")) GTEST_SKIP() << "librecad not installed";
  const auto lc = testsupport::librecad_dxf2pdf(
      {scan["files"]["dxf"].get<std::string>(), logo["files"]["dxf"].get<std::string>()}, dir.path());
  EXPECT_EQ(lc.exit_code, 0) << lc.out << lc.err;
  for (const OJson* res : {&scan, &logo}) {
    const fs::path pdf = fs::path((*res)["files"]["dxf"].get<std::string>()).replace_extension(".pdf");
    ASSERT_TRUE(fs::exists(pdf));
    EXPECT_NE(testsupport::pdf_content(pdf).find(" Do"), std::string::npos) << "no picture drawn in " << pdf;
  }
}

// Regression (issue 41): the DXF names its pictures relative to itself, so
// moving the output folder, as one does to mail a drawing with its
// pictures, leaves every IMAGE with its file. Version "both" writes R2010,
// which has the pictures, and R12, which has none (it has no IMAGE entity);
// neither may name the folder it was written in.
TEST(ConvertPictures, ReferencesSurviveAMovedFolder) {
  TempDir dir;
  PdfFixture fx;
  fx.image("Logo", 40, 40, 3, texture(40, 40)).page("1 w 20 20 m 500 20 l S\n" + draw("Logo", 400, 40, 100, 100));
  fx.save(dir / "plan.pdf");
  const fs::path written = dir / "written", moved = dir / "elsewhere" / "mailed";
  const auto r = testsupport::run_plotmill(
      {"convert", OJson{{"pdf", (dir / "plan.pdf").string()}, {"outdir", written.string()},
                        {"version", "both"}}.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  OJson result = r.messages.back().body["results"][0];
  // The DONE message keeps the full paths of the folder written to.
  ASSERT_EQ(result["images"], OJson::array({(written / "plan_image_01.png").string()}));
  ASSERT_EQ(result["files"]["dxf"], (written / "plan.dxf").string());
  fs::create_directories(moved.parent_path());
  fs::rename(written, moved);
  const fs::path dxf = moved / "plan.dxf", r12 = moved / "plan_R12.dxf";
  for (const fs::path& f : {dxf, r12})
    EXPECT_EQ(testsupport::read_file(f).find(written.string()), std::string::npos) << f;

  // ezdxf: the IMAGE's file, looked up beside the moved DXF, is the picture.
  result["files"]["dxf"] = dxf.string();
  result["images"] = OJson::array({(moved / "plan_image_01.png").string()});
  expect_images_placed(result, 1.0, pictures_box_mm(dir / "plan.pdf", 0));
  const auto read = testsupport::run_command(
      {PLOTMILL_PYTHON, PLOTMILL_SOURCE_DIR "/tests/read_page_dxf.py", r12.string()});
  const OJson r12_doc = OJson::parse(read.out)[0];
  ASSERT_FALSE(r12_doc.contains("exception")) << r12_doc.dump();
  for (const auto& e : r12_doc["entities"]) EXPECT_NE(e["kind"], "IMAGE");

  // LibreCAD, started elsewhere, draws the picture of the R2010 file and
  // prints the R12 file.
  if (!testsupport::on_path("librecad")) GTEST_SKIP() << "librecad not installed";
  const auto lc = testsupport::librecad_dxf2pdf({dxf, r12}, dir.path());
  EXPECT_EQ(lc.exit_code, 0) << lc.out << lc.err;
  ASSERT_TRUE(fs::exists(moved / "plan.pdf"));
  ASSERT_TRUE(fs::exists(moved / "plan_R12.pdf"));
  EXPECT_NE(testsupport::pdf_content(moved / "plan.pdf").find(" Do"), std::string::npos)
      << "no picture drawn";
}

// --------------------------------------------------------------- corpus

// Every corpus page that paints pictures gives PNG files, but three whose
// pictures show nothing of their own; on the raster-only AutoCAD page the
// tiles come as one picture, and the SolidWorks drawing gives its shaded
// views. The time of the stage is printed per page.
TEST(CorpusPictures, EveryPageWithPicturesGivesFiles) {
  const auto pdfs = testsupport::corpus_pdfs();
  if (pdfs.empty()) GTEST_SKIP() << "corpus not present";
  std::map<std::string, size_t> saved;
  for (const auto& file : pdfs) {
    const pdf::Document doc = pdf::Document::open(file.string());
    if (doc.needs_password()) continue;
    for (int i = 0; i < doc.page_count(); ++i) {
      const pdf::Page page = doc.load_page(i);
      const auto places = page.images();
      if (places.empty()) continue;
      const std::string label = file.stem().string() + " p" + std::to_string(i + 1);
      SCOPED_TRACE(label);
      TempDir dir;
      const PageGeom geom(page);
      const PagePrimitives prim = extract_vectors(page, nullptr);
      const auto t0 = std::chrono::steady_clock::now();
      const auto items = extract_images(file.string(), i, geom, dir.path(), "p", prim.fills, std::nullopt, nullptr);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("  %-50s %3zu places, %3zu pictures, %.2f s\n", label.c_str(), places.size(), items.size(), s);
      // The cadastre's one picture is a single pixel that the page shows
      // nowhere; FreeCAD's logo is one flat black image shaped by a stencil
      // clip, blank as an object; EAGLE's are the cells of tiling patterns,
      // which the box log places at the pattern's origin.
      static const std::set<std::string> NOTHING_SHOWN{"cadastre_fr_plan_extract p1",
                                                       "freecad11_techdraw_pdfjs21570 p1",
                                                       "eagle9_superheadphones_dims p1"};
      EXPECT_EQ(items.empty(), NOTHING_SHOWN.count(label) == 1);
      for (const auto& im : items) {
        png_of(im);
        EXPECT_GT(im.cover, 0);
        EXPECT_LE(im.cover, 1.0 + 1e-9);
      }
      saved[label] = items.size();
    }
  }
  if (saved.count("acad16_esp8684_devkitm1_dims_raster p1")) {
    EXPECT_EQ(saved["acad16_esp8684_devkitm1_dims_raster p1"], 1u);
  }
  for (const char* p : {"solidworks20_ventilator_mech p1", "solidworks20_ventilator_mech p2"})
    if (saved.count(p)) {
      EXPECT_GE(saved[p], 2u) << p;
    }
}

// The converted raster-only page in ezdxf: its IMAGE entities name the PNG
// files, with their pixel sizes, placed inside the page at the drawing scale.
TEST(CorpusPictures, ConvertedDxfPlacesEachImage) {
  const fs::path pdf = testsupport::corpus_dir() / "acad16_esp8684_devkitm1_dims_raster.pdf";
  if (testsupport::corpus_dir().empty() || !fs::exists(pdf)) GTEST_SKIP() << "corpus not present";
  TempDir dir;
  const auto r = testsupport::run_plotmill(
      {"convert", OJson{{"pdf", pdf.string()}, {"outdir", dir.path().string()}, {"scale", 1}}.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const OJson& res = r.messages.back().body["results"][0];
  ASSERT_FALSE(res["images"].empty());
  expect_images_placed(res, 1.0, pictures_box_mm(pdf, 0));
}

}  // namespace
}  // namespace plotmill
