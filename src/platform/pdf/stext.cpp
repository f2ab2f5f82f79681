// Structured text: the page's characters with fonts, sizes, colours and
// positions in page space, grouped into blocks, lines and spans, invisible
// text marked; and the page's plain text.
#include "platform/pdf/pdf_imp.h"

#include <algorithm>
#include <string>

namespace pdf {
namespace detail {

// Builds the chain back to front, since the text device writes into the page and the visibility
// device needs both. That last device keeps the addresses of hidden, error, text_seq and seqs, so
// this object must stay at its address while the device is in use.
StextRun::StextRun(const Page::Impl& p, int flags, bool mark_hidden) {
  const Frame f = page_frame(p);
  const fz_rect box = fz_make_rect(0, 0, float(f.w), float(f.h));
  page.reset(mu_call([&](fz_context* ctx) { return fz_new_stext_page(ctx, box); }));
  fz_stext_options opts{};
  opts.flags = flags;
  text_dev.reset(mu_call([&](fz_context* ctx) { return fz_new_stext_device(ctx, page.get(), &opts); }));
  if (mark_hidden)
    vis.reset(mu_call([&](fz_context* ctx) {
      return new_visibility_device(ctx, text_dev.get(), page.get(), &hidden, &error, &text_seq, &seqs);
    }));
}

namespace {

// Structured text of the page in page space, in a run of its own.
void run_stext(const Page::Impl& p, StextRun& run) {
  // The visibility device puts a C++ exception into run.error before it stops the run with a MuPDF
  // error, so run_page is given the same slot.
  run_page(p, run.device(), page_frame(p).unrotation, &run.error);
}

struct FontInfo {
  std::string name;
  int flags = 0;
  double ascender = 0, descender = 0;
};

// Raw holds only plain values, because a MuPDF error leaves by a long jump, which runs no
// destructors. A null font gives an empty name and zeros.
FontInfo font_info(fz_font* font) {
  struct Raw {
    const char* name;
    int flags;
    float asc, desc;
  };
  const Raw r = mu_call([&](fz_context* ctx) {
    Raw out{};
    if (!font) return out;
    out.name = fz_font_name(ctx, font);
    // One bit per style: a bold italic serif font gives 2 + 4 + 16 = 22.
    out.flags = (fz_font_is_italic(ctx, font) ? 2 : 0) | (fz_font_is_serif(ctx, font) ? 4 : 0) |
                (fz_font_is_monospaced(ctx, font) ? 8 : 0) | (fz_font_is_bold(ctx, font) ? 16 : 0);
    out.asc = fz_font_ascender(ctx, font);
    out.desc = fz_font_descender(ctx, font);
    return out;
  });
  return {r.name ? r.name : "", r.flags, r.asc, r.desc};
}

}  // namespace

std::string plain_text_of(fz_stext_page* st) {
  BufferPtr buf(mu_call([&](fz_context* ctx) { return fz_new_buffer_from_stext_page(ctx, st); }));
  unsigned char* data = nullptr;
  const size_t len = mu_call([&](fz_context* ctx) { return fz_buffer_storage(ctx, buf.get(), &data); });
  // Copied by length while buf still owns the bytes; data points into the buffer and dies with it.
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Characters are looked up by address, so hidden and seqs must come from a run over this same
// page, which must still be alive. The result holds copies.
std::vector<TextBlock> blocks_of(fz_stext_page* st, const std::unordered_set<const fz_stext_char*>& hidden,
                                 const std::unordered_map<const fz_stext_char*, int64_t>& seqs) {
  std::unordered_map<fz_font*, FontInfo> fonts;
  // Asks MuPDF once per font object. References into an unordered_map survive later insertions, so
  // the one returned stays valid.
  auto info = [&](fz_font* font) -> const FontInfo& {
    auto it = fonts.find(font);
    if (it == fonts.end()) it = fonts.emplace(font, font_info(font)).first;
    return it->second;
  };
  std::vector<TextBlock> blocks;
  for (fz_stext_block* b = st->first_block; b; b = b->next) {
    TextBlock& block = blocks.emplace_back();
    block.type = b->type;
    block.bbox = from_fz(b->bbox);
    // The union member u.t is only meaningful for text blocks; other blocks keep their type and
    // box and get no lines.
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      TextLine& line = block.lines.emplace_back();
      line.wmode = l->wmode;
      line.dir = from_fz(l->dir);
      line.bbox = from_fz(l->bbox);
      fz_font* span_font = nullptr;
      for (fz_stext_char* c = l->first_char; c; c = c->next) {
        const FontInfo& fi = info(c->font);
        // Visibility is all or nothing here: half-transparent text also gets 255.
        const int alpha = hidden.count(c) ? 0 : 255;
        const uint32_t color = uint32_t(c->color) & 0xFFFFFFu;
        TextSpan* span = line.spans.empty() ? nullptr : &line.spans.back();
        // Equal pointers spare the name comparison, while distinct font objects sharing a name can
        // still continue a span. Ascender and descender are not compared, so a span keeps those of
        // its first character.
        const bool same = span && (c->font == span_font || span->font == fi.name) &&
                          span->flags == fi.flags && span->size == double(c->size) &&
                          span->color == color && span->alpha == alpha;
        if (!same) {
          span = &line.spans.emplace_back();
          span->font = fi.name;
          span->size = c->size;
          span->flags = fi.flags;
          span->color = color;
          span->alpha = alpha;
          span->ascender = fi.ascender;
          span->descender = fi.descender;
          span_font = c->font;
        }
        TextChar& ch = span->chars.emplace_back();
        ch.c = c->c;
        if (const auto s = seqs.find(c); s != seqs.end()) ch.seq = s->second;
        ch.origin = from_fz(c->origin);
        // The order is upper left, upper right, lower left, lower right, not a walk around the
        // outline.
        ch.quad[0] = from_fz(c->quad.ul);
        ch.quad[1] = from_fz(c->quad.ur);
        ch.quad[2] = from_fz(c->quad.ll);
        ch.quad[3] = from_fz(c->quad.lr);
        // The upright box around a possibly slanted quad: corners (10,0), (20,10), (0,10), (10,20)
        // give (0,0) to (20,20).
        ch.bbox = {std::min({ch.quad[0].x, ch.quad[1].x, ch.quad[2].x, ch.quad[3].x}),
                   std::min({ch.quad[0].y, ch.quad[1].y, ch.quad[2].y, ch.quad[3].y}),
                   std::max({ch.quad[0].x, ch.quad[1].x, ch.quad[2].x, ch.quad[3].x}),
                   std::max({ch.quad[0].y, ch.quad[1].y, ch.quad[2].y, ch.quad[3].y})};
      }
    }
  }
  return blocks;
}

}  // namespace detail

using namespace detail;

// Runs without the visibility device, as plain text does not tell hidden characters apart.
std::string Page::text() const {
  StextRun run(*impl_, 0, false);
  run_stext(*impl_, run);
  return plain_text_of(run.page.get());
}

std::vector<TextBlock> Page::stext(int options) const {
  StextRun run(*impl_, options, true);
  run_stext(*impl_, run);
  return blocks_of(run.page.get(), run.hidden);
}

}  // namespace pdf
