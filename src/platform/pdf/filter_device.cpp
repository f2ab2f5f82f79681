// The filter device: a device in front of another that passes every call on,
// either keeping only the page's pictures (for the pictures-only render) or
// noting which characters come from invisible text (in front of the text
// device).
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

// A device in front of another that passes every call on, with two twists:
//  - Pictures: paths, shadings and text are dropped (except inside soft-mask
//    definitions, where they make the mask), so only images and image masks
//    arrive, under their clips, masks, groups and tiles.
//  - Visibility: in front of a text device, notes which characters come from
//    invisible text (render mode 3 or 7, or painted with zero opacity).
// Every container call (clips, masks, groups, tiles) is always passed on, so
// the target's container stack stays balanced.
struct FilterDevice {
  fz_device super;
  fz_device* target;  // not owned
  FilterMode mode;
  int mask_depth;
  // Visibility mode only.
  fz_stext_page* page;
  std::unordered_set<const fz_stext_char*>* hidden;
  std::exception_ptr* error;
};

FilterDevice* filter_of(fz_device* dev) { return reinterpret_cast<FilterDevice*>(dev); }
fz_device* target_of(fz_device* dev) { return filter_of(dev)->target; }
// Whether painting that is not an image goes on to the target.
bool passes_vectors(fz_device* dev) {
  const FilterDevice* d = filter_of(dev);
  return d->mode == FilterMode::Visibility || d->mask_depth > 0;
}
TextMark mark_text(fz_device* dev) {
  const FilterDevice* d = filter_of(dev);
  return d->mode == FilterMode::Visibility ? text_end(d->page) : TextMark{};
}
void note_hidden(fz_context* ctx, fz_device* dev, const TextMark& m) {
  FilterDevice* d = filter_of(dev);
  if (d->mode != FilterMode::Visibility) return;
  if (!guarded(*d->error, [&] { chars_after(d->page, m, *d->hidden); }))
    fz_throw(ctx, FZ_ERROR_ABORT, "text extraction stopped");
}

void flt_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  if (passes_vectors(dev)) fz_fill_path(ctx, target_of(dev), path, even_odd, ctm, cs, color, alpha, params);
}
void flt_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  if (passes_vectors(dev))
    fz_stroke_path(ctx, target_of(dev), path, stroke, ctm, cs, color, alpha, params);
}
void flt_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  if (!passes_vectors(dev)) return;
  const TextMark m = mark_text(dev);
  fz_fill_text(ctx, target_of(dev), text, ctm, cs, color, alpha, params);
  if (alpha <= 0) note_hidden(ctx, dev, m);
}
void flt_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  if (!passes_vectors(dev)) return;
  const TextMark m = mark_text(dev);
  fz_stroke_text(ctx, target_of(dev), text, stroke, ctm, cs, color, alpha, params);
  if (alpha <= 0) note_hidden(ctx, dev, m);
}
void flt_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  if (!passes_vectors(dev)) return;
  const TextMark m = mark_text(dev);
  fz_ignore_text(ctx, target_of(dev), text, ctm);
  note_hidden(ctx, dev, m);
}
void flt_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shd, fz_matrix ctm, float alpha,
                    fz_color_params params) {
  if (passes_vectors(dev)) fz_fill_shade(ctx, target_of(dev), shd, ctm, alpha, params);
}
void flt_fill_image(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm, float alpha,
                    fz_color_params params) {
  fz_fill_image(ctx, target_of(dev), img, ctm, alpha, params);
}
void flt_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm,
                         fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  fz_fill_image_mask(ctx, target_of(dev), img, ctm, cs, color, alpha, params);
}
void flt_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                   fz_rect scissor) {
  fz_clip_path(ctx, target_of(dev), path, even_odd, ctm, scissor);
}
void flt_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  fz_clip_stroke_path(ctx, target_of(dev), path, stroke, ctm, scissor);
}
// Text that only clips is not painted: what the text device takes from it
// counts as invisible (text both painted and clipping arrives painted first).
void flt_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_rect scissor) {
  const TextMark m = mark_text(dev);
  fz_clip_text(ctx, target_of(dev), text, ctm, scissor);
  note_hidden(ctx, dev, m);
}
void flt_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  const TextMark m = mark_text(dev);
  fz_clip_stroke_text(ctx, target_of(dev), text, stroke, ctm, scissor);
  note_hidden(ctx, dev, m);
}
void flt_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm,
                         fz_rect scissor) {
  fz_clip_image_mask(ctx, target_of(dev), img, ctm, scissor);
}
void flt_pop_clip(fz_context* ctx, fz_device* dev) { fz_pop_clip(ctx, target_of(dev)); }
void flt_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity,
                    fz_colorspace* cs, const float* bc, fz_color_params params) {
  ++filter_of(dev)->mask_depth;
  fz_begin_mask(ctx, target_of(dev), area, luminosity, cs, bc, params);
}
void flt_end_mask(fz_context* ctx, fz_device* dev) {
  if (filter_of(dev)->mask_depth > 0) --filter_of(dev)->mask_depth;
  fz_end_mask(ctx, target_of(dev));
}
void flt_begin_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs, int isolated,
                     int knockout, int blendmode, float alpha) {
  fz_begin_group(ctx, target_of(dev), area, cs, isolated, knockout, blendmode, alpha);
}
void flt_end_group(fz_context* ctx, fz_device* dev) { fz_end_group(ctx, target_of(dev)); }
int flt_begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep,
                   float ystep, fz_matrix ctm, int id) {
  return fz_begin_tile_id(ctx, target_of(dev), area, view, xstep, ystep, ctm, id);
}
void flt_end_tile(fz_context* ctx, fz_device* dev) { fz_end_tile(ctx, target_of(dev)); }
void flt_render_flags(fz_context* ctx, fz_device* dev, int set, int clear) {
  fz_render_flags(ctx, target_of(dev), set, clear);
}
void flt_set_default_colorspaces(fz_context* ctx, fz_device* dev, fz_default_colorspaces* dcs) {
  fz_set_default_colorspaces(ctx, target_of(dev), dcs);
}
void flt_begin_layer(fz_context* ctx, fz_device* dev, const char* name) {
  fz_begin_layer(ctx, target_of(dev), name);
}
void flt_end_layer(fz_context* ctx, fz_device* dev) { fz_end_layer(ctx, target_of(dev)); }
void flt_close(fz_context* ctx, fz_device* dev) { fz_close_device(ctx, target_of(dev)); }

}  // namespace

fz_device* new_filter_device(fz_context* ctx, fz_device* target, FilterMode mode) {
  FilterDevice* d = fz_new_derived_device(ctx, FilterDevice);
  d->target = target;
  d->mode = mode;
  d->mask_depth = 0;
  d->page = nullptr;
  d->hidden = nullptr;
  d->error = nullptr;
  d->super.fill_path = flt_fill_path;
  d->super.stroke_path = flt_stroke_path;
  d->super.fill_text = flt_fill_text;
  d->super.stroke_text = flt_stroke_text;
  d->super.ignore_text = flt_ignore_text;
  d->super.fill_shade = flt_fill_shade;
  d->super.fill_image = flt_fill_image;
  d->super.fill_image_mask = flt_fill_image_mask;
  d->super.clip_path = flt_clip_path;
  d->super.clip_stroke_path = flt_clip_stroke_path;
  d->super.clip_text = flt_clip_text;
  d->super.clip_stroke_text = flt_clip_stroke_text;
  d->super.clip_image_mask = flt_clip_image_mask;
  d->super.pop_clip = flt_pop_clip;
  d->super.begin_mask = flt_begin_mask;
  d->super.end_mask = flt_end_mask;
  d->super.begin_group = flt_begin_group;
  d->super.end_group = flt_end_group;
  d->super.begin_tile = flt_begin_tile;
  d->super.end_tile = flt_end_tile;
  d->super.render_flags = flt_render_flags;
  d->super.set_default_colorspaces = flt_set_default_colorspaces;
  d->super.begin_layer = flt_begin_layer;
  d->super.end_layer = flt_end_layer;
  d->super.close_device = flt_close;
  return &d->super;
}

fz_device* new_visibility_device(fz_context* ctx, fz_device* target, fz_stext_page* page,
                                 std::unordered_set<const fz_stext_char*>* hidden,
                                 std::exception_ptr* error) {
  fz_device* dev = new_filter_device(ctx, target, FilterMode::Visibility);
  FilterDevice* d = filter_of(dev);
  d->page = page;
  d->hidden = hidden;
  d->error = error;
  return dev;
}

}  // namespace detail
}  // namespace pdf
