// The forwarding device: the base of the filter devices. Every callback
// passes its call on to the target unchanged; a filter device starts its
// struct with ForwardDevice, calls forward_calls in its constructor and then
// replaces the callbacks it filters.
#include "platform/pdf/pdf_imp.h"

namespace pdf {
namespace detail {
namespace {

// Like the callbacks below, this goes through the public fz_ function, not the target's function
// pointer: that one skips callbacks the target lacks and keeps the target's own container stack up
// to date.
void fwd_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  fz_fill_path(ctx, target_of(dev), path, even_odd, ctm, cs, color, alpha, params);
}
// A path that is both filled and stroked arrives as two calls, the fill first, so a filter that
// counts or logs paths meets it twice.
void fwd_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  fz_stroke_path(ctx, target_of(dev), path, stroke, ctm, cs, color, alpha, params);
}
void fwd_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  fz_fill_text(ctx, target_of(dev), text, ctm, cs, color, alpha, params);
}
// Text painted with both fill and stroke comes through fwd_fill_text as well, with the same
// glyphs.
void fwd_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  fz_stroke_text(ctx, target_of(dev), text, stroke, ctm, cs, color, alpha, params);
}
// Invisible text paints nothing but still has to reach the target: a text device takes characters
// from it.
void fwd_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  fz_ignore_text(ctx, target_of(dev), text, ctm);
}
// A path filled with a shading pattern arrives as a clip, this call and a pop, not as a fill_path;
// a filter that drops only path fills lets it through.
void fwd_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shd, fz_matrix ctm, float alpha,
                    fz_color_params params) {
  fz_fill_shade(ctx, target_of(dev), shd, ctm, alpha, params);
}
// `ctm` maps the unit square to the image's place on the page: {100, 0, 0, 50, 20, 30} covers (20,
// 30) to (120, 80), whatever the pixel size.
void fwd_fill_image(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm, float alpha,
                    fz_color_params params) {
  fz_fill_image(ctx, target_of(dev), img, ctm, alpha, params);
}
// The image is a stencil here: it carries no colours of its own and is painted in `color`, unlike
// fwd_clip_image_mask, which uses it to limit later painting.
void fwd_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm,
                         fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  fz_fill_image_mask(ctx, target_of(dev), img, ctm, cs, color, alpha, params);
}
// Each clip call opens a container on the target that a later pop_clip closes. A filter that holds
// back one must hold back the other, or the target's stack goes out of step.
void fwd_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                   fz_rect scissor) {
  fz_clip_path(ctx, target_of(dev), path, even_odd, ctm, scissor);
}
void fwd_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  fz_clip_stroke_path(ctx, target_of(dev), path, stroke, ctm, scissor);
}
void fwd_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_rect scissor) {
  fz_clip_text(ctx, target_of(dev), text, ctm, scissor);
}
void fwd_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  fz_clip_stroke_text(ctx, target_of(dev), text, stroke, ctm, scissor);
}
void fwd_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm,
                         fz_rect scissor) {
  fz_clip_image_mask(ctx, target_of(dev), img, ctm, scissor);
}
// Ends the latest clip of whatever kind, and also the clip a finished soft mask leaves behind.
void fwd_pop_clip(fz_context* ctx, fz_device* dev) { fz_pop_clip(ctx, target_of(dev)); }
// What is painted from here to end_mask defines the mask and is not shown itself; a filter that
// drops painting in between changes what the mask lets through.
void fwd_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity,
                    fz_colorspace* cs, const float* bc, fz_color_params params) {
  fz_begin_mask(ctx, target_of(dev), area, luminosity, cs, bc, params);
}
// Ends only the mask's definition. The mask then acts as a clip on what follows, until its
// pop_clip.
void fwd_end_mask(fz_context* ctx, fz_device* dev) { fz_end_mask(ctx, target_of(dev)); }
// The group's `alpha` and blend mode apply to its finished result; calls inside the group carry
// their own alpha, so a filter looking at those alone does not see the group's.
void fwd_begin_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs, int isolated,
                     int knockout, int blendmode, float alpha) {
  fz_begin_group(ctx, target_of(dev), area, cs, isolated, knockout, blendmode, alpha);
}
void fwd_end_group(fz_context* ctx, fz_device* dev) { fz_end_group(ctx, target_of(dev)); }
int fwd_begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep,
                   float ystep, fz_matrix ctm, int id) {
  // The variant with an id is needed because it returns the target's answer: non-zero means that
  // the target has this tile cached and the caller can skip drawing its contents. Losing the id or
  // the result would defeat that.
  return fz_begin_tile_id(ctx, target_of(dev), area, view, xstep, ystep, ctm, id);
}
void fwd_end_tile(fz_context* ctx, fz_device* dev) { fz_end_tile(ctx, target_of(dev)); }
void fwd_render_flags(fz_context* ctx, fz_device* dev, int set, int clear) {
  fz_render_flags(ctx, target_of(dev), set, clear);
}
// Passed on so that the target resolves device colours with the page's own defaults.
void fwd_set_default_colorspaces(fz_context* ctx, fz_device* dev, fz_default_colorspaces* dcs) {
  fz_set_default_colorspaces(ctx, target_of(dev), dcs);
}
void fwd_begin_layer(fz_context* ctx, fz_device* dev, const char* name) {
  fz_begin_layer(ctx, target_of(dev), name);
}
void fwd_end_layer(fz_context* ctx, fz_device* dev) { fz_end_layer(ctx, target_of(dev)); }
// Closing the front device closes the target too, so run_page needs only the outermost device. A
// filter that replaces this callback has to close the target itself.
void fwd_close(fz_context* ctx, fz_device* dev) { fz_close_device(ctx, target_of(dev)); }

// Drops the reference to the target that forward_calls kept. MuPDF calls it
// once the device's last reference goes, closed or not.
void fwd_drop(fz_context* ctx, fz_device* dev) { fz_drop_device(ctx, target_of(dev)); }

}  // namespace

// The target gets a reference of its own here, so the caller keeps its reference and still has to
// drop it. All callbacks set below are overwritten, whatever they held before.
void forward_calls(fz_context* ctx, ForwardDevice* d, fz_device* target) {
  d->target = fz_keep_device(ctx, target);  // dropped by fwd_drop
  d->super.fill_path = fwd_fill_path;
  d->super.stroke_path = fwd_stroke_path;
  d->super.fill_text = fwd_fill_text;
  d->super.stroke_text = fwd_stroke_text;
  d->super.ignore_text = fwd_ignore_text;
  d->super.fill_shade = fwd_fill_shade;
  d->super.fill_image = fwd_fill_image;
  d->super.fill_image_mask = fwd_fill_image_mask;
  d->super.clip_path = fwd_clip_path;
  d->super.clip_stroke_path = fwd_clip_stroke_path;
  d->super.clip_text = fwd_clip_text;
  d->super.clip_stroke_text = fwd_clip_stroke_text;
  d->super.clip_image_mask = fwd_clip_image_mask;
  d->super.pop_clip = fwd_pop_clip;
  d->super.begin_mask = fwd_begin_mask;
  d->super.end_mask = fwd_end_mask;
  d->super.begin_group = fwd_begin_group;
  d->super.end_group = fwd_end_group;
  d->super.begin_tile = fwd_begin_tile;
  d->super.end_tile = fwd_end_tile;
  d->super.render_flags = fwd_render_flags;
  d->super.set_default_colorspaces = fwd_set_default_colorspaces;
  d->super.begin_layer = fwd_begin_layer;
  d->super.end_layer = fwd_end_layer;
  d->super.close_device = fwd_close;
  // Pairs with the keep above: a filter that replaces drop_device to free its own members must
  // also drop the target, or the reference leaks.
  d->super.drop_device = fwd_drop;
}

}  // namespace detail
}  // namespace pdf
