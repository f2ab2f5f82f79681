// Image inventory and box log: the images a page draws with their object
// numbers and boxes, the box of every painting operation (both fed by the
// recording device), the image objects that cannot be loaded left out of a
// page's runs, and an embedded image as a pixmap.
#include "platform/pdf/pdf_imp.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

namespace pdf {
namespace detail {
namespace {

// Forms nested deeper than this are not searched for images: their images
// get no object number. Real drawings nest a few levels; a chain of
// thousands of forms would otherwise exhaust the stack.
constexpr int MAX_FORM_DEPTH = 64;

// The image XObjects reachable from a page (its resources, the resources of
// its forms and patterns, its annotations' appearances), each handed once
// to `on_image` with its object number.
class ImageObjects {
 public:
  using Handler = std::function<void(pdf_obj* image, int num)>;

  ImageObjects(pdf_page* page, Handler on_image) : on_image_(std::move(on_image)) {
    resources(mu_call([&](fz_context* ctx) { return pdf_page_resources(ctx, page); }));
    pdf_obj* annots = mu_call([&](fz_context* ctx) { return pdf_dict_get(ctx, page->obj, PDF_NAME(Annots)); });
    const int n = mu_call([&](fz_context* ctx) { return pdf_array_len(ctx, annots); });
    for (int i = 0; i < n; ++i) {
      pdf_obj* normal = mu_call([&](fz_context* ctx) {
        return pdf_dict_getl(ctx, pdf_array_get(ctx, annots, i), PDF_NAME(AP), PDF_NAME(N), nullptr);
      });
      if (mu_call([&](fz_context* ctx) { return pdf_is_stream(ctx, normal); })) {
        form(normal);
        continue;
      }
      for_each_value(normal, [&](pdf_obj* state) { form(state); });
    }
  }

 private:
  template <class F>
  void for_each_value(pdf_obj* dict, F&& f) {
    const int n = mu_call([&](fz_context* ctx) { return pdf_dict_len(ctx, dict); });
    for (int i = 0; i < n; ++i) f(mu_call([&](fz_context* ctx) { return pdf_dict_get_val(ctx, dict, i); }));
  }

  // True the first time an indirect object is met (guards against cycles).
  bool first_visit(pdf_obj* obj) {
    const int num = mu_call([&](fz_context* ctx) { return pdf_to_num(ctx, obj); });
    return num > 0 && seen_.insert(num).second;
  }

  void form(pdf_obj* obj) {
    if (depth_ >= MAX_FORM_DEPTH || !first_visit(obj)) return;
    ++depth_;
    try {
      resources(mu_call([&](fz_context* ctx) { return pdf_dict_get(ctx, obj, PDF_NAME(Resources)); }));
    } catch (...) {
      --depth_;
      throw;
    }
    --depth_;
  }

  void resources(pdf_obj* res) {
    if (!res) return;
    // Forms often share one resource dictionary: it is searched once.
    pdf_obj* dict = mu_call([&](fz_context* ctx) { return pdf_resolve_indirect(ctx, res); });
    if (!searched_.insert(dict).second) return;
    pdf_obj* xobjects = mu_call([&](fz_context* ctx) { return pdf_dict_get(ctx, res, PDF_NAME(XObject)); });
    for_each_value(xobjects, [&](pdf_obj* x) {
      const int kind = mu_call([&](fz_context* ctx) {
        pdf_obj* sub = pdf_dict_get(ctx, x, PDF_NAME(Subtype));
        return pdf_name_eq(ctx, sub, PDF_NAME(Image)) ? 1 : pdf_name_eq(ctx, sub, PDF_NAME(Form)) ? 2 : 0;
      });
      if (kind == 2) return form(x);
      if (kind != 1) return;
      const int num = mu_call([&](fz_context* ctx) { return pdf_to_num(ctx, x); });
      if (num <= 0 || !seen_.insert(num).second) return;
      on_image_(x, num);
    });
    pdf_obj* patterns = mu_call([&](fz_context* ctx) { return pdf_dict_get(ctx, res, PDF_NAME(Pattern)); });
    for_each_value(patterns, [&](pdf_obj* pat) { form(pat); });
  }

  Handler on_image_;
  int depth_ = 0;  // forms and patterns being searched
  std::set<int> seen_;
  std::unordered_set<const pdf_obj*> searched_;  // resource dictionaries
};

// The images a page can draw, loaded so that the images MuPDF draws can be
// told apart by identity: MuPDF's resource store hands the same fz_image to
// the interpreter for the same object.
struct ImageIndex {
  std::unordered_map<const fz_image*, int> xrefs;
  std::vector<ImagePtr> keep;  // holds each image so its address stays unique

  ImageIndex(pdf_document* doc, pdf_page* page) {
    ImageObjects(page, [&](pdf_obj* x, int num) {
      try {
        ImagePtr img(mu_call([&](fz_context* ctx) { return pdf_load_image(ctx, doc, x); }));
        xrefs.emplace(img.get(), num);
        keep.push_back(std::move(img));
      } catch (const Error&) {
        // Not drawn (see ignore_unloadable_images): it needs no number.
      }
    });
  }
};

}  // namespace

void ignore_unloadable_images(pdf_document* doc, pdf_page* page) {
  ImageObjects(page, [&](pdf_obj* x, int) {
    try {
      // Loading reads the image's header and stream, not its pixels; the
      // interpreter finds the loaded image in MuPDF's store later.
      ImagePtr img(mu_call([&](fz_context* ctx) { return pdf_load_image(ctx, doc, x); }));
    } catch (const Error&) {
      // An XObject of a subtype MuPDF does not know is passed over with a
      // warning when drawn.
      mu_call([&](fz_context* ctx) { pdf_dict_put_name(ctx, x, PDF_NAME(Subtype), "Unloadable"); });
    }
  });
}

}  // namespace detail

using namespace detail;

std::vector<BoxEntry> Page::box_log() const {
  std::vector<BoxEntry> log;
  RecordSinks sinks;
  sinks.log = &log;
  run_recorder(*impl_, sinks);
  return log;
}

PaintTally Page::tally() const {
  PaintTally t;
  RecordSinks sinks;
  sinks.tally = &t;
  run_recorder(*impl_, sinks);
  return t;
}

std::vector<ImageInfo> Page::images() const {
  std::vector<ImageInfo> out;
  const ImageIndex index(impl_->doc->doc, impl_->page);
  RecordSinks sinks;
  sinks.images = &out;
  sinks.xrefs = &index.xrefs;
  run_recorder(*impl_, sinks);
  return out;
}

namespace detail {
namespace {

// The image object `xref` of `doc`, loaded (not decoded). Throws pdf::Error
// when there is no such object or it is no image.
ImagePtr load_image_object(pdf_document* doc, int xref) {
  const int len = mu_call([&](fz_context* ctx) { return pdf_xref_len(ctx, doc); });
  if (xref <= 0 || xref >= len) throw Error("object " + std::to_string(xref) + " does not exist");
  const bool is_image = mu_call([&](fz_context* ctx) {
    pdf_obj* obj = pdf_new_indirect(ctx, doc, xref, 0);
    const int yes = pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Subtype)), PDF_NAME(Image));
    pdf_drop_obj(ctx, obj);
    return yes != 0;
  });
  if (!is_image) throw Error("object " + std::to_string(xref) + " is not an image");
  return ImagePtr(mu_call([&](fz_context* ctx) {
    pdf_obj* obj = pdf_new_indirect(ctx, doc, xref, 0);
    fz_image* out = nullptr;
    fz_try(ctx) { out = pdf_load_image(ctx, doc, obj); }
    fz_always(ctx) { pdf_drop_obj(ctx, obj); }
    fz_catch(ctx) { fz_rethrow(ctx); }
    return out;
  }));
}

// Decodes `img`, at about w × h pixels when they are given (MuPDF halves the
// size while it stays at least that), else at full size. Refuses, before
// decoding, what would take more than MAX_DECODE_BYTES: the declared size
// counts, since most formats decode at full size before they are halved;
// JPEG decodes straight at the halved size.
PixmapPtr decode_image(fz_image* img, int w, int h) {
  struct Plan {
    int64_t bytes;
    int jpeg;
  };
  const Plan plan = mu_call([&](fz_context* ctx) {
    const fz_compressed_buffer* cb = fz_compressed_image_buffer(ctx, img);
    const int64_t channels = int64_t(img->n) + 1;  // alpha at most one more
    return Plan{int64_t(img->w) * img->h * channels, cb && cb->params.type == FZ_IMAGE_JPEG};
  });
  int64_t bytes = plan.bytes;
  if (w > 0 && plan.jpeg) {
    int64_t f = 1;  // the largest power of 2 up to 8 that keeps w × h
    while (f < 8 && img->w / (2 * f) >= w && img->h / (2 * f) >= h) f *= 2;
    bytes /= f * f;
  }
  if (bytes > Document::MAX_DECODE_BYTES)
    throw Error("image of " + std::to_string(img->w) + " x " + std::to_string(img->h) +
                " pixels too large to decode");
  return PixmapPtr(mu_call([&](fz_context* ctx) {
    if (w <= 0) return fz_get_pixmap_from_image(ctx, img, nullptr, nullptr, nullptr, nullptr);
    fz_matrix ctm = fz_scale(float(w), float(h));
    int got_w = 0, got_h = 0;
    return fz_get_pixmap_from_image(ctx, img, nullptr, &ctm, &got_w, &got_h);
  }));
}

// `pix` as plain grey or RGB without alpha, as it shows on white paper: a
// stencil mask (alpha only) becomes black where it paints; a pixmap with
// alpha (a colour-key mask, a JPX alpha channel) is laid over white.
PixmapPtr plain_pixmap(PixmapPtr pix) {
  if (!pix->colorspace) {
    PixmapPtr grey(mu_call([&](fz_context* ctx) {
      return fz_new_pixmap(ctx, fz_device_gray(ctx), pix->w, pix->h, nullptr, 0);
    }));
    for (int y = 0; y < pix->h; ++y) {
      const unsigned char* src = pix->samples + size_t(y) * pix->stride;
      unsigned char* dst = grey->samples + size_t(y) * grey->stride;
      for (int x = 0; x < pix->w; ++x) dst[x] = static_cast<unsigned char>(255 - src[size_t(x) * pix->n]);
    }
    return grey;
  }
  const bool plain = mu_call([&](fz_context* ctx) {
    const enum fz_colorspace_type t = fz_colorspace_type(ctx, pix->colorspace);
    return !pix->alpha && (t == FZ_COLORSPACE_GRAY || t == FZ_COLORSPACE_RGB) &&
           fz_colorspace_n(ctx, pix->colorspace) == pix->n;
  });
  if (plain) return pix;
  const int alpha = pix->alpha;
  PixmapPtr rgb(mu_call([&](fz_context* ctx) {
    return fz_convert_pixmap(ctx, pix.get(), fz_device_rgb(ctx), nullptr, nullptr,
                             fz_default_color_params, alpha);
  }));
  if (!alpha) return rgb;
  if (rgb->n != 4) throw Error("unexpected layout of a converted pixmap");
  PixmapPtr out(mu_call([&](fz_context* ctx) {
    return fz_new_pixmap(ctx, fz_device_rgb(ctx), rgb->w, rgb->h, nullptr, 0);
  }));
  // Samples with alpha are premultiplied: what the alpha leaves out is white.
  for (int y = 0; y < rgb->h; ++y) {
    const unsigned char* src = rgb->samples + size_t(y) * rgb->stride;
    unsigned char* dst = out->samples + size_t(y) * out->stride;
    for (int x = 0; x < rgb->w; ++x, src += 4, dst += 3)
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<unsigned char>(std::min(255, src[c] + 255 - src[3]));
  }
  return out;
}

}  // namespace
}  // namespace detail

Pixmap Document::image_pixmap(int xref, int64_t shrink_above) const {
  const ImagePtr img = load_image_object(impl_->doc, xref);
  const int64_t pixels = int64_t(img->w) * img->h;
  if (pixels <= shrink_above) return Pixmap(new Pixmap::Impl{plain_pixmap(decode_image(img.get(), 0, 0))});
  // Scaled before it is made plain: the decoded pixmap may carry alpha or
  // no colour space, and the conversion then costs a 64th.
  const int w = std::max(1, img->w / 8), h = std::max(1, img->h / 8);
  PixmapPtr decoded = decode_image(img.get(), w, h);
  return Pixmap(new Pixmap::Impl{plain_pixmap(scale_pixmap(decoded.get(), w, h))});
}

}  // namespace pdf
