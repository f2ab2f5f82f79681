// What the files of the PDF layer share: the MuPDF context and the error
// boundary around every MuPDF call, ownership of MuPDF handles, conversions
// between MuPDF's types and this layer's, the internals behind Document, Page
// and Pixmap, and the entry points of the devices. Only files of this folder
// include it. See pdf.h for the coordinate conventions.
//
// Error discipline: `mu_try` is the only place that opens a MuPDF try block.
// The callable it runs may call MuPDF only (no C++ object with a destructor
// lives in a frame that MuPDF might longjmp over). Results leave through
// plain pointers and are put under RAII ownership at once; a caught MuPDF
// error becomes pdf::Error after the try block has been left. Device and
// path-walker callbacks run C++ code under `guarded`, which keeps any
// exception and hands MuPDF an abort instead; the caller of the MuPDF run
// rethrows the kept exception.
#pragma once

#include "platform/pdf.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pdf {
namespace detail {

// ------------------------------------------------------------------ context

// The process's one MuPDF context and the two measuring fonts. Created on
// first use, dropped at exit.
struct Mu {
  fz_context* ctx = nullptr;
  fz_font* helv = nullptr;
  fz_font* hebo = nullptr;
  bool fonts_loaded = false;

  Mu();
  ~Mu();
  Mu(const Mu&) = delete;
  Mu& operator=(const Mu&) = delete;
};

// The process's context, created on the first call. Throws pdf::Error when
// MuPDF cannot create it.
inline Mu& mu() {
  static Mu instance;
  if (!instance.ctx) throw Error("cannot create the MuPDF context");
  return instance;
}

inline fz_context* context() { return mu().ctx; }

// ----------------------------------------------------------- error boundary

// A MuPDF error copied out of the context: its code (FZ_ERROR_*) and its
// message (MuPDF keeps at most 256 bytes of it).
struct MuMessage {
  int code = FZ_ERROR_NONE;
  char text[256] = {0};
  void set(int error_code, const char* s) {
    code = error_code;
    std::strncpy(text, s ? s : "unknown MuPDF error", sizeof text - 1);
    text[sizeof text - 1] = 0;
  }
};

// Throws the caught MuPDF error: OutOfMemory when MuPDF ran out of memory,
// so that the engine treats it like any exhausted allocation, else Error.
[[noreturn]] inline void throw_caught(const MuMessage& msg) {
  if (msg.code == FZ_ERROR_MEMORY) throw OutOfMemory(msg.text);
  throw Error(msg.text);
}

// Runs `f` under a MuPDF try block. `f` must only call MuPDF and must not
// create C++ objects with destructors. Returns false with the error on a
// MuPDF error. Never throws.
template <class F>
bool mu_try(fz_context* ctx, MuMessage& msg, F& f) noexcept {
  fz_try(ctx) { f(); }
  fz_catch(ctx) {
    msg.set(fz_caught(ctx), fz_caught_message(ctx));
    return false;
  }
  return true;
}

// Runs `f(ctx)` under a MuPDF try block and returns its result; a MuPDF
// error is thrown by `throw_caught`.
template <class F>
auto mu_call(F&& f) {
  fz_context* ctx = context();
  MuMessage msg;
  using R = decltype(f(ctx));
  if constexpr (std::is_void_v<R>) {
    auto g = [&] { f(ctx); };
    if (!mu_try(ctx, msg, g)) throw_caught(msg);
  } else {
    static_assert(std::is_trivially_copyable_v<R>);
    R result{};
    auto g = [&] { result = f(ctx); };
    if (!mu_try(ctx, msg, g)) throw_caught(msg);
    return result;
  }
}

// Runs C++ code inside a MuPDF callback: any exception is kept in `error`
// and the callback must then fz_throw. Returns false when it caught one.
template <class F>
bool guarded(std::exception_ptr& error, F&& f) noexcept {
  if (error) return false;
  try {
    f();
    return true;
  } catch (...) {
    error = std::current_exception();
    return false;
  }
}

// ---------------------------------------------------------- handle ownership

// Deleter for MuPDF handles: drops under a try block, never throws.
template <class T, void (*Drop)(fz_context*, T*)>
struct MuDrop {
  void operator()(T* p) const noexcept {
    if (!p) return;
    fz_context* ctx = context();
    MuMessage msg;
    auto g = [&] { Drop(ctx, p); };
    mu_try(ctx, msg, g);
  }
};

using BufferPtr = std::unique_ptr<fz_buffer, MuDrop<fz_buffer, fz_drop_buffer>>;
using DevicePtr = std::unique_ptr<fz_device, MuDrop<fz_device, fz_drop_device>>;
using ImagePtr = std::unique_ptr<fz_image, MuDrop<fz_image, fz_drop_image>>;
using PixmapPtr = std::unique_ptr<fz_pixmap, MuDrop<fz_pixmap, fz_drop_pixmap>>;
using StextPtr = std::unique_ptr<fz_stext_page, MuDrop<fz_stext_page, fz_drop_stext_page>>;
using StreamPtr = std::unique_ptr<fz_stream, MuDrop<fz_stream, fz_drop_stream>>;

// ---------------------------------------------------------------- geometry

inline fz_matrix to_fz(const Matrix& m) {
  return fz_make_matrix(float(m.a), float(m.b), float(m.c), float(m.d), float(m.e), float(m.f));
}
inline Matrix from_fz(const fz_matrix& m) { return {m.a, m.b, m.c, m.d, m.e, m.f}; }
inline Rect from_fz(const fz_rect& r) { return {r.x0, r.y0, r.x1, r.y1}; }
inline Point from_fz(const fz_point& p) { return {p.x, p.y}; }

// pdf::transform of a point, inline: path building maps every point of
// every path with it.
inline Point transform_point(Point p, const Matrix& m) {
  return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

}  // namespace detail

// ------------------------------------------------------------------ impls

struct Document::Impl {
  pdf_document* doc = nullptr;
  ~Impl() {
    if (!doc) return;
    fz_context* ctx = detail::context();
    detail::MuMessage msg;
    auto g = [&] { pdf_drop_document(ctx, doc); };
    detail::mu_try(ctx, msg, g);
  }
};

struct Page::Impl {
  std::shared_ptr<Document::Impl> doc;
  pdf_page* page = nullptr;
  int index = 0;
  ~Impl() {
    if (!page) return;
    fz_context* ctx = detail::context();
    detail::MuMessage msg;
    auto g = [&] { fz_drop_page(ctx, &page->super); };
    detail::mu_try(ctx, msg, g);
  }
  fz_page* fz() const { return &page->super; }
};

struct Pixmap::Impl {
  detail::PixmapPtr pix;
};

namespace detail {

// ------------------------------------------------------------ pages (document.cpp)

// The page's frames: its rotation, unrotated size, the map from PDF user
// space to page space and the rotation matrix.
struct Frame {
  int rot = 0;
  double w = 0, h = 0;             // unrotated size, points
  Matrix rotation;                 // page space -> displayed page
  Matrix unrotation;               // displayed page -> page space
  Matrix user_to_page;             // PDF user space -> page space
  Rect visible_user;               // crop box ∩ media box, user space
};

// Throws pdf::Error.
Frame page_frame(const Page::Impl& p);

// Runs the page into `dev` with page-space coordinates (ctm maps page space
// to the device) and closes the device. A kept callback exception wins over
// MuPDF's message. Throws pdf::Error or the kept exception.
void run_page(const Page::Impl& p, fz_device* dev, const Matrix& ctm,
              const std::exception_ptr* kept = nullptr);

// --------------------------------------------------------- images (images.cpp)

// Marks the image XObjects of `page` that MuPDF cannot load (a zero or
// negative size, a colour space or depth it does not know) as of an unknown
// subtype in the in-memory document, so every run of the page passes them
// over; drawn, they would stop the whole page. Throws pdf::Error when the
// page's resources cannot be read.
void ignore_unloadable_images(pdf_document* doc, pdf_page* page);

// ------------------------------------------------------ rendering (render.cpp)

// The displayed page's rectangle (points), cut to `clip` when given; an empty
// cut gives an empty rectangle at the clip's corner.
Rect displayed_area(const Frame& f, std::optional<Rect> clip);

// A white pixmap, RGB or grey without alpha, covering `area` (displayed-page
// points) mapped by `ctm`, its pixel box rounded outward as MuPDF rounds it.
// Throws pdf::Error.
PixmapPtr white_pixmap(const Rect& area, const Matrix& ctm, bool gray);

// A smooth w × h copy of `src`, of any channel layout (colour space,
// separations, alpha). Throws pdf::Error for a size that is not positive.
PixmapPtr scale_pixmap(fz_pixmap* src, int w, int h);

// -------------------------------------------------------- paths (path_items.cpp)

// Appends the outline of `path` to rec.items, mapped by `ctm` into page
// space, and sets rec.close_path and, when the path has a point, rec.rect.
// Throws pdf::Error, or what the item building threw.
void build_items(const fz_path* path, fz_matrix ctm, DrawRecord& rec);

// ----------------------------------------- recording walk (recording_device.cpp)

// What one run of the recording device feeds; a null member is not fed.
// Nothing is owned.
struct RecordSinks {
  const std::function<void(const DrawRecord&)>* cb = nullptr;  // drawing records
  std::vector<BoxEntry>* log = nullptr;                        // box log
  PaintTally* tally = nullptr;                                 // its tally alone
  std::vector<ImageInfo>* images = nullptr;                    // image inventory
  // Object numbers of the images the page can draw (see images.cpp).
  const std::unordered_map<const fz_image*, int>* xrefs = nullptr;
  std::vector<HiddenText>* hidden = nullptr;                   // invisible texts
  // Where the seqno of each text operation goes, for the structured-text
  // run beside; with it, cb gets Text records.
  int64_t* text_seq = nullptr;
};

// Appends the spans of an invisible text painted under `ctm` as painting
// operation `seqno` (hidden_text.cpp). Throws pdf::Error.
void read_hidden_text(const fz_text* text, fz_matrix ctm, int64_t seqno, std::vector<HiddenText>& out);

// Runs the page through the recording device, and in the same
// interpretation through each device of `beside` (a tee). Throws pdf::Error,
// or what a drawing record callback threw.
void run_recorder(const Page::Impl& p, const RecordSinks& sinks, std::span<fz_device* const> beside = {});

// -------------------------------------------------- structured text (stext.cpp)

// A structured-text page of the page's size and the device that fills it
// with `flags`; with `mark_hidden`, a visibility device in front of it puts
// the characters of invisible text into `hidden`. Run `device()`, then read
// `page`. Throws pdf::Error. Not movable: the devices hold its members.
struct StextRun {
  StextRun(const Page::Impl& p, int flags, bool mark_hidden);
  StextRun(const StextRun&) = delete;
  StextRun& operator=(const StextRun&) = delete;
  fz_device* device() const { return vis ? vis.get() : text_dev.get(); }

  StextPtr page;
  DevicePtr text_dev;
  std::unordered_set<const fz_stext_char*> hidden;
  int64_t text_seq = -1;     // the recorder's seqno of the text operation running
  std::unordered_map<const fz_stext_char*, int64_t> seqs;  // chars by text operation
  std::exception_ptr error;  // what the visibility device failed with
  DevicePtr vis;
};

// The plain text of a structured-text page. Throws pdf::Error.
std::string plain_text_of(fz_stext_page* st);
// The blocks of a structured-text page; characters in `hidden` get alpha 0.
// Throws pdf::Error.
std::vector<TextBlock> blocks_of(fz_stext_page* st, const std::unordered_set<const fz_stext_char*>& hidden,
                                 const std::unordered_map<const fz_stext_char*, int64_t>& seqs = {});

// ----------------------------------------------------------- filter devices

// The head of a device that stands in front of another and passes calls on
// to it (forward_device.cpp). Each filter device's struct starts with it,
// and its constructor replaces the callbacks it filters.
struct ForwardDevice {
  fz_device super;
  fz_device* target;  // a reference kept by forward_calls, dropped with the device
};

// Fills every callback of `d` with one that passes the call on to `target`
// unchanged, and keeps a reference to `target` that dropping `d` drops.
// Every container call (clips, masks, groups, tiles) is passed on, so a
// filter that leaves them so keeps the target's container stack balanced.
// Call it first in a filter device's constructor. Never throws.
void forward_calls(fz_context* ctx, ForwardDevice* d, fz_device* target);

// The target of a device whose struct starts with ForwardDevice.
inline fz_device* target_of(fz_device* dev) { return reinterpret_cast<ForwardDevice*>(dev)->target; }

// A device in front of `target` that passes on only the page's pictures:
// images and image masks under their clips, masks, groups and tiles; paths,
// shadings and text go on only inside soft-mask definitions, where they
// make the mask (pictures_device.cpp). Returns a new device; throws a MuPDF
// error (call it under mu_call).
fz_device* new_pictures_device(fz_context* ctx, fz_device* target);

// A device that passes every call on to each of `targets` (at most 4) in
// turn, so one interpretation of a page feeds several devices; closing it
// closes them all (tee_device.cpp). Keeps a reference to each target.
// Returns a new device; throws a MuPDF error (call it under mu_call).
fz_device* new_tee_device(fz_context* ctx, std::span<fz_device* const> targets);

// A device in front of the draw device `target` that drops what would stall
// the rasteriser: paths, text, shadings and images under a matrix that is not
// finite, and strokes wider than `max_width` device pixels; a dropped clip
// clips everything (sane_device.cpp). Returns a new device; throws a MuPDF
// error (call it under mu_call).
fz_device* new_sane_device(fz_context* ctx, fz_device* target, float max_width);

// A device in front of a text device `target` that passes every call on and
// puts into `hidden` the characters of `page` that come from invisible text
// (visibility_device.cpp). With `text_seq` and `seqs`, every character also
// goes into `seqs` with the value *text_seq holds when its text operation
// reaches the device (the recorder, ahead of it in a tee, sets it). An
// exception while noting them is kept in `error` and stops the run. `page`,
// `hidden`, `error`, `text_seq` and `seqs` are not owned and must outlive
// the run. Returns a new device; throws a MuPDF error (call it
// under mu_call).
fz_device* new_visibility_device(fz_context* ctx, fz_device* target, fz_stext_page* page,
                                 std::unordered_set<const fz_stext_char*>* hidden,
                                 std::exception_ptr* error, const int64_t* text_seq = nullptr,
                                 std::unordered_map<const fz_stext_char*, int64_t>* seqs = nullptr);

}  // namespace detail
}  // namespace pdf
