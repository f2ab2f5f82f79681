// One reading of a page for the vector path, with the part-by-part reading
// as the fallback when the shared run fails.
#include "core/page_read.h"

#include "core/failure.h"
#include "core/page_geom.h"
#include "core/page_text.h"
#include "core/progress.h"

#include <new>

namespace plotmill {
namespace {

// The page area the kind is judged on: the crop box of a rotated page, else
// the page rectangle.
pdf::Rect kind_area(const pdf::Page& page) {
  return page.rotation() != 0 ? page.cropbox() : page.page_rect();
}

// Each part in a run of its own, with the failure handling of each reader.
PageRead read_by_parts(const pdf::Page& page, Progress* progress, bool want_text, bool want_texts,
                       bool on_circle, bool want_hidden) {
  PageRead r;
  r.kind = page_kind(page);
  if (want_text) r.text = page_text(page);
  r.prim = extract_vectors(page, progress, on_circle);
  if (want_texts) r.texts = extract_text(page, PageGeom(page));
  if (want_hidden) {
    try {
      r.hidden = page.hidden_texts();
    } catch (const pdf::Error&) {
      r.hidden.clear();  // as unreadable text: the strokes stay strokes
    }
  }
  return r;
}

}  // namespace

PageRead read_page(const pdf::Page& page, Progress* progress, bool want_text, bool want_texts,
                   bool on_circle, bool want_hidden) {
  PageRead r;
  pdf::PageReading reading;
  TextClips text_clips;
  try {
    r.prim = extract_vectors(page, progress, on_circle, [&](const DrawingSink& sink) {
      reading = page.read(sink, want_text, want_texts ? std::optional<int>(TEXT_OPTIONS) : std::nullopt,
                          want_hidden);
    }, SegmentForm::Laid, &text_clips);
    r.kind = page_kind(reading.tally, kind_area(page));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    clear_trace();
    return read_by_parts(page, progress, want_text, want_texts, on_circle, want_hidden);
  }
  if (want_text) r.text = std::move(reading.text);
  if (want_texts) r.texts = extract_text(reading.blocks, PageGeom(page), &text_clips);
  r.hidden = std::move(reading.hidden);
  return r;
}

}  // namespace plotmill
