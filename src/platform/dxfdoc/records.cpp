// Record, entity and object heads, and the writers of table records,
// hatches and images.
#include "platform/dxfdoc/internal.h"

#include <cmath>

namespace dxf {

namespace detail {

// The owner goes out as group 330 whatever code the handle takes. An owner of 0 is still written,
// as "0", because tag_handle() gives at least one digit.
void head(TagSink& out, std::string_view type, Handle h, Handle owner, int hcode) {
  out.tag(0, type);
  out.tag_handle(hcode, h);
  out.tag_handle(330, owner);
}

// Reactors and owner share group 330, so the 102 braces alone tell them apart: reactors stand
// inside, the owner after the closing brace. An empty span still writes the pair of braces.
void head_reactors(TagSink& out, std::string_view type, Handle h, Handle owner,
                   std::span<const Handle> reactors) {
  out.tag(0, type);
  out.tag_handle(5, h);
  out.tag(102, "{ACAD_REACTORS");
  for (Handle r : reactors) out.tag_handle(330, r);
  out.tag(102, "}");
  out.tag_handle(330, owner);
}

void record_head(TagSink& out, std::string_view type, Handle h, Handle table,
                 std::string_view subclass, int hcode) {
  head(out, type, h, table, hcode);
  out.tag(100, "AcDbSymbolTableRecord");
  out.tag(100, subclass);
}

// The count is taken on trust, so it must match the records the caller writes next. The caller
// also closes the table with ENDTAB.
void table_head(TagSink& out, std::string_view name, Handle h, std::size_t count) {
  out.tag(0, "TABLE");
  out.tag(2, name);
  out.tag_handle(5, h);
  out.tag_handle(330, 0);
  out.tag(100, "AcDbSymbolTable");
  out.tag_int(70, static_cast<int64_t>(count));
}

}  // namespace detail

namespace {

using detail::head;
using detail::record_head;

void entity_head(TagSink& out, std::string_view type, Handle h, Handle owner,
                 std::string_view layer) {
  head(out, type, h, owner);
  out.tag(100, "AcDbEntity");
  out.tag(8, layer);
}

}  // namespace

void write_layer(TagSink& out, const Layer& l, Handle table, Handle plotstyle, Release r) {
  record_head(out, "LAYER", l.handle, table, "AcDbLayerTableRecord");
  out.tag(2, l.name);
  out.tag_int(70, 0);
  // The sign carries the off state: colour 7 on a layer that is off is written as -7. The colour
  // index is written even when a true colour follows, so releases without group 420 still have
  // one.
  out.tag_int(62, l.off ? -l.colour : l.colour);
  if (l.true_colour && has_true_colour(r)) out.tag_int(420, *l.true_colour);
  out.tag(6, l.linetype);
  out.tag_int(370, l.lineweight);
  out.tag_handle(390, plotstyle);
}

void write_linetype(TagSink& out, const Linetype& lt, Handle table) {
  record_head(out, "LTYPE", lt.handle, table, "AcDbLinetypeTableRecord");
  out.tag(2, lt.name);
  out.tag_int(70, 0);
  out.tag(3, lt.description);
  out.tag_int(72, 65);  // 'A': the only alignment
  out.tag_int(73, static_cast<int64_t>(lt.elements.size()));
  // Gaps are negative, so the pattern length adds absolute values: a dash of 12 and a gap of -6
  // give 18, where a signed sum would give 6. An empty list gives count 0 and length 0, a
  // continuous line.
  double total = 0;
  for (double e : lt.elements) total += std::fabs(e);
  out.tag_real(40, total);
  for (double e : lt.elements) {
    out.tag_real(49, e);
    out.tag_int(74, 0);  // a plain dash, no shape or text
  }
}

void write_text_style(TagSink& out, const TextStyle& s, Handle table) {
  record_head(out, "STYLE", s.handle, table, "AcDbTextStyleTableRecord");
  out.tag(2, s.name);
  out.tag_int(70, 0);
  out.tag_real(40, s.height);
  out.tag_real(41, s.width);
  out.tag_real(50, 0);
  out.tag_int(71, 0);
  // A height of 0 means the style fixes none, yet this group still needs a usable size: height 0
  // writes 0.0 in group 40 and 2.5 here, while 3.5 writes 3.5 in both.
  out.tag_real(42, s.height > 0 ? s.height : 2.5);  // last height used
  out.tag(3, s.font);
  out.tag(4, "");
}

// Group 10 serves first for the elevation and later for each path vertex, so readers tell them
// apart by position. Keep the tags in this order, and the counts in 91 and 93 equal to the paths
// and vertices that follow.
void write_hatch(TagSink& out, const Hatch& h, Handle owner, Release r) {
  entity_head(out, "HATCH", h.handle, owner, h.layer);
  out.tag_int(62, h.colour);
  if (h.true_colour && has_true_colour(r)) out.tag_int(420, *h.true_colour);
  out.tag(100, "AcDbHatch");
  out.tag_point(10, Vec3{});             // elevation
  out.tag_point(210, Vec3{0, 0, 1});     // extrusion
  out.tag(2, "SOLID");
  out.tag_int(70, 1);  // solid fill
  out.tag_int(71, 0);  // not associative
  out.tag_int(91, static_cast<int64_t>(h.paths.size()));
  for (const HatchPath& p : h.paths) {
    out.tag_int(92, 2);  // polyline path
    out.tag_int(72, 0);  // no bulges
    out.tag_int(73, 1);  // closed
    out.tag_int(93, static_cast<int64_t>(p.size()));
    for (const Vec2& v : p) out.tag_point(10, v);
    out.tag_int(97, 0);  // no source boundary objects
  }
  out.tag_int(75, h.style);
  out.tag_int(76, 1);  // predefined pattern
  out.tag_int(98, 0);  // no seed points
}

// `def` must be the definition that `im` refers to: its handle goes into group 340 and its pixel
// size sets both the image size and the clip boundary.
void write_image(TagSink& out, const Image& im, const ImageDef& def, Handle owner,
                 Release r) {
  entity_head(out, "IMAGE", im.handle, owner, im.layer);
  out.tag(100, "AcDbRasterImage");
  out.tag_int(90, 0);  // class version
  out.tag_point(10, im.insert);
  out.tag_point(11, im.u);
  out.tag_point(12, im.v);
  out.tag_point(13, Vec2{double(def.width), double(def.height)});
  out.tag_handle(340, def.handle);
  out.tag_int(70, im.flags);
  out.tag_int(280, 0);  // clipping off
  out.tag_int(281, 50);  // brightness
  out.tag_int(282, 50);  // contrast
  out.tag_int(283, 0);   // fade
  // The image points to its reactor here, and Serialiser::images() writes that reactor with the
  // image as its owner, so both ends must use the same handle.
  out.tag_handle(360, im.reactor);
  // Rectangular clip boundary around the whole picture, in pixel space where
  // pixel centres lie on integers.
  out.tag_int(71, 1);
  // Two opposite corners are enough for a rectangle. A picture of 640 by 480 pixels gets (-0.5,
  // -0.5) and (639.5, 479.5), which spans exactly 640 by 480.
  out.tag_int(91, 2);
  out.tag_point(14, Vec2{-0.5, -0.5});
  out.tag_point(14, Vec2{def.width - 0.5, def.height - 0.5});
  if (r >= Release::R2010) out.tag_int(290, 0);  // clip mode: outside
}

}  // namespace dxf
