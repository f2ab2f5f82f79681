// Invisible text as the drawing walk meets it: each span's glyphs with their
// characters, baseline origins and advances in page space.
#include "platform/pdf/pdf_imp.h"

#include <cmath>

namespace pdf {
namespace detail {
namespace {

Point linear(fz_matrix m, double x, double y) { return {x * m.a + y * m.c, x * m.b + y * m.d}; }

// The advances of a span's glyphs in text space units (the font's em is 1),
// into `adv`, which holds one entry per item. Runs inside a MuPDF frame: no
// C++ object is built there.
void glyph_advances(const fz_text_span* span, float* adv) {
  mu_call([&](fz_context* ctx) {
    for (int i = 0; i < span->len; ++i)
      adv[i] = span->items[i].gid >= 0 ? fz_advance_glyph(ctx, span->font, span->items[i].gid, span->wmode) : 0.0f;
  });
}

}  // namespace

void read_hidden_text(const fz_text* text, fz_matrix ctm, int64_t seqno, std::vector<HiddenText>& out) {
  std::vector<float> adv;
  for (const fz_text_span* span = text->head; span; span = span->next) {
    if (span->len <= 0) continue;
    const fz_matrix trm = fz_concat(span->trm, ctm);
    const Point along = linear(trm, 1, 0), across = linear(trm, 0, 1);
    const double scale = std::hypot(along.x, along.y), size = std::hypot(across.x, across.y);
    if (!(scale > 0) || !(size > 0) || !std::isfinite(scale) || !std::isfinite(size)) continue;

    HiddenText h;
    h.seqno = seqno;
    const char* name =
        span->font ? mu_call([&](fz_context* ctx) { return fz_font_name(ctx, span->font); }) : nullptr;
    h.font = name ? name : "";
    h.size = size;
    h.dir = {along.x / scale, along.y / scale};
    // Text space has y up: its upright goes to page space as `across`.
    h.up = {across.x / size, across.y / size};
    adv.assign(static_cast<size_t>(span->len), 0.0f);
    if (span->font) glyph_advances(span, adv.data());
    h.glyphs.reserve(static_cast<size_t>(span->len));
    for (int i = 0; i < span->len; ++i) {
      const fz_text_item& it = span->items[i];
      const fz_point o = fz_transform_point_xy(it.x, it.y, ctm);
      h.glyphs.push_back({it.ucs, {o.x, o.y}, double(adv[size_t(i)]) * scale});
    }
    out.push_back(std::move(h));
  }
}

}  // namespace detail
}  // namespace pdf
