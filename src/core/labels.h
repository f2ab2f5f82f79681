// Labels: texts a page draws as strokes of a stroke font, read back as
// texts. Many CAD and EDA programs draw every text as strokes and paint the
// same text a second time invisibly, for searching, right before (or after)
// its strokes. This stage pairs each invisible span with the strokes that
// draw it and turns the pair into one text record; the strokes leave the
// drawing for a glyph layer of their own. The stage's files are in
// src/core/labels/.
//
// Which strokes draw a span: the unbroken run of paths painted right after
// it (or right before: decided per page, by which side more spans find a
// run), all in one look, each no longer than 1.6 × the font size, all inside
// a band along the span's baseline. A path painted elsewhere never belongs
// to a span, whatever its place, so wires and pins that cross a label stay.
// A page whose spans mostly find no strokes (navigation tags over pads and
// pins rather than labels), or whose strokes stand in no consistent
// proportion to the spans, keeps all its strokes.
//
// Units: spans arrive in page space (pdf::HiddenText); everything else is
// in grid units, texts in paper millimetres.
#pragma once

#include "core/records.h"
#include "platform/pdf.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plotmill {

struct LabelResult {
  std::vector<TextItem> texts;  // one per label, paint order
  // The paths of the labels' strokes as lines and polylines, by the style id
  // of the glyph style made for their look (appended to the page's styles).
  EntitySet glyphs;
  int64_t glyph_paths = 0;
  // Why the page's invisible texts were not taken, for its LOG line; absent
  // when they were, or when the page has none.
  std::optional<std::string> refused;
  Json stats = Json::object();  // "texts_from_labels", "glyph_paths"
};

// Finds the labels of a page among its primitives (segments laid or
// settled), takes their strokes out of `prim` and appends a glyph style for
// each look they had. Never throws but for memory.
LabelResult find_labels(std::span<const pdf::HiddenText> hidden, PagePrimitives& prim);

namespace labels_detail {

// The text an invisible span spells: a UTF-16 string with a byte-order
// mark, which some producers show through a simple font one byte per glyph,
// decoded; markup for overbars ("~{Q}") turned into the overline toggles of
// CAD texts ("%%oQ%%o"), sub- and superscripts ("_{x}", "^{x}") into their
// contents.
std::string span_text(std::span<const pdf::HiddenGlyph> glyphs);

}  // namespace labels_detail
}  // namespace plotmill
