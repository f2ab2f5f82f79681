// Layer plan, entity stream, R12 writer and the writer for R2000 to R2018.
#include "core/writer.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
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
  Style s;
  s.rgb = rgb;
  s.width_mm = width;
  s.layer = std::move(layer);
  s.dash_mm = std::move(dash);
  s.wide = wide;
  return s;
}

Options opts(double scale = 1.0, const char* units = "mm", const char* layers = nullptr) {
  Options o{{"scale", scale}, {"units", units}};
  if (layers) o["layers"] = layers;
  return o;
}

Fill make_fill(Rgb rgb, std::vector<Ring> polys, std::string layer = "", int64_t seq = 0) {
  Fill f;
  f.rgb = rgb;
  f.polys = std::move(polys);
  f.layer = std::move(layer);
  f.seq = seq;
  return f;
}

TextItem text(std::string s, double x = 10, double y = 20) {
  TextItem t;
  t.text = std::move(s);
  t.x = x;
  t.y = y;
  t.h = 2.5;
  return t;
}

Entity line(double x1, double y1, double x2, double y2, int64_t seq) {
  Entity e;
  e.kind = EntityKind::Line;
  e.x1 = x1, e.y1 = y1, e.x2 = x2, e.y2 = y2;
  e.seq = seq;
  return e;
}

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

Plan plan_of(const std::vector<Style>& styles, const Options& o = opts(),
             const std::vector<Fill>& fills = {}, const std::vector<TextItem>& texts = {},
             const std::vector<ImageItem>& images = {}) {
  return Plan(styles, o, fills, texts, images);
}

using Tag = std::pair<int, std::string>;

// Group-code text as (code, value) pairs.
std::vector<Tag> tags_of(const std::string& dxf) {
  std::vector<Tag> out;
  std::istringstream in(dxf);
  std::string code, value;
  while (std::getline(in, code) && std::getline(in, value)) out.emplace_back(std::stoi(code), value);
  return out;
}

std::vector<std::string> values(const std::vector<Tag>& tags, int code) {
  std::vector<std::string> v;
  for (const auto& [c, s] : tags)
    if (c == code) v.push_back(s);
  return v;
}

struct Streamed {
  std::string text;
  StreamResult res;
};

Streamed stream(const Plan& plan, const EntitySet& ents, const std::vector<int64_t>& dots = {},
                const std::vector<TextItem>& texts = {}, bool r12 = false, bool truecolor = true,
                bool unicode_text = true, int64_t first = 0x100) {
  Streamed s;
  DxfSink sink(&s.text, Encoding::Utf8);
  s.res = detail::stream_entities(sink, plan, ents, dots, texts, first, "1F", r12, truecolor, unicode_text);
  return s;
}

// ------------------------------------------------------------- the plan

TEST(Plan, UnitsScaleAndPrecision) {
  struct Case {
    const char* units;
    double scale, k;
    int prec;
  };
  const Case cases[] = {{"mm", 1, 1, 3}, {"cm", 50, 5, 4}, {"m", 100, 0.1, 6}};
  for (const auto& c : cases) {
    const Plan p = plan_of({}, opts(c.scale, c.units));
    EXPECT_EQ(p.units, c.units);
    EXPECT_DOUBLE_EQ(p.k, c.k);
    EXPECT_DOUBLE_EQ(p.ku, c.k / 100);
    EXPECT_EQ(p.prec, c.prec);
  }
  EXPECT_EQ(plan_of({}, Options{{"scale", 2}}).units, "mm");
  for (const Options& bad : {opts(1, "in"), Options{{"units", "mm"}}, Options{{"scale", "100"}},
                             opts(0), opts(-50)})
    EXPECT_THROW(plan_of({}, bad), Failure) << bad.dump();
}

TEST(Plan, LayerModes) {
  const Rgb black{0, 0, 0}, orange{200, 100, 50};
  const int orange_aci = rgb_to_aci(orange).first;
  const int orange_tc = 13132850;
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
    EXPECT_EQ(a.aci, rgb_to_aci(c.st.rgb).first);
    EXPECT_EQ(a.tc, rgb_to_aci(c.st.rgb).second ? std::nullopt : std::optional<int>(rgb_int(c.st.rgb)));
  }
}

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

  ImageItem scan;
  scan.layer = "SCAN_IMAGE";
  const Plan im = plan_of({}, opts(), {}, {}, {scan, ImageItem{}});
  ASSERT_EQ(im.layers.size(), 2u);
  EXPECT_EQ(im.layers[0].name, "SCAN_IMAGE");
  EXPECT_EQ(im.layers[1].name, "PDF_IMAGES");
}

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
  EXPECT_EQ(p.ltypes[1].pattern, (std::vector<double>{0.05, 0.05, 0.3, 0.05}));
  EXPECT_EQ(p.style_attr[0].ltype, "PDF_DASH_1");
  EXPECT_EQ(p.style_attr[1].ltype, "PDF_DASH_1");
  EXPECT_FALSE(p.style_attr[2].ltype);
  EXPECT_FALSE(p.style_attr[3].ltype);
  EXPECT_EQ(p.style_attr[4].ltype, "PDF_DASH_2");
}

TEST(Plan, EntAttrs) {
  const Rgb orange{200, 100, 50};
  const int aci = rgb_to_aci(orange).first;
  const Plan pdf = plan_of({style(orange, 0.5, "L", std::vector<double>{1, 1}), style({0, 0, 0}, 0.25, "L")});
  const std::string a = std::to_string(aci);
  EXPECT_EQ(pdf.ent_attrs(0), "8\nL\n6\nPDF_DASH_1\n62\n" + a + "\n420\n13132850\n370\n50\n");
  EXPECT_EQ(pdf.ent_attrs(0, false), "8\nL\n6\nPDF_DASH_1\n62\n" + a + "\n370\n50\n");
  EXPECT_EQ(pdf.ent_attrs(0, false, false), "8\nL\n6\nPDF_DASH_1\n62\n" + a + "\n");
  EXPECT_EQ(pdf.ent_attrs(1), "8\nL\n62\n7\n370\n25\n");
  const Plan color = plan_of({style(orange, 0.5, "", std::vector<double>{1, 1})}, opts(1, "mm", "color"));
  EXPECT_EQ(color.ent_attrs(0), "8\nOrange_C86432\n6\nPDF_DASH_1\n");
  EXPECT_THROW(color.ent_attrs(1), Failure);
}

// ------------------------------------------------------------ the stream

TEST(Stream, NumberForms) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mag(-6, 7);
  for (int i = 0; i < 200000; ++i) {
    double v = std::pow(10.0, mag(rng)) * (rng() & 1 ? -1 : 1);
    if (i % 3 == 0) v = std::round(v * 2000) / 2000;  // exact halves at 3 decimals
    for (int prec : {3, 4, 6, 8}) {
      std::string got;
      detail::append_fixed(got, v, prec);
      char want[512];
      std::snprintf(want, sizeof want, "%.*f", prec, v);
      ASSERT_EQ(got, want) << v << " prec " << prec;
    }
  }
  for (double v : {0.0, -0.0, 0.0005, 0.0015, 2.5e-4, 1e300, 123456789012.0625}) {
    std::string got;
    detail::append_fixed(got, v, 3);
    char want[512];
    std::snprintf(want, sizeof want, "%.3f", v);
    EXPECT_EQ(got, want);
  }
}

TEST(Stream, LineSnippetsPerRelease) {
  const Plan p = plan_of({style({200, 100, 50}, 0.25, "Walls")});
  const EntitySet ents{{0, {line(100, 200, 12345, -50, 1)}}};
  const std::string a = std::to_string(rgb_to_aci({200, 100, 50}).first);
  const Streamed s = stream(p, ents);
  EXPECT_EQ(s.text,
            "0\nLINE\n5\n100\n330\n1F\n100\nAcDbEntity\n8\nWalls\n62\n" + a +
                "\n420\n13132850\n370\n25\n100\nAcDbLine\n"
                "10\n1.000\n20\n2.000\n30\n0.0\n11\n123.450\n21\n-0.500\n31\n0.0\n");
  EXPECT_EQ(s.res.handles, 1);
  EXPECT_EQ(s.res.counts, Json({{"line", 1}}));
  // R2000: no true colour.
  EXPECT_EQ(stream(p, ents, {}, {}, false, false).text.find("420"), std::string::npos);
  const Streamed r12 = stream(p, ents, {}, {}, true);
  EXPECT_EQ(r12.text,
            "0\nLINE\n8\nWalls\n62\n" + a +
                "\n10\n1.000\n20\n2.000\n30\n0.0\n11\n123.450\n21\n-0.500\n31\n0.0\n");
  EXPECT_EQ(r12.res.handles, 0);
}

TEST(Stream, ArcsCirclesDonutsAndBulges) {
  const Plan p = plan_of({style({0, 0, 0}, 0.25)}, opts(1, "mm", "color"));
  const EntitySet ents{{0,
                        {round(EntityKind::Arc, 0, 0, 500, 0, -90, 0),
                         round(EntityKind::Circle, 100, 100, 250, 1),
                         round(EntityKind::Donut, 1000, 1000, 500, 2, 0, 0, 100),
                         poly(EntityKind::Pl, {0, 0, 100, 0, 100, 100}, {0, 0.5, 0}, false, 0, 3),
                         poly(EntityKind::Wpl, {0, 0, 100, 0}, {}, true, 0, 4),
                         poly(EntityKind::Wpl, {0, 0, 100, 0}, {}, false, 50, 5)}}};
  const Streamed s = stream(p, ents);
  EXPECT_EQ(s.text.substr(0, s.text.find("0\nCIRCLE")),
            "0\nARC\n5\n100\n330\n1F\n100\nAcDbEntity\n8\nBlack\n100\nAcDbCircle\n"
            "10\n0.000\n20\n0.000\n30\n0.0\n40\n5.000\n100\nAcDbArc\n50\n270.000000\n51\n0.000000\n");
  const std::string donut = s.text.substr(s.text.find("0\nLWPOLYLINE\n5\n102"));
  EXPECT_EQ(donut.substr(0, donut.find("0\nLWPOLYLINE", 1)),
            "0\nLWPOLYLINE\n5\n102\n330\n1F\n100\nAcDbEntity\n8\nBlack\n100\nAcDbPolyline\n"
            "90\n2\n70\n1\n43\n1.000\n10\n5.000\n20\n10.000\n42\n1.00000000\n"
            "10\n15.000\n20\n10.000\n42\n1.00000000\n");
  const auto tags = tags_of(s.text);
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
  EXPECT_EQ(count_stream(ents, dots, texts), 8);
  EXPECT_EQ(s.res.counts, Json({{"line", 5}, {"point", 2}, {"text", 1}}));

  const Streamed r12 = stream(p, ents, dots, texts, true);
  const auto t12 = tags_of(r12.text);
  EXPECT_TRUE(values(t12, 5).empty());
  EXPECT_TRUE(values(t12, 330).empty());
  EXPECT_TRUE(values(t12, 100).empty());
  EXPECT_EQ(r12.res.handles, 0);

  const Streamed none = stream(p, {}, {}, {});
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.res.handles, 0);
  EXPECT_EQ(none.res.counts, Json::object());

  EXPECT_THROW(stream(p, {{2, {line(0, 0, 1, 1, 0)}}}), Failure);
}

TEST(Stream, TextGroups) {
  const Plan p = plan_of({}, opts(2), {}, {text("x")});
  struct Case {
    const char* name;
    double rot, wf;
    bool fit;
    const char* g50;
    const char* g41;
  };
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
  const std::pair<const char*, const char*> plain[] = {
      {"a^b", "a^ b"}, {"a\tb", "a b"}, {"x\ny\r", "x y "}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"bad\xFF", "bad?"}};
  for (const auto& [in, out] : plain) EXPECT_EQ(detail::txt_escape(in), out) << in;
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

TEST(Sink, Encodings) {
  const std::string in = "L\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xFF";
  struct Case {
    Encoding enc;
    std::string out;
  };
  const Case cases[] = {{Encoding::Utf8, "L\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD ?"},
                        {Encoding::Cp1252, "L\xE9 \x80 ? ?"},
                        {Encoding::Ascii, "L? ? ? ?"}};
  for (const auto& c : cases) {
    std::string out;
    DxfSink sink(&out, c.enc);
    sink.write(in);
    sink.write("plain");
    EXPECT_EQ(out, c.out + "plain");
  }
}

// ------------------------------------------------------------------- R12

double tri_area(const std::array<PointD, 3>& t) {
  return ((t[1].x - t[0].x) * (t[2].y - t[0].y) - (t[1].y - t[0].y) * (t[2].x - t[0].x)) / 2;
}

TEST(Triangulate, Rings) {
  const Ring ccw{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Ring cw{{0, 0}, {0, 10}, {10, 10}, {10, 0}};
  const Ring closed{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
  const Ring ell{{0, 0}, {20, 0}, {20, 10}, {10, 10}, {10, 20}, {0, 20}};
  // The scan starts on a vertex between two collinear neighbours.
  const Ring collinear_mid{{5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
  const Ring line3{{0, 0}, {5, 0}, {10, 0}};
  const Ring twins{{0, 0}, {0, 0}, {1, 1}};
  Ring circle301;
  for (int i = 0; i < 301; ++i) circle301.push_back({std::cos(i * 2 * M_PI / 301), std::sin(i * 2 * M_PI / 301)});
  Ring circle300(circle301.begin(), circle301.end() - 1);
  struct Case {
    const char* name;
    const Ring& ring;
    size_t ntris;
    double area;
  };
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
  const Ring sq{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Ring hole{{2, 2}, {2, 8}, {8, 8}, {8, 2}};
  Ring big;
  for (int i = 0; i < 301; ++i) big.push_back({std::cos(i * 0.02), std::sin(i * 0.02)});
  struct Case {
    const char* name;
    std::vector<Ring> rings;
    size_t solids, polylines, vertices;
  };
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
    EXPECT_EQ(f.counts["solid"], c.solids);
  }
  // Corners of the clockwise square come out counter-clockwise, in drawing
  // units (scale 2), the third repeated as the fourth.
  const std::vector<Fill> fills{make_fill(red, {Ring(sq.rbegin(), sq.rend())})};
  const R12File f = r12_of(plan_of({}, opts(2), fills), fills);
  const std::string solid = f.text.substr(f.text.find("0\nSOLID\n"));
  const auto t = tags_of(solid.substr(0, solid.find("0\nSOLID\n", 1)));
  ASSERT_EQ(t.size(), 15u);
  EXPECT_EQ(t[1], Tag(8, "HATCH_Red"));
  EXPECT_EQ(t[2], Tag(62, "1"));
  auto pt = [&](size_t i) { return std::pair(std::stod(t[i].second), std::stod(t[i + 1].second)); };
  const auto a = pt(3), b = pt(6), c = pt(9);
  EXPECT_GT((b.first - a.first) * (c.second - a.second) - (b.second - a.second) * (c.first - a.first), 0);
  EXPECT_EQ(t[12].second, t[9].second);
  EXPECT_EQ(t[13].second, t[10].second);
  EXPECT_NE(solid.find("20.000"), std::string::npos);
}

TEST(R12, TablesAndLayerNames) {
  const std::vector<Style> styles{style({255, 0, 0}, 0.25), style({0, 0, 0}, 0.5, "Mur \xC3\xA9t\xC3\xA9"),
                                  style({0, 0, 0}, 0.5, "Mur \xC3\xA8t\xC3\xA8"), style({0, 0, 0}, 0.5, "  ")};
  const std::vector<Fill> fills{make_fill({255, 0, 0}, {{{0, 0}, {1, 0}, {1, 1}}}, "")};
  const std::vector<TextItem> texts{text("x")};
  const Plan p = plan_of(styles, opts(), fills, texts);
  ASSERT_EQ(p.mode, "pdf");
  const EntitySet ents{{1, {line(0, 0, 100, 100, 0)}}, {3, {line(0, 0, 100, 100, 0)}}};
  const R12File f = r12_of(p, fills, ents, {}, texts);
  const std::string layers = f.text.substr(f.text.find("2\nLAYER\n"));
  const auto lt = tags_of(layers.substr(0, layers.find("0\nENDTAB")));
  // The plan's "0" (a name of blanks) is not declared twice; what ASCII
  // cannot hold becomes "_" ("?" is not allowed in layer names), and the two
  // names that collapse to one are declared once.
  EXPECT_EQ(values(lt, 2), (std::vector<std::string>{"LAYER", "0", "HATCH_Red", "Mur _t_", "PDF_Red", "PDF_TEXT"}));
  EXPECT_EQ(values(lt, 70).front(), "5");
  const auto tags = tags_of(f.text);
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

TEST(R12, LinetypeTable) {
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

}  // namespace
}  // namespace plotmill
