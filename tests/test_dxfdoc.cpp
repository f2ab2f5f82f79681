/*
 * Checks the DXF writer from single records up to whole files. The record tests compare exact
 * text, and the Document tests cover refused input, handle numbering and the place where streamed
 * entities land. Both get their text through a TagCollector, which text_of fills by serialising a
 * document. The reader tests share the sample document of build(), written once per release and
 * handed to ezdxf, GDAL and LibreCAD as outside processes, so those programs judge the files
 * independently of the writer. The GDAL and LibreCAD tests skip themselves when their program is
 * not installed.
 */
#include "platform/dxfdoc.h"

#include "support/readers.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace dxf {
namespace {

// The read-back tests build their files in this order and then match result k to release k, so the
// list must be walked the same way on both sides.
constexpr Release ALL_RELEASES[] = {Release::R2000, Release::R2004, Release::R2007,
                                    Release::R2010, Release::R2013, Release::R2018};

// (group code, value) pairs of a DXF text.
std::vector<std::pair<std::string, std::string>> pairs(std::string_view text) {
  // Works on whole pairs with every line ended by a line feed, as the serialiser writes them. For
  // "5\n20\n" the feeds are at 1 and 4, which gives ("5", "20") and leaves pos at 5, the end of
  // the text. Codes stay strings and are not trimmed, so callers compare them with "5" or "105".
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t a = text.find('\n', pos);
    std::size_t b = text.find('\n', a + 1);
    out.emplace_back(std::string(text.substr(pos, a - pos)),
                     std::string(text.substr(a + 1, b - a - 1)));
    pos = b + 1;
  }
  return out;
}

// The document as a file of encoding `enc` would hold it, with `stream`
// writing into its ENTITIES section.
std::string text_of(const Document& doc, Encoding enc = Encoding::Utf8,
                    const EntityStream& stream = {}) {
  // The encoding is the caller's choice and is not taken from the document's release, so a test
  // that needs the bytes of a real file passes encoding_of(release).
  TagCollector out(enc);
  serialise(doc, out, stream);
  return out.text();
}

// ------------------------------------------------------------------ palette

// The palette CAD programs display in model space, entry by entry.
TEST(AciPalette, CadProgramEntries) {
  // Samples of the table as 0xRRGGBB. The pure hues stand 40 apart from 10 to 210: red, yellow,
  // green, cyan, blue, magenta. Entry 130, cyan, is also what the sample hatch falls back to in
  // releases without true colour, so the GDAL and LibreCAD tests depend on it.
  struct Case {
    int index;
    uint32_t rgb;
  } cases[] = {
      {0, 0x000000},   {1, 0xFF0000},   {2, 0xFFFF00},   {3, 0x00FF00},   {4, 0x00FFFF},
      {5, 0x0000FF},   {6, 0xFF00FF},   {7, 0xFFFFFF},   {8, 0x808080},   {9, 0xC0C0C0},
      {10, 0xFF0000},  {11, 0xFF7F7F},  {12, 0xA50000},  {13, 0xA55252},  {19, 0x261313},
      {20, 0xFF3F00},  {21, 0xFF9F7F},  {30, 0xFF7F00},  {31, 0xFFBF7F},  {40, 0xFFBF00},
      {50, 0xFFFF00},  {90, 0x00FF00},  {130, 0x00FFFF}, {150, 0x007FFF}, {170, 0x0000FF},
      {210, 0xFF00FF}, {249, 0x581317}, {250, 0x000000}, {251, 0x656565}, {252, 0x666666},
      {253, 0x999999}, {254, 0xCCCCCC}, {255, 0xFFFFFF},
  };
  for (const Case& c : cases)
    EXPECT_EQ(aci_palette()[c.index], c.rgb) << "index " << c.index;
}

// ------------------------------------------------------------------ records

TEST(Records, LayerTrueColourFromR2004Only) {
  // The handle is set by hand because no Document is there to assign one; it must come out in
  // hexadecimal, 0x20 as "20".
  Layer l;
  l.name = "Red_0.25";
  l.colour = 1;
  l.true_colour = 0xC86432;
  l.lineweight = 25;
  l.handle = 0x20;
  // The expected record is cut after the colour index, the one place where the releases differ:
  // group 420 goes between 62 and the linetype name. Its value is decimal, 0xC86432 = 200 × 65536
  // + 100 × 256 + 50 = 13132850.
  const std::string body =
      "0\nLAYER\n5\n20\n330\n2\n100\nAcDbSymbolTableRecord\n100\nAcDbLayerTableRecord\n"
      "2\nRed_0.25\n70\n0\n62\n1\n";
  const std::string tail = "6\nContinuous\n370\n25\n390\nF\n";
  TagCollector r2000, r2004;
  // The 2 and the 0xF are handles the caller supplies; they come out as group 330 (the owner) and
  // group 390.
  write_layer(r2000, l, 2, 0xF, Release::R2000);
  write_layer(r2004, l, 2, 0xF, Release::R2004);
  EXPECT_EQ(r2000.text(), body + tail);
  EXPECT_EQ(r2004.text(), body + "420\n13132850\n" + tail);
}

TEST(Records, LinetypePattern) {
  // Positive elements are dashes, negative ones gaps and zero is a dot. Group 40 is the pattern's
  // length, the sum of the absolute values: 2 + 1 + 0 + 1 = 4.0. The plain sum would give 0, so
  // this pattern tells the two apart.
  Linetype lt{"PDF_DASH_1", "PDF dash pattern", {2.0, -1.0, 0.0, -1.0}, 0x30};
  TagCollector out;
  write_linetype(out, lt, 5);
  EXPECT_EQ(out.text(),
            "0\nLTYPE\n5\n30\n330\n5\n100\nAcDbSymbolTableRecord\n100\nAcDbLinetypeTableRecord\n"
            "2\nPDF_DASH_1\n70\n0\n3\nPDF dash pattern\n72\n65\n73\n4\n40\n4.0\n"
            "49\n2.0\n74\n0\n49\n-1.0\n74\n0\n49\n0.0\n74\n0\n49\n-1.0\n74\n0\n");
}

TEST(Records, HatchWithHole) {
  // The second triangle lies inside the first. A true colour is set although the first check is
  // for R2000, which must leave it out.
  Hatch h;
  h.layer = "HATCH_Red";
  h.colour = 1;
  h.true_colour = 0xFE0000;
  h.paths = {{{0, 0}, {10, 0}, {10, 10}}, {{2, 2}, {4, 2}, {4, 4}}};
  h.handle = 0x40;
  TagCollector out;
  write_hatch(out, h, 0x1F, Release::R2000);
  // Both paths are written alike and nothing marks the second as a hole; that follows from the
  // nesting when the hatch is filled. Group 91 counts the paths and 93 the points of each, 3 here,
  // because the closing point is not repeated.
  EXPECT_EQ(out.text(),
            "0\nHATCH\n5\n40\n330\n1F\n100\nAcDbEntity\n8\nHATCH_Red\n62\n1\n100\nAcDbHatch\n"
            "10\n0.0\n20\n0.0\n30\n0.0\n210\n0.0\n220\n0.0\n230\n1.0\n2\nSOLID\n70\n1\n71\n0\n"
            "91\n2\n"
            "92\n2\n72\n0\n73\n1\n93\n3\n10\n0.0\n20\n0.0\n10\n10.0\n20\n0.0\n10\n10.0\n20\n10.0\n"
            "97\n0\n"
            "92\n2\n72\n0\n73\n1\n93\n3\n10\n2.0\n20\n2.0\n10\n4.0\n20\n2.0\n10\n4.0\n20\n4.0\n"
            "97\n0\n"
            "75\n0\n76\n1\n98\n0\n");
  TagCollector r2004;
  write_hatch(r2004, h, 0x1F, Release::R2004);
  // Only the part that differs is checked: 420 must stand directly between the colour index and
  // the AcDbHatch marker. 0xFE0000 is 254 × 65536 = 16646144.
  EXPECT_NE(r2004.text().find("62\n1\n420\n16646144\n100\nAcDbHatch\n"), std::string::npos);
}

// An image, its placement and clip boundary; the clip mode (290) exists from
// R2010 on.
TEST(Records, ImageClipModeFromR2010) {
  // The image is 4 by 2 pixels, while u and v give the step of one pixel. At 0.25 units a pixel it
  // covers 1 by 0.5 units in the drawing.
  const ImageDef def{"plan.png", 4, 2, 0x50};
  const Image im{.layer = "PDF_IMAGES", .def = 0, .insert = {10, 10, 0}, .u = {0.25, 0, 0},
                 .v = {0, 0.25, 0}, .handle = 0x51, .reactor = 0x52};
  // Group 340 takes its handle from the definition passed in (0x50), and 360 takes the image's
  // reactor (0x52). The clip rectangle is counted from pixel centres, so it runs from -0.5 to size
  // - 0.5: 3.5 for 4 pixels across and 1.5 for 2 down.
  const std::string body =
      "0\nIMAGE\n5\n51\n330\n1F\n100\nAcDbEntity\n8\nPDF_IMAGES\n100\nAcDbRasterImage\n90\n0\n"
      "10\n10.0\n20\n10.0\n30\n0.0\n11\n0.25\n21\n0.0\n31\n0.0\n12\n0.0\n22\n0.25\n32\n0.0\n"
      "13\n4.0\n23\n2.0\n340\n50\n70\n3\n280\n0\n281\n50\n282\n50\n283\n0\n360\n52\n"
      "71\n1\n91\n2\n14\n-0.5\n24\n-0.5\n14\n3.5\n24\n1.5\n";
  TagCollector r2007, r2010;
  write_image(r2007, im, def, 0x1F, Release::R2007);
  write_image(r2010, im, def, 0x1F, Release::R2010);
  // Equality with the whole record also proves that no 290 is written for R2007.
  EXPECT_EQ(r2007.text(), body);
  EXPECT_EQ(r2010.text(), body + "290\n0\n");
}

// ------------------------------------------------------------------ encoding

// Code page 1252 before R2007, UTF-8 from it on: a layer name in each.
TEST(Encode, FileOfEachRelease) {
  // The expected names are raw file bytes. The euro sign is in the name because it is 0x80 in code
  // page 1252 but has no place in Latin-1, so a writer that merely cut code points to one byte
  // would pass on the é and fail on the euro.
  struct Case {
    Release r;
    Encoding enc;
    const char* name;
  } cases[] = {
      {Release::R2000, Encoding::Cp1252, "2\nCaf\xE9 \x80\n"},
      {Release::R2004, Encoding::Cp1252, "2\nCaf\xE9 \x80\n"},
      {Release::R2007, Encoding::Utf8, "2\nCaf\xC3\xA9 \xE2\x82\xAC\n"},
      {Release::R2010, Encoding::Utf8, "2\nCaf\xC3\xA9 \xE2\x82\xAC\n"},
      {Release::R2013, Encoding::Utf8, "2\nCaf\xC3\xA9 \xE2\x82\xAC\n"},
      {Release::R2018, Encoding::Utf8, "2\nCaf\xC3\xA9 \xE2\x82\xAC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(release_name(c.r));
    EXPECT_EQ(encoding_of(c.r), c.enc);
    // The name goes in as UTF-8 whatever the release; the conversion to the file's encoding
    // happens only when the text is written.
    Document doc(c.r);
    doc.add_layer(Layer{.name = "Caf\xC3\xA9 \xE2\x82\xAC"});
    EXPECT_NE(text_of(doc, encoding_of(c.r)).find(c.name), std::string::npos);
  }
}

// ------------------------------------------------------------------ document

TEST(Document, RefusesInvalidInputUnchanged) {
  // The document starts with one linetype and one layer so that the duplicate cases have something
  // to collide with. Their names are repeated in another case, since table names are compared
  // without regard to case.
  Document doc(Release::R2010);
  doc.add_linetype("DASH", "dash", std::vector<double>{1.0, -0.5});
  doc.add_layer(Layer{.name = "Walls"});
  // Both signs of zero are used, so a check of the pattern's length must treat -0.0 as nothing
  // too.
  const double zero[] = {0.0, -0.0};
  const double nan_el[] = {1.0, std::nan("")};
  // Each of these layers breaks a single rule and is otherwise valid, so the error can only come
  // from that rule. The values sit at the edges where there is one: colours 0 and 256 enclose the
  // range 1 to 255, and 0x1000000 is the first value above 24 bits. Lineweight 17 lies between the
  // standard widths 15 and 18.
  Layer bad_colour{.name = "A", .colour = 0};
  Layer big_colour{.name = "A", .colour = 256};
  Layer big_tc{.name = "A", .true_colour = 0x1000000};
  Layer bad_lw{.name = "A", .lineweight = 17};
  Layer low_lw{.name = "A", .lineweight = -4};
  Layer unknown_lt{.name = "A", .linetype = "NOPE"};
  Hatch two_points{.paths = {{{0, 0}, {1, 1}}}};
  Hatch no_path{};
  Hatch nan_point{.paths = {{{0, 0}, {1, 0}, {std::nan(""), 1}}}};
  Hatch bad_style{.style = 3, .paths = {{{0, 0}, {1, 0}, {1, 1}}}};

  // The cases run in order on the same document, and each must leave it as it was for the next to
  // mean anything. The image of definition 0, for example, is unknown only because the definition
  // of 0 pixels just before it was refused.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"duplicate layer, other case", [&] { doc.add_layer(Layer{.name = "WALLS"}); }},
      {"layer 0 again", [&] { doc.add_layer(Layer{.name = "0"}); }},
      {"empty layer name", [&] { doc.add_layer(Layer{}); }},
      {"layer name with slash", [&] { doc.add_layer(Layer{.name = "a/b"}); }},
      {"layer name with line feed", [&] { doc.add_layer(Layer{.name = "a\nb"}); }},
      {"colour 0", [&] { doc.add_layer(bad_colour); }},
      {"colour 256", [&] { doc.add_layer(big_colour); }},
      {"true colour above 24 bits", [&] { doc.add_layer(big_tc); }},
      {"lineweight 17", [&] { doc.add_layer(bad_lw); }},
      {"lineweight -4", [&] { doc.add_layer(low_lw); }},
      {"unknown linetype", [&] { doc.add_layer(unknown_lt); }},
      {"duplicate linetype", [&] { doc.add_linetype("dash", "", std::vector<double>{1, -1}); }},
      {"pattern of length 0", [&] { doc.add_linetype("Z", "", zero); }},
      {"NaN pattern", [&] { doc.add_linetype("N", "", nan_el); }},
      {"duplicate style", [&] { doc.add_text_style("STANDARD", "arial.ttf"); }},
      {"style without font", [&] { doc.add_text_style("S", ""); }},
      {"hatch path of 2 points", [&] { doc.add_hatch(two_points); }},
      {"hatch without path", [&] { doc.add_hatch(no_path); }},
      {"hatch NaN point", [&] { doc.add_hatch(nan_point); }},
      {"hatch style 3", [&] { doc.add_hatch(bad_style); }},
      {"image def of 0 pixels", [&] { doc.add_image_def("a.png", 0, 10); }},
      {"image of unknown def", [&] { doc.add_image(Image{.def = 0}); }},
      {"raster units", [&] { doc.set_raster_variables(0, 1, "furlong"); }},
      {"$HANDSEED", [&] { doc.set_header("$HANDSEED", 5, "FFFF"); }},
      {"$ACADVER", [&] { doc.set_header("$ACADVER", 1, "AC1009"); }},
      {"variable without $", [&] { doc.set_header("INSUNITS", 70, 4); }},
      {"group code 0", [&] { doc.set_header("$X", 0, "EOF"); }},
      {"group code 9", [&] { doc.set_header("$X", 9, "$Y"); }},
      {"line break in a value", [&] { doc.set_header("$X", 1, "a\nb"); }},
      {"viewport height 0", [&] { doc.set_active_viewport({0, 0}, 0); }},
      {"viewport NaN centre", [&] { doc.set_active_viewport({std::nan(""), 0}, 1); }},
      {"extents infinite", [&] { doc.set_modelspace_extents({}, {INFINITY, 0, 0}); }},
      {"generator backwards", [&] { doc.set_next_handle(doc.next_handle() - 1); }},
  };
  // This text includes $HANDSEED, so a refused call that had already drawn a handle shows up as a
  // difference, even if it added no record.
  const std::string before = text_of(doc);
  for (const auto& [name, f] : cases) {
    EXPECT_THROW(f(), Error) << name;
    EXPECT_EQ(text_of(doc), before) << name;
  }
}

TEST(Document, HandleGeneratorAndSeed) {
  Document doc(Release::R2018);
  // Handles made while the document was constructed are below this value; the checks at the end of
  // the test rely on that.
  const Handle first = doc.next_handle();
  EXPECT_EQ(doc.new_handle(), first);
  EXPECT_EQ(doc.next_handle(), first + 1);
  // The stream's reserve: 64 free, n streamed, 64 free.
  const Handle h0 = first + 1 + 64, n = 1000;
  // With first already taken, the generator stands at first + 1. The block begins 64 further on,
  // at first + 65, holds 1000 handles, and another 64 stay free behind it, so the generator
  // resumes at first + 1129.
  doc.reserve_stream_handles(n);
  EXPECT_EQ(doc.stream_handles().next(), h0);
  EXPECT_EQ(doc.stream_handles().left(), n);
  EXPECT_EQ(doc.next_handle(), h0 + n + 64);
  // A record added after the reserve must take its handle from beyond it, or it could clash with a
  // streamed entity.
  const Layer& l = doc.add_layer(Layer{.name = "Late"});
  EXPECT_EQ(l.handle, h0 + n + 64);

  const auto p = pairs(text_of(doc));
  // A header variable is a pair with code 9 and its name, followed by its value, so the seed is
  // the pair after this one.
  const auto var = std::find(p.begin(), p.end(), std::pair<std::string, std::string>("9", "$HANDSEED"));
  ASSERT_NE(var, p.end());
  EXPECT_EQ((var + 1)->first, "5");
  const Handle seed = std::stoull((var + 1)->second, nullptr, 16);
  EXPECT_EQ(seed, doc.next_handle());
  std::set<Handle> seen;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Records carry their handle in group 5, except a dimension style, which has it in 105 right
    // after its opening pair.
    if (p[i].first == "5" || (p[i].first == "105" && p[i - 1].second == "DIMSTYLE")) {
      // The seed is also written with group 5 but belongs to no record. Counting it would break
      // the check that every handle is below the seed.
      if (i > 0 && p[i - 1].second == "$HANDSEED") continue;
      const Handle h = std::stoull(p[i].second, nullptr, 16);
      EXPECT_TRUE(seen.insert(h).second) << "duplicate handle " << p[i].second;
      EXPECT_LT(h, seed);
      // Handles below first belong to the objects the document began with, and l.handle to the
      // late layer. Since nothing was streamed, one from the reserve would be an error, and so
      // would first itself, which new_handle() gave out without a record.
      EXPECT_TRUE(h < first || h == l.handle || h > h0 + n + 64) << "handle in the reserve";
    }
  }
}

// The stream writes inside ENTITIES, once, after the document's own entities
// and before the section's end, whatever names the tables hold; it takes
// handles from the reserve only.
TEST(Document, StreamWritesInsideEntities) {
  // Layers named after the section and its keyword would mislead a writer that looked for the
  // insertion point by searching the text.
  Document doc(Release::R2010);
  doc.add_layer(Layer{.name = "ENTITIES"});
  doc.add_layer(Layer{.name = "SECTION"});
  doc.add_hatch(Hatch{.layer = "ENTITIES", .paths = {{{0, 0}, {1, 0}, {1, 1}}}});
  doc.reserve_stream_handles(1);
  int calls = 0;
  Handle taken = 0;
  // The stream writes its own complete record, handle and owner included; the serialiser only
  // supplies the sink and the block of reserved handles.
  const std::string text = text_of(doc, Encoding::Utf8, [&](TagSink& out, HandleBlock& handles) {
    ++calls;
    taken = handles.take();
    out.tag(0, "POINT").tag_handle(5, taken).tag_handle(330, doc.modelspace_handle());
  });
  EXPECT_EQ(calls, 1);
  // The document's own block still starts at the handle just used, so writing does not consume the
  // reserve and the same document can be serialised again with the same handles.
  EXPECT_EQ(taken, doc.stream_handles().next());
  std::vector<std::string> sections;
  const auto p = pairs(text);
  // Code and value are compared together, so the layer named SECTION, which appears as (2,
  // SECTION), is not counted as a section.
  for (std::size_t i = 0; i + 1 < p.size(); ++i)
    if (p[i] == std::pair<std::string, std::string>("0", "SECTION")) sections.push_back(p[i + 1].second);
  EXPECT_EQ(sections, (std::vector<std::string>{"HEADER", "CLASSES", "TABLES", "BLOCKS", "ENTITIES", "OBJECTS"}));
  const std::size_t section = text.find("0\nSECTION\n2\nENTITIES\n");
  const std::size_t hatch = text.find("0\nHATCH\n");
  const std::size_t point = text.find("0\nPOINT\n");
  EXPECT_LT(section, hatch);
  EXPECT_LT(hatch, point);
  // The first ENDSEC after the section's start is also the first after the point, so no section
  // ends between them and the point is inside ENTITIES.
  EXPECT_EQ(text.find("0\nENDSEC\n", section), text.find("0\nENDSEC\n", point));
  EXPECT_TRUE(text.substr(point).starts_with("0\nPOINT\n5\n" + hex(taken) + "\n330\n" +
                                             hex(doc.modelspace_handle()) + "\n0\nENDSEC\n"));
  EXPECT_TRUE(text.ends_with("0\nEOF\n"));

  // Without a stream the section holds the document's entities alone; a
  // stream that takes more than the reserve fails.
  const std::string plain = text_of(doc);
  EXPECT_EQ(plain.find("0\nPOINT\n"), std::string::npos);
  // The two texts may differ in length by the streamed record alone, measured from the point to
  // the ENDSEC that follows it.
  EXPECT_EQ(plain.size(), text.size() - (text.find("0\nENDSEC\n", point) - point));
  // One handle was reserved, so the first take succeeds and the second must throw, and the error
  // has to pass out through the serialiser.
  EXPECT_THROW(text_of(doc, Encoding::Utf8, [](TagSink&, HandleBlock& h) { h.take(), h.take(); }), Error);
}

// ------------------------------------------------- read back by ezdxf

struct Built {
  // The document is gone once build() returns, so the handle that the reader's result is compared
  // with is kept beside the text.
  std::string text;   // file bytes
  Handle image_def = 0;
};

// A document holding some of everything, with two LINEs streamed into the
// ENTITIES section after the document's own entities.
Built build(Release r) {
  Document doc(r);
  // $INSUNITS already has a default in the header; setting it here lets the read-back test check
  // that the value is replaced and not written twice.
  doc.set_header("$INSUNITS", 70, 6);
  doc.set_header("$MEASUREMENT", 70, 1);
  doc.set_header("$LUNITS", 70, 2);
  doc.set_header("$LTSCALE", 40, 1.0);
  doc.set_header("$PSLTSCALE", 70, 0);
  doc.set_header("$LWDISPLAY", 290, 1);
  doc.set_modelspace_extents({0, 0, 0}, {84.1, 59.4, 0});
  doc.set_modelspace_limits({0, 0}, {84.1, 59.4});
  // The view is centred on the 84.1 by 59.4 extents and 4% taller than they are, 61.776 units,
  // with their ratio of width to height.
  doc.set_active_viewport({42.05, 29.7}, 1.04 * 59.4, 84.1 / 59.4);
  doc.add_text_style("PDF_ARIAL", "arial.ttf");
  doc.add_text_style("PDF_ARIAL_BOLD", "arialbd.ttf");
  // Linetypes go in before the layers, because a layer that names an unknown linetype is refused.
  doc.add_linetype("PDF_DASH_1", "PDF dash pattern", std::vector<double>{0.5, -0.25});
  doc.add_linetype("PDF_DASH_2", "PDF dash pattern", std::vector<double>{1.0, -0.5, 0.0, -0.5});
  doc.add_layer(Layer{.name = "Red_0.25", .colour = 1, .lineweight = 25});
  doc.add_layer(Layer{.name = "Orange_C86432", .colour = 30, .true_colour = 0xC86432,
                      .lineweight = 50, .linetype = "PDF_DASH_1"});
  doc.add_layer(Layer{.name = "ENTITIES", .colour = 5});
  doc.add_layer(Layer{.name = "Caf\xC3\xA9", .colour = 3, .lineweight = 0});
  doc.add_layer(Layer{.name = "HATCH_Teal", .colour = 130});
  // A 10 by 10 square with a 2 by 2 hole. The index 130 is cyan and the true colour teal,
  // different on purpose, so a reader's output shows which of the two it was given.
  doc.add_hatch(Hatch{.layer = "HATCH_Teal",
                      .colour = 130,
                      .true_colour = 0x008080,
                      .paths = {{{1, 1}, {11, 1}, {11, 11}, {1, 11}}, {{4, 4}, {6, 4}, {6, 6}, {4, 6}}}});
  // The result is an index into image_defs(), not a handle; images refer to their definition by
  // this index.
  const std::size_t def = doc.add_image_def("plan_image_01.png", 1000, 500);
  // No layer PDF_IMAGES was added before; it enters the layer table with this image, and the
  // read-back test expects it last there. The picture measures 1000 × 0.01 = 10 by 5 units.
  doc.add_image(Image{.layer = "PDF_IMAGES",
                      .def = def,
                      .insert = {1, 1, 0},
                      .u = {0.01, 0, 0},
                      .v = {0, 0.01, 0}});
  // The same definition placed a second time, turned by 90°: the pixel rows run up the y axis and
  // the columns towards negative x.
  doc.add_image(Image{.layer = "PDF_IMAGES",
                      .def = def,
                      .insert = {20, 20, 0},
                      .u = {0, 0.01, 0},
                      .v = {-0.01, 0, 0}});
  doc.set_raster_variables(0, 1, "m");

  // Two streamed lines on handles the document reserved, as the writer
  // streams its geometry.
  doc.reserve_stream_handles(2);
  const char* layers[] = {"ENTITIES", "Caf\xC3\xA9"};
  // The text is encoded for the release, since the second line's layer name is not ASCII. The
  // lines end at (84.1, 0) and (84.1, 59.4).
  const std::string text = text_of(doc, encoding_of(r), [&](TagSink& out, HandleBlock& handles) {
    for (int k = 0; k < 2; ++k) {
      out.tag(0, "LINE").tag_handle(5, handles.take()).tag_handle(330, doc.modelspace_handle());
      out.tag(100, "AcDbEntity").tag(8, layers[k]).tag(100, "AcDbLine");
      out.tag_point(10, Vec3{0, 0, 0}).tag_point(11, Vec3{84.1, 59.4 * double(k), 0});
    }
  });
  return {text, doc.image_defs()[def].handle};
}

// Writes the files and reads them all back in one run of the reader (each
// start of the interpreter costs about a second). One record per file.
std::vector<nlohmann::json> read_back(
    const std::vector<std::pair<std::string, std::string>>& files) {
  testsupport::TempDir dir;
  std::vector<std::string> argv = {PLOTMILL_PYTHON,
                                   std::string(PLOTMILL_SOURCE_DIR) + "/tests/read_dxf.py"};
  for (const auto& [name, bytes] : files) {
    testsupport::write_file(dir / name, bytes);
    argv.push_back((dir / name).string());
  }
  // The reader prints one line of JSON for each file, in the order of the arguments, which is how
  // a record is matched to its file.
  const auto res = testsupport::run_command(argv);
  // This check must not be a fatal one: those return without a value, and this function has to
  // return its records.
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
  std::vector<nlohmann::json> out;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = res.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(nlohmann::json::parse(res.out.substr(pos, nl - pos)));
  // If the reader stopped early, the missing records become null. Callers can then index by file
  // without going out of range, and they test for null first.
  out.resize(files.size());
  return out;
}

// Returns a pointer into the list, so the list must outlive it, or nullptr when nothing matches.
// An element without the key counts as having an empty value there.
const nlohmann::json* find_by(const nlohmann::json& list, const std::string& key,
                              const std::string& value) {
  for (const auto& e : list)
    if (e.value(key, "") == value) return &e;
  return nullptr;
}

TEST(ReadBack, EveryReleaseOpensInEzdxf) {
  std::vector<Built> built;
  std::vector<std::pair<std::string, std::string>> files;
  for (Release r : ALL_RELEASES) {
    built.push_back(build(r));
    files.emplace_back(std::string(release_name(r)) + ".dxf", built.back().text);
  }
  const std::vector<nlohmann::json> read = read_back(files);
  for (std::size_t k = 0; k < std::size(ALL_RELEASES); ++k) {
    const Release r = ALL_RELEASES[k];
    const Built& b = built[k];
    const nlohmann::json& j = read[k];
    SCOPED_TRACE(release_name(r));
    // A null record stands for a file the reader never reported on, so this has to stop the test
    // before the fields are looked up.
    ASSERT_FALSE(j.is_null() || j.contains("read_error")) << j.dump();
    EXPECT_TRUE(j["warnings"].empty()) << j["warnings"].dump();
    EXPECT_EQ(j["acadver"], acadver(r));
    EXPECT_TRUE(j["audit"]["errors"].empty()) << j["audit"].dump();
    // A defect that ezdxf can repair by itself still counts as a failure here.
    EXPECT_TRUE(j["audit"]["fixes"].empty()) << j["audit"].dump();

    // Header.
    const auto& hd = j["header"];
    EXPECT_EQ(hd["$INSUNITS"], 6);
    EXPECT_EQ(hd["$MEASUREMENT"], 1);
    EXPECT_EQ(hd["$LUNITS"], 2);
    EXPECT_EQ(hd["$PSLTSCALE"], 0);
    EXPECT_EQ(hd["$LWDISPLAY"], 1);
    EXPECT_EQ(hd["$DWGCODEPAGE"], "ANSI_1252");
    // Counted in the raw text because a parsed header keeps a single value for each name and would
    // hide a repetition.
    std::size_t insunits = 0;  // a default set again: replaced, not repeated
    for (std::size_t p = 0; (p = b.text.find("\n$INSUNITS\n", p)) != std::string::npos; ++p)
      ++insunits;
    EXPECT_EQ(insunits, 1u);
    EXPECT_EQ(hd["$EXTMAX"], nlohmann::json::parse("[84.1, 59.4, 0.0]"));
    EXPECT_EQ(hd["$LIMMAX"], nlohmann::json::parse("[84.1, 59.4]"));

    // Handles: unique, all below $HANDSEED.
    const Handle seed = std::stoull(j["handseed"].get<std::string>(), nullptr, 16);
    std::set<std::string> seen;
    for (const auto& h : j["handles"]) {
      EXPECT_TRUE(seen.insert(h.get<std::string>()).second) << "duplicate " << h;
      EXPECT_LT(std::stoull(h.get<std::string>(), nullptr, 16), seed) << h;
    }

    // Tables.
    const auto* orange = find_by(j["layers"], "name", "Orange_C86432");
    ASSERT_NE(orange, nullptr);
    EXPECT_EQ((*orange)["color"], 30);
    EXPECT_EQ((*orange)["lineweight"], 50);
    EXPECT_EQ((*orange)["linetype"], "PDF_DASH_1");
    if (has_true_colour(r))
      EXPECT_EQ((*orange)["true_color"], 0xC86432);
    else
      EXPECT_TRUE((*orange)["true_color"].is_null());
    const auto* red = find_by(j["layers"], "name", "Red_0.25");
    ASSERT_NE(red, nullptr);
    EXPECT_EQ((*red)["color"], 1);
    EXPECT_EQ((*red)["lineweight"], 25);
    // The tables as the file lists them (the reader adds its own defaults).
    EXPECT_EQ(j["tables"], nlohmann::json::parse(R"({
      "VPORT": ["*Active"],
      "LTYPE": ["ByBlock", "ByLayer", "Continuous", "PDF_DASH_1", "PDF_DASH_2"],
      "LAYER": ["0", "Red_0.25", "Orange_C86432", "ENTITIES", "Caf\u00e9", "HATCH_Teal",
                "PDF_IMAGES"],
      "STYLE": ["Standard", "PDF_ARIAL", "PDF_ARIAL_BOLD"],
      "VIEW": [], "UCS": [], "APPID": ["ACAD"], "DIMSTYLE": ["Standard"],
      "BLOCK_RECORD": ["*Model_Space", "*Paper_Space"]})"));

    const auto* dash = find_by(j["linetypes"], "name", "PDF_DASH_2");
    ASSERT_NE(dash, nullptr);
    EXPECT_EQ((*dash)["description"], "PDF dash pattern");
    EXPECT_EQ((*dash)["elements"], nlohmann::json::parse("[1.0, -0.5, 0.0, -0.5]"));

    const auto* bold = find_by(j["styles"], "name", "PDF_ARIAL_BOLD");
    ASSERT_NE(bold, nullptr);
    EXPECT_EQ((*bold)["font"], "arialbd.ttf");

    EXPECT_EQ(j["viewport"]["center"], nlohmann::json::parse("[42.05, 29.7, 0.0]"));
    // Compared with a tolerance because the product 1.04 × 59.4 is not a short decimal and has
    // been through text on the way.
    EXPECT_NEAR(j["viewport"]["height"].get<double>(), 1.04 * 59.4, 1e-12);
    EXPECT_EQ(j["layouts"], nlohmann::json::parse(R"(["Layout1", "Model"])"));

    // Entities: hatch, two images, then the streamed lines, all in model space.
    const auto& ents = j["entities"];
    ASSERT_EQ(ents.size(), 5u) << ents.dump();
    EXPECT_EQ(ents[0]["type"], "HATCH");
    EXPECT_EQ(ents[0]["layer"], "HATCH_Teal");
    EXPECT_EQ(ents[0]["color"], 130);
    EXPECT_EQ(ents[0]["solid"], 1);
    EXPECT_EQ(ents[0]["paths"].size(), 2u);
    EXPECT_EQ(ents[0]["paths"][1], nlohmann::json::parse("[[4,4],[6,4],[6,6],[4,6]]"));
    if (has_true_colour(r))
      EXPECT_EQ(ents[0]["true_color"], 0x008080);
    else
      EXPECT_TRUE(ents[0]["true_color"].is_null());
    EXPECT_EQ(ents[1]["type"], "IMAGE");
    EXPECT_EQ(ents[1]["insert"], nlohmann::json::parse("[1.0, 1.0, 0.0]"));
    EXPECT_EQ(ents[1]["u"], nlohmann::json::parse("[0.01, 0.0, 0.0]"));
    EXPECT_EQ(ents[1]["v"], nlohmann::json::parse("[0.0, 0.01, 0.0]"));
    EXPECT_EQ(ents[1]["size"], nlohmann::json::parse("[1000.0, 500.0, 0.0]"));
    EXPECT_EQ(ents[1]["flags"], 3);
    // The image must point to the definition's handle, which shows that the index given in build()
    // was resolved.
    EXPECT_EQ(ents[1]["def"], hex(b.image_def));
    EXPECT_EQ(ents[2]["v"], nlohmann::json::parse("[-0.01, 0.0, 0.0]"));
    EXPECT_EQ(ents[3]["type"], "LINE");
    EXPECT_EQ(ents[3]["layer"], "ENTITIES");
    EXPECT_EQ(ents[4]["layer"], "Caf\xC3\xA9");
    // The streamed lines name model space as their owner explicitly, so sharing their owner places
    // the hatch and the images there too.
    for (const auto& e : ents) EXPECT_EQ(e["owner"], ents[3]["owner"]);

    // The definition knows both images' reactors; raster variables in metres.
    ASSERT_EQ(j["image_defs"].size(), 1u);
    const auto& def = j["image_defs"][0];
    EXPECT_EQ(def["filename"], "plan_image_01.png");
    EXPECT_EQ(def["size"], nlohmann::json::parse("[1000.0, 500.0, 0.0]"));
    // Entities 1 and 2 are the two images; the definition must list the reactor of each, although
    // both were added after it.
    for (int i : {1, 2})
      EXPECT_NE(std::find(def["reactors"].begin(), def["reactors"].end(), ents[i]["reactor"]),
                def["reactors"].end());
    EXPECT_EQ(j["raster_vars"], nlohmann::json::parse(R"({"frame": 0, "quality": 1, "units": 3})"));
  }
}

TEST(ReadBack, EmptyDocumentOfEveryRelease) {
  std::vector<std::pair<std::string, std::string>> files;
  // The temporary document lives until the end of the whole expression, long enough for text_of to
  // write it.
  for (Release r : ALL_RELEASES)
    files.emplace_back(std::string(release_name(r)) + ".dxf", text_of(Document(r), encoding_of(r)));
  const std::vector<nlohmann::json> read = read_back(files);
  for (std::size_t k = 0; k < std::size(ALL_RELEASES); ++k) {
    const nlohmann::json& j = read[k];
    SCOPED_TRACE(release_name(ALL_RELEASES[k]));
    ASSERT_FALSE(j.is_null() || j.contains("read_error")) << j.dump();
    EXPECT_TRUE(j["warnings"].empty()) << j["warnings"].dump();
    EXPECT_TRUE(j["audit"]["errors"].empty()) << j["audit"].dump();
    EXPECT_TRUE(j["audit"]["fixes"].empty()) << j["audit"].dump();
    EXPECT_TRUE(j["entities"].empty());
    // Only the built-in entries may be present: the image layer and the raster variables appear in
    // a document that uses them, not by default.
    EXPECT_EQ(j["tables"]["LAYER"], nlohmann::json::parse(R"(["0"])"));
    EXPECT_EQ(j["tables"]["LTYPE"], nlohmann::json::parse(R"(["ByBlock", "ByLayer", "Continuous"])"));
    EXPECT_FALSE(j.contains("raster_vars"));
  }
}

// ------------------------------------------- read back by other lineages

// GDAL's DXF reader (ogrinfo): the hatch as a polygon with its hole and its
// fill colour, the streamed lines on their layers, names decoded in the
// file's encoding. It skips IMAGE entities.
TEST(OtherReaders, Gdal) {
  if (!testsupport::on_path("ogrinfo")) GTEST_SKIP() << "ogrinfo (gdal-bin) not installed";
  testsupport::TempDir dir;
  for (Release r : ALL_RELEASES) {
    SCOPED_TRACE(release_name(r));
    const auto path = dir / (std::string(release_name(r)) + ".dxf");
    testsupport::write_file(path, build(r).text);
    // The helper is told whether the file is Unicode, so the accented layer name should come back
    // as UTF-8 from the older releases as well.
    const auto res = testsupport::ogrinfo_dxf(path, is_unicode(r)).run;
    ASSERT_EQ(res.exit_code, 0) << res.err;
    // Reading with a warning on the error stream is a failure too, even when the exit code is 0.
    EXPECT_EQ(res.err, "");
    const std::string& o = res.out;
    EXPECT_NE(o.find("Layer (String) = HATCH_Teal"), std::string::npos) << o;
    EXPECT_NE(o.find("POLYGON ((1 1,11 1,11 11,1 11,1 1),(4 4,6 4,6 6,4 6,4 4))"),
              std::string::npos) << o;
    EXPECT_NE(o.find(has_true_colour(r) ? "BRUSH(fc:#008080)" : "BRUSH(fc:#00ffff)"),
              std::string::npos) << o;
    EXPECT_NE(o.find("Layer (String) = ENTITIES"), std::string::npos) << o;
    EXPECT_NE(o.find("Layer (String) = Caf\xC3\xA9"), std::string::npos) << o;
    EXPECT_NE(o.find("LINESTRING Z (0 0 0,84.1 59.4 0)"), std::string::npos) << o;
  }
}

// LibreCAD's headless printing: every file turns into a PDF that shows the
// hatch (filled even-odd, two subpaths, in its colour) and the lines.
TEST(OtherReaders, LibreCad) {
  if (!testsupport::on_path("librecad")) GTEST_SKIP() << "librecad not installed";
  testsupport::TempDir dir;
  std::vector<std::filesystem::path> files;
  for (Release r : ALL_RELEASES) {
    files.push_back(dir / (std::string(release_name(r)) + ".dxf"));
    testsupport::write_file(files.back(), build(r).text);
  }
  // All files are converted in a single run, and each PDF is then looked up by the name of its
  // release.
  const auto res = testsupport::librecad_dxf2pdf(files, dir.path());
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  for (Release r : ALL_RELEASES) {
    SCOPED_TRACE(release_name(r));
    const auto pdf = dir / (std::string(release_name(r)) + ".pdf");
    ASSERT_TRUE(std::filesystem::exists(pdf)) << res.out << res.err;
    const std::string o = testsupport::pdf_content(pdf);
    ASSERT_NE(o, "");
    // Teal (0, 128, 128) from R2004 on; ACI 130 (cyan) before.
    EXPECT_NE(o.find(has_true_colour(r) ? "0 0.501960784 0.501960784 scn" : "0 1 1 scn"),
              std::string::npos) << o;
    // The PDF operator f* fills by the even-odd rule, which leaves the inner square open whichever
    // way its points run.
    EXPECT_NE(o.find("f*"), std::string::npos) << o;
    // Counts segments that are stroked straight after a single line-to. Each LINE gives one, so
    // exactly two also means that the hatch adds no such outline.
    std::size_t strokes = 0;
    for (std::size_t p = 0; (p = o.find(" l\nS\n", p)) != std::string::npos; ++p) ++strokes;
    EXPECT_EQ(strokes, 2u) << o;
  }
}

}  // namespace
}  // namespace dxf
