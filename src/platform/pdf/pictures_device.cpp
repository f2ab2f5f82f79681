// The pictures device: in front of the draw device of the pictures-only
// render, it passes on the page's images and image masks under their clips,
// masks, groups and tiles, and drops paths, shadings and text, except inside
// soft-mask definitions, where they make the mask through which an image
// shows. Every other call goes on unchanged (forward_device.cpp).
#include "platform/pdf/pdf_imp.h"

namespace pdf {
namespace detail {
namespace {

struct PicturesDevice {
  ForwardDevice base;  // holds a reference to the target, dropped with the device
  int mask_depth;      // soft masks being defined
};

PicturesDevice* pictures_of(fz_device* dev) { return reinterpret_cast<PicturesDevice*>(dev); }

// Whether painting that is not an image goes on to the target.
bool passes_vectors(fz_device* dev) { return pictures_of(dev)->mask_depth > 0; }

void pic_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  if (passes_vectors(dev)) fz_fill_path(ctx, target_of(dev), path, even_odd, ctm, cs, color, alpha, params);
}
void pic_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  if (passes_vectors(dev))
    fz_stroke_path(ctx, target_of(dev), path, stroke, ctm, cs, color, alpha, params);
}
void pic_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  if (passes_vectors(dev)) fz_fill_text(ctx, target_of(dev), text, ctm, cs, color, alpha, params);
}
void pic_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  if (passes_vectors(dev))
    fz_stroke_text(ctx, target_of(dev), text, stroke, ctm, cs, color, alpha, params);
}
void pic_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  if (passes_vectors(dev)) fz_ignore_text(ctx, target_of(dev), text, ctm);
}
void pic_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shd, fz_matrix ctm, float alpha,
                    fz_color_params params) {
  if (passes_vectors(dev)) fz_fill_shade(ctx, target_of(dev), shd, ctm, alpha, params);
}
void pic_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity,
                    fz_colorspace* cs, const float* bc, fz_color_params params) {
  ++pictures_of(dev)->mask_depth;
  fz_begin_mask(ctx, target_of(dev), area, luminosity, cs, bc, params);
}
// The mask is defined; what follows is shown through it.
void pic_end_mask(fz_context* ctx, fz_device* dev) {
  if (pictures_of(dev)->mask_depth > 0) --pictures_of(dev)->mask_depth;
  fz_end_mask(ctx, target_of(dev));
}

}  // namespace

fz_device* new_pictures_device(fz_context* ctx, fz_device* target) {
  PicturesDevice* d = fz_new_derived_device(ctx, PicturesDevice);
  forward_calls(ctx, &d->base, target);  // keeps a reference to target
  d->mask_depth = 0;
  d->base.super.fill_path = pic_fill_path;
  d->base.super.stroke_path = pic_stroke_path;
  d->base.super.fill_text = pic_fill_text;
  d->base.super.stroke_text = pic_stroke_text;
  d->base.super.ignore_text = pic_ignore_text;
  d->base.super.fill_shade = pic_fill_shade;
  d->base.super.begin_mask = pic_begin_mask;
  d->base.super.end_mask = pic_end_mask;
  return &d->base.super;
}

}  // namespace detail
}  // namespace pdf
