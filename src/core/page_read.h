// Reading a page for the vector path: its kind, its plain text (for the
// drawing scale), its vector primitives and its texts, from one
// interpretation of its content. Interpreting a dense sheet (parsing the
// content, loading fonts) costs more than all the extraction done with its
// records, so the four readers share one run rather than making one each.
#pragma once

#include "core/extract.h"
#include "core/page_kind.h"
#include "core/progress.h"

#include <optional>
#include <string>

namespace plotmill {

struct PageRead {
  PageKind kind;
  std::optional<std::string> text;  // when asked; nullopt when the text cannot be read
  PagePrimitives prim;
  TextResult texts;                 // when asked
  std::vector<pdf::HiddenText> hidden;  // the invisible texts, when asked
};

// Reads `page` in one run. When that run fails, each part is read on its
// own as page_kind, Page::text, extract_vectors, extract_text and
// Page::hidden_texts read it, so
// the results and the failures are theirs: a kind that cannot be read is
// "vector" with zero counts, an unreadable text is nullopt or no texts, and
// a failure of the vector extraction fails the page. Running out of memory
// passes on. `on_circle` as for extract_vectors.
//
// The segments come laid (PagePrimitives::laid), as compact as extraction
// makes them: the stage that takes them settles them, wide recovery once it
// has taken a plotter's hairlines away, else cleaning. The part-by-part
// fallback hands them settled.
PageRead read_page(const pdf::Page& page, Progress* progress, bool want_text, bool want_texts,
                   bool on_circle, bool want_hidden = false);

}  // namespace plotmill
