// The tee device: passes every call on to each of its targets in turn, so
// that one interpretation of a page (the costly part: parsing the content,
// decoding fonts and images) feeds the recording device and the text
// devices together. A target that fails stops the run, as it would alone.
#include "platform/pdf/pdf_imp.h"

namespace pdf {
namespace detail {
namespace {

// Sizes the array inside TeeDevice, and new_tee_device refuses more targets than this.
constexpr int MAX_TARGETS = 4;

// super must stay the first member, because MuPDF hands callbacks an fz_device pointer that is
// cast back to TeeDevice. MuPDF allocates and frees the struct as raw memory without constructors
// or destructors, hence a plain array and a count rather than a vector.
struct TeeDevice {
  fz_device super;
  int n;
  fz_device* targets[MAX_TARGETS];  // references, dropped with the device
};

// Calls f with each target in order.
template <class F>
void each(fz_device* dev, F&& f) {
  // A MuPDF error in f jumps straight out of the loop: if the second of three targets fails, the
  // first has had the call and the third never gets it. The callbacks therefore pass lambdas that
  // only capture references and leave nothing to destroy.
  TeeDevice* t = reinterpret_cast<TeeDevice*>(dev);
  for (int i = 0; i < t->n; ++i) f(t->targets[i]);
}

// Like the other callbacks, this goes through MuPDF's public fz_ function rather than the target's
// function pointer, because that function skips a callback the target has left null and does the
// library's own bookkeeping for the target.
void tee_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  each(dev, [&](fz_device* t) { fz_fill_path(ctx, t, path, even_odd, ctm, cs, color, alpha, params); });
}
void tee_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  each(dev, [&](fz_device* t) { fz_stroke_path(ctx, t, path, stroke, ctm, cs, color, alpha, params); });
}
void tee_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  each(dev, [&](fz_device* t) { fz_fill_text(ctx, t, text, ctm, cs, color, alpha, params); });
}
void tee_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  each(dev, [&](fz_device* t) { fz_stroke_text(ctx, t, text, stroke, ctm, cs, color, alpha, params); });
}
// Must be passed on although nothing is painted: a visibility device among the targets learns of
// render mode 3 text through this call.
void tee_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  each(dev, [&](fz_device* t) { fz_ignore_text(ctx, t, text, ctm); });
}
void tee_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shd, fz_matrix ctm, float alpha,
                    fz_color_params params) {
  each(dev, [&](fz_device* t) { fz_fill_shade(ctx, t, shd, ctm, alpha, params); });
}
void tee_fill_image(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm, float alpha,
                    fz_color_params params) {
  each(dev, [&](fz_device* t) { fz_fill_image(ctx, t, img, ctm, alpha, params); });
}
void tee_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm,
                         fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  each(dev, [&](fz_device* t) { fz_fill_image_mask(ctx, t, img, ctm, cs, color, alpha, params); });
}
// Each clip call opens a level that a later pop_clip closes. Both go to all targets, so their
// nesting stays in step with the page's.
void tee_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                   fz_rect scissor) {
  each(dev, [&](fz_device* t) { fz_clip_path(ctx, t, path, even_odd, ctm, scissor); });
}
void tee_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  each(dev, [&](fz_device* t) { fz_clip_stroke_path(ctx, t, path, stroke, ctm, scissor); });
}
void tee_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_rect scissor) {
  each(dev, [&](fz_device* t) { fz_clip_text(ctx, t, text, ctm, scissor); });
}
void tee_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  each(dev, [&](fz_device* t) { fz_clip_stroke_text(ctx, t, text, stroke, ctm, scissor); });
}
void tee_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm,
                         fz_rect scissor) {
  each(dev, [&](fz_device* t) { fz_clip_image_mask(ctx, t, img, ctm, scissor); });
}
// Closes the latest clip level in each target, whichever kind of clip call opened it.
void tee_pop_clip(fz_context* ctx, fz_device* dev) {
  each(dev, [&](fz_device* t) { fz_pop_clip(ctx, t); });
}
void tee_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity,
                    fz_colorspace* cs, const float* bc, fz_color_params params) {
  each(dev, [&](fz_device* t) { fz_begin_mask(ctx, t, area, luminosity, cs, bc, params); });
}
// Ends the drawing of the mask, which from then on acts as a clip in each target until the
// matching pop_clip.
void tee_end_mask(fz_context* ctx, fz_device* dev) {
  each(dev, [&](fz_device* t) { fz_end_mask(ctx, t); });
}
void tee_begin_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs, int isolated,
                     int knockout, int blendmode, float alpha) {
  each(dev, [&](fz_device* t) { fz_begin_group(ctx, t, area, cs, isolated, knockout, blendmode, alpha); });
}
void tee_end_group(fz_context* ctx, fz_device* dev) {
  each(dev, [&](fz_device* t) { fz_end_group(ctx, t); });
}
// A tile's content is run through when any target has not cached it; the
// recording and text devices never cache.
int tee_begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep,
                   float ystep, fz_matrix ctm, int id) {
  // Starts as cached and is cleared by the first target that needs the content: answers of 5, 0
  // and 7 give 0, so the content is run; 5 and 7 alone give 1.
  int cached = 1;
  each(dev, [&](fz_device* t) {
    // The loop does not stop at the first 0, since tee_end_tile later reaches every target and
    // each needs its matching begin.
    if (!fz_begin_tile_id(ctx, t, area, view, xstep, ystep, ctm, id)) cached = 0;
  });
  return cached;
}
void tee_end_tile(fz_context* ctx, fz_device* dev) {
  each(dev, [&](fz_device* t) { fz_end_tile(ctx, t); });
}
void tee_render_flags(fz_context* ctx, fz_device* dev, int set, int clear) {
  each(dev, [&](fz_device* t) { fz_render_flags(ctx, t, set, clear); });
}
void tee_set_default_colorspaces(fz_context* ctx, fz_device* dev, fz_default_colorspaces* dcs) {
  each(dev, [&](fz_device* t) { fz_set_default_colorspaces(ctx, t, dcs); });
}
void tee_begin_layer(fz_context* ctx, fz_device* dev, const char* name) {
  each(dev, [&](fz_device* t) { fz_begin_layer(ctx, t, name); });
}
void tee_end_layer(fz_context* ctx, fz_device* dev) {
  each(dev, [&](fz_device* t) { fz_end_layer(ctx, t); });
}
// Closing lets each target finish pending work, so a caller that closes the tee has closed the
// targets as well, even if it still holds references to them.
void tee_close(fz_context* ctx, fz_device* dev) {
  each(dev, [&](fz_device* t) { fz_close_device(ctx, t); });
}
// Runs when the last reference to the tee goes. It gives back just the references taken in
// new_tee_device; a target lives on if someone else holds one.
void tee_drop(fz_context* ctx, fz_device* dev) {
  each(dev, [&](fz_device* t) { fz_drop_device(ctx, t); });
}

}  // namespace

// Reports failure through fz_throw, so it must be called where MuPDF errors are caught. The caller
// keeps its own references to the targets and owns the one to the returned device.
fz_device* new_tee_device(fz_context* ctx, std::span<fz_device* const> targets) {
  // Checked before the allocation, so that throwing here leaves nothing to release.
  if (targets.size() > size_t(MAX_TARGETS)) fz_throw(ctx, FZ_ERROR_GENERIC, "too many tee targets");
  TeeDevice* d = fz_new_derived_device(ctx, TeeDevice);
  d->n = 0;
  // n grows with each kept reference, so it always equals the number of filled slots, which each()
  // relies on. The order of the span becomes the order of the calls.
  for (fz_device* t : targets) d->targets[d->n++] = fz_keep_device(ctx, t);  // dropped by tee_drop
  // A callback left null is silently skipped by MuPDF, and its call would then reach none of the
  // targets; a new forwarding function has to be entered here too.
  d->super.fill_path = tee_fill_path;
  d->super.stroke_path = tee_stroke_path;
  d->super.fill_text = tee_fill_text;
  d->super.stroke_text = tee_stroke_text;
  d->super.ignore_text = tee_ignore_text;
  d->super.fill_shade = tee_fill_shade;
  d->super.fill_image = tee_fill_image;
  d->super.fill_image_mask = tee_fill_image_mask;
  d->super.clip_path = tee_clip_path;
  d->super.clip_stroke_path = tee_clip_stroke_path;
  d->super.clip_text = tee_clip_text;
  d->super.clip_stroke_text = tee_clip_stroke_text;
  d->super.clip_image_mask = tee_clip_image_mask;
  d->super.pop_clip = tee_pop_clip;
  d->super.begin_mask = tee_begin_mask;
  d->super.end_mask = tee_end_mask;
  d->super.begin_group = tee_begin_group;
  d->super.end_group = tee_end_group;
  d->super.begin_tile = tee_begin_tile;
  d->super.end_tile = tee_end_tile;
  d->super.render_flags = tee_render_flags;
  d->super.set_default_colorspaces = tee_set_default_colorspaces;
  d->super.begin_layer = tee_begin_layer;
  d->super.end_layer = tee_end_layer;
  d->super.close_device = tee_close;
  d->super.drop_device = tee_drop;
  // The same address as d, since super comes first; this is what makes the cast in each() valid.
  return &d->super;
}

}  // namespace detail
}  // namespace pdf
