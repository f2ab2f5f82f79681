// Layer plan, entity stream, R12 writer and the writer for R2000 to R2018.
#include "core/colour.h"
#include "core/failure.h"
#include "core/writer.h"

#include "platform/dxfdoc.h"
#include "support/readers.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace plotmill {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// ------------------------------------------------------------ fixtures

Style style(Rgb rgb, double width = 0.25, std::string layer = "",
            std::optional<std::vector<double>> dash = std::nullopt, bool wide = false) {
  // The arguments run in order of how often the tests vary them, so most calls give a colour and a
  // width and stop there. The dash argument keeps two states apart: nullopt for a stroke with no
  // dash and an empty vector for a dash list without entries. DashPatternsSharedAndNumbered
  // expects both to end without a linetype.
  Style s;
  s.rgb = rgb;
  s.width_mm = width;
  s.layer = std::move(layer);
  s.dash_mm = std::move(dash);
  s.wide = wide;
  return s;
}

// Options as a configuration with these keys gives them, at `scale`.
Options opts(double scale = 1.0, const char* units = "mm", const char* layers = nullptr) {
  // The "layers" key is left out altogether when `layers` is null, so parse_options meets a
  // missing key and not a JSON null. UnitsScaleAndPrecision builds the null form itself.
  Json config{{"units", units}};
  if (layers) config["layers"] = layers;
  Options o = parse_options(config);
  // The scale is set past the parser, which lets a test hand NaN, infinity, zero or a negative
  // scale straight to Plan and see whether the plan rejects it.
  o.scale = scale;
  return o;
}

// Ring points are millimetres on paper, unlike entity coordinates, which are hundredths of a
// millimetre. `seq` places the fill among the pictures in R2000 and later; the streamed entities
// come after both, whatever their paint order.
Fill make_fill(Rgb rgb, std::vector<Ring> polys, std::string layer = "", int64_t seq = 0) {
  Fill f;
  f.rgb = rgb;
  f.polys = std::move(polys);
  f.layer = std::move(layer);
  f.seq = seq;
  return f;
}

// Position and height are millimetres on paper and are multiplied by the plan's k, so at scale 2
// in mm the default item lands at (20, 40) with a height of 5. Colour, rotation, width factor,
// bold and the second alignment point keep the defaults of TextItem until a test sets them.
TextItem text(std::string s, double x = 10, double y = 20) {
  TextItem t;
  t.text = std::move(s);
  t.x = x;
  t.y = y;
  t.h = 2.5;
  return t;
}

// Coordinates are hundredths of a millimetre and are multiplied by the plan's ku. At scale 1 in
// mm, 12345 is written as 123.450.
Entity line(double x1, double y1, double x2, double y2, int64_t seq) {
  Entity e;
  e.kind = EntityKind::Line;
  e.x1 = x1, e.y1 = y1, e.x2 = x2, e.y2 = y2;
  e.seq = seq;
  return e;
}

// `pts` is a flat list x0, y0, x1, y1 and so on, so it holds two numbers for each vertex. `bulges`
// holds one number for each vertex or is empty for straight segments; nothing here checks that the
// lengths agree.
Entity poly(EntityKind kind, std::vector<double> pts, std::vector<double> bulges, bool closed,
            double width, int64_t seq) {
  Entity e;
  e.kind = kind;
  e.pts = std::move(pts);
  e.bulges = std::move(bulges);
  e.closed = closed;
  e.width = width;
  e.seq = seq;
  return e;
}

// One builder serves three kinds: a and b are the arc's start and end angles in degrees, and
// `width` is the ring width of a donut. Circles leave all three at 0. Angles may be negative, and
// the writer is expected to bring -90 to 270.
Entity round(EntityKind kind, double cx, double cy, double r, int64_t seq, double a = 0,
             double b = 0, double width = 0) {
  Entity e;
  e.kind = kind;
  e.cx = cx, e.cy = cy, e.r = r;
  e.start = a, e.end = b;
  e.width = width;
  e.seq = seq;
  return e;
}

// The plan records a layer for each style, fill and picture by index. A test that goes on to write
// a file therefore has to pass the writer the same lists in the same order as it passed here.
Plan plan_of(const std::vector<Style>& styles, const Options& o = opts(),
             const std::vector<Fill>& fills = {}, const std::vector<TextItem>& texts = {},
             const std::vector<ImageItem>& images = {}) {
  return Plan(styles, o, fills, texts, images);
}

using Tag = std::pair<int, std::string>;

// Group-code text as (code, value) pairs.
std::vector<Tag> tags_of(const std::string& dxf) {
  // Lines are taken in pairs, so a value with a line break in it would shift every later pair and
  // make std::stoi throw on a code that is no number. That makes this reader a check of the group
  // structure too. An unpaired last line is dropped.
  std::vector<Tag> out;
  std::istringstream in(dxf);
  std::string code, value;
  while (std::getline(in, code) && std::getline(in, value)) out.emplace_back(std::stoi(code), value);
  return out;
}

// File order is kept, so a test can compare the result with an expected sequence or take front()
// and back() as the first and last occurrence.
std::vector<std::string> values(const std::vector<Tag>& tags, int code) {
  std::vector<std::string> v;
  for (const auto& [c, s] : tags)
    if (c == code) v.push_back(s);
  return v;
}

// Handles are written in hexadecimal without a prefix: "2F0" gives 752.
int64_t hexval(const std::string& s) { return std::stoll(s, nullptr, 16); }

// The text is what the sink collected, in the bytes of the chosen encoding. `res` holds the number
// of handles taken and the count of entities by kind.
struct Streamed {
  std::string text;
  StreamResult res;
};

// The stream into a collecting sink of encoding `enc`, on a block of exactly
// the handles it needs from `first` up, owned by 1F.
Streamed stream(const Plan& plan, const EntitySet& ents, const std::vector<int64_t>& dots = {},
                const std::vector<TextItem>& texts = {}, bool r12 = false, bool truecolor = true,
                bool unicode_text = true, int64_t first = 0x100, Encoding enc = Encoding::Utf8) {
  Streamed s;
  dxf::TagCollector out(enc);
  // The block is sized by count_stream, so a count that falls short of what stream_entities writes
  // would exhaust it and fail the test. R12 is given a block as well but takes nothing from it and
  // reports 0 handles.
  dxf::HandleBlock handles(static_cast<dxf::Handle>(first),
                           static_cast<dxf::Handle>(count_stream(ents, dots, texts)));
  s.res = detail::stream_entities(out, plan, ents, dots, texts, handles, 0x1F, r12, truecolor, unicode_text);
  s.text = out.text();
  return s;
}

// ------------------------------------------------------------- the plan

TEST(Plan, UnitsScaleAndPrecision) {
  struct Case {
    const char* units;
    double scale, k;
    int prec;
  };
  // k is the scale divided by the millimetres in one unit: 50 / 10 = 5 for cm and 100 / 1000 = 0.1
  // for m. The decimals grow with the unit, so the last digit is 0.001 mm in all three: 3 in mm, 4
  // in cm, 6 in m.
  const Case cases[] = {{"mm", 1, 1, 3}, {"cm", 50, 5, 4}, {"m", 100, 0.1, 6}};
  for (const auto& c : cases) {
    const Plan p = plan_of({}, opts(c.scale, c.units));
    EXPECT_EQ(p.units, c.units);
    EXPECT_DOUBLE_EQ(p.k, c.k);
    // k turns paper millimetres into drawing units, and ku does the same for entity coordinates in
    // hundredths of a millimetre, hence the factor of 100.
    EXPECT_DOUBLE_EQ(p.ku, c.k / 100);
    EXPECT_EQ(p.prec, c.prec);
  }
  // A missing "units" key and a null one have to give the same result, millimetres. Likewise a
  // null "layers" leaves the automatic choice of mode, which is color_width when no style names a
  // layer.
  Options defaults = parse_options(Json::object());
  defaults.scale = 2;
  EXPECT_EQ(plan_of({}, defaults).units, "mm");
  Options nulls = parse_options(Json{{"units", nullptr}, {"layers", nullptr}});
  nulls.scale = 2;
  EXPECT_EQ(plan_of({}, nulls).units, "mm");
  EXPECT_EQ(plan_of({}, nulls).mode, "color_width");
  // The options are built in the loop's list, outside EXPECT_THROW. parse_options therefore has to
  // accept the unknown unit "in", and the Failure has to come from the plan. NaN needs a case of
  // its own because a plain test for scale <= 0 is false for it.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (const Options& bad : {opts(1, "in"), opts(nan), opts(inf), opts(0), opts(-50)})
    EXPECT_THROW(plan_of({}, bad), Failure) << bad.units_text << " " << bad.scale;
}

// Each case plans a single style, so layers[0] is the layer of that style and nothing registered
// earlier can hide a wrong name or colour.
TEST(Plan, LayerModes) {
  const Rgb black{0, 0, 0}, orange{200, 100, 50};
  const int orange_aci = rgb_to_aci(orange).first;
  // The colour packed as 0xRRGGBB: 200 * 65536 + 100 * 256 + 50 = 13132850, the C86432 seen in the
  // layer names.
  const int orange_tc = 13132850;
  // `aci`, `tc` and `layer_lw` describe the layer, `record_lw` and `is_explicit` the style's own
  // record. They differ in pdf and single mode, where the layer stays at colour 7 and the entity
  // carries its own colour and lineweight.
  struct Case {
    const char* name;
    const char* mode_opt;
    Style st;
    const char* mode;
    const char* layer;
    int aci;
    std::optional<int> tc;
    int layer_lw, record_lw;
    bool is_explicit;
  };
  // Lineweights are hundredths of a millimetre, so 0.25 mm gives 25; -3 is DXF's default
  // lineweight. With the mode left open, a style that names a layer switches the plan to pdf mode.
  // An unknown mode keeps its name in the plan but ignores the style's layer and behaves like
  // color_width. A wide style is filed under its colour alone, without a width in the name.
  const Case cases[] = {
      {"width black", nullptr, style(black, 0.25), "color_width", "Black_0.25", 7, {}, 25, 25, false},
      {"hairline", "auto", style(black, 0), "color_width", "Black_0.00", 7, {}, 0, 0, false},
      {"wide", nullptr, style(orange, 0, "", {}, true), "color_width", "Orange_C86432", orange_aci, orange_tc, -3, -3, false},
      {"color", "color", style(orange, 0.35), "color", "Orange_C86432", orange_aci, orange_tc, -3, 35, false},
      {"pdf layer", nullptr, style(orange, 0.5, "Walls/Outer"), "pdf", "Walls_Outer", 7, {}, -3, 50, true},
      {"scan", "auto", style(black, 0.5, "SCAN_thin"), "pdf", "SCAN_thin", 7, {}, -3, 50, true},
      {"pdf no layer", "pdf", style(orange, 0.5), "pdf", "PDF_Orange_C86432", 7, {}, -3, 50, true},
      {"pdf black", "pdf", style(black, 0.5), "pdf", "PDF_Black", 7, {}, -3, 50, true},
      {"single", "single", style(orange, 0.18, "Walls"), "single", "PDF_GEOMETRY", 7, {}, -3, 18, true},
      {"unknown", "bogus", style(black, 0.25, "Walls"), "bogus", "Black_0.25", 7, {}, 25, 25, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan p = plan_of({c.st}, opts(1, "mm", c.mode_opt));
    EXPECT_EQ(p.mode, c.mode);
    ASSERT_EQ(p.layers.size(), 1u);
    const PlanLayer& l = p.layers[0];
    EXPECT_EQ(l.name, c.layer);
    EXPECT_EQ(l.aci, c.aci);
    EXPECT_EQ(l.tc, c.tc);
    EXPECT_EQ(l.lw, c.layer_lw);
    const StyleAttr& a = p.style_attr[0];
    EXPECT_EQ(a.layer, c.layer);
    EXPECT_EQ(a.lw, c.record_lw);
    EXPECT_EQ(a.is_explicit, c.is_explicit);
    // The record keeps the style's own colour in all modes, even where the layer is 7, since an
    // explicit entity is written from it. A true colour is stored only when the palette has no
    // exact match, so black has none and orange has 13132850.
    EXPECT_EQ(a.aci, rgb_to_aci(c.st.rgb).first);
    EXPECT_EQ(a.tc, rgb_to_aci(c.st.rgb).second ? std::nullopt : std::optional<int>(rgb_int(c.st.rgb)));
  }
}

// The order in which the plan registers layers is part of what is tested: strokes, then fills,
// then texts, then pictures. A name that comes up again adds no layer and leaves the colour of the
// first registration.
TEST(Plan, SharedLayersAndFirstRegistrationWins) {
  const Rgb black{0, 0, 0}, red{255, 0, 0};
  // 0.25 and 0.26 mm both map to lineweight 25: one layer.
  const Plan p = plan_of({style(black, 0.25), style(black, 0.26), style(red, 0.5)}, opts(),
                         {make_fill(red, {}), make_fill({0, 0, 255}, {})}, {text("x")});
  std::vector<std::string> names;
  for (const auto& l : p.layers) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Black_0.25", "Red_0.50", "HATCH_Red", "HATCH_Blue", "PDF_TEXT"}));
  EXPECT_EQ(p.fill_layer, (std::vector<std::string>{"HATCH_Red", "HATCH_Blue"}));

  // A fill on the PDF layer of a stroke: the stroke registered it first.
  const Plan q = plan_of({style(red, 0.5, "Walls")}, opts(), {make_fill(red, {}, "Walls"), make_fill(red, {})});
  ASSERT_EQ(q.layers.size(), 2u);
  EXPECT_EQ(q.layers[0].name, "Walls");
  EXPECT_EQ(q.layers[0].aci, 7);
  EXPECT_EQ(q.fill_layer, (std::vector<std::string>{"Walls", "HATCH_Red"}));
  EXPECT_EQ(q.layers[1].aci, 7);  // pdf mode: hatch layers are white/black too

  // Single mode: every fill on PDF_HATCH, coloured like the first fill.
  const Plan s = plan_of({style(red)}, opts(1, "mm", "single"), {make_fill({0, 0, 255}, {}), make_fill(red, {})},
                         {text("t")}, {ImageItem{}});
  ASSERT_EQ(s.layers.size(), 4u);
  EXPECT_EQ(s.layers[1].name, "PDF_HATCH");
  EXPECT_EQ(s.layers[1].aci, 5);
  EXPECT_EQ(s.layers[2].name, "PDF_TEXT");
  EXPECT_EQ(s.layers[3].name, "PDF_IMAGES");

  // A picture that names a layer keeps it although no style put the plan in pdf mode. A picture
  // without one falls back to PDF_IMAGES, and the two are registered in the order of the list.
  ImageItem scan;
  scan.layer = "SCAN_IMAGE";
  const Plan im = plan_of({}, opts(), {}, {}, {scan, ImageItem{}});
  ASSERT_EQ(im.layers.size(), 2u);
  EXPECT_EQ(im.layers[0].name, "SCAN_IMAGE");
  EXPECT_EQ(im.layers[1].name, "PDF_IMAGES");
}

// At scale 100 in metres k is 0.1, so the dash of 2 and 1 mm becomes 0.2 and 0.1. Styles 0 and 1
// have the same pattern at different widths and share PDF_DASH_1. The undashed styles between them
// use up no number, so the next pattern is PDF_DASH_2.
TEST(Plan, DashPatternsSharedAndNumbered) {
  const Rgb black{0, 0, 0};
  const Plan p = plan_of({style(black, 0.25, "", std::vector<double>{2, 1}),
                          style(black, 0.5, "", std::vector<double>{2, 1}),
                          style(black, 0.5),
                          style(black, 0.5, "", std::vector<double>{}),
                          style(black, 0.25, "", std::vector<double>{0.5, 0.5, 3, 0.5})},
                         opts(100, "m"));
  ASSERT_EQ(p.ltypes.size(), 2u);
  EXPECT_EQ(p.ltypes[0].name, "PDF_DASH_1");
  EXPECT_EQ(p.ltypes[0].pattern, (std::vector<double>{0.2, 0.1}));
  EXPECT_EQ(p.ltypes[1].name, "PDF_DASH_2");
  // The vectors are compared exactly. The bare product 3 * 0.1 is not 0.3 in binary floating
  // point, so a plan that stored it unrounded would fail here.
  EXPECT_EQ(p.ltypes[1].pattern, (std::vector<double>{0.05, 0.05, 0.3, 0.05}));
  EXPECT_EQ(p.style_attr[0].ltype, "PDF_DASH_1");
  EXPECT_EQ(p.style_attr[1].ltype, "PDF_DASH_1");
  EXPECT_FALSE(p.style_attr[2].ltype);
  EXPECT_FALSE(p.style_attr[3].ltype);
  EXPECT_EQ(p.style_attr[4].ltype, "PDF_DASH_2");
}

// The groups come in the fixed order layer (8), linetype (6), colour (62), true colour (420),
// lineweight (370). The first flag drops the true colour, as R2000 needs, and the second drops the
// lineweight too, as R12 needs.
TEST(Plan, EntAttrs) {
  const Rgb orange{200, 100, 50};
  const int aci = rgb_to_aci(orange).first;
  const Plan pdf = plan_of({style(orange, 0.5, "L", std::vector<double>{1, 1}), style({0, 0, 0}, 0.25, "L")});
  const std::string a = std::to_string(aci);
  EXPECT_EQ(pdf.ent_attrs(0), "8\nL\n6\nPDF_DASH_1\n62\n" + a + "\n420\n13132850\n370\n50\n");
  EXPECT_EQ(pdf.ent_attrs(0, false), "8\nL\n6\nPDF_DASH_1\n62\n" + a + "\n370\n50\n");
  EXPECT_EQ(pdf.ent_attrs(0, false, false), "8\nL\n6\nPDF_DASH_1\n62\n" + a + "\n");
  // Black has an exact palette entry, so group 420 is missing even with true colour allowed, and a
  // style without a dash writes no group 6.
  EXPECT_EQ(pdf.ent_attrs(1), "8\nL\n62\n7\n370\n25\n");
  const Plan color = plan_of({style(orange, 0.5, "", std::vector<double>{1, 1})}, opts(1, "mm", "color"));
  // In color mode the layer carries the colour, so the entity names its layer and linetype and
  // leaves the rest to be taken from the layer. The next line asks for a style id one past the
  // end, which has to raise a Failure.
  EXPECT_EQ(color.ent_attrs(0), "8\nOrange_C86432\n6\nPDF_DASH_1\n");
  EXPECT_THROW(color.ent_attrs(1), Failure);
}

// ------------------------------------------------------------ the stream

TEST(Stream, LineSnippetsPerRelease) {
  // The style names a layer, which selects pdf mode and so makes the entity write its colour and
  // lineweight itself. Without a layer name the snippet would lack those groups.
  const Plan p = plan_of({style({200, 100, 50}, 0.25, "Walls")});
  const EntitySet ents{{0, {line(100, 200, 12345, -50, 1)}}};
  const std::string a = std::to_string(rgb_to_aci({200, 100, 50}).first);
  const Streamed s = stream(p, ents);
  EXPECT_EQ(s.text,
            "0\nLINE\n5\n100\n330\n1F\n100\nAcDbEntity\n8\nWalls\n62\n" + a +
                "\n420\n13132850\n370\n25\n100\nAcDbLine\n"
                "10\n1.000\n20\n2.000\n30\n0.0\n11\n123.450\n21\n-0.500\n31\n0.0\n");
  EXPECT_EQ(s.res.handles, 1);
  // The counts hold an entry for the kinds that occurred and none for the others, so the object
  // has a single key here.
  EXPECT_EQ(s.res.counts, Json({{"line", 1}}));
  // R2000: no true colour.
  EXPECT_EQ(stream(p, ents, {}, {}, false, false).text.find("420"), std::string::npos);
  // R12 drops the handle (5), the owner (330), the subclass markers (100), the true colour (420)
  // and the lineweight (370), while the coordinates stay identical.
  const Streamed r12 = stream(p, ents, {}, {}, true);
  EXPECT_EQ(r12.text,
            "0\nLINE\n8\nWalls\n62\n" + a +
                "\n10\n1.000\n20\n2.000\n30\n0.0\n11\n123.450\n21\n-0.500\n31\n0.0\n");
  EXPECT_EQ(r12.res.handles, 0);
}

// The bytes of a LINE, a POINT and a TEXT as each family of releases holds
// them: R12 (ASCII, no handles, owners or subclasses), R2000 (code page 1252,
// no true colour), R2004 (code page 1252, true colour) and R2007 on (UTF-8,
// text as is). Before R2007 text escapes what lies beyond ASCII; layer names
// keep what the code page holds, and "_" stands for the rest.
TEST(Stream, EntityTagsPerReleaseFamily) {
  const Rgb orange{200, 100, 50};
  // The text holds one accented letter, which code page 1252 has and ASCII lacks. The layer name
  // adds a dagger (U+2020), which is the single byte 86 in code page 1252 and three bytes in
  // UTF-8.
  TextItem t = text("caf\xC3\xA9", 1, 2);
  t.rgb = orange;
  const Plan p = plan_of({style(orange, 0.25, "Mur \xC3\xA9t\xC3\xA9 \xE2\x80\xA0")}, opts(), {}, {t});
  const EntitySet ents{{0, {line(100, 200, 12345, -50, 1)}}};
  // Points come as a flat list in groups of four: x, y, style id and a paint order. The fourth
  // value does not move a point forward, because points are written after all the entities.
  const std::vector<int64_t> dots{500, 600, 0, 9};
  const std::string a = std::to_string(rgb_to_aci(orange).first);
  struct Case {
    const char* name;
    bool r12, truecolor, unicode_text;
    Encoding enc;
    std::string text;
  };
  const std::string line_xy = "10\n1.000\n20\n2.000\n30\n0.0\n11\n123.450\n21\n-0.500\n31\n0.0\n";
  const std::string point_xy = "10\n5.000\n20\n6.000\n30\n0.0\n";
  const std::string text_xy = "10\n1.000\n20\n2.000\n30\n0.0\n40\n2.500\n";
  // Builds the expected bytes of the three releases with handles, which differ in three places:
  // the spelling of the layer name, the true colour groups (an empty string for R2000) and the
  // text value. The TEXT has no lineweight group, unlike the LINE and the POINT.
  auto full = [&](const std::string& layer, const std::string& tc, const std::string& value) {
    const std::string head = "330\n1F\n100\nAcDbEntity\n";
    const std::string attrs = "8\n" + layer + "\n62\n" + a + "\n" + tc + "370\n25\n";
    return "0\nLINE\n5\n100\n" + head + attrs + "100\nAcDbLine\n" + line_xy +
           "0\nPOINT\n5\n101\n" + head + attrs + "100\nAcDbPoint\n" + point_xy +
           "0\nTEXT\n5\n102\n" + head + "8\nPDF_TEXT\n62\n" + a + "\n" + tc + "100\nAcDbText\n" + text_xy +
           "1\n" + value + "\n7\nPDF_ARIAL\n100\nAcDbText\n";
  };
  const std::string tc = "420\n13132850\n";
  // The R12 row is spelt out because it lacks the common head. It also shows the two rules for
  // what ASCII cannot hold: the layer name loses each such letter to "_", while the text keeps it
  // as an escape.
  const Case cases[] = {
      {"R12", true, false, false, Encoding::Ascii,
       "0\nLINE\n8\nMur _t_ _\n62\n" + a + "\n" + line_xy + "0\nPOINT\n8\nMur _t_ _\n62\n" + a + "\n" +
           point_xy + "0\nTEXT\n8\nPDF_TEXT\n62\n" + a + "\n" + text_xy + "1\ncaf\\U+00E9\n7\nPDF_ARIAL\n"},
      {"R2000", false, false, false, Encoding::Cp1252, full("Mur \xE9t\xE9 \x86", "", "caf\\U+00E9")},
      {"R2004", false, true, false, Encoding::Cp1252, full("Mur \xE9t\xE9 \x86", tc, "caf\\U+00E9")},
      {"R2007", false, true, true, Encoding::Utf8, full("Mur \xC3\xA9t\xC3\xA9 \xE2\x80\xA0", tc, "caf\xC3\xA9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Streamed s = stream(p, ents, dots, {t}, c.r12, c.truecolor, c.unicode_text, 0x100, c.enc);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.res.handles, c.r12 ? 0 : 3);
  }
}

TEST(Stream, ArcsCirclesDonutsAndBulges) {
  // Color mode reduces the attributes of each entity to its layer, "8 Black", so the expected
  // texts below show little besides the geometry.
  const Plan p = plan_of({style({0, 0, 0}, 0.25)}, opts(1, "mm", "color"));
  // The paint orders 0 to 5 follow the list, so handles 100 to 105 fall to the entities in this
  // order and the donut can be found by its handle 102.
  const EntitySet ents{{0,
                        {round(EntityKind::Arc, 0, 0, 500, 0, -90, 0),
                         round(EntityKind::Circle, 100, 100, 250, 1),
                         round(EntityKind::Donut, 1000, 1000, 500, 2, 0, 0, 100),
                         poly(EntityKind::Pl, {0, 0, 100, 0, 100, 100}, {0, 0.5, 0}, false, 0, 3),
                         poly(EntityKind::Wpl, {0, 0, 100, 0}, {}, true, 0, 4),
                         poly(EntityKind::Wpl, {0, 0, 100, 0}, {}, false, 50, 5)}}};
  const Streamed s = stream(p, ents);
  // Radius 500 is 5.000 drawing units. The start angle of -90 is written as 270, so both angles
  // lie in the range from 0 to 360.
  EXPECT_EQ(s.text.substr(0, s.text.find("0\nCIRCLE")),
            "0\nARC\n5\n100\n330\n1F\n100\nAcDbEntity\n8\nBlack\n100\nAcDbCircle\n"
            "10\n0.000\n20\n0.000\n30\n0.0\n40\n5.000\n100\nAcDbArc\n50\n270.000000\n51\n0.000000\n");
  // A donut becomes a closed polyline of two vertices at the left and right ends of its diameter:
  // centre 10 and radius 5 give x = 5 and x = 15. Bulge 1 is the tangent of a quarter of 180
  // degrees, a half circle, so the two segments close the ring. Its width of 100 becomes 1.000.
  const std::string donut = s.text.substr(s.text.find("0\nLWPOLYLINE\n5\n102"));
  // The search for the next polyline starts at 1, otherwise it would find the one that begins at
  // position 0 and cut out an empty string.
  EXPECT_EQ(donut.substr(0, donut.find("0\nLWPOLYLINE", 1)),
            "0\nLWPOLYLINE\n5\n102\n330\n1F\n100\nAcDbEntity\n8\nBlack\n100\nAcDbPolyline\n"
            "90\n2\n70\n1\n43\n1.000\n10\n5.000\n20\n10.000\n42\n1.00000000\n"
            "10\n15.000\n20\n10.000\n42\n1.00000000\n");
  const auto tags = tags_of(s.text);
  // Bulges of zero are left out: the polyline with bulges 0, 0.5, 0 adds one group 42 to the
  // donut's two, and the two wide polylines with an empty list add none.
  EXPECT_EQ(values(tags, 42), (std::vector<std::string>{"1.00000000", "1.00000000", "0.50000000"}));
  EXPECT_EQ(values(tags, 43), (std::vector<std::string>{"1.000", "0.500"}));  // width 0 is none
  EXPECT_EQ(values(tags, 70), (std::vector<std::string>{"1", "0", "1", "0"}));
  EXPECT_EQ(s.res.counts, Json({{"pl", 1}, {"wpl", 2}, {"donut", 1}, {"circle", 1}, {"arc", 1}}));

  // R12: POLYLINE, VERTEX and SEQEND; vertices carry only the layer.
  const EntitySet one{{0, {round(EntityKind::Donut, 1000, 1000, 500, 2, 0, 0, 100)}}};
  EXPECT_EQ(stream(p, one, {}, {}, true).text,
            "0\nPOLYLINE\n8\nBlack\n66\n1\n70\n1\n10\n0.0\n20\n0.0\n30\n0.0\n40\n1.000\n41\n1.000\n"
            "0\nVERTEX\n8\nBlack\n10\n5.000\n20\n10.000\n30\n0.0\n42\n1.00000000\n"
            "0\nVERTEX\n8\nBlack\n10\n15.000\n20\n10.000\n30\n0.0\n42\n1.00000000\n"
            "0\nSEQEND\n8\nBlack\n");
}

TEST(Stream, OrderHandlesAndCounts) {
  const Plan p = plan_of({style({0, 0, 0}), style({255, 0, 0})});
  // Paint order first, then style id, then position; points and texts last.
  const EntitySet ents{{0, {line(0, 0, 1, 1, 5), line(0, 0, 2, 2, 1), line(0, 0, 3, 3, 5)}},
                       {1, {line(0, 0, 4, 4, 1), line(0, 0, 5, 5, 0)}}};
  // The first point has paint order -1, lower than that of any line, and still has to come after
  // all five lines.
  const std::vector<int64_t> dots{600, 700, 1, -1, 800, 900, 0, 99};
  std::vector<TextItem> texts{text("T")};
  const Streamed s = stream(p, ents, dots, texts, false, true, true, 0x2F0);
  const auto tags = tags_of(s.text);
  EXPECT_EQ(values(tags, 11), (std::vector<std::string>{"0.050", "0.020", "0.040", "0.010", "0.030"}));
  std::vector<std::string> kinds = values(tags, 0);
  EXPECT_EQ(kinds, (std::vector<std::string>{"LINE", "LINE", "LINE", "LINE", "LINE", "POINT", "POINT", "TEXT"}));
  EXPECT_EQ(values(tags, 5), (std::vector<std::string>{"2F0", "2F1", "2F2", "2F3", "2F4", "2F5", "2F6", "2F7"}));
  EXPECT_EQ(values(tags, 330).size(), 8u);
  EXPECT_EQ(s.res.handles, 8);
  // count_stream is called before anything is written, to size the reserve of handles. It has to
  // agree with the number of handles the stream takes, here 5 lines, 2 points and 1 text.
  EXPECT_EQ(count_stream(ents, dots, texts), 8);
  EXPECT_EQ(s.res.counts, Json({{"line", 5}, {"point", 2}, {"text", 1}}));

  const Streamed r12 = stream(p, ents, dots, texts, true);
  const auto t12 = tags_of(r12.text);
  EXPECT_TRUE(values(t12, 5).empty());
  EXPECT_TRUE(values(t12, 330).empty());
  EXPECT_TRUE(values(t12, 100).empty());
  EXPECT_EQ(r12.res.handles, 0);

  // With nothing to write the text is empty and the counts are an empty object, not a JSON null,
  // so a caller can add further keys or look them up in the same way as for a full page.
  const Streamed none = stream(p, {}, {}, {});
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.res.handles, 0);
  EXPECT_EQ(none.res.counts, Json::object());

  // The plan knows the styles 0 and 1. An entity filed under 2 has no attributes to write, so the
  // stream has to raise a Failure instead of reading past the end of the style list.
  EXPECT_THROW(stream(p, {{2, {line(0, 0, 1, 1, 0)}}}), Failure);
}

// Output of several chunks, with one polyline far larger than a chunk in the
// middle: nothing lost, doubled or reordered where chunks meet.
TEST(Stream, LargeOutputAcrossChunks) {
  const Plan p = plan_of({style({0, 0, 0})});
  EntitySet ents;
  for (int i = 0; i < 30000; ++i) ents[0].push_back(line(i, 0, i, 100, 2 * i));
  std::vector<double> pts;
  for (int j = 0; j < 200000; ++j) pts.push_back(j), pts.push_back(-j);
  // The polyline is the last element of the list but belongs at place 7501 of the output, so the
  // test covers sorting as well as chunk limits.
  ents[0].push_back(poly(EntityKind::Pl, pts, {}, false, 0, 15001));
  const Streamed s = stream(p, ents, {}, {}, false, true, true, 0x100);
  ASSERT_GT(s.text.size(), 8000000u);
  const auto tags = tags_of(s.text);
  const auto kinds = values(tags, 0);
  ASSERT_EQ(kinds.size(), 30001u);
  EXPECT_EQ(kinds[7501], "LWPOLYLINE");  // after the line of paint order 15000
  const auto handles = values(tags, 5);
  // Consecutive handles prove that no entity was lost or doubled. ASSERT stops at the first
  // mismatch, which spares the log up to 30000 further messages.
  for (size_t i = 0; i < handles.size(); ++i) ASSERT_EQ(hexval(handles[i]), 0x100 + int64_t(i)) << i;
  const auto x = values(tags, 10);
  ASSERT_EQ(x.size(), 230000u);
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t k = i < 7501 ? i : i < 207501 ? i - 7501 : i - 200000;
    char want[32];
    std::snprintf(want, sizeof want, "%.3f", k / 100.0);
    ASSERT_EQ(x[i], want) << i;
  }
}

// The write order over the spreads of paint order a page can have: narrow
// and wide (one or several sorting passes), negative, beyond 32 bits, all
// equal (style and position decide), on styles of uneven size.
TEST(Stream, PaintOrderAtAnySpread) {
  const Plan p = plan_of({style({0, 0, 0}), style({255, 0, 0}), style({0, 0, 255})});
  struct Case {
    const char* name;
    std::function<int64_t(std::mt19937_64&)> seq;
  };
  // The "extremes" case mixes the smallest and largest 64-bit values, whose difference does not
  // fit a signed 64-bit integer, so an order built on signed subtraction would break. Values
  // shifted left by 40 bits have equal low halves and would come out unsorted if only 32 bits were
  // looked at.
  const Case cases[] = {
      {"narrow", [](std::mt19937_64& r) { return static_cast<int64_t>(r() % 50); }},
      {"wide", [](std::mt19937_64& r) { return static_cast<int64_t>(r() % (int64_t{1} << 31)); }},
      {"negative", [](std::mt19937_64& r) { return static_cast<int64_t>(r() % 20000) - 10000; }},
      {"beyond 32 bits", [](std::mt19937_64& r) { return static_cast<int64_t>(r() % 1000) << 40; }},
      {"extremes", [](std::mt19937_64& r) { return r() % 2 ? INT64_MAX : INT64_MIN; }},
      {"all equal", [](std::mt19937_64&) { return int64_t{7}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The generator starts from the same fixed number in each case, so a failure can be repeated
    // and does not depend on which cases ran before.
    std::mt19937_64 rng(3);
    EntitySet ents;
    struct Key {
      int64_t seq, sid;
      size_t idx;
      int id;
    };
    std::vector<Key> want;
    // The groups are filled as style 0, 2, 1 with 1500, 7 and 700 lines. The order in which ids
    // are handed out thus differs from the order of style ids, and a writer that fell back on the
    // order of insertion would be caught.
    const int64_t sids[] = {0, 2, 1};
    const size_t sizes[] = {1500, 7, 700};
    int id = 0;
    for (int g = 0; g < 3; ++g)
      for (size_t i = 0; i < sizes[g]; ++i, ++id) {
        const int64_t seq = c.seq(rng);
        // The id travels in the x coordinate: id 1234 is written as 12.340, and the check at the
        // end multiplies by 100 and rounds to get it back from the text.
        ents[sids[g]].push_back(line(id, 0, 0, 0, seq));
        want.push_back({seq, sids[g], ents[sids[g]].size() - 1, id});
      }
    // Paint order, style and index within the style are together unique, so this order has no ties
    // and std::sort, which is not stable, gives one possible result.
    std::sort(want.begin(), want.end(), [](const Key& a, const Key& b) {
      return std::tie(a.seq, a.sid, a.idx) < std::tie(b.seq, b.sid, b.idx);
    });
    const auto x1 = values(tags_of(stream(p, ents).text), 10);
    ASSERT_EQ(x1.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(std::lround(std::stod(x1[i]) * 100), want[i].id) << "position " << i;
  }
}

TEST(Stream, TextGroups) {
  // Scale 2 doubles position and height, so x = 10 becomes 20.000 and the height 2.5 becomes
  // 5.000. The plan is built from a different text than the ones streamed; it is needed here for
  // the scale and the PDF_TEXT layer.
  const Plan p = plan_of({}, opts(2), {}, {text("x")});
  struct Case {
    const char* name;
    double rot, wf;
    bool fit;
    const char* g50;
    const char* g41;
  };
  // Rotation and width factor are written when they differ visibly from 0 degrees and 1. An angle
  // of 359.995 counts as 0 because the comparison goes round the circle, and 0.02 is already
  // written. Factors 1.004 and 0.996 are dropped, 1.2 and 0.5 are kept.
  const Case cases[] = {
      {"plain", 0, 1, false, nullptr, nullptr},
      {"near 360", 359.995, 1.004, false, nullptr, nullptr},
      {"near 0", 0.005, 0.996, true, nullptr, nullptr},
      {"rotated", 0.02, 1.2, true, "0.0200", "1.2000"},
      {"upright", 90, 0.5, false, "90.0000", "0.5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextItem t = text("AB", 10, 20);
    t.rot = c.rot;
    t.wf = c.wf;
    // Setting the second point is what makes a text fitted: group 72 and the alignment point in 11
    // and 21 then appear, with x = 30 doubled to 60.000. Both coordinates are set together.
    if (c.fit) t.x2 = 30, t.y2 = 20;
    const auto tags = tags_of(stream(p, {}, {}, {t}).text);
    EXPECT_EQ(values(tags, 50), c.g50 ? std::vector<std::string>{c.g50} : std::vector<std::string>{});
    EXPECT_EQ(values(tags, 41), c.g41 ? std::vector<std::string>{c.g41} : std::vector<std::string>{});
    EXPECT_EQ(values(tags, 72).size(), c.fit ? 1u : 0u);
    EXPECT_EQ(values(tags, 11), c.fit ? std::vector<std::string>{"60.000"} : std::vector<std::string>{});
    EXPECT_EQ(values(tags, 10), std::vector<std::string>{"20.000"});
    EXPECT_EQ(values(tags, 40), std::vector<std::string>{"5.000"});
    EXPECT_EQ(values(tags, 8), std::vector<std::string>{"PDF_TEXT"});
  }

  // Full form: colour, true colour only when inexact, bold style.
  TextItem t = text("Hi", 1, 2);
  t.rgb = {200, 100, 50};
  t.bold = true;
  t.x2 = 3, t.y2 = 2;
  const std::string a = std::to_string(rgb_to_aci(t.rgb).first);
  // The groups have a fixed order: colour, first point, height, value, text style, then alignment.
  // The second AcDbText marker at the end belongs to the vertical alignment part of a TEXT and has
  // to be there even though nothing follows it. No lineweight is written for texts.
  EXPECT_EQ(stream(p, {}, {}, {t}, false, true, true, 0x10).text,
            "0\nTEXT\n5\n10\n330\n1F\n100\nAcDbEntity\n8\nPDF_TEXT\n62\n" + a +
                "\n420\n13132850\n100\nAcDbText\n10\n2.000\n20\n4.000\n30\n0.0\n40\n5.000\n1\nHi\n"
                "7\nPDF_ARIAL_BOLD\n72\n5\n11\n6.000\n21\n4.000\n31\n0.0\n100\nAcDbText\n");
  EXPECT_EQ(stream(p, {}, {}, {t}, true).text,
            "0\nTEXT\n8\nPDF_TEXT\n62\n" + a +
                "\n10\n2.000\n20\n4.000\n30\n0.0\n40\n5.000\n1\nHi\n"
                "7\nPDF_ARIAL_BOLD\n72\n5\n11\n6.000\n21\n4.000\n31\n0.0\n");
}

TEST(Stream, TextEscaping) {
  // In DXF a caret introduces a control character, so a literal caret is followed by a space. Tabs
  // and line breaks become spaces, since a break inside a value would end the group early. A byte
  // that is not valid UTF-8 becomes "?".
  const std::pair<const char*, const char*> plain[] = {
      {"a^b", "a^ b"}, {"a\tb", "a b"}, {"x\ny\r", "x y "}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"bad\xFF", "bad?"}};
  for (const auto& [in, out] : plain) EXPECT_EQ(detail::txt_escape(in), out) << in;
  // With the flag set, characters outside printable ASCII become \U+ and at least four hexadecimal
  // digits; a character above FFFF takes five. DEL (7F) is escaped although it is ASCII, while "~"
  // just below it is left. The caret rule holds here too.
  const std::pair<const char*, const char*> escaped[] = {
      {"\xC3\xA9", "\\U+00E9"}, {"\xE2\x82\xAC 5", "\\U+20AC 5"}, {"\xF0\x9F\x98\x80", "\\U+1F600"},
      {"^\xC3\xA9", "^ \\U+00E9"}, {"~\x7F", "~\\U+007F"}};
  for (const auto& [in, out] : escaped) EXPECT_EQ(detail::txt_escape(in, true), out) << in;

  // In the stream: escaped in R12, R2000 and R2004 (no Unicode text), as is
  // from R2007.
  const Plan p = plan_of({}, opts(), {}, {text("x")});
  const TextItem t = text("caf\xC3\xA9");
  EXPECT_EQ(values(tags_of(stream(p, {}, {}, {t}, true).text), 1), std::vector<std::string>{"caf\\U+00E9"});
  EXPECT_EQ(values(tags_of(stream(p, {}, {}, {t}, false, false, false).text), 1),
            std::vector<std::string>{"caf\\U+00E9"});
  EXPECT_EQ(values(tags_of(stream(p, {}, {}, {t}, false, true, true).text), 1),
            std::vector<std::string>{"caf\xC3\xA9"});
}

// ------------------------------------------------------------------- R12

double tri_area(const std::array<PointD, 3>& t) {
  // Half the cross product of two edges: positive when the corners run counter-clockwise, negative
  // when they run clockwise. For (0,0), (10,0), (10,10) it is (10 * 10 - 0 * 10) / 2 = 50.
  return ((t[1].x - t[0].x) * (t[2].y - t[0].y) - (t[1].y - t[0].y) * (t[2].x - t[0].x)) / 2;
}

TEST(Triangulate, Rings) {
  const Ring ccw{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Ring cw{{0, 0}, {0, 10}, {10, 10}, {10, 0}};
  const Ring closed{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
  // Six corners without a collinear one give 6 - 2 = 4 triangles, and the area is 20 * 10 + 10 *
  // 10 = 300. The inner corner at (10, 10) is concave, so a fan from an arbitrary corner could
  // cover ground outside the ring.
  const Ring ell{{0, 0}, {20, 0}, {20, 10}, {10, 10}, {10, 20}, {0, 20}};
  // The scan starts on a vertex between two collinear neighbours.
  const Ring collinear_mid{{5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
  const Ring line3{{0, 0}, {5, 0}, {10, 0}};
  const Ring twins{{0, 0}, {0, 0}, {1, 1}};
  // The pair of rings with 301 and 300 points marks the size limit: the larger gives no triangles
  // at all, the smaller gives 300 - 2 = 298.
  Ring circle301;
  for (int i = 0; i < 301; ++i) circle301.push_back({std::cos(i * 2 * M_PI / 301), std::sin(i * 2 * M_PI / 301)});
  // This is the larger ring without its last point, so it is still convex but not a regular
  // polygon. Its area is given as -1 below, which means it is not checked.
  Ring circle300(circle301.begin(), circle301.end() - 1);
  // The ring is held by reference, so the rings above have to stay alive as named variables for as
  // long as the table is used.
  struct Case {
    const char* name;
    const Ring& ring;
    size_t ntris;
    double area;
  };
  // The counts show what is dropped before cutting: a repeated closing point and a vertex in the
  // middle of a straight edge both leave the 2 triangles of a plain square. Three points on a line
  // still give one triangle of area 0, while two distinct points give none.
  const Case cases[] = {
      {"square ccw", ccw, 2, 100},      {"square cw", cw, 2, 100},
      {"closing repeat", closed, 2, 100}, {"L shape", ell, 4, 300},
      {"collinear vertex", collinear_mid, 2, 100}, {"three on a line", line3, 1, 0},
      {"two distinct points", twins, 0, 0}, {"301 points", circle301, 0, 0},
      {"300 points", circle300, 298, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tris = detail::triangulate(c.ring);
    ASSERT_EQ(tris.size(), c.ntris);
    double sum = 0;
    for (const auto& t : tris) {
      // Triangles have to come out counter-clockwise for a clockwise ring as well. The sum of
      // signed areas then equals the area of the ring, and an overlap or a gap would show in it.
      EXPECT_GE(tri_area(t), 0);
      sum += tri_area(t);
    }
    if (c.area >= 0) { EXPECT_DOUBLE_EQ(sum, c.area); }
  }
}

struct R12File {
  std::string text;
  Json counts;
};

// Writes to a temporary folder and reads the file back before the folder object goes out of scope.
// A successful write must also leave no ".part" file beside the target. R12 takes no pictures, so
// there is no argument for them.
R12File r12_of(const Plan& plan, const std::vector<Fill>& fills, const EntitySet& ents = {},
               const std::vector<int64_t>& dots = {}, const std::vector<TextItem>& texts = {}) {
  TempDir dir;
  const std::string path = (dir / "page.dxf").string();
  R12File f;
  f.counts = write_r12(path, plan, ents, dots, fills, texts, {0, 0, 420, 297});
  f.text = read_file(path);
  EXPECT_FALSE(fs::exists(path + ".part"));
  return f;
}

TEST(R12, Fills) {
  const Rgb red{255, 0, 0};
  // The square runs counter-clockwise and the hole below clockwise. The test does not rely on
  // that: the reversed square has to give the same number of solids.
  const Ring sq{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Ring hole{{2, 2}, {2, 8}, {8, 8}, {8, 2}};
  Ring big;
  // Steps of 0.02 reach 300 * 0.02 = 6.0 radians, just short of a full turn of 6.28, so the ring
  // does not overlap itself.
  for (int i = 0; i < 301; ++i) big.push_back({std::cos(i * 0.02), std::sin(i * 0.02)});
  struct Case {
    const char* name;
    std::vector<Ring> rings;
    size_t solids, polylines, vertices;
  };
  // A fill of one ring within the size limit is cut into SOLIDs, two for a square. A fill with a
  // hole, or with more than 300 points, falls back to outlines, one POLYLINE for each ring: the
  // square and its hole give 2 polylines with 4 + 4 = 8 vertices.
  const Case cases[] = {
      {"square", {sq}, 2, 0, 0},
      {"square clockwise", {Ring(sq.rbegin(), sq.rend())}, 2, 0, 0},
      {"with a hole", {sq, hole}, 0, 2, 8},
      {"301 points", {big}, 0, 1, 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Fill> fills{make_fill(red, c.rings)};
    const Plan p = plan_of({}, opts(2), fills);
    const R12File f = r12_of(p, fills);
    const auto tags = tags_of(f.text);
    const auto kinds = values(tags, 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "SOLID"), static_cast<long>(c.solids));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "POLYLINE"), static_cast<long>(c.polylines));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "VERTEX"), static_cast<long>(c.vertices));
    // The count is compared with 0 for the outlined fills too, so the "solid" key has to be
    // present with 0 and may not be missing: a missing key would read as null, which is not equal
    // to 0.
    EXPECT_EQ(f.counts["solid"], c.solids);
  }
  // Corners of the clockwise square come out counter-clockwise, in drawing
  // units (scale 2), the third repeated as the fourth.
  const std::vector<Fill> fills{make_fill(red, {Ring(sq.rbegin(), sq.rend())})};
  const R12File f = r12_of(plan_of({}, opts(2), fills), fills);
  const std::string solid = f.text.substr(f.text.find("0\nSOLID\n"));
  // Cuts out the first SOLID alone. Its 15 groups are the entity name, layer and colour followed
  // by four corners of three groups each, so the corners start at 3, 6, 9 and 12.
  const auto t = tags_of(solid.substr(0, solid.find("0\nSOLID\n", 1)));
  ASSERT_EQ(t.size(), 15u);
  EXPECT_EQ(t[1], Tag(8, "HATCH_Red"));
  EXPECT_EQ(t[2], Tag(62, "1"));
  auto pt = [&](size_t i) { return std::pair(std::stod(t[i].second), std::stod(t[i + 1].second)); };
  const auto a = pt(3), b = pt(6), c = pt(9);
  // The cross product of the first three corners has to be positive, which means
  // counter-clockwise, although the ring was given clockwise.
  EXPECT_GT((b.first - a.first) * (c.second - a.second) - (b.second - a.second) * (c.first - a.first), 0);
  EXPECT_EQ(t[12].second, t[9].second);
  EXPECT_EQ(t[13].second, t[10].second);
  EXPECT_NE(solid.find("20.000"), std::string::npos);
}

TEST(R12, TablesAndLayerNames) {
  // One named layer is enough to put the whole plan in pdf mode, so the first style, which names
  // none, goes to PDF_Red. The two "Mur" names differ in their accents alone and become the same
  // text in ASCII. The name of two blanks becomes "0".
  const std::vector<Style> styles{style({255, 0, 0}, 0.25), style({0, 0, 0}, 0.5, "Mur \xC3\xA9t\xC3\xA9"),
                                  style({0, 0, 0}, 0.5, "Mur \xC3\xA8t\xC3\xA8"), style({0, 0, 0}, 0.5, "  ")};
  const std::vector<Fill> fills{make_fill({255, 0, 0}, {{{0, 0}, {1, 0}, {1, 1}}}, "")};
  const std::vector<TextItem> texts{text("x")};
  const Plan p = plan_of(styles, opts(), fills, texts);
  ASSERT_EQ(p.mode, "pdf");
  const EntitySet ents{{1, {line(0, 0, 100, 100, 0)}}, {3, {line(0, 0, 100, 100, 0)}}};
  const R12File f = r12_of(p, fills, ents, {}, texts);
  const std::string layers = f.text.substr(f.text.find("2\nLAYER\n"));
  // The first value is the name of the table itself, which also stands in group 2. The layers
  // follow by name and not in the order the plan registered them: PDF_Red was registered first but
  // comes after "Mur _t_".
  const auto lt = tags_of(layers.substr(0, layers.find("0\nENDTAB")));
  // The plan's "0" (a name of blanks) is not declared twice; what ASCII
  // cannot hold becomes "_" ("?" is not allowed in layer names), and the two
  // names that collapse to one are declared once.
  EXPECT_EQ(values(lt, 2), (std::vector<std::string>{"LAYER", "0", "HATCH_Red", "Mur _t_", "PDF_Red", "PDF_TEXT"}));
  // The first group 70 is the number of declared layers: "0" and the four names after it. Names
  // that collapsed into one count once.
  EXPECT_EQ(values(lt, 70).front(), "5");
  const auto tags = tags_of(f.text);
  // Entities have to use the same ASCII spelling as the layer table, otherwise they would refer to
  // a layer that is not declared. One line was filed under that style, hence the count of 1.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), Tag(8, "Mur _t_")), 1);
  EXPECT_EQ(f.text.find('\xC3'), std::string::npos);
  EXPECT_EQ(f.text.find('\r'), std::string::npos);
  // Without dashed styles the LTYPE table holds CONTINUOUS alone.
  const std::string ltype = f.text.substr(f.text.find("2\nLTYPE\n"));
  EXPECT_EQ(ltype.substr(0, ltype.find("0\nLTYPE")), "2\nLTYPE\n70\n1\n");
  EXPECT_EQ(f.counts, Json({{"line", 2}, {"text", 1}, {"solid", 1}}));
  EXPECT_TRUE(f.text.starts_with("0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1009\n"));
  EXPECT_TRUE(f.text.ends_with("0\nENDSEC\n0\nEOF\n"));
}

// A picture's layer name is made safe like every other layer name: a line
// break in it must not break the group structure of the layer table, and
// the name the plan registers is the one the picture is written on.
TEST(R12, LayerNameWithALineBreak) {
  ImageItem im;
  im.layer = "Photo\nscan\r";
  // The line break inside the name becomes "_" and the carriage return at its end is removed. R12
  // writes no pictures, but the layer the plan registered for one is still declared in the table.
  const Plan p = plan_of({}, opts(), {}, {}, {im});
  EXPECT_EQ(p.image_layer, std::vector<std::string>{"Photo_scan"});
  ASSERT_EQ(p.layers.size(), 1u);
  EXPECT_EQ(p.layers[0].name, "Photo_scan");
  const R12File f = r12_of(p, {});
  const std::string layers = f.text.substr(f.text.find("2\nLAYER\n"));
  EXPECT_EQ(values(tags_of(layers.substr(0, layers.find("0\nENDTAB"))), 2),
            (std::vector<std::string>{"LAYER", "0", "Photo_scan"}));
  EXPECT_TRUE(f.text.ends_with("0\nENDSEC\n0\nEOF\n"));
}

TEST(R12, LinetypeTable) {
  // At scale 1 the first pattern has a total length of 3 in group 40, and group 73 gives the
  // number of elements. Dashes are positive and gaps negative, so 2 and 1 become 2.000 and -1.000.
  const Plan p = plan_of({style({0, 0, 0}, 0.25, "", std::vector<double>{2, 1}),
                          style({0, 0, 0}, 0.25, "", std::vector<double>{1e-9, 1e-9})});
  const R12File f = r12_of(p, {});
  const std::string lt = f.text.substr(f.text.find("0\nLTYPE\n2\nPDF_DASH_1"));
  EXPECT_EQ(lt.substr(0, lt.find("0\nENDTAB")),
            "0\nLTYPE\n2\nPDF_DASH_1\n70\n0\n3\nPDF dash\n72\n65\n73\n2\n40\n3.000\n49\n2.000\n49\n-1.000\n"
            // A pattern that vanished at 6 decimals: declared solid, so the
            // entities naming it still find it.
            "0\nLTYPE\n2\nPDF_DASH_2\n70\n0\n3\nPDF dash\n72\n65\n73\n0\n40\n0.0\n");
}

// The writer works on a ".part" file and puts it in place of the target after a complete write.
// Each failing case here therefore has to leave the earlier content, and the last write shows that
// replacing an existing file works.
TEST(R12, FailureLeavesTheTargetAlone) {
  TempDir dir;
  const std::string path = (dir / "page.dxf").string();
  write_file(path, "earlier");
  const Plan p = plan_of({style({0, 0, 0})});
  // An entity of a style the plan does not know fails the write midway.
  EXPECT_THROW(write_r12(path, p, {{5, {line(0, 0, 1, 1, 0)}}}, {}, {}, {}, {0, 0, 1, 1}), Failure);
  EXPECT_EQ(read_file(path), "earlier");
  EXPECT_FALSE(fs::exists(path + ".part"));
  // A folder that does not exist.
  EXPECT_THROW(write_r12((dir / "no" / "page.dxf").string(), p, {}, {}, {}, {}, {0, 0, 1, 1}), Failure);
  // Success replaces the earlier file.
  write_r12(path, p, {}, {}, {}, {}, {0, 0, 1, 1});
  EXPECT_TRUE(read_file(path).starts_with("0\nSECTION"));
}

// ------------------------------------------------------- R2000 to R2018

struct DxfFile {
  std::string text;
  Json counts;
};

// The defaults let a test name just the content it needs. Fills and pictures must be the ones the
// plan was made from, because the writer takes their layers from the plan by index.
DxfFile dxf_of(const Plan& plan, const EntitySet& ents = {}, const std::vector<int64_t>& dots = {},
               const std::vector<Fill>& fills = {}, const std::vector<TextItem>& texts = {},
               const std::vector<ImageItem>& images = {}, const std::string& version = "2010") {
  TempDir dir;
  const std::string path = (dir / "page.dxf").string();
  DxfFile f;
  f.counts = write_dxf(path, plan, ents, dots, fills, texts, images, {0, 0, 420, 297}, version);
  f.text = read_file(path);
  EXPECT_FALSE(fs::exists(path + ".part"));
  return f;
}

// Text of the ENTITIES section, between its header and its ENDSEC.
std::string entities_section(const std::string& dxf) {
  // The search includes "0 SECTION" because a layer may itself be called ENTITIES and stand
  // earlier in the layer table. The header searched for is 21 characters long, which is the offset
  // used below. A file without the section gives an empty string, the same as an empty section.
  const size_t b = dxf.find("0\nSECTION\n2\nENTITIES\n");
  const size_t e = dxf.find("0\nENDSEC\n", b);
  return b == std::string::npos ? "" : dxf.substr(b + 21, e - b - 21);
}

TEST(WriteDxf, ReleasesTrueColourAndEncoding) {
  const Rgb orange{200, 100, 50};
  const std::vector<Style> styles{style(orange, 0.5, "Mur \xC3\xA9t\xC3\xA9")};
  const std::vector<Fill> fills{make_fill(orange, {{{0, 0}, {10, 0}, {10, 10}}})};
  std::vector<TextItem> texts{text("caf\xC3\xA9")};
  texts[0].rgb = orange;
  const Plan p = plan_of(styles, opts(), fills, texts);
  const EntitySet ents{{0, {line(0, 0, 100, 100, 0)}}};
  struct Case {
    const char* version;
    const char* acadver;
    const char* release;
    bool truecolor, utf8;
  };
  // True colour and UTF-8 begin at different releases: 2004 has the first but not the second, 2000
  // has neither. A name the writer does not know, such as "R14", and an empty one both fall back
  // to R2010.
  const Case cases[] = {
      {"2018", "AC1032", "R2018", true, true},   {"2013", "AC1027", "R2013", true, true},
      {"2010", "AC1024", "R2010", true, true},   {"2007", "AC1021", "R2007", true, true},
      {"2004", "AC1018", "R2004", true, false},  {"2000", "AC1015", "R2000", false, false},
      {"R14", "AC1024", "R2010", true, true},    {"", "AC1024", "R2010", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const DxfFile f = dxf_of(p, ents, {}, fills, texts, {}, c.version);
    const auto tags = tags_of(f.text);
    const auto ver = std::find(tags.begin(), tags.end(), Tag(9, "$ACADVER"));
    ASSERT_NE(ver, tags.end());
    EXPECT_EQ((ver + 1)->second, c.acadver);
    EXPECT_EQ(f.counts["dxf_version"], c.release);
    // Group 420 on the layer-less entities, the hatch and the text, or nowhere.
    EXPECT_EQ(values(tags, 420).empty(), !c.truecolor);
    if (c.truecolor) {
      EXPECT_GE(values(tags, 420).size(), 3u);
    }
    const std::string layer = c.utf8 ? "Mur \xC3\xA9t\xC3\xA9" : "Mur \xE9t\xE9";
    // The name has to occur once as a reference from the single line (group 8) and once as a
    // declaration in the layer table (group 2), both in the bytes of the release's encoding.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), Tag(8, layer)), 1);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), Tag(2, layer)), 1);
    // Texts end the stream, so the last group 1 of the section is the text value.
    EXPECT_EQ(values(tags_of(entities_section(f.text)), 1).back(), c.utf8 ? "caf\xC3\xA9" : "caf\\U+00E9");
  }
}

TEST(WriteDxf, EmptyPage) {
  const DxfFile f = dxf_of(plan_of({}));
  // "hatch", "image" and "layers" are reported even when they are 0, whereas kinds from the
  // stream, such as "line", are missing when none was written.
  EXPECT_EQ(f.counts, Json({{"hatch", 0}, {"image", 0}, {"layers", 0}, {"dxf_version", "R2010"}}));
  EXPECT_EQ(entities_section(f.text), "");
  EXPECT_TRUE(f.text.ends_with("0\nEOF\n"));
}

// The stream's handles lie in a gap of 64 unused handles on either side, and
// $HANDSEED is above everything.
TEST(WriteDxf, HandleReserve) {
  const std::vector<Fill> fills{make_fill({255, 0, 0}, {{{0, 0}, {10, 0}, {10, 10}}})};
  const Plan p = plan_of({style({0, 0, 0})}, opts(), fills, {text("x")});
  EntitySet ents;
  for (int i = 0; i < 300; ++i) ents[0].push_back(line(0, 0, i, i, i));
  const std::vector<int64_t> dots{1, 1, 0, 0};
  const DxfFile f = dxf_of(p, ents, dots, fills, {text("x")});
  const auto tags = tags_of(f.text);
  const std::string body = entities_section(f.text);
  // Skips the hatch, which stands before the stream and takes its handle from the document. From
  // the first LINE on there are 300 lines, 1 point and 1 text, which makes the 302 handles
  // expected below.
  const auto streamed = tags_of(body.substr(body.find("0\nLINE\n")));
  const auto sh = values(streamed, 5);
  ASSERT_EQ(sh.size(), 302u);
  const int64_t h0 = hexval(sh.front()), n = 302;
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hexval(sh[static_cast<size_t>(i)]), h0 + i);
  // Every handle: groups 5 and 105, but for the value of $HANDSEED itself.
  std::vector<int64_t> all;
  // The value of $HANDSEED is stored in group 5 like an ordinary handle but names the next free
  // one, so it is left out. Group 105 is where a DIMSTYLE entry keeps its handle.
  for (size_t i = 0; i < tags.size(); ++i)
    if ((tags[i].first == 5 || tags[i].first == 105) && !(i > 0 && tags[i - 1].second == "$HANDSEED"))
      all.push_back(hexval(tags[i].second));
  std::set<int64_t> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());
  int64_t below = 0;
  for (int64_t h : all) {
    if (h >= h0 && h < h0 + n) continue;
    // The upper bound applies to document handles given out after the reserve, the lower one to
    // those given out before. Either side has to keep a distance of 64 from the streamed range.
    EXPECT_TRUE(h < h0 - 64 || h >= h0 + n + 64) << std::hex << h;
    if (h < h0) below = std::max(below, h);
  }
  // The document's handles run up to the one the reserve took and left
  // unused: the generator stood at h0 - 64 (for 2F0, the stream starts at 330).
  EXPECT_EQ(below, h0 - 65);
  const auto seed = std::find(tags.begin(), tags.end(), Tag(9, "$HANDSEED"));
  ASSERT_NE(seed, tags.end());
  EXPECT_GT(hexval((seed + 1)->second), *std::max_element(all.begin(), all.end()));
  EXPECT_GE(hexval((seed + 1)->second), h0 + n + 1);
  // Every streamed entity names the model-space block record as its owner.
  const auto owners = values(streamed, 330);
  EXPECT_EQ(std::set<std::string>(owners.begin(), owners.end()).size(), 1u);
}

// The reserve taken from a generator standing at 2F0, with 20 (hex 14)
// streamed entities: the stream takes 330 to 343, the document's next handle
// is 330 + 14 + 40 = 384, and $HANDSEED says so, above every streamed one.
TEST(WriteDxf, HandleReserveFrom2F0) {
  dxf::Document doc(dxf::Release::R2010);
  // The next handle is set after the document was built, so the handles it already holds stay
  // below 2F0. The check at the end of the test depends on that.
  doc.set_next_handle(0x2F0);
  const Plan p = plan_of({style({0, 0, 0})});
  EntitySet ents;
  for (int i = 0; i < 20; ++i) ents[0].push_back(line(0, 0, i, i, i));
  // The reserve has to be made before serialising, because $HANDSEED stands in the header, which
  // is written before the entities are streamed.
  doc.reserve_stream_handles(static_cast<dxf::Handle>(count_stream(ents, {}, {})));
  // next() reports the coming handle without taking it: left() still gives the full 20 on the
  // following line.
  EXPECT_EQ(doc.stream_handles().next(), 0x330u);
  EXPECT_EQ(doc.stream_handles().left(), 20u);
  dxf::TagCollector out;
  StreamResult res;
  int calls = 0;
  // The serialiser calls this once, at the place of the ENTITIES section, and hands over the block
  // reserved above. The counter makes sure the stream is neither skipped nor repeated.
  dxf::serialise(doc, out, [&](dxf::TagSink& s, dxf::HandleBlock& handles) {
    ++calls;
    res = detail::stream_entities(s, p, ents, {}, {}, handles, doc.modelspace_handle());
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(res.handles, 20);
  // Asking for a new handle after the file was written has to give the value the file states as
  // $HANDSEED.
  EXPECT_EQ(doc.new_handle(), 0x384u);

  const std::string text = out.text();
  const auto streamed = tags_of(entities_section(text));
  // The section holds the stream and ends after it.
  EXPECT_EQ(values(streamed, 0), std::vector<std::string>(20, "LINE"));
  const auto handles = values(streamed, 5);
  ASSERT_EQ(handles.size(), 20u);
  EXPECT_EQ(handles.front(), "330");
  EXPECT_EQ(handles.back(), "343");
  EXPECT_EQ(values(streamed, 330), std::vector<std::string>(20, dxf::hex(doc.modelspace_handle())));

  const auto tags = tags_of(text);
  const auto seed = std::find(tags.begin(), tags.end(), Tag(9, "$HANDSEED"));
  ASSERT_NE(seed, tags.end());
  EXPECT_EQ(*(seed + 1), Tag(5, "384"));
  // The document's own handles lie below the reserve.
  for (size_t i = 0; i < tags.size(); ++i) {
    // Leaves out the seed and the handles of the streamed lines, which follow directly on their "0
    // LINE" tag. The test of the code comes first, so tags[i - 1] is not read for i = 0, where the
    // file starts with a group 0.
    if (tags[i].first == 5 && tags[i - 1] != Tag(9, "$HANDSEED") && tags[i - 1] != Tag(0, "LINE")) {
      EXPECT_LT(hexval(tags[i].second), 0x2F0);
    }
  }
}

// A stream that writes more entities than it reserved handles for fails
// rather than reuse a handle.
TEST(WriteDxf, StreamBeyondItsReserveFails) {
  dxf::Document doc(dxf::Release::R2010);
  const Plan p = plan_of({style({0, 0, 0})});
  const EntitySet ents{{0, {line(0, 0, 1, 1, 0), line(0, 0, 2, 2, 1)}}};
  // One handle is reserved for two lines, so the second line is the one that has to fail. The
  // error comes from the block of handles as dxf::Error, not as the Failure that the plan and the
  // writers raise.
  doc.reserve_stream_handles(1);
  dxf::TagCollector out;
  EXPECT_THROW(dxf::serialise(doc, out,
                              [&](dxf::TagSink& s, dxf::HandleBlock& handles) {
                                detail::stream_entities(s, p, ents, {}, {}, handles, doc.modelspace_handle());
                              }),
               dxf::Error);
}

TEST(WriteDxf, ALayerNamedEntities) {
  const Plan p = plan_of({style({0, 0, 0}, 0.25, "ENTITIES")});
  ASSERT_EQ(p.style_attr[0].layer, "ENTITIES");
  const DxfFile f = dxf_of(p, {{0, {line(0, 0, 100, 100, 0)}}});
  EXPECT_EQ(tags_of(entities_section(f.text)).front(), Tag(0, "LINE"));
  const std::string layers = f.text.substr(f.text.find("2\nLAYER\n"));
  EXPECT_NE(layers.find("2\nENTITIES\n"), std::string::npos);
  EXPECT_LT(layers.find("2\nENTITIES\n"), layers.find("0\nENDTAB\n"));
}

TEST(WriteDxf, HatchesPicturesAndLayerZero) {
  const Ring sq{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Ring hole{{2, 2}, {2, 8}, {8, 8}, {8, 2}};
  // The first fill has a ring of two points, which bounds no area, so no hatch is written for it.
  // The second keeps the square and its hole and drops the single point, which leaves the 2
  // boundary paths counted below.
  const std::vector<Fill> fills{make_fill({255, 0, 0}, {{{0, 0}, {1, 1}}}, "", 1),
                                make_fill({0, 0, 255}, {sq, hole, {{5, 5}}}, "", 7)};
  ImageItem im;
  im.file = "pic.png";
  im.w = 1000, im.h = 500;
  // The picture has the same paint order as the second fill. At equal order the hatch is written
  // first, as the expected sequence HATCH, IMAGE, IMAGE shows.
  im.seq = 7;
  im.tl = {10, 60}, im.tr = {110, 60}, im.bl = {10, 10};
  // A PDF layer of blanks is layer "0": in the plan, not declared again.
  const Plan p = plan_of({style({0, 0, 0}, 0.25, "  ")}, opts(), fills, {}, {im, im});
  ASSERT_EQ(p.layers.front().name, "0");
  const DxfFile f = dxf_of(p, {{0, {line(0, 0, 1, 1, 0)}}}, {}, fills, {}, {im, im});
  EXPECT_EQ(f.counts["hatch"], 1);
  EXPECT_EQ(f.counts["image"], 2);
  // The count is the number of layers in the plan and includes "0", even though that layer is not
  // declared a second time.
  EXPECT_EQ(f.counts["layers"], p.layers.size());
  const auto body = tags_of(entities_section(f.text));
  // The line has paint order 0, lower than the hatch and the pictures, and still comes last: the
  // sorted order of fills and pictures ends before the stream begins.
  EXPECT_EQ(values(body, 0), (std::vector<std::string>{"HATCH", "IMAGE", "IMAGE", "LINE"}));
  const std::string hatch = entities_section(f.text);
  EXPECT_EQ(values(tags_of(hatch.substr(0, hatch.find("0\nIMAGE\n"))), 91),
            std::vector<std::string>{"2"});  // boundary paths
  const auto tags = tags_of(f.text);
  // The picture is placed twice from one path, so two IMAGE entities share one definition.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), Tag(0, "IMAGEDEF")), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), Tag(2, "0")), 1);
  // The picture of 1000 x 500 pixels from (10, 60), (110, 60), (10, 10) mm:
  // inserted at (10, 10), one pixel 0.1 along x (U) and 0.1 along y (V).
  const auto image = std::find(body.begin(), body.end(), Tag(0, "IMAGE"));
  ASSERT_NE(image, body.end());
  std::map<int, double> g;
  for (auto it = image + 1; it != body.end() && it->first != 0; ++it)
    if (it->first >= 10 && it->first <= 33 && !g.count(it->first)) g[it->first] = std::stod(it->second);
  const std::map<int, double> want{{10, 10}, {20, 10}, {30, 0}, {11, 0.1}, {21, 0}, {31, 0},
                                   {12, 0},  {22, 0.1}, {32, 0}, {13, 1000}, {23, 500}};
  for (const auto& [code, v] : want) EXPECT_NEAR(g[code], v, 1e-12) << code;
}

// A picture lies on the layer the plan registered for it, made safe like
// every layer name; a plan made for other pictures is refused.
TEST(WriteDxf, PictureOnItsPlannedLayer) {
  ImageItem im;
  im.file = "/out/scan.png";
  im.w = 4, im.h = 2;
  im.tl = {0, 2}, im.tr = {4, 2}, im.bl = {0, 0};
  im.layer = "Scans/2024";
  const Plan p = plan_of({}, opts(), {}, {}, {im});
  const DxfFile f = dxf_of(p, {}, {}, {}, {}, {im});
  const auto body = tags_of(entities_section(f.text));
  EXPECT_EQ(values(body, 8), std::vector<std::string>{"Scans_2024"});
  const std::string layers = f.text.substr(f.text.find("2\nLAYER\n"));
  const auto names = values(tags_of(layers.substr(0, layers.find("0\nENDTAB"))), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Scans_2024"), 1);
  // The plan holds a layer for one picture. Given two, the writer has to refuse before a picture
  // is written without a planned layer.
  EXPECT_THROW(dxf_of(p, {}, {}, {}, {}, {im, im}), Failure);
}

// Regression (issue 41): an IMAGEDEF names its picture by file name alone,
// whatever folder the picture was saved in, so the reference holds when the
// folder moves; two pictures share a definition only when their paths do.
TEST(WriteDxf, PictureNamedBesideTheFile) {
  // Both slashes and backslashes separate folders, whatever platform the test runs on, and a name
  // without a folder is kept whole. Blanks and brackets in the name stay as they are.
  const struct {
    const char* file;
    const char* name;
  } cases[] = {
      {"/out/plan_image_01.png", "plan_image_01.png"},
      {"C:\\Drawings\\Plan (2)_image_01.png", "Plan (2)_image_01.png"},
      {"relative/dir/p_image_02.png", "p_image_02.png"},
      {"bare.png", "bare.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ImageItem im;
    im.file = c.file;
    im.w = 4, im.h = 2;
    im.tl = {0, 2}, im.tr = {4, 2}, im.bl = {0, 0};
    const Plan p = plan_of({}, opts(), {}, {}, {im});
    const auto tags = tags_of(dxf_of(p, {}, {}, {}, {}, {im}).text);
    const auto def = std::find(tags.begin(), tags.end(), Tag(0, "IMAGEDEF"));
    ASSERT_NE(def, tags.end());
    // The search starts at the definition itself, so the group 1 it finds is the file name and not
    // an earlier text value in the header.
    const auto file = std::find_if(def, tags.end(), [](const Tag& t) { return t.first == 1; });
    ASSERT_NE(file, tags.end());
    EXPECT_EQ(file->second, c.name);
  }
}

// A dash pattern that vanishes at 6 decimals is declared as a solid line, so
// the entities that name it find it.
TEST(WriteDxf, VanishedDashDeclaredSolid) {
  const Plan p = plan_of({style({0, 0, 0}, 0.25, "", std::vector<double>{1e-9, 1e-9})});
  const DxfFile f = dxf_of(p, {{0, {line(0, 0, 1, 1, 0)}}});
  const auto tags = tags_of(f.text);
  const auto lt = std::find(tags.begin(), tags.end(), Tag(2, "PDF_DASH_1"));
  ASSERT_NE(lt, tags.end());
  // The next group 0 starts another record, so the two checks below look at this linetype alone:
  // it has to state 0 elements and contain no group 49.
  const auto end = std::find_if(lt, tags.end(), [](const Tag& t) { return t.first == 0; });
  EXPECT_NE(std::find(lt, end, Tag(73, "0")), end);
  EXPECT_EQ(std::find_if(lt, end, [](const Tag& t) { return t.first == 49; }), end);
  // The line still names PDF_DASH_1. If the linetype were left out of the table, this reference
  // would point at nothing.
  EXPECT_EQ(values(tags_of(entities_section(f.text)), 6), std::vector<std::string>{"PDF_DASH_1"});
}

TEST(WriteDxf, FailureLeavesTheTargetAlone) {
  TempDir dir;
  const std::string path = (dir / "page.dxf").string();
  write_file(path, "earlier");
  const Plan p = plan_of({style({0, 0, 0})});
  // Style 3 is not in the plan, which makes the stream fail after the earlier sections have been
  // produced. The version argument is left to its default here.
  EXPECT_THROW(write_dxf(path, p, {{3, {line(0, 0, 1, 1, 0)}}}, {}, {}, {}, {}, {0, 0, 1, 1}), Failure);
  EXPECT_EQ(read_file(path), "earlier");
  EXPECT_FALSE(fs::exists(path + ".part"));
  write_r2010(path, p, {}, {}, {}, {}, {}, {0, 0, 1, 1});
  EXPECT_NE(read_file(path).find("AC1024"), std::string::npos);
}

// ------------------------------------------------- independent reader

// A page with every kind of content the writers produce.
struct Page {
  // The members match the arguments of the writers, and styles are referred to by index: the keys
  // of `ents` and the third number of each point are places in this list.
  std::vector<Style> styles;
  EntitySet ents;
  std::vector<int64_t> dots;
  std::vector<Fill> fills;
  std::vector<TextItem> texts;
  std::vector<ImageItem> images;
};

// `pdf_layers` decides the mode of the plan made from the page: with layer names it becomes pdf,
// without them color_width. The fourth style names no layer in either case. The result depends on
// the arguments alone, so the test can rebuild the same page when it checks the files.
Page full_page(const std::string& picture, bool pdf_layers) {
  Page pg;
  pg.styles = {style({0, 0, 0}, 0.25, pdf_layers ? "Walls/Outer" : ""),
               style({200, 100, 50}, 0.35, pdf_layers ? "Cotes \xC3\xA9t\xC3\xA9" : "",
                     std::vector<double>{2, 1}),
               style({255, 0, 0}, 0, pdf_layers ? "Wide" : "", std::nullopt, true),
               style({0, 0, 255}, 0.5, "")};
  pg.ents[0] = {line(1000, 2000, 5000, 2000, 1),
                poly(EntityKind::Pl, {0, 0, 1000, 0, 1000, 1000}, {}, false, 0, 2)};
  pg.ents[1] = {poly(EntityKind::Pl, {2000, 2000, 3000, 2000, 3000, 3000, 2000, 3000}, {0.5, 0, -0.25, 0},
                     true, 0, 3)};
  // Bulge 0.41421356 is the tangent of 22.5 degrees, a quarter circle. The width of 50 is half a
  // millimetre on paper.
  pg.ents[2] = {poly(EntityKind::Wpl, {4000, 4000, 6000, 4000, 6000, 5000}, {0, 0.41421356, 0}, false, 50, 4),
                round(EntityKind::Donut, 10000, 10000, 500, 5, 0, 0, 100)};
  // The arc has paint order 0, the lowest of the page, though its style is the last. In the files
  // it therefore has to come before all other streamed entities.
  pg.ents[3] = {round(EntityKind::Circle, 15000, 15000, 1234, 6),
                round(EntityKind::Arc, 20000, 15000, 800, 0, -90, 45)};
  pg.dots = {500, 600, 0, 9, 700, 800, 3, 1};
  TextItem t1 = text("Plan \xC3\xA9tage", 30, 40);
  // The end point is worked out from the angle: 50 mm to the right and 50 * tan(30 degrees) up, so
  // that the fitted line agrees with the rotation of 30 set below. A reader may derive one from
  // the other.
  t1.x2 = 80, t1.y2 = 40 + 50 * std::tan(M_PI / 6);
  t1.rot = 30;
  t1.bold = true;
  t1.rgb = {200, 100, 50};
  TextItem t2 = text("a^b \xE2\x82\xAC", 50, 50);
  t2.wf = 0.8;
  // These characters are missing from code page 1252, so the releases before 2007 can hold them as
  // escapes alone.
  TextItem t3 = text("\xE4\xB8\xAD\xE6\x96\x87", 60, 60);
  pg.texts = {t1, t2, t3};
  const Ring sq{{100, 100}, {150, 100}, {150, 150}, {100, 150}};
  const Ring hole{{110, 110}, {110, 140}, {140, 140}, {140, 110}};
  // Paint orders 1 and 10 lie on either side of the picture's 5, so the picture has to appear
  // between the two hatches. The second fill has a hole, which R12 writes as outlines.
  pg.fills = {make_fill({255, 0, 0}, {sq}, pdf_layers ? "Fills" : "", 1),
              make_fill({10, 200, 30}, {{{200, 100}, {300, 100}, {300, 200}, {200, 200}},
                                        {{220, 120}, {220, 180}, {280, 180}, {280, 120}}}, "", 10)};
  ImageItem im;
  im.file = picture;
  im.w = 4, im.h = 2;
  im.seq = 5;
  im.tl = {10, 60}, im.tr = {110, 60}, im.bl = {10, 10};
  pg.images = {im};
  return pg;
}

// All files go to one run of the script, which saves starting Python for each. The result is an
// array in the order of the arguments, so the caller can pair both lists by index.
Json read_back(const std::vector<std::string>& files) {
  std::vector<std::string> argv{PLOTMILL_PYTHON, std::string(PLOTMILL_SOURCE_DIR) + "/tests/read_page_dxf.py"};
  argv.insert(argv.end(), files.begin(), files.end());
  const auto r = testsupport::run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return Json::parse(r.out);
}

// The colour a reader draws an entity in, from what ezdxf read: its true
// colour, else its ACI, else (by layer) its layer's. ACI 7, the foreground
// colour, comes out black on the white paper the other readers assume.
std::array<int, 3> shown_colour(const Json& e, const Json& layers) {
  // Takes a packed 0xRRGGBB value apart. The shift binds tighter than the "&", so each part is
  // shifted down first and then cut to 8 bits.
  auto split = [](int64_t v) { return std::array<int, 3>{int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)}; };
  auto aci = [&](int i) { return i == 7 ? std::array<int, 3>{0, 0, 0} : split(dxf::aci_palette()[i]); };
  if (!e["true_color"].is_null()) return split(e["true_color"]);
  const Json c = e["color"];
  // 256 means by layer and 0 by block, so neither is a colour of its own. Together with a null
  // they lead on to the layer, which has to be in the table the caller passes.
  if (c.is_number() && c != 0 && c != 256) return aci(c);
  const Json& l = layers[e["layer"].get<std::string>()];
  return l["true_color"].is_null() ? aci(l["color"]) : split(l["true_color"]);
}

// The ACI an entity resolves to (its own, else its layer's), or 0 when it
// resolves to a true colour.
int resolved_aci(const Json& e, const Json& layers) {
  // 0 can stand for "true colour" because an entity whose own colour is 0 goes on to its layer.
  // Callers use the result to decide whether a reader's palette can be compared.
  if (!e["true_color"].is_null()) return 0;
  const Json c = e["color"];
  if (c.is_number() && c != 0 && c != 256) return c;
  const Json& l = layers[e["layer"].get<std::string>()];
  return l["true_color"].is_null() ? l["color"].get<int>() : 0;
}

// The rings of a WKT geometry as (x, y) points; a z is dropped.
std::vector<std::vector<std::array<double, 2>>> wkt_rings(const std::string& wkt) {
  std::vector<std::vector<std::array<double, 2>>> rings;
  // Matches a pair of brackets with no bracket inside, the innermost level. POLYGON ((a),(b)) thus
  // gives two rings, and a POINT or LINESTRING gives one.
  static const std::regex RING(R"(\(([^()]*)\))");
  for (std::sregex_iterator it(wkt.begin(), wkt.end(), RING), end; it != end; ++it) {
    rings.emplace_back();
    std::stringstream tuples((*it)[1].str());
    std::string t;
    while (std::getline(tuples, t, ',')) {
      std::istringstream xy(t);
      std::array<double, 2> p{};
      xy >> p[0] >> p[1];
      rings.back().push_back(p);
    }
  }
  return rings;
}

// Checks the first points of a ring against ezdxf's points.
void expect_points(const std::vector<std::array<double, 2>>& ring, const Json& pts) {
  // The ring may be longer than the list, since WKT repeats the first point to close a polygon.
  // ASSERT leaves this helper alone, so the calling test goes on with its next check.
  ASSERT_GE(ring.size(), pts.size());
  for (size_t j = 0; j < pts.size(); ++j) {
    EXPECT_NEAR(ring[j][0], pts[j][0].get<double>(), 1e-9) << j;
    EXPECT_NEAR(ring[j][1], pts[j][1].get<double>(), 1e-9) << j;
  }
}

// What one streamed or table-made entity should read back as.
struct Expect {
  // Empty fields turn checks off: without a `sid` the layer is compared as given here, with one it
  // comes from the plan's style record. An empty `xy` leaves the points unchecked.
  std::string kind;
  std::optional<int64_t> sid;  // style of a streamed entity
  std::vector<double> xy;      // drawing units
  std::string layer;           // hatches, solids, images, texts
};

TEST(Readers, EveryReleaseReadsBackWhatWasWritten) {
  const bool ezdxf = testsupport::run_command({PLOTMILL_PYTHON, "-c", "import ezdxf"}).exit_code == 0;
  if (!ezdxf) GTEST_SKIP() << "python3-ezdxf is not installed";
  TempDir dir;
  const std::string png = (dir / "pic.png").string();
  // The matrix has 2 rows and 4 columns, which matches the 4 by 2 pixels full_page states for the
  // picture.
  cv::imwrite(png, cv::Mat(2, 4, CV_8UC3, cv::Scalar(10, 200, 30)));
  const char* versions[] = {"R12", "2000", "2004", "2007", "2010", "2013", "2018"};
  struct Written {
    std::string version;
    bool pdf;
    std::string file;
  };
  std::vector<Written> written;
  for (bool pdf : {false, true}) {
    const Page pg = full_page(png, pdf);
    // Scale 2 in centimetres gives k = 0.2 and ku = 0.002. The numbers expected further down
    // follow from these two.
    const Plan plan = plan_of(pg.styles, opts(2, "cm"), pg.fills, pg.texts, pg.images);
    for (const char* v : versions) {
      const std::string file = (dir / (std::string(v) + (pdf ? "_pdf" : "_cw") + ".dxf")).string();
      const Extents ext{0, 0, 42, 29.7};
      // R12 has its own writer, which takes no pictures; the other names in the list are passed on
      // as the version.
      if (std::string(v) == "R12") write_r12(file, plan, pg.ents, pg.dots, pg.fills, pg.texts, ext);
      else write_dxf(file, plan, pg.ents, pg.dots, pg.fills, pg.texts, pg.images, ext, v);
      written.push_back({v, pdf, file});
    }
  }
  std::vector<std::string> files;
  for (const auto& w : written) files.push_back(w.file);
  const Json docs = read_back(files);
  ASSERT_EQ(docs.size(), written.size());
  // Two readers of other lineages, where installed: GDAL (per file) and
  // LibreCAD (one run printing every file to PDF).
  const bool gdal = testsupport::on_path("ogrinfo");
  const bool librecad = testsupport::on_path("librecad");
  if (librecad) {
    const auto lc = testsupport::librecad_dxf2pdf(std::vector<fs::path>(files.begin(), files.end()), dir.path());
    EXPECT_EQ(lc.exit_code, 0) << lc.out << lc.err;
  }
  if (!gdal || !librecad) std::printf("note: ogrinfo or librecad missing; their part is skipped\n");

  for (size_t di = 0; di < written.size(); ++di) {
    const Written& w = written[di];
    const Json& doc = docs[di];
    SCOPED_TRACE(w.file);
    ASSERT_FALSE(doc.contains("exception")) << doc["exception"];
    EXPECT_EQ(doc["errors"], Json::array()) << doc["errors"].dump();
    const bool r12 = w.version == "R12";
    const bool truecolor = !r12 && w.version != "2000";
    const Encoding enc = r12 ? Encoding::Ascii : (w.version == "2000" || w.version == "2004") ? Encoding::Cp1252 : Encoding::Utf8;
    const Page pg = full_page(png, w.pdf);
    const Plan plan = plan_of(pg.styles, opts(2, "cm"), pg.fills, pg.texts, pg.images);
    const double tol = 0.6e-4;  // 4 decimals in centimetres

    // Expected model space, in file order.
    std::vector<Expect> want;
    // Fills come first in R12: the plain square as two SOLIDs, the one with a hole as two
    // outlines. The later releases have one HATCH for each fill, with the picture between them by
    // paint order. Its corner at 10 mm becomes 10 * 0.2 = 2.
    if (r12) {
      want.push_back({"SOLID", {}, {}, encodable_name(plan.fill_layer[0], enc)});
      want.push_back({"SOLID", {}, {}, encodable_name(plan.fill_layer[0], enc)});
      want.push_back({"POLYLINE", {}, {}, encodable_name(plan.fill_layer[1], enc)});
      want.push_back({"POLYLINE", {}, {}, encodable_name(plan.fill_layer[1], enc)});
    } else {
      want.push_back({"HATCH", {}, {}, encodable_name(plan.fill_layer[0], enc)});
      want.push_back({"IMAGE", {}, {2, 2}, "PDF_IMAGES"});
      want.push_back({"HATCH", {}, {}, encodable_name(plan.fill_layer[1], enc)});
    }
    struct Key {
      int64_t seq, sid;
      size_t idx;
    };
    std::vector<Key> keys;
    for (const auto& [sid, recs] : pg.ents)
      for (size_t i = 0; i < recs.size(); ++i) keys.push_back({recs[i].seq, sid, i});
    // Repeats the order the stream promises: paint order, then style, then position. Points and
    // texts are added after this list because they do not take part in the sorting.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      return std::tie(a.seq, a.sid, a.idx) < std::tie(b.seq, b.sid, b.idx);
    });
    const double ku = plan.ku;
    for (const Key& k : keys) {
      const Entity& e = pg.ents.at(k.sid)[k.idx];
      Expect x{"", k.sid, {}, ""};
      switch (e.kind) {
        case EntityKind::Line: x.kind = "LINE"; x.xy = {e.x1 * ku, e.y1 * ku, e.x2 * ku, e.y2 * ku}; break;
        case EntityKind::Pl:
        case EntityKind::Wpl:
          x.kind = r12 ? "POLYLINE" : "LWPOLYLINE";
          for (double v : e.pts) x.xy.push_back(v * ku);
          break;
        case EntityKind::Donut:
          x.kind = r12 ? "POLYLINE" : "LWPOLYLINE";
          // A donut reads back as its two vertices at the ends of the horizontal diameter: (10000
          // - 500) * 0.002 = 19 and 21.
          x.xy = {(e.cx - e.r) * ku, e.cy * ku, (e.cx + e.r) * ku, e.cy * ku};
          break;
        case EntityKind::Circle: x.kind = "CIRCLE"; x.xy = {e.cx * ku, e.cy * ku}; break;
        case EntityKind::Arc: x.kind = "ARC"; x.xy = {e.cx * ku, e.cy * ku}; break;
      }
      want.push_back(x);
    }
    for (size_t i = 0; i < pg.dots.size(); i += 4)
      want.push_back({"POINT", pg.dots[i + 2], {pg.dots[i] * ku, pg.dots[i + 1] * ku}, ""});
    for (const TextItem& t : pg.texts) want.push_back({"TEXT", {}, {t.x * plan.k, t.y * plan.k}, "PDF_TEXT"});

    const Json& got = doc["entities"];
    ASSERT_EQ(got.size(), want.size()) << got.dump();
    std::set<std::string> handles;
    for (size_t i = 0; i < want.size(); ++i) {
      const Expect& x = want[i];
      const Json& g = got[i];
      SCOPED_TRACE(std::to_string(i) + " " + x.kind);
      ASSERT_EQ(g["kind"], x.kind);
      if (!r12) {
        EXPECT_TRUE(handles.insert(g["handle"].get<std::string>()).second);
      }
      // `xy` is flat while the reader gives pairs, so number j belongs to point j / 2 and
      // coordinate j % 2.
      for (size_t j = 0; j < x.xy.size() && g.contains("pts"); ++j)
        EXPECT_NEAR(g["pts"][j / 2][j % 2].get<double>(), x.xy[j], tol) << j;
      if (!x.sid) {
        EXPECT_EQ(g["layer"], x.layer);
        continue;
      }
      const StyleAttr& a = plan.style_attr[static_cast<size_t>(*x.sid)];
      EXPECT_EQ(g["layer"], encodable_name(a.layer, enc));
      for (const auto& vl : g.value("vertex_layers", Json::array())) EXPECT_EQ(vl, encodable_name(a.layer, enc));
      EXPECT_EQ(g["linetype"], a.ltype ? Json(*a.ltype) : Json());
      // An entity that takes its colour from the layer has no colour group, and the reader reports
      // null. The same holds for the true colour and the lineweight, which are also absent in the
      // releases that do not have them.
      EXPECT_EQ(g["color"], a.is_explicit ? Json(a.aci) : Json());
      EXPECT_EQ(g["true_color"], a.is_explicit && a.tc && truecolor ? Json(*a.tc) : Json());
      EXPECT_EQ(g["lineweight"], a.is_explicit && !r12 ? Json(a.lw) : Json());
    }
    if (!r12) {
      // A handle at or above the seed could be given out again by a program that goes on editing
      // the file.
      const int64_t seed = std::stoll(doc["handseed"].get<std::string>(), nullptr, 16);
      for (const auto& h : handles) EXPECT_LT(std::stoll(h, nullptr, 16), seed);
    }

    // Geometry details that the reader interprets.
    auto find = [&](const std::string& kind, size_t nth = 0) -> const Json& {
      // `nth` counts down at entities of the wanted kind alone, since the right side of "&&" is
      // skipped for the others. The static null below gives the lambda something to return by
      // reference when nothing matches.
      for (const auto& g : got)
        if (g["kind"] == kind && nth-- == 0) return g;
      static const Json none;
      ADD_FAILURE() << "no " << kind;
      return none;
    };
    const size_t first_pl = r12 ? 2 : 0;  // R12 fill outlines come first
    // By paint order the first polyline is the plain one, then come the bulged, the wide and the
    // donut, at offsets 0 to 3.
    const Json& bulged = find(r12 ? "POLYLINE" : "LWPOLYLINE", first_pl + 1);
    EXPECT_EQ(bulged["closed"], true);
    EXPECT_EQ(bulged["bulges"], Json({0.5, 0.0, -0.25, 0.0}));
    const Json& wide = find(r12 ? "POLYLINE" : "LWPOLYLINE", first_pl + 2);
    // 50 * 0.002 = 0.1 for the wide polyline. In the same way the donut's 100 gives 0.2 and the
    // circle's radius of 1234 gives 2.468.
    EXPECT_NEAR(wide["width"].get<double>(), 0.1, tol);
    EXPECT_NEAR(wide["bulges"][1].get<double>(), 0.41421356, 1e-9);
    const Json& donut = find(r12 ? "POLYLINE" : "LWPOLYLINE", first_pl + 3);
    EXPECT_EQ(donut["bulges"], Json({1.0, 1.0}));
    EXPECT_NEAR(donut["width"].get<double>(), 0.2, tol);
    EXPECT_NEAR(find("CIRCLE")["radius"].get<double>(), 2.468, tol);
    EXPECT_NEAR(find("ARC")["angles"][0].get<double>(), 270, 1e-6);
    EXPECT_NEAR(find("ARC")["angles"][1].get<double>(), 45, 1e-6);
    const Json& t1 = find("TEXT", 0);
    // The reader keeps "\U+" escapes as they are.
    const bool escape = enc != Encoding::Utf8;
    EXPECT_EQ(t1["text"], detail::txt_escape("Plan \xC3\xA9tage", escape));
    EXPECT_EQ(t1["style"], "PDF_ARIAL_BOLD");
    EXPECT_EQ(t1["halign"], 5);
    EXPECT_NEAR(t1["rotation"].get<double>(), 30, 1e-4);
    // The second point at 80 mm becomes 80 * 0.2 = 16 and the height of 2.5 mm becomes 0.5.
    EXPECT_NEAR(t1["align"][0].get<double>(), 16, tol);
    EXPECT_NEAR(t1["height"].get<double>(), 0.5, tol);
    EXPECT_EQ(t1["color"], rgb_to_aci({200, 100, 50}).first);
    EXPECT_EQ(t1["true_color"], truecolor ? Json(13132850) : Json());
    const Json& t2 = find("TEXT", 1);
    EXPECT_EQ(t2["text"], detail::txt_escape("a^b \xE2\x82\xAC", escape));
    EXPECT_NEAR(t2["width"].get<double>(), 0.8, 1e-4);
    EXPECT_EQ(find("TEXT", 2)["text"], detail::txt_escape("\xE4\xB8\xAD\xE6\x96\x87", escape));
    if (r12) {
      EXPECT_EQ(find("SOLID")["color"], 1);
    } else {
      const Json& h1 = find("HATCH", 1);
      EXPECT_EQ(h1["solid"], true);
      EXPECT_EQ(h1["paths"].size(), 2u);
      EXPECT_EQ(h1["true_color"], truecolor ? Json(rgb_int({10, 200, 30})) : Json());
      EXPECT_NEAR(h1["paths"][0][2][0].get<double>(), 60, tol);
      const Json& img = find("IMAGE");
      EXPECT_NEAR(img["pts"][0][0].get<double>(), 2, tol);
      // One pixel is 5 units along either axis: 100 mm * 0.2 = 20 over 4 pixels, and 50 mm * 0.2 =
      // 10 over 2 pixels.
      EXPECT_NEAR(img["u"][0].get<double>(), 5, 1e-9);
      EXPECT_NEAR(img["v"][1].get<double>(), 5, 1e-9);
      EXPECT_EQ(img["size"], Json({4, 2}));
      EXPECT_EQ(img["file"], "pic.png");
    }

    // Tables: layers with colours, true colours and lineweights; the dash.
    const Json& layers = doc["layers"];
    for (const PlanLayer& l : plan.layers) {
      const std::string name = encodable_name(l.name, enc);
      ASSERT_TRUE(layers.contains(name)) << name;
      EXPECT_EQ(layers[name]["color"], l.aci) << name;
      EXPECT_EQ(layers[name]["true_color"], l.tc && truecolor ? Json(*l.tc) : Json()) << name;
      // A negative lineweight such as -3 is a default and no measured width, so it is not
      // compared. R12 has no lineweights on layers.
      if (!r12 && l.lw >= 0) {
        EXPECT_EQ(layers[name]["lineweight"], l.lw) << name;
      }
    }
    EXPECT_EQ(doc["linetypes"]["PDF_DASH_1"], Json({0.4, -0.2}));

    // GDAL lists every entity but the picture, which it skips: same layer,
    // handle, linetype, text (it undoes "^ " but keeps "\U+" escapes), the
    // colour and lineweight it resolves, and the points wherever it keeps
    // them as written (arcs and bulges it turns into many points).
    if (gdal) {
      SCOPED_TRACE("ogrinfo");
      const auto ogr = testsupport::ogrinfo_dxf(w.file, enc == Encoding::Utf8);
      ASSERT_EQ(ogr.run.exit_code, 0) << ogr.run.err;
      EXPECT_EQ(ogr.run.err, "");
      // GDAL's list is shorter by the picture, so this maps its features to places in ezdxf's
      // list, which hold the same order.
      std::vector<size_t> listed;
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i]["kind"] != "IMAGE") listed.push_back(i);
      ASSERT_EQ(ogr.features.size(), listed.size()) << ogr.run.out;
      static const std::regex COLOUR("c:#([0-9a-f]{6})"), WEIGHT("w:([0-9.]+)g");
      for (size_t f = 0; f < listed.size(); ++f) {
        const Json& g = got[listed[f]];
        const testsupport::OgrFeature& of = ogr.features[f];
        const std::string kind = g["kind"];
        SCOPED_TRACE(std::to_string(f) + " " + kind);
        EXPECT_EQ(of.field("Layer"), g["layer"].get<std::string>());
        EXPECT_EQ(of.field("EntityHandle"), r12 ? "" : g["handle"].get<std::string>());
        EXPECT_EQ(of.field("Linetype"), g["linetype"].is_null() ? "" : g["linetype"].get<std::string>());
        // Its palette agrees with the standard one on the true colours and
        // the nine plain ACIs only; its shaded entries are its own.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(of.style, m, COLOUR)) << of.style;
        if (const int aci = resolved_aci(g, layers); aci == 0 || aci <= 9) {
          const auto rgb = shown_colour(g, layers);
          char hex[8];
          std::snprintf(hex, sizeof hex, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
          EXPECT_EQ(m[1].str(), hex) << of.style;
        }
        if (of.style.starts_with("PEN(")) {
          const Json& lw = g["lineweight"].is_null() ? layers[g["layer"].get<std::string>()]["lineweight"] : g["lineweight"];
          // DXF stores hundredths of a millimetre while GDAL shows millimetres: 35 becomes 0.35.
          // Where R12 has no weight, or the value is 0 or a negative default, GDAL leaves the
          // width out and 0 is expected.
          const double want_w = r12 || !lw.is_number() || lw.get<int>() <= 0 ? 0 : lw.get<int>() / 100.0;
          const double shown_w = std::regex_search(of.style, m, WEIGHT) ? std::stod(m[1]) : 0;
          EXPECT_DOUBLE_EQ(shown_w, want_w) << of.style;
        }
        const auto rings = wkt_rings(of.geometry);
        ASSERT_FALSE(rings.empty()) << of.geometry;
        if (kind == "TEXT") {
          std::string t = g["text"];
          // Removes the space after each caret, the form in which GDAL returns the text. Moving p
          // past the caret before erasing keeps the search from finding the same one again.
          for (size_t p = 0; (p = t.find("^ ", p)) != std::string::npos;) t.erase(++p, 1);
          EXPECT_EQ(of.field("Text"), t);
        }
        // Polylines with a bulge are left out of the comparison of points, because GDAL replaces
        // the curved segment by many short ones and the places in the two lists no longer match.
        const bool straight = !g.contains("bulges") || std::all_of(g["bulges"].begin(), g["bulges"].end(),
                                                                   [](const Json& b) { return b == 0.0; });
        if (kind == "HATCH") {
          ASSERT_EQ(rings.size(), g["paths"].size());
          for (size_t r = 0; r < rings.size(); ++r) expect_points(rings[r], g["paths"][r]);
        } else if (kind != "SOLID" && kind != "CIRCLE" && kind != "ARC" && straight) {
          expect_points(rings[0], g["pts"]);
        }
      }
    }

    // LibreCAD prints the file: the fills and strokes in the colours the
    // entities resolve to (like GDAL, it shares the true colours and the
    // nine plain ACIs; its shaded entries are its own), one even-odd fill
    // per hatch, and the picture.
    if (librecad) {
      SCOPED_TRACE("librecad");
      const fs::path pdf = fs::path(w.file).replace_extension(".pdf");
      ASSERT_TRUE(fs::exists(pdf));
      const std::string content = testsupport::pdf_content(pdf);
      const testsupport::PdfColours colours = testsupport::pdf_colours(content);
      // Hatches are counted before colours with shaded entries are skipped, so the total covers
      // all of them and can be compared with the number of even-odd fills on the page.
      size_t hatches = 0;
      for (const Json& g : got) {
        if (g["kind"] == "IMAGE") continue;
        const bool filled = g["kind"] == "HATCH" || g["kind"] == "SOLID";
        hatches += g["kind"] == "HATCH";
        if (resolved_aci(g, layers) > 9) continue;
        const auto rgb = shown_colour(g, layers);
        EXPECT_TRUE((filled ? colours.fill : colours.stroke).contains(rgb))
            << g["kind"] << " " << rgb[0] << " " << rgb[1] << " " << rgb[2];
      }
      size_t evenodd = 0;
      // "f*" is the PDF operator for an even-odd fill. Moving p on by one after each hit lets the
      // search go past it.
      for (size_t p = 0; (p = content.find("\nf*\n", p)) != std::string::npos; ++p) ++evenodd;
      EXPECT_EQ(evenodd, hatches);
      // "Do" paints an embedded object, which is how the picture gets into the PDF. It has to be
      // absent for R12, which holds no picture.
      EXPECT_EQ(content.find(" Do\n") != std::string::npos, !r12);
    }
  }
}
}  // namespace
}  // namespace plotmill
