// The visibility device: in front of the text device, it passes every call
// on and notes which characters the text device took from invisible text:
// render mode 3 (which arrives as ignored text), text that only clips
// (render mode 7), and text painted with zero opacity.
#include "platform/pdf/pdf_imp.h"

namespace pdf {
namespace detail {
namespace {

// Where a structured-text page ends, to find the characters added later.
struct TextMark {
  fz_stext_block* block;
  fz_stext_line* line;
  fz_stext_char* ch;
};

TextMark text_end(fz_stext_page* p) {
  TextMark m{p->last_block, nullptr, nullptr};
  if (m.block && m.block->type == FZ_STEXT_BLOCK_TEXT) {
    m.line = m.block->u.t.last_line;
    if (m.line) m.ch = m.line->last_char;
  }
  return m;
}

// Every character of `p` after mark `m`. The text device only appends.
void chars_after(fz_stext_page* p, const TextMark& m,
                 std::unordered_set<const fz_stext_char*>& out) {
  for (fz_stext_block* b = m.block ? m.block : p->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    const bool same_block = b == m.block;
    for (fz_stext_line* l = same_block && m.line ? m.line : b->u.t.first_line; l; l = l->next) {
      const bool same_line = same_block && l == m.line && m.ch;
      for (fz_stext_char* c = same_line ? m.ch->next : l->first_char; c; c = c->next) out.insert(c);
    }
  }
}

struct VisibilityDevice {
  ForwardDevice base;  // holds a reference to the text device, dropped with the device
  fz_stext_page* page;                                // the text device's page; not owned
  std::unordered_set<const fz_stext_char*>* hidden;  // where hidden characters go; not owned
  std::exception_ptr* error;                          // an exception while noting them; not owned
  const int64_t* text_seq;                            // the running text operation's seqno, or null
  std::unordered_map<const fz_stext_char*, int64_t>* seqs;  // characters by it; not owned
};

VisibilityDevice* visibility_of(fz_device* dev) { return reinterpret_cast<VisibilityDevice*>(dev); }

TextMark mark_text(fz_device* dev) { return text_end(visibility_of(dev)->page); }

// Notes the text operation of every character the text device added since
// mark `m`, when the recorder numbers them.
void note_seq(fz_context* ctx, fz_device* dev, const TextMark& m) {
  VisibilityDevice* d = visibility_of(dev);
  if (!d->text_seq || !d->seqs) return;
  if (!guarded(*d->error, [&] {
        std::unordered_set<const fz_stext_char*> added;
        chars_after(d->page, m, added);
        for (const fz_stext_char* c : added) (*d->seqs)[c] = *d->text_seq;
      }))
    fz_throw(ctx, FZ_ERROR_ABORT, "text extraction stopped");
}

// Notes every character the text device added since mark `m` as hidden.
void note_hidden(fz_context* ctx, fz_device* dev, const TextMark& m) {
  VisibilityDevice* d = visibility_of(dev);
  if (!guarded(*d->error, [&] { chars_after(d->page, m, *d->hidden); }))
    fz_throw(ctx, FZ_ERROR_ABORT, "text extraction stopped");
}

void vis_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  const TextMark m = mark_text(dev);
  fz_fill_text(ctx, target_of(dev), text, ctm, cs, color, alpha, params);
  note_seq(ctx, dev, m);
  if (alpha <= 0) note_hidden(ctx, dev, m);
}
void vis_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  const TextMark m = mark_text(dev);
  fz_stroke_text(ctx, target_of(dev), text, stroke, ctm, cs, color, alpha, params);
  note_seq(ctx, dev, m);
  if (alpha <= 0) note_hidden(ctx, dev, m);
}
void vis_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  const TextMark m = mark_text(dev);
  fz_ignore_text(ctx, target_of(dev), text, ctm);
  note_seq(ctx, dev, m);
  note_hidden(ctx, dev, m);
}
// Text that only clips is not painted: what the text device takes from it
// counts as invisible (text both painted and clipping arrives painted first).
void vis_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_rect scissor) {
  const TextMark m = mark_text(dev);
  fz_clip_text(ctx, target_of(dev), text, ctm, scissor);
  note_seq(ctx, dev, m);
  note_hidden(ctx, dev, m);
}
void vis_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  const TextMark m = mark_text(dev);
  fz_clip_stroke_text(ctx, target_of(dev), text, stroke, ctm, scissor);
  note_seq(ctx, dev, m);
  note_hidden(ctx, dev, m);
}

}  // namespace

fz_device* new_visibility_device(fz_context* ctx, fz_device* target, fz_stext_page* page,
                                 std::unordered_set<const fz_stext_char*>* hidden,
                                 std::exception_ptr* error, const int64_t* text_seq,
                                 std::unordered_map<const fz_stext_char*, int64_t>* seqs) {
  VisibilityDevice* d = fz_new_derived_device(ctx, VisibilityDevice);
  forward_calls(ctx, &d->base, target);  // keeps a reference to target
  d->page = page;
  d->hidden = hidden;
  d->error = error;
  d->text_seq = text_seq;
  d->seqs = seqs;
  d->base.super.fill_text = vis_fill_text;
  d->base.super.stroke_text = vis_stroke_text;
  d->base.super.ignore_text = vis_ignore_text;
  d->base.super.clip_text = vis_clip_text;
  d->base.super.clip_stroke_text = vis_clip_stroke_text;
  return &d->base.super;
}

}  // namespace detail
}  // namespace pdf
