// DXF output: the layer plan of a page, the streamed entity section, and the
// two writers (releases R2000 to R2018 through the DXF document model, R12 by
// hand).
// Their files are in src/core/writer/: the plan, names and text escaping, the
// entity writers, their order and stream, both writers, R12 fill triangles.
//
// Units: entities and dots arrive in grid units (Q per millimetre, y up),
// fills, texts and pictures in paper millimetres. Files are in drawing units
// (millimetres, centimetres or metres at the drawing scale): one paper
// millimetre is Plan::k drawing units, one grid unit Plan::ku.
//
// Text form of every file: one group code per line, unpadded, its value on
// the next line, line feeds only. Everything is written through one tag sink
// (platform/dxftags.h) as UTF-8; the sink encodes it for the file (ASCII,
// code page 1252 or UTF-8), writing "?" for what the encoding cannot hold.
// Layer names reach it already encodable (encodable_name), since "?" may not
// stand in a symbol name.
//
// Invariants the writers rely on: every layer that an entity, hatch, solid,
// text or picture names is in Plan::layers; every linetype a style names is
// in Plan::ltypes. A target file is never half-written: output goes to
// "<path>.part", which is moved onto the path only when complete.
#pragma once

#include "core/records.h"
#include "platform/dxfdoc.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plotmill {

// ------------------------------------------------------------------- tables

// Per drawing unit ("mm", "cm", "m"): paper millimetres per unit at scale 1
// (UNIT_DIV), the DXF $INSUNITS code (INSUNITS) and the decimals written for
// coordinates and lengths (PREC).
template <class T>
struct UnitValue {
  std::string_view units;
  T value;
};
inline constexpr UnitValue<double> UNIT_DIV[] = {{"mm", 1.0}, {"cm", 10.0}, {"m", 1000.0}};
inline constexpr UnitValue<int> INSUNITS[] = {{"mm", 4}, {"cm", 5}, {"m", 6}};
inline constexpr UnitValue<int> PREC[] = {{"mm", 3}, {"cm", 4}, {"m", 6}};

// The releases write_dxf can write, keyed by the `version` option.
struct VersionRow {
  std::string_view key;
  std::string_view release;
  std::string_view serves;  // descriptive only
};
inline constexpr VersionRow VERSIONS[] = {
    {"2018", "R2018", "AutoCAD 2018-2025"}, {"2013", "R2013", "AutoCAD 2013-2017"},
    {"2010", "R2010", "AutoCAD 2010-2012"}, {"2007", "R2007", "AutoCAD 2007-2009"},
    {"2004", "R2004", "AutoCAD 2004-2006"}, {"2000", "R2000", "AutoCAD 2000-2002"},
};

// A CAD layer name from any text: the 13 characters symbol-table names may
// not hold (< > / \ " : ; ? * | = ` ,) become "_", white space is trimmed at
// both ends, control characters left inside become "_" (a line feed would
// break the group structure), at most 250 characters are kept; nothing left
// gives "0".
std::string layer_safe(std::string_view text);

// ---------------------------------------------------------------- the plan

struct PlanLayer {
  std::string name;
  int aci = 7;            // 1..255
  std::optional<int> tc;  // 24-bit true colour
  int lw = -3;            // hundredths of a mm, or -3 (default)
  bool off = false;       // switched off
};

struct PlanLinetype {
  std::string name;             // "PDF_DASH_1", ...
  std::vector<double> pattern;  // dash, gap, ... in drawing units, 6 decimals
};

// How the entities of one style are written.
struct StyleAttr {
  std::string layer;
  int aci = 7;
  std::optional<int> tc;             // absent when the ACI is exact
  int lw = -3;                       // a LINEWEIGHTS value, or -3
  std::optional<std::string> ltype;  // absent for solid lines
  bool is_explicit = false;          // entities carry colour and lineweight
};

// Layers, linetypes, colours and units of one page. Built once, then only
// read. Throws Failure(INVALID_VALUE) for a `units` other than "mm", "cm",
// "m" (options without units) and for a non-finite or non-positive `scale`.
class Plan {
 public:
  // styles: the page's style sequence (a style id is a position in it);
  // opts: reads `units`, `scale` and `layers`; fills: the visible fills;
  // texts, images: the page's texts and pictures.
  Plan(const std::vector<Style>& styles, const Options& opts, const std::vector<Fill>& fills,
       const std::vector<TextItem>& texts, const std::vector<ImageItem>& images);

  // The group-code text every entity of the style carries after its head:
  // layer (8), linetype (6) and, for explicit styles, ACI (62), true colour
  // (420, when present and `truecolor`) and lineweight (370, when
  // `lineweight`). Throws Failure(INVALID_VALUE) for an unknown style id.
  std::string ent_attrs(int64_t style_id, bool truecolor = true, bool lineweight = true) const;

  // The layer of that name, or null.
  const PlanLayer* find_layer(std::string_view name) const;

  std::string units;  // "mm", "cm" or "m"
  double k = 1.0;     // drawing units per paper millimetre
  double ku = 0.01;   // drawing units per grid unit
  int prec = 3;       // decimals of coordinates and lengths
  std::string mode;   // resolved layer mode, as reported
  bool text_left = false;  // texts left-aligned with their width factor, not fitted
  std::vector<PlanLayer> layers;        // in order of first registration
  std::vector<PlanLinetype> ltypes;     // in order of creation
  std::map<std::vector<double>, std::string> ltype_of;  // pattern -> name
  std::vector<StyleAttr> style_attr;    // by style id
  std::vector<std::string> fill_layer;  // by position in the fill sequence
  std::vector<std::string> image_layer; // by position in the picture sequence

 private:
  // Registers a layer unless the name is known; the first registration wins.
  void layer(const std::string& name, int aci, std::optional<int> tc, int lw, bool off = false);
  std::unordered_map<std::string, size_t> layer_index_;
};

// ---------------------------------------------------------------- encoding

using Encoding = dxf::Encoding;

// A symbol name as a file of that encoding can hold it: characters it cannot
// hold become "_" ("?" is not allowed in symbol names).
std::string encodable_name(std::string_view name, Encoding enc);

// ------------------------------------------------------------------ stream

// What the entity stream wrote: the handles it used (0 in R12 mode) and the
// count per kind ("line", "pl", "wpl", "donut", "circle", "arc", "point",
// "text"; a key only when at least one was written).
struct StreamResult {
  int64_t handles = 0;
  Json counts = Json::object();
};

// Number of handles the stream will use: entity records of all styles, dots
// and texts.
int64_t count_stream(const EntitySet& entities, const std::vector<int64_t>& dots,
                     const std::vector<TextItem>& texts);

namespace detail {

// Writes the page's geometry as DXF entities into `out`: entity records in
// (paint order, style id, index) order, then the dots (rows of x, y, style
// id, paint order in grid units) in row order, then the texts in order.
// Outside R12 every entity takes the next handle of `handles` and names
// `owner` (the model-space block record) as its owner; true colours (420)
// only when `truecolor`; text contents escaped unless `unicode_text`. Layer
// names are written as the sink's encoding can hold them. The sink is
// flushed between entities once it holds a chunk. Throws what the sink
// throws, dxf::Error when `handles` runs out, and Failure(INVALID_VALUE) for
// a style id the plan does not know.
StreamResult stream_entities(dxf::TagSink& out, const Plan& plan, const EntitySet& entities,
                             const std::vector<int64_t>& dots, const std::vector<TextItem>& texts,
                             dxf::HandleBlock& handles, dxf::Handle owner, bool r12 = false,
                             bool truecolor = true, bool unicode_text = true);

// The value of a TEXT entity: "^" becomes "^ ", control characters a blank;
// with `escape` (R12, R2000, R2004) characters above code 126 become
// "\U+XXXX". Invalid UTF-8 bytes become "?".
std::string txt_escape(std::string_view text, bool escape = false);

// One line of an MTEXT value: as txt_escape gives it, with the characters
// the format uses for its codes ("\\", "{", "}") escaped and the overline
// toggles of a single-line text ("%%o") turned into the format's own.
std::string mtext_escape(std::string_view text, bool escape = false);

// Ear clipping of one ring (millimetres): counter-clockwise triangles, or
// none when the ring has fewer than 3 or more than 300 distinct points or
// cannot be clipped.
std::vector<std::array<PointD, 3>> triangulate(std::span<const PointD> ring);

}  // namespace detail

// ----------------------------------------------------------------- writers

// Extents of the drawing in drawing units: x0, y0, x1, y1.
using Extents = std::array<double, 4>;

// Writes the page as a DXF file of the release keyed by `version` in
// VERSIONS (R2010 for an unknown key): the document model holds tables,
// hatches and pictures and writes the file, the geometry streamed into its
// ENTITIES section on handles it reserved.
// Gives the stream's counts plus "hatch", "image", "layers" and
// "dxf_version". Throws on a document or write failure; the target is then
// left as it was.
Json write_dxf(const std::string& path, const Plan& plan, const EntitySet& entities,
               const std::vector<int64_t>& dots, const std::vector<Fill>& fills,
               const std::vector<TextItem>& texts, const std::vector<ImageItem>& images,
               const Extents& extents, const std::string& version = "2010");

// write_dxf for release R2010.
Json write_r2010(const std::string& path, const Plan& plan, const EntitySet& entities,
                 const std::vector<int64_t>& dots, const std::vector<Fill>& fills,
                 const std::vector<TextItem>& texts, const std::vector<ImageItem>& images,
                 const Extents& extents);

// Writes the page as an R12 DXF file (ASCII), without pictures: fills as
// SOLID triangles (or closed outlines), then the stream. Gives the stream's
// counts plus "solid". Throws on a write failure; the target is then left as
// it was.
Json write_r12(const std::string& path, const Plan& plan, const EntitySet& entities,
               const std::vector<int64_t>& dots, const std::vector<Fill>& fills,
               const std::vector<TextItem>& texts, const Extents& extents);

}  // namespace plotmill
