// Documents and pages: opening a PDF, its pages and metadata; a page's
// frames (rotation, size, boxes) and running a page into a device.
#include "platform/pdf/pdf_imp.h"

#include <cstring>

namespace pdf {
namespace detail {
namespace {

// Maps page space to the displayed page for a page rotated by `rot` degrees
// (clockwise, as /Rotate turns it) whose unrotated size is w × h.
Matrix rotation_for(int rot, double w, double h) {
  // With a point (x, y) going to (a·x + c·y + e, b·x + d·y + f), a 612 × 792 page turned by 90
  // sends (0, 792) to (0, 0) and (0, 0) to (792, 0). The offsets in w and h bring the turned page
  // back to start at the origin. An angle that was not snapped first falls through to the
  // unrotated case.
  switch (rot) {
    case 90: return {0, 1, -1, 0, h, 0};
    case 180: return {-1, 0, 0, -1, w, h};
    case 270: return {0, -1, 1, 0, 0, w};
    default: return {};
  }
}

// /Rotate snapped to 0, 90, 180 or 270 the way MuPDF snaps it.
int snap_rotation(int r) {
  // A negative angle becomes its clockwise equal: -90 gives 270. A multiple of -360 gives 360
  // here, which the next line takes to 0.
  if (r < 0) r = 360 - ((-r) % 360);
  if (r >= 360) r %= 360;
  // Rounds to the nearest quarter turn, halves upwards: 44 gives 0 and 45 gives 90. From 315 on
  // the result is 360, which has to go back to 0.
  r = 90 * ((r + 45) / 90);
  return r >= 360 ? 0 : r;
}

}  // namespace

Frame page_frame(const Page::Impl& p) {
  // Plain values only: a MuPDF error leaves the lambda by longjmp, which would skip the
  // destructors of C++ objects built in it.
  struct Raw {
    fz_rect box, bound;
    fz_matrix ctm;
    int rot;
  };
  const Raw raw = mu_call([&](fz_context* ctx) {
    Raw r{};
    pdf_page_transform(ctx, p.page, &r.box, &r.ctm);
    r.bound = pdf_bound_page(ctx, p.page);
    // /Rotate may stand on a parent node of the page tree; a page without one reads as 0. It is
    // read afresh on each call, so a set_rotation shows in the next frame.
    r.rot = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, p.page->obj, PDF_NAME(Rotate)));
    return r;
  });
  Frame f;
  f.rot = snap_rotation(raw.rot);
  const double dw = double(raw.bound.x1) - raw.bound.x0, dh = double(raw.bound.y1) - raw.bound.y0;
  // MuPDF's bound is that of the page as displayed, so a quarter turn swaps its sides back: a
  // bound of 792 × 612 at 90 gives w = 612, h = 792.
  const bool turned = f.rot == 90 || f.rot == 270;
  f.w = turned ? dh : dw;
  f.h = turned ? dw : dh;
  f.rotation = rotation_for(f.rot, f.w, f.h);
  f.unrotation = invert(f.rotation);
  // MuPDF's matrix already contains the rotation; undoing it afterwards leaves user space mapped
  // to the unrotated page.
  f.user_to_page = concat(from_fz(raw.ctm), f.unrotation);
  f.visible_user = from_fz(raw.box);
  return f;
}

// Runs the page and closes `dev`, but does not drop it: the caller still owns it. `kept`, when
// given, points to where the device's callbacks leave a C++ exception that cannot cross MuPDF's
// frames.
void run_page(const Page::Impl& p, fz_device* dev, const Matrix& ctm,
              const std::exception_ptr* kept) {
  fz_context* ctx = context();
  const fz_matrix m = to_fz(ctm);
  MuMessage msg;
  auto g = [&] {
    fz_run_page(ctx, p.fz(), dev, m, nullptr);
    // Closing belongs to the run, as a device may finish its output only then; an error in it is
    // reported like one from the page.
    fz_close_device(ctx, dev);
  };
  const bool ok = mu_try(ctx, msg, g);
  // Looked at before `ok`, and even after a run that succeeded: the kept exception is the real
  // cause, while MuPDF's own error may only be the one raised to stop the run.
  if (kept && *kept) std::rethrow_exception(*kept);
  if (!ok) throw_caught(msg);
}

}  // namespace detail

using namespace detail;

// --------------------------------------------------------------- Page

Page::Page(Impl* impl) : impl_(impl) {}
Page::Page(Page&&) noexcept = default;
Page& Page::operator=(Page&&) noexcept = default;
Page::~Page() = default;

int Page::index() const { return impl_->index; }
int Page::rotation() const { return page_frame(*impl_).rot; }

// Written into the page's own dictionary, where it overrides an inherited /Rotate. 450 is stored
// as 90 and -90 as 270.
void Page::set_rotation(int degrees) {
  const int rot = snap_rotation(degrees);
  pdf_obj* obj = impl_->page->obj;
  mu_call([&](fz_context* ctx) { pdf_dict_put_int(ctx, obj, PDF_NAME(Rotate), rot); });
}

Matrix Page::rotation_matrix() const { return page_frame(*impl_).rotation; }

// The page as displayed: a 612 × 792 page with /Rotate 90 gives 792 × 612 here, while page_rect()
// stays 612 × 792.
Rect Page::rect() const {
  const Frame f = page_frame(*impl_);
  const bool turned = f.rot == 90 || f.rot == 270;
  return {0, 0, turned ? f.h : f.w, turned ? f.w : f.h};
}

Rect Page::page_rect() const {
  const Frame f = page_frame(*impl_);
  return {0, 0, f.w, f.h};
}

Rect Page::cropbox() const {
  const Frame f = page_frame(*impl_);
  return transform(f.visible_user, f.user_to_page);
}

// In the same unrotated page space as cropbox(), so it can reach outside page_rect(): with a
// MediaBox of 0 0 612 792 and a CropBox of 10 10 602 782 it starts at (-10, -10).
Rect Page::mediabox() const {
  const Frame f = page_frame(*impl_);
  pdf_obj* obj = impl_->page->obj;
  struct Box {
    fz_rect r;
    int found;
  };
  const Box b = mu_call([&](fz_context* ctx) {
    Box out{};
    pdf_obj* mb = pdf_dict_get_inheritable(ctx, obj, PDF_NAME(MediaBox));
    out.found = pdf_is_array(ctx, mb) && pdf_array_len(ctx, mb) == 4;
    if (out.found) out.r = pdf_to_rect(ctx, mb);
    return out;
  });
  // Without a usable four-number array the visible box stands in, which makes the result equal to
  // cropbox().
  if (!b.found) return transform(f.visible_user, f.user_to_page);
  return transform(normalize(from_fz(b.r)), f.user_to_page);
}

void Page::run_null_device() const {
  const Frame f = page_frame(*impl_);
  // A bare device has no callbacks, so MuPDF interprets the whole page and paints nothing; errors
  // in the run still surface through run_page.
  DevicePtr dev(mu_call([&](fz_context* ctx) { return fz_new_device_of_size(ctx, sizeof(fz_device)); }));
  run_page(*impl_, dev.get(), f.unrotation);
}

// --------------------------------------------------------------- Document

Document::Document(Impl* impl) : impl_(impl) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->doc = mu_call([&](fz_context* ctx) { return pdf_open_document(ctx, path.c_str()); });
  // The Impl is released only once opening has succeeded; if it throws, the unique_ptr frees it.
  return Document(impl.release());
}

bool Document::needs_password() const {
  return mu_call([&](fz_context* ctx) { return pdf_needs_password(ctx, impl_->doc); }) != 0;
}

bool Document::authenticate(const std::string& password) {
  return mu_call([&](fz_context* ctx) {
           // MuPDF's result also tells which password matched; here any non-zero value counts as
           // success.
           return pdf_authenticate_password(ctx, impl_->doc, password.c_str());
         }) != 0;
}

int Document::page_count() const {
  return mu_call([&](fz_context* ctx) { return pdf_count_pages(ctx, impl_->doc); });
}

// `index` counts from 0. The range is checked first so that the error can name the page and the
// count.
Page Document::load_page(int index) const {
  const int count = page_count();
  if (index < 0 || index >= count)
    throw Error("page " + std::to_string(index) + " out of range (document has " +
                std::to_string(count) + " pages)");
  auto impl = std::make_unique<Page::Impl>();
  impl->doc = impl_;
  impl->index = index;
  impl->page = mu_call([&](fz_context* ctx) { return pdf_load_page(ctx, impl_->doc, index); });
  // Needs the loaded page and must come before any run: it changes the subtype of images that fail
  // to load, so that drawing passes over them instead of failing.
  ignore_unloadable_images(impl_->doc, impl->page);
  return Page(impl.release());
}

std::string Document::metadata(const std::string& key) const {
  std::string name;
  if (key == "title") name = "info:Title";
  else if (key == "creator") name = "info:Creator";
  else if (key == "producer") name = "info:Producer";
  else if (key == "author") name = "info:Author";
  else if (key == "subject") name = "info:Subject";
  else return "";
  fz_document* doc = &impl_->doc->super;
  // The first call only asks for the size, which includes the closing NUL: a missing entry gives a
  // negative number and an empty one gives 1.
  const int need = mu_call([&](fz_context* ctx) {
    return fz_lookup_metadata(ctx, doc, name.c_str(), nullptr, 0);
  });
  if (need <= 1) return "";
  std::string out(size_t(need), '\0');
  mu_call([&](fz_context* ctx) { fz_lookup_metadata(ctx, doc, name.c_str(), out.data(), need); });
  // Cuts the NUL that the size counted: a title of 4 bytes needs 5, and the string goes back to 4.
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace pdf
