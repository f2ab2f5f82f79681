// The pictures-only page kept for repeated renders: the page runs once
// through the pictures device into a display list, and each region is
// rendered from the list, so a page with many pictures is interpreted once
// and its images decoded once per needed size (MuPDF's store keeps them).
#include "platform/pdf/pdf_imp.h"

namespace pdf {
namespace detail {

using DisplayListPtr =
    std::unique_ptr<fz_display_list, MuDrop<fz_display_list, fz_drop_display_list>>;

}  // namespace detail

using namespace detail;

struct PicturesPage::Impl {
  DisplayListPtr list;  // displayed-page points
  Frame frame;
};

PicturesPage::PicturesPage(const Page& page) : impl_(std::make_unique<Impl>()) {
  const Page::Impl& p = *page.impl_;
  impl_->frame = page_frame(p);
  const Rect area = displayed_area(impl_->frame, std::nullopt);
  impl_->list.reset(mu_call([&](fz_context* ctx) {
    return fz_new_display_list(ctx, fz_make_rect(float(area.x0), float(area.y0), float(area.x1),
                                                 float(area.y1)));
  }));
  fz_display_list* list = impl_->list.get();
  DevicePtr recorder(mu_call([&](fz_context* ctx) { return fz_new_list_device(ctx, list); }));
  DevicePtr filter(mu_call([&](fz_context* ctx) { return new_pictures_device(ctx, recorder.get()); }));
  run_page(p, filter.get(), Matrix{});
}

PicturesPage::PicturesPage(PicturesPage&&) noexcept = default;
PicturesPage& PicturesPage::operator=(PicturesPage&&) noexcept = default;
PicturesPage::~PicturesPage() = default;

Pixmap PicturesPage::render_rgb_dpi(double dpi, const Rect& clip) const {
  const double k = dpi / 72.0;
  const Matrix ctm{k, 0, 0, k, 0, 0};
  const Rect area = displayed_area(impl_->frame, clip);
  PixmapPtr pix = white_pixmap(area, ctm, false);
  if (pix->w > 0 && pix->h > 0) {
    fz_pixmap* target = pix.get();
    DevicePtr draw(mu_call([&](fz_context* ctx) { return fz_new_draw_device(ctx, fz_identity, target); }));
    fz_display_list* list = impl_->list.get();
    fz_device* dev = draw.get();
    const fz_matrix m = to_fz(ctm);
    mu_call([&](fz_context* ctx) {
      const fz_rect scissor = fz_transform_rect(
          fz_make_rect(float(area.x0), float(area.y0), float(area.x1), float(area.y1)), m);
      fz_run_display_list(ctx, list, dev, m, scissor, nullptr);
      fz_close_device(ctx, dev);
    });
  }
  return Pixmap(new Pixmap::Impl{std::move(pix)});
}

}  // namespace pdf
