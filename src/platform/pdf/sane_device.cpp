// The sanity device: in front of the draw device of every render, it drops
// what no drawing holds and what would stall the rasteriser. A damaged
// content stream can scale its user space by 1e30 or make it not a number;
// MuPDF then strokes a round join of a width beyond reach, one tiny segment
// at a time, for minutes. Dropped: paths, text, shadings and images placed
// by a matrix that is not finite, and strokes wider on the device than the
// given limit. A clip that is dropped clips everything away instead, so the
// target's clip stack stays balanced. Every other call goes on unchanged
// (forward_device.cpp).
#include "platform/pdf/pdf_imp.h"

#include <cmath>

namespace pdf {
namespace detail {
namespace {

struct SaneDevice {
  ForwardDevice base;  // holds a reference to the target, dropped with the device
  float max_width;     // widest stroke passed on, device pixels
};

bool finite(fz_matrix m) {
  return std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) && std::isfinite(m.d) &&
         std::isfinite(m.e) && std::isfinite(m.f);
}

bool sane_stroke(fz_device* dev, const fz_stroke_state* stroke, fz_matrix ctm) {
  if (!finite(ctm)) return false;
  const float width = stroke ? stroke->linewidth * fz_matrix_expansion(ctm) : 0.0f;
  return std::isfinite(width) && width <= reinterpret_cast<SaneDevice*>(dev)->max_width;
}

// Clips everything away: the stand-in for a clip that is dropped.
void clip_all(fz_context* ctx, fz_device* dev, fz_rect scissor) {
  fz_path* empty = fz_new_path(ctx);
  fz_try(ctx) fz_clip_path(ctx, target_of(dev), empty, 0, fz_identity, scissor);
  fz_always(ctx) fz_drop_path(ctx, empty);
  fz_catch(ctx) fz_rethrow(ctx);
}

void sane_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                    fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  if (finite(ctm)) fz_fill_path(ctx, target_of(dev), path, even_odd, ctm, cs, color, alpha, params);
}
void sane_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                      const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                      const float* color, float alpha, fz_color_params params) {
  if (sane_stroke(dev, stroke, ctm))
    fz_stroke_path(ctx, target_of(dev), path, stroke, ctm, cs, color, alpha, params);
}
void sane_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                    fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  if (finite(ctm)) fz_fill_text(ctx, target_of(dev), text, ctm, cs, color, alpha, params);
}
void sane_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                      const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                      const float* color, float alpha, fz_color_params params) {
  if (sane_stroke(dev, stroke, ctm))
    fz_stroke_text(ctx, target_of(dev), text, stroke, ctm, cs, color, alpha, params);
}
void sane_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shd, fz_matrix ctm, float alpha,
                     fz_color_params params) {
  if (finite(ctm)) fz_fill_shade(ctx, target_of(dev), shd, ctm, alpha, params);
}
void sane_fill_image(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm, float alpha,
                     fz_color_params params) {
  if (finite(ctm)) fz_fill_image(ctx, target_of(dev), img, ctm, alpha, params);
}
void sane_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm,
                          fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  if (finite(ctm)) fz_fill_image_mask(ctx, target_of(dev), img, ctm, cs, color, alpha, params);
}
void sane_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                    fz_rect scissor) {
  if (finite(ctm)) fz_clip_path(ctx, target_of(dev), path, even_odd, ctm, scissor);
  else clip_all(ctx, dev, scissor);
}
void sane_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                           const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  if (sane_stroke(dev, stroke, ctm)) fz_clip_stroke_path(ctx, target_of(dev), path, stroke, ctm, scissor);
  else clip_all(ctx, dev, scissor);
}
void sane_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                    fz_rect scissor) {
  if (finite(ctm)) fz_clip_text(ctx, target_of(dev), text, ctm, scissor);
  else clip_all(ctx, dev, scissor);
}
void sane_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                           const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  if (sane_stroke(dev, stroke, ctm)) fz_clip_stroke_text(ctx, target_of(dev), text, stroke, ctm, scissor);
  else clip_all(ctx, dev, scissor);
}
void sane_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm,
                          fz_rect scissor) {
  if (finite(ctm)) fz_clip_image_mask(ctx, target_of(dev), img, ctm, scissor);
  else clip_all(ctx, dev, scissor);
}

}  // namespace

fz_device* new_sane_device(fz_context* ctx, fz_device* target, float max_width) {
  SaneDevice* d = fz_new_derived_device(ctx, SaneDevice);
  forward_calls(ctx, &d->base, target);  // keeps a reference to target
  d->max_width = max_width;
  d->base.super.fill_path = sane_fill_path;
  d->base.super.stroke_path = sane_stroke_path;
  d->base.super.fill_text = sane_fill_text;
  d->base.super.stroke_text = sane_stroke_text;
  d->base.super.fill_shade = sane_fill_shade;
  d->base.super.fill_image = sane_fill_image;
  d->base.super.fill_image_mask = sane_fill_image_mask;
  d->base.super.clip_path = sane_clip_path;
  d->base.super.clip_stroke_path = sane_clip_stroke_path;
  d->base.super.clip_text = sane_clip_text;
  d->base.super.clip_stroke_text = sane_clip_stroke_text;
  d->base.super.clip_image_mask = sane_clip_image_mask;
  return &d->base.super;
}

}  // namespace detail
}  // namespace pdf
