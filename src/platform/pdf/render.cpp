// Rendering: the page (or only its pictures) as an RGB or grey pixmap on
// white, pixmaps as PNG and scaled copies for thumbnails, and base64 for
// embedding them.
#include "platform/pdf/pdf_imp.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <optional>

namespace pdf {
namespace detail {

Rect displayed_area(const Frame& f, std::optional<Rect> clip) {
  const bool turned = f.rot == 90 || f.rot == 270;
  Rect area{0, 0, turned ? f.h : f.w, turned ? f.w : f.h};
  if (clip) area = intersect(area, normalize(*clip));
  if (area.is_empty()) area = {area.x0, area.y0, area.x0, area.y0};
  return area;
}

PixmapPtr white_pixmap(const Rect& area, const Matrix& ctm, bool gray) {
  const fz_matrix m = to_fz(ctm);
  return PixmapPtr(mu_call([&](fz_context* ctx) {
    // MuPDF's own rounding of the pixel box (outward, with a small tolerance).
    const fz_irect ibox = fz_round_rect(fz_transform_rect(
        fz_make_rect(float(area.x0), float(area.y0), float(area.x1), float(area.y1)), m));
    fz_pixmap* out = fz_new_pixmap_with_bbox(ctx, gray ? fz_device_gray(ctx) : fz_device_rgb(ctx),
                                             ibox, nullptr, 0);
    fz_clear_pixmap_with_value(ctx, out, 255);
    return out;
  }));
}

PixmapPtr scale_pixmap(fz_pixmap* src, int w, int h) {
  if (w <= 0 || h <= 0) throw Error("scaled pixmap size must be positive");
  // The copy takes the source's colour space, separations and alpha, so it
  // has the source's channel count whatever that is (an alpha-only mask has
  // no colour space and one channel).
  PixmapPtr dst(mu_call([&](fz_context* ctx) {
    return fz_new_pixmap(ctx, src->colorspace, w, h, src->seps, src->alpha);
  }));
  const int n = src->n;
  if (dst->n != n || n < 1 || n > CV_CN_MAX) throw Error("cannot scale a pixmap of this layout");
  const cv::Mat in(src->h, src->w, CV_8UC(n), src->samples, size_t(src->stride));
  cv::Mat out(h, w, CV_8UC(n), dst->samples, size_t(dst->stride));
  const bool shrink = w <= src->w && h <= src->h;
  cv::resize(in, out, cv::Size(w, h), 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
  return dst;
}

namespace {

constexpr double MAX_STROKE_PT = 1e6 / 25.4 * 72.0;  // a kilometre, points

// Renders the displayed page (or `clip` of it, displayed-page points) with
// `ctm` from the displayed page to pixels, on white, without alpha.
PixmapPtr render_page(const Page::Impl& p, const Matrix& ctm, std::optional<Rect> clip, bool gray,
                      bool pictures_only) {
  PixmapPtr pix = white_pixmap(displayed_area(page_frame(p), clip), ctm, gray);
  if (pix->w > 0 && pix->h > 0) {
    DevicePtr draw(mu_call([&](fz_context* ctx) { return fz_new_draw_device(ctx, fz_identity, pix.get()); }));
    // No drawing holds a stroke wider than a kilometre of paper.
    const float max_width = float(MAX_STROKE_PT * std::sqrt(std::abs(ctm.a * ctm.d - ctm.b * ctm.c)));
    DevicePtr sane(mu_call([&](fz_context* ctx) { return new_sane_device(ctx, draw.get(), max_width); }));
    DevicePtr filter;
    if (pictures_only)
      filter.reset(mu_call([&](fz_context* ctx) { return new_pictures_device(ctx, sane.get()); }));
    run_page(p, filter ? filter.get() : sane.get(), ctm);
  }
  return pix;
}

}  // namespace
}  // namespace detail

using namespace detail;

std::string base64(const std::vector<unsigned char>& bytes) {
  static const char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (two ? uint32_t(bytes[i + 1]) << 8 : 0);
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += two ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// --------------------------------------------------------------- Pixmap

Pixmap::Pixmap(Impl* impl) : impl_(impl) {}
Pixmap::Pixmap(Pixmap&&) noexcept = default;
Pixmap& Pixmap::operator=(Pixmap&&) noexcept = default;
Pixmap::~Pixmap() = default;

int Pixmap::width() const { return impl_ ? impl_->pix->w : 0; }
int Pixmap::height() const { return impl_ ? impl_->pix->h : 0; }
int Pixmap::stride() const { return impl_ ? int(impl_->pix->stride) : 0; }
int Pixmap::n() const { return impl_ ? impl_->pix->n : 0; }
int Pixmap::x() const { return impl_ ? impl_->pix->x : 0; }
int Pixmap::y() const { return impl_ ? impl_->pix->y : 0; }
const unsigned char* Pixmap::samples() const { return impl_ ? impl_->pix->samples : nullptr; }
unsigned char* Pixmap::samples() { return impl_ ? impl_->pix->samples : nullptr; }

std::vector<unsigned char> Pixmap::png() const {
  if (!impl_) throw Error("empty pixmap");
  fz_pixmap* pix = impl_->pix.get();
  BufferPtr buf(mu_call([&](fz_context* ctx) {
    return fz_new_buffer_from_pixmap_as_png(ctx, pix, fz_default_color_params);
  }));
  unsigned char* data = nullptr;
  const size_t len = mu_call([&](fz_context* ctx) { return fz_buffer_storage(ctx, buf.get(), &data); });
  return std::vector<unsigned char>(data, data + len);
}

Pixmap Pixmap::scaled(int w, int h) const {
  if (!impl_) throw Error("empty pixmap");
  return Pixmap(new Impl{scale_pixmap(impl_->pix.get(), w, h)});
}

// --------------------------------------------------------------- Page

Pixmap Page::render_rgb(const Matrix& ctm, std::optional<Rect> clip) const {
  return Pixmap(new Pixmap::Impl{render_page(*impl_, ctm, clip, false, false)});
}

Pixmap Page::render_rgb_dpi(double dpi, std::optional<Rect> clip) const {
  const double k = dpi / 72.0;
  return Pixmap(new Pixmap::Impl{render_page(*impl_, Matrix{k, 0, 0, k, 0, 0}, clip, false, false)});
}

Pixmap Page::render_gray_dpi(double dpi) const {
  const double k = dpi / 72.0;
  return Pixmap(new Pixmap::Impl{render_page(*impl_, Matrix{k, 0, 0, k, 0, 0}, std::nullopt, true, false)});
}

Pixmap Page::render_images_only_rgb_dpi(double dpi, std::optional<Rect> clip) const {
  const double k = dpi / 72.0;
  return Pixmap(new Pixmap::Impl{render_page(*impl_, Matrix{k, 0, 0, k, 0, 0}, clip, false, true)});
}

}  // namespace pdf
