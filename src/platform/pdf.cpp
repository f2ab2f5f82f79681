// PDF access over MuPDF. See pdf.h for the coordinate conventions.
//
// Error discipline: `mu_try` is the only place that opens a MuPDF try block.
// The callable it runs may call MuPDF only (no C++ object with a destructor
// lives in a frame that MuPDF might longjmp over). Results leave through
// plain pointers and are put under RAII ownership at once; a caught MuPDF
// error becomes pdf::Error after the try block has been left. Device and
// path-walker callbacks run C++ code under `guarded`, which keeps any
// exception and hands MuPDF an abort instead; the caller of the MuPDF run
// rethrows the kept exception.
#include "platform/pdf.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <opencv2/imgproc.hpp>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace pdf {
namespace {

// ------------------------------------------------------------------ context

void quiet(void*, const char*) {}

// The process's one MuPDF context and the two measuring fonts. Created on
// first use, dropped at exit.
struct Mu {
  fz_context* ctx = nullptr;
  fz_font* helv = nullptr;
  fz_font* hebo = nullptr;
  bool fonts_loaded = false;

  Mu() {
    // No lock callbacks are passed, so this context cannot be shared between threads. Every MuPDF
    // call in the code goes through it, so callers have to keep to one thread at a time.
    ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    // A null context is kept as the sign of failure. The static in mu() counts as constructed all
    // the same, so creation is not tried again and each later mu() call throws.
    if (!ctx) return;
    // Warnings and errors reach the engine as exceptions, never on stderr.
    fz_try(ctx) {
      fz_set_warning_callback(ctx, quiet, nullptr);
      fz_set_error_callback(ctx, quiet, nullptr);
      fz_register_document_handlers(ctx);
    }
    // A failure to set up is swallowed and the context stays in use. Document::open calls
    // pdf_open_document directly and does not depend on the handler lookup.
    fz_catch(ctx) {}
  }
  // The fonts go before the context that allocated them; a font that was not loaded is null, which
  // fz_drop_font accepts. Documents, pages and pixmaps have to be gone by then, since their own
  // cleanup fetches the context through mu().
  ~Mu() {
    if (!ctx) return;
    fz_try(ctx) {
      fz_drop_font(ctx, helv);
      fz_drop_font(ctx, hebo);
    }
    fz_catch(ctx) {}
    fz_drop_context(ctx);
  }
  Mu(const Mu&) = delete;
  Mu& operator=(const Mu&) = delete;
};

Mu& mu() {
  static Mu instance;
  if (!instance.ctx) throw Error("cannot create the MuPDF context");
  return instance;
}

fz_context* context() { return mu().ctx; }

// A MuPDF error message copied out of the context (MuPDF keeps at most 256
// bytes of it).
struct MuMessage {
  char text[256] = {0};
  // Copies at most 255 bytes and terminates by hand, because strncpy leaves no terminator when the
  // source fills the space it is given.
  void set(const char* s) {
    std::strncpy(text, s ? s : "unknown MuPDF error", sizeof text - 1);
    text[sizeof text - 1] = 0;
  }
};

// Runs `f` under a MuPDF try block. `f` must only call MuPDF and must not
// create C++ objects with destructors. Returns false with the message on a
// MuPDF error. Never throws.
template <class F>
bool mu_try(fz_context* ctx, MuMessage& msg, F& f) noexcept {
  // On an error MuPDF jumps from inside f() straight back into this frame, skipping every
  // destructor in between. Results have to be written through references to variables that live in
  // a caller's frame.
  fz_try(ctx) { f(); }
  fz_catch(ctx) {
    // The text is copied at once, because it belongs to the context and a later MuPDF error can
    // overwrite it.
    msg.set(fz_caught_message(ctx));
    return false;
  }
  return true;
}

// Runs `f(ctx)` under a MuPDF try block and returns its result; a MuPDF
// error is thrown as pdf::Error.
template <class F>
auto mu_call(F&& f) {
  // May throw when there is no context. That happens before the try block is entered, so the
  // exception crosses no MuPDF frame.
  fz_context* ctx = context();
  MuMessage msg;
  using R = decltype(f(ctx));
  if constexpr (std::is_void_v<R>) {
    auto g = [&] { f(ctx); };
    if (!mu_try(ctx, msg, g)) throw Error(msg.text);
  } else {
    // A value that is trivially copyable has no destructor a jump could skip. Strings, vectors and
    // smart pointers therefore cannot be returned from the callable; callers return raw handles or
    // plain structs and wrap them afterwards.
    static_assert(std::is_trivially_copyable_v<R>);
    R result{};
    auto g = [&] { result = f(ctx); };
    if (!mu_try(ctx, msg, g)) throw Error(msg.text);
    return result;
  }
}

// Deleter for MuPDF handles: drops under a try block, never throws.
template <class T, void (*Drop)(fz_context*, T*)>
struct MuDrop {
  // The result of mu_try is dropped on purpose: a deleter may run while another exception is
  // unwinding, so an error during the drop must not surface. A non-null handle implies that the
  // context was created, so context() does not throw here.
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

// Runs C++ code inside a MuPDF callback: any exception is kept in `error`
// and the callback must then fz_throw. Returns false when it caught one.
template <class F>
bool guarded(std::exception_ptr& error, F&& f) noexcept {
  // Once an exception is kept, later callbacks do no work and report failure at once. The first
  // exception therefore survives even if MuPDF goes on calling after the abort.
  if (error) return false;
  try {
    f();
    return true;
  } catch (...) {
    error = std::current_exception();
    return false;
  }
}

// ---------------------------------------------------------------- geometry

fz_matrix to_fz(const Matrix& m) {
  // Matrix holds doubles while MuPDF works in floats, so precision is lost here. Matrices are
  // combined as doubles first and narrowed last.
  return fz_make_matrix(float(m.a), float(m.b), float(m.c), float(m.d), float(m.e), float(m.f));
}
Matrix from_fz(const fz_matrix& m) { return {m.a, m.b, m.c, m.d, m.e, m.f}; }
Rect from_fz(const fz_rect& r) { return {r.x0, r.y0, r.x1, r.y1}; }

// Maps page space to the displayed page for a page rotated by `rot` degrees
// (clockwise, as /Rotate turns it) whose unrotated size is w × h.
Matrix rotation_for(int rot, double w, double h) {
  // For a 612 × 792 page turned by 90 the matrix sends (0, 0) to (792, 0) and (0, 792) to (0, 0):
  // the bottom left corner becomes the top left one. Any other value falls to the default matrix,
  // which page_frame must be able to invert. The argument is expected to come from snap_rotation.
  switch (rot) {
    case 90: return {0, 1, -1, 0, h, 0};
    case 180: return {-1, 0, 0, -1, w, h};
    case 270: return {0, -1, 1, 0, 0, w};
    default: return {};
  }
}

// /Rotate snapped to 0, 90, 180 or 270 the way MuPDF snaps it.
int snap_rotation(int r) {
  // Negative angles are brought into 1 to 360 first, so -90 becomes 270 and -360 becomes 360,
  // which the next line turns into 0. The rounding then works on non-negative numbers: 50 gives 95
  // / 90 = 1, so 90, while 330 gives 375 / 90 = 4, so 360, which is returned as 0.
  if (r < 0) r = 360 - ((-r) % 360);
  if (r >= 360) r %= 360;
  r = 90 * ((r + 45) / 90);
  return r >= 360 ? 0 : r;
}

// Shortest text that reads back as the same float ("3", "0.25").
void append_number(std::string& out, float v) {
  char buf[32];
  // to_chars ignores the locale, so the decimal separator stays a dot, and it writes no
  // terminator, which is why the end pointer bounds the append.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

// Points are row vectors: a and b are where the x axis goes, c and d the y axis, e and f the
// offset. concat and invert rely on the same layout.
Point transform(Point p, const Matrix& m) {
  return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

// Maps all four corners and takes their bounding box, because a rotation or flip changes which
// corner is the smallest. {0, 0, 612, 792} under the 90 degree page matrix becomes {0, 0, 792,
// 612}. For a skewed matrix the result is larger than the mapped shape.
Rect transform(const Rect& r, const Matrix& m) {
  const Point q[4] = {transform(Point{r.x0, r.y0}, m), transform(Point{r.x1, r.y0}, m),
                      transform(Point{r.x0, r.y1}, m), transform(Point{r.x1, r.y1}, m)};
  Rect out{q[0].x, q[0].y, q[0].x, q[0].y};
  for (const Point& p : q) {
    out.x0 = std::min(out.x0, p.x);
    out.y0 = std::min(out.y0, p.y);
    out.x1 = std::max(out.x1, p.x);
    out.y1 = std::max(out.y1, p.y);
  }
  return out;
}

Rect normalize(const Rect& r) {
  return {std::min(r.x0, r.x1), std::min(r.y0, r.y1), std::max(r.x0, r.x1), std::max(r.y0, r.y1)};
}

// Rectangles that do not overlap give an inverted result (x1 < x0 or y1 < y0), not a zero one.
// Callers have to test for that, as render_page does with is_empty.
Rect intersect(const Rect& a, const Rect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// The result applies `f` first and `t` second. The order matters: page_frame relies on it to go
// from user space to the displayed page and from there back to page space.
Matrix concat(const Matrix& f, const Matrix& t) {
  return {f.a * t.a + f.b * t.c,       f.a * t.b + f.b * t.d,
          f.c * t.a + f.d * t.c,       f.c * t.b + f.d * t.d,
          f.e * t.a + f.f * t.c + t.e, f.e * t.b + f.f * t.d + t.f};
}

Matrix invert(const Matrix& m) {
  const double det = m.a * m.d - m.b * m.c;
  // Only an exactly zero or non-finite determinant is refused; a very small one still gives a
  // matrix with very large entries.
  if (det == 0 || !std::isfinite(det)) throw Error("matrix is not invertible");
  const double a = m.d / det, b = -m.b / det, c = -m.c / det, d = m.a / det;
  // The offset is the original one sent through the inverted linear part and negated, so that a
  // point mapped by `m` and then by the result comes back to where it was.
  return {a, b, c, d, -(m.e * a + m.f * c), -(m.e * b + m.f * d)};
}

std::string library_version() { return FZ_VERSION; }

std::string base64(const std::vector<unsigned char>& bytes) {
  static const char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8. An
  // empty input gives an empty string.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  // One or two bytes are left over. The missing bits are zero and '=' fills the group to four
  // characters: the byte of "M" gives "TQ==", the two of "Ma" give "TWE=".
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

// ------------------------------------------------------------------ impls

struct Document::Impl {
  // Owned, and dropped when the last holder of this Impl goes. Each Page::Impl holds a share, so a
  // loaded page keeps the document open even after the Document object is gone.
  pdf_document* doc = nullptr;
  ~Impl() {
    if (!doc) return;
    fz_context* ctx = context();
    MuMessage msg;
    auto g = [&] { pdf_drop_document(ctx, doc); };
    mu_try(ctx, msg, g);
  }
};

// The destructor body drops the page before the `doc` member lets go of its share, so the document
// outlives each of its pages. Keep the drop in the body.
struct Page::Impl {
  std::shared_ptr<Document::Impl> doc;
  pdf_page* page = nullptr;
  int index = 0;
  ~Impl() {
    if (!page) return;
    fz_context* ctx = context();
    MuMessage msg;
    auto g = [&] { fz_drop_page(ctx, &page->super); };
    mu_try(ctx, msg, g);
  }
  // pdf_page starts with a generic fz_page; this hands that part to the fz_ functions without
  // taking a reference.
  fz_page* fz() const { return &page->super; }
};

struct Pixmap::Impl {
  PixmapPtr pix;
};

namespace {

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

Frame page_frame(const Page::Impl& p) {
  struct Raw {
    fz_rect box, bound;
    fz_matrix ctm;
    int rot;
  };
  // Everything is read in one MuPDF call into a plain struct; the C++ types are filled after the
  // try block has been left. Nothing is cached, so a rotation written by Page::set_rotation shows
  // up in the next frame.
  const Raw raw = mu_call([&](fz_context* ctx) {
    Raw r{};
    pdf_page_transform(ctx, p.page, &r.box, &r.ctm);
    r.bound = pdf_bound_page(ctx, p.page);
    // /Rotate may stand on a parent node of the page tree, hence the inheritable lookup. A missing
    // entry reads as 0.
    r.rot = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, p.page->obj, PDF_NAME(Rotate)));
    return r;
  });
  Frame f;
  f.rot = snap_rotation(raw.rot);
  const double dw = double(raw.bound.x1) - raw.bound.x0, dh = double(raw.bound.y1) - raw.bound.y0;
  // The bounds MuPDF gives are those of the displayed page, so width and height are swapped back
  // for a quarter turn. A 612 × 792 page with /Rotate 90 has bounds of 792 × 612 and yields w =
  // 612, h = 792.
  const bool turned = f.rot == 90 || f.rot == 270;
  f.w = turned ? dh : dw;
  f.h = turned ? dw : dh;
  f.rotation = rotation_for(f.rot, f.w, f.h);
  f.unrotation = invert(f.rotation);
  // MuPDF's matrix already includes the page rotation. Appending the inverse rotation takes it out
  // again, which leaves the unrotated page space.
  f.user_to_page = concat(from_fz(raw.ctm), f.unrotation);
  f.visible_user = from_fz(raw.box);
  return f;
}

// ------------------------------------------------------------ path items

// Turns a MuPDF path into PathItems in page space while MuPDF walks it.
struct ItemBuilder {
  // The target list is not owned and has to outlive the walk. In this code it is the item list of
  // the recorder's current record.
  std::vector<PathItem>* items = nullptr;
  Matrix m;
  Point cur, start;              // path space
  bool has_segments = false;     // the open subpath has a line or curve
  bool pending_close = false;    // the open subpath was closed
  // Set by finish() alone, for the whole path: it tells that the last subpath was closed without
  // its closing line being among the items.
  bool close_path = false;
  bool any = false;
  // Page-space box of all points added, curve control points included, so it can be larger than
  // the visible curve. It means something only once `any` is true.
  Rect box;
  std::exception_ptr error;

  Point map(double x, double y) { return transform(Point{x, y}, m); }

  // The first point replaces the default box instead of being merged into it; otherwise the origin
  // would be part of every box.
  void grow(const Point& p) {
    if (!any) {
      box = {p.x, p.y, p.x, p.y};
      any = true;
      return;
    }
    box.x0 = std::min(box.x0, p.x);
    box.y0 = std::min(box.y0, p.y);
    box.x1 = std::max(box.x1, p.x);
    box.y1 = std::max(box.y1, p.y);
  }

  // The returned reference points into the vector and becomes invalid with the next add(), so each
  // caller fills the item before adding another.
  PathItem& add(char kind, int n) {
    PathItem& it = items->emplace_back();
    it.kind = kind;
    (void)n;
    return it;
  }

  // A closed subpath that turns out not to be the last one gets its closing
  // line spelled out.
  void settle_close() {
    if (!pending_close) return;
    pending_close = false;
    // No line is added when the subpath already ended on its start point. Moving to (0, 0),
    // drawing to (10, 0) and (10, 10), closing and then moving elsewhere appends a line from (10,
    // 10) to (0, 0).
    if (cur.x != start.x || cur.y != start.y) {
      PathItem& it = add(ITEM_LINE, 2);
      it.p[0] = map(cur.x, cur.y);
      it.p[1] = map(start.x, start.y);
      grow(it.p[0]);
      grow(it.p[1]);
    }
    // After a close the current point is the start of the subpath, so a segment that follows
    // without a moveto begins there.
    cur = start;
    has_segments = false;
  }

  void moveto(float x, float y) {
    // Has to come first, as settling needs the current and start points of the old subpath. A
    // moveto itself adds no item and does not touch the box, so a path made of moves alone leaves
    // both empty.
    settle_close();
    cur = start = {x, y};
    has_segments = false;
  }

  void lineto(float x, float y) {
    settle_close();
    PathItem& it = add(ITEM_LINE, 2);
    it.p[0] = map(cur.x, cur.y);
    it.p[1] = map(x, y);
    grow(it.p[0]);
    grow(it.p[1]);
    cur = {x, y};
    // From here on a closepath has something to close.
    has_segments = true;
  }

  void curveto(double x1, double y1, double x2, double y2, double x3, double y3) {
    settle_close();
    PathItem& it = add(ITEM_CURVE, 4);
    it.p[0] = map(cur.x, cur.y);
    it.p[1] = map(x1, y1);
    it.p[2] = map(x2, y2);
    it.p[3] = map(x3, y3);
    for (const Point& p : it.p) grow(p);
    cur = {x3, y3};
    has_segments = true;
  }

  void quadto(double x1, double y1, double x2, double y2) {
    // Degree elevation: the cubic with the same shape.
    const double x0 = cur.x, y0 = cur.y;
    // Each control point lies two thirds of the way from an end point to the quadratic's control
    // point. From (0, 0) with control (3, 3) to (6, 0) this gives the controls (2, 2) and (4, 2).
    curveto(x0 + 2.0 / 3.0 * (x1 - x0), y0 + 2.0 / 3.0 * (y1 - y0),
            x2 + 2.0 / 3.0 * (x1 - x2), y2 + 2.0 / 3.0 * (y1 - y2), x2, y2);
  }

  void closepath() {
    // Closing is only noted, since whether a line is written out depends on what follows: another
    // segment, move or rectangle makes settle_close() write it, the end of the path makes finish()
    // set the flag. A close without any segment before it is ignored.
    if (has_segments) pending_close = true;
  }

  void rectto(float x0, float y0, float x1, float y1) {
    settle_close();
    // The corners in drawing order, mapped one by one, so that rotation and skew show up in the
    // comparisons below.
    const Point c[4] = {map(x0, y0), map(x1, y0), map(x1, y1), map(x0, y1)};
    for (const Point& p : c) grow(p);
    // The tolerance grows with the coordinates, because they come from float arithmetic: near 0 it
    // is 1e-6, with a largest coordinate of 999 it is 0.001.
    const double eps = 1e-6 * (1 + std::max({std::fabs(c[0].x), std::fabs(c[0].y),
                                            std::fabs(c[2].x), std::fabs(c[2].y)}));
    auto same = [eps](double u, double v) { return std::fabs(u - v) <= eps; };
    // `kept` means the sides still run along the same axes, `swapped` that a quarter turn
    // exchanged them. Under any other rotation or a skew neither holds and the shape is stored as
    // a quad.
    const bool kept = same(c[0].y, c[1].y) && same(c[1].x, c[2].x) && same(c[2].y, c[3].y) &&
                      same(c[3].x, c[0].x);
    const bool swapped = same(c[0].x, c[1].x) && same(c[1].y, c[2].y) &&
                         same(c[2].x, c[3].x) && same(c[3].y, c[0].y);
    if (kept || swapped) {
      // The outline of an ITEM_RECT runs p0, (p1.x, p0.y), p1, (p0.x, p1.y):
      // pick the diagonal that keeps the drawing direction.
      PathItem& it = add(ITEM_RECT, 2);
      // Example of a quarter turn: corners (0, 0), (0, 10), (-20, 10), (-20, 0) store p0 = (0, 10)
      // and p1 = (-20, 0). The outline then reads (0, 10), (-20, 10), (-20, 0), (0, 0), which is
      // the drawn order starting one corner later.
      it.p[0] = kept ? c[0] : c[1];
      it.p[1] = kept ? c[2] : c[3];
    } else {
      // The quad is stored row by row, not around the outline: the last two corners are exchanged.
      // Page::stext orders its character quads in the same way.
      PathItem& it = add(ITEM_QUAD, 4);
      it.p[0] = c[0];
      it.p[1] = c[1];
      it.p[2] = c[3];
      it.p[3] = c[2];
    }
    // The rectangle is complete in itself. With has_segments false a closepath right after it does
    // nothing, so it sets neither a closing line nor close_path.
    cur = start = {x0, y0};
    has_segments = false;
  }

  // To be called once after the walk. A close still pending belongs to the last subpath and
  // becomes the flag instead of an extra line item.
  void finish() {
    if (pending_close) close_path = true;
    pending_close = false;
  }
};

ItemBuilder* builder_of(void* arg) { return static_cast<ItemBuilder*>(arg); }

// The abort is thrown after guarded() has returned, when no C++ object with a destructor is left
// in the callback's frame. The jump lands in the mu_try of Recorder::items, which then rethrows
// the exception kept in the builder.
#define PM_WALK_GUARD(CTX, B, CALL)                                   \
  do {                                                                \
    if (!guarded((B)->error, [&] { CALL; }))                          \
      fz_throw(CTX, FZ_ERROR_ABORT, "path walk stopped");             \
  } while (0)

void walk_moveto(fz_context* ctx, void* arg, float x, float y) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->moveto(x, y));
}
void walk_lineto(fz_context* ctx, void* arg, float x, float y) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->lineto(x, y));
}
void walk_curveto(fz_context* ctx, void* arg, float x1, float y1, float x2, float y2, float x3,
                  float y3) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->curveto(x1, y1, x2, y2, x3, y3));
}
void walk_curvetov(fz_context* ctx, void* arg, float x2, float y2, float x3, float y3) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->curveto(b->cur.x, b->cur.y, x2, y2, x3, y3));
}
void walk_curvetoy(fz_context* ctx, void* arg, float x1, float y1, float x3, float y3) {
  ItemBuilder* b = builder_of(arg);
  // In this short form the second control point coincides with the end point.
  PM_WALK_GUARD(ctx, b, b->curveto(x1, y1, x3, y3, x3, y3));
}
void walk_quadto(fz_context* ctx, void* arg, float x1, float y1, float x2, float y2) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->quadto(x1, y1, x2, y2));
}
void walk_closepath(fz_context* ctx, void* arg) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->closepath());
}
void walk_rectto(fz_context* ctx, void* arg, float x0, float y0, float x1, float y1) {
  ItemBuilder* b = builder_of(arg);
  PM_WALK_GUARD(ctx, b, b->rectto(x0, y0, x1, y1));
}

// The entries are positional, so their order has to be that of the members of fz_path_walker:
// closepath stands before the shortened curve forms and rectto comes last.
const fz_path_walker ITEM_WALKER = {walk_moveto,  walk_lineto,   walk_curveto,  walk_closepath,
                                    walk_quadto,  walk_curvetov, walk_curvetoy, walk_rectto};

// ------------------------------------------------------------- the recorder

// MuPDF calls that may run inside a device callback; each throws pdf::Error.
fz_rect bound_path(const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm) {
  // Runs under its own nested try block, so a MuPDF error turns into a C++ exception before it can
  // jump over the recorder's frames. guarded() then catches it like any other. A null stroke asks
  // for the bounds of the filled area.
  return mu_call([&](fz_context* ctx) { return fz_bound_path(ctx, path, stroke, ctm); });
}
fz_rect bound_text(const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm) {
  return mu_call([&](fz_context* ctx) { return fz_bound_text(ctx, text, stroke, ctm); });
}
fz_rect bound_shade(fz_shade* shade, fz_matrix ctm) {
  return mu_call([&](fz_context* ctx) { return fz_bound_shade(ctx, shade, ctm); });
}
// An image is painted into the unit square, which the matrix puts on the page, so its box needs no
// MuPDF call.
Rect image_box(fz_matrix ctm) { return transform(Rect{0, 0, 1, 1}, from_fz(ctm)); }

double expansion(const fz_matrix& m) { return std::sqrt(std::fabs(double(m.a) * m.d - double(m.b) * m.c)); }

// The three device colourspaces live as long as the context: a colour in one
// of them is copied without a MuPDF call.
struct DeviceSpaces {
  const fz_colorspace* gray = nullptr;
  const fz_colorspace* rgb = nullptr;
  const fz_colorspace* cmyk = nullptr;
};

DeviceSpaces device_spaces() {
  struct Raw {
    fz_colorspace *g, *r, *k;
  };
  const Raw raw = mu_call([](fz_context* ctx) {
    return Raw{fz_device_gray(ctx), fz_device_rgb(ctx), fz_device_cmyk(ctx)};
  });
  return {raw.g, raw.r, raw.k};
}

Colour make_colour(fz_colorspace* cs, const float* v, fz_color_params params,
                   const DeviceSpaces& dev) {
  Colour out;
  // Without a colourspace or values the default Colour is returned and no MuPDF call is made.
  if (!cs || !v) return out;
  // Compares addresses, not contents, which is enough to spot the three device spaces. Other
  // spaces give 0 and take the longer route below.
  const int direct = cs == dev.gray ? 1 : cs == dev.rgb ? 3 : cs == dev.cmyk ? 4 : 0;
  if (direct) {
    out.n = direct;
    for (int i = 0; i < direct; ++i) out.v[i] = std::clamp(v[i], 0.0f, 1.0f);
    return out;
  }
  struct Res {
    int n;
    float v[4];
  };
  const Res r = mu_call([&](fz_context* ctx) {
    Res res{};
    const int n = fz_colorspace_n(ctx, cs);
    const enum fz_colorspace_type type = fz_colorspace_type(ctx, cs);
    // A space that is grey, RGB or CMYK by type and has the matching number of components keeps
    // its own values unconverted. Everything else is converted to RGB, which also keeps the result
    // within the four places of `v`.
    if ((type == FZ_COLORSPACE_GRAY && n == 1) || (type == FZ_COLORSPACE_RGB && n == 3) ||
        (type == FZ_COLORSPACE_CMYK && n == 4)) {
      res.n = n;
      for (int i = 0; i < n; ++i) res.v[i] = v[i];
    } else {
      res.n = 3;
      fz_convert_color(ctx, cs, v, fz_device_rgb(ctx), res.v, nullptr, params);
    }
    return res;
  });
  out.n = r.n;
  for (int i = 0; i < r.n; ++i) out.v[i] = std::clamp(r.v[i], 0.0f, 1.0f);
  return out;
}

// The drawing-walk state: one counter numbers every painting operation, and
// the same device feeds the records, the box log and the image inventory.
class Recorder {
 public:
  // The three outputs are independent, and a null pointer switches one off. None of them is owned,
  // and each has to outlive the run. Numbering does not depend on them, so the numbers given to
  // walk_drawings and to images belong to the same operations.
  const std::function<void(const DrawRecord&)>* cb = nullptr;
  std::vector<BoxEntry>* log = nullptr;
  std::vector<ImageInfo>* images = nullptr;
  const std::unordered_map<const fz_image*, int>* xrefs = nullptr;
  std::exception_ptr error;

  void fill_path(const fz_path* path, int even_odd, fz_matrix ctm, fz_colorspace* cs,
                 const float* color, float alpha, fz_color_params params) {
    // A fill held back from an earlier call has to go out first, since begin() overwrites the
    // shared record.
    flush();
    // Painting inside a soft-mask definition is not visible painting: it takes no number and
    // leaves no entry. The other painting methods do the same.
    if (masked()) return;
    // The number is taken before the check for a callback, so it advances even when no records are
    // wanted.
    const int64_t seq = paint_bounded("fill-path", [&] { return bound_path(path, nullptr, ctm); });
    if (!cb) return;
    begin(DrawType::Fill, seq);
    items(path, ctm);
    rec_.even_odd = even_odd != 0;
    rec_.fill = make_colour(cs, color, params, spaces_);
    rec_.fill_opacity = alpha;
    // Held back: a stroke of the same path may follow. The address alone
    // identifies it: the interpreter creates the next path before it drops
    // the one it paints, so a later path never takes the address of one
    // painted just before it. (Keeping the path would make MuPDF trim it, a
    // reallocation per path.)
    pending_path_ = path;
    pending_ctm_ = ctm;
  }

  void stroke_path(const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
    if (masked()) return flush();
    // Does not flush first, unlike the other methods: a held fill must stay in the record until it
    // is known whether this stroke belongs to it.
    const int64_t seq = paint_bounded("stroke-path", [&] { return bound_path(path, stroke, ctm); });
    if (!cb) return;
    // Merging needs the same path address, no painting operation in between and a matrix equal
    // byte for byte. A fill with number 7 followed by such a stroke gives one FillStroke record
    // that keeps number 7; the stroke has used up 8, so the next operation gets 9.
    const bool merge = pending_path_ == path && seq == rec_.seqno + 1 &&
                       std::memcmp(&pending_ctm_, &ctm, sizeof ctm) == 0;
    if (merge) {
      // Lets go of the fill without emitting it. The record still holds its items, fill colour and
      // opacity, and the stroke values are added to them.
      release_pending();
      rec_.type = DrawType::FillStroke;
    } else {
      flush();
      begin(DrawType::Stroke, seq);
      items(path, ctm);
    }
    rec_.color = make_colour(cs, color, params, spaces_);
    rec_.stroke_opacity = alpha;
    set_stroke(stroke, ctm);
    emit();
  }

  void clip_path(const fz_path* path, int even_odd, fz_matrix ctm) {
    flush();
    if (!open_clip()) return;
    if (cb) {
      // A clip takes no number of its own; it carries that of the next painting operation. begin()
      // runs before deepen(), so the record has the level of its parent and what is clipped lies
      // one level deeper.
      begin(DrawType::Clip, next_seq_);
      items(path, ctm);
      rec_.even_odd = even_odd != 0;
      // The scissor is the box of the path's points. It stays unset when the path has none.
      rec_.scissor = rec_.rect;
      emit();
    }
    deepen();
  }

  // A clip whose area is known only by its bounding box.
  void clip_box(const Rect& box) {
    flush();
    if (!open_clip()) return;
    if (cb) {
      begin(DrawType::Clip, next_seq_);
      rec_.scissor = box;
      emit();
    }
    deepen();
  }

  void pop() {
    flush();
    if (containers_.empty()) return;  // unbalanced: MuPDF warns, we go on
    // Only a container that raised the depth lowers it again. Clips and groups opened inside a
    // mask definition were stored as 0 and leave the level alone.
    if (containers_.back()) --depth_;
    containers_.pop_back();
  }

  void begin_mask(const fz_rect& area) {
    flush();
    // A counter rather than a flag, because a mask definition can contain another one. The areas
    // are stacked in step with it.
    ++mask_depth_;
    mask_areas_.push_back(from_fz(area));
  }

  // The mask is defined; what follows is shown through it until pop_clip.
  void end_mask() {
    flush();
    if (mask_depth_ == 0) return;
    // Lowered before clip_box() is called, so that an outermost mask is treated as an ordinary
    // clip: it is recorded, raises the level and is closed by a later pop(). While another mask is
    // still open, it just registers a container that does not count.
    --mask_depth_;
    const Rect area = mask_areas_.back();
    mask_areas_.pop_back();
    clip_box(area);
  }

  void begin_group() {
    flush();
    if (masked()) {
      // Registered even though nothing is recorded, so that the matching pop() takes away this
      // entry and not an outer one.
      containers_.push_back(0);
      return;
    }
    if (cb) {
      begin(DrawType::Group, next_seq_);
      emit();
    }
    deepen();
  }

  void begin_layer(const char* name) {
    flush();
    // An unnamed layer is stored as an empty name, so that each end_layer() still finds its own
    // entry. Records carry the innermost name alone.
    layers_.emplace_back(name ? name : "");
  }
  void end_layer() {
    flush();
    if (!layers_.empty()) layers_.pop_back();
  }

  void text(const char* kind, const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm) {
    flush();
    if (masked()) return;
    // Text is numbered and logged, but yields no DrawRecord. The same goes for shadings and
    // images.
    paint_bounded(kind, [&] { return bound_text(text, stroke, ctm); });
  }

  void shade(fz_shade* shd, fz_matrix ctm) {
    flush();
    if (masked()) return;
    paint_bounded("fill-shade", [&] { return bound_shade(shd, ctm); });
  }

  void image(const fz_image* img, fz_matrix ctm, bool mask) {
    flush();
    if (masked()) return;
    const Rect box = image_box(ctm);
    // Stencil masks take a number and a box log entry like other images but are left out of the
    // image list.
    const int64_t seq = paint(mask ? "fill-imagemask" : "fill-image", box);
    if (mask || !images) return;
    // 0 stands for an image that the index does not know, for example one written inline in the
    // content stream.
    int xref = 0;
    if (xrefs) {
      auto it = xrefs->find(img);
      if (it != xrefs->end()) xref = it->second;
    }
    // Width and height are the image's own pixel size, not its size on the page; the box gives the
    // latter. An image painted twice is listed twice.
    images->push_back({xref, img->w, img->h, box, seq});
  }

  // Emits a fill still held back. Called before anything else happens and
  // once the run is over.
  void flush() {
    // `pending_path_` is set only when there is a callback, so emit() has one to call here.
    if (!pending_path_) return;
    release_pending();
    emit();
  }

 private:
  bool masked() const { return mask_depth_ > 0; }

  // Registers a clip container; false when it belongs to a mask definition.
  bool open_clip() {
    if (!masked()) return true;
    containers_.push_back(0);
    return false;
  }

  void deepen() {
    containers_.push_back(1);
    ++depth_;
  }

  int64_t paint(const char* kind, const Rect& box) {
    // When the log is kept each number gets exactly one entry, so the entry at index i belongs to
    // operation i.
    const int64_t seq = next_seq_++;
    if (log) log->push_back({kind, box});
    return seq;
  }

  // The box of a path, text or shading costs a walk over its geometry:
  // only computed when the box log is kept.
  template <class F>
  int64_t paint_bounded(const char* kind, F&& bound) {
    // Takes the number without calling `bound`, so runs that keep no log skip the geometry walk.
    if (!log) return next_seq_++;
    return paint(kind, from_fz(bound()));
  }

  // One record is reused for the whole run, which saves allocations but means that every field has
  // to be reset here. A field added to DrawRecord needs its reset too, or it would carry over from
  // the previous operation.
  void begin(DrawType type, int64_t seq) {
    rec_.type = type;
    rec_.level = depth_;
    rec_.items.clear();
    rec_.close_path = false;
    rec_.even_odd = false;
    rec_.rect.reset();
    rec_.seqno = seq;
    if (layers_.empty()) rec_.layer.clear();
    else rec_.layer = layers_.back();
    rec_.color = {};
    rec_.fill = {};
    rec_.stroke_opacity.reset();
    rec_.fill_opacity.reset();
    rec_.width = 0;
    rec_.dashes.clear();
    rec_.scissor.reset();
  }

  void items(const fz_path* path, fz_matrix ctm) {
    ItemBuilder b;
    b.items = &rec_.items;
    b.m = from_fz(ctm);
    fz_context* ctx = context();
    MuMessage msg;
    // The builder lives in this frame, below which the MuPDF jump ends, so it is still intact
    // after an aborted walk and its kept exception can be read.
    auto g = [&] { fz_walk_path(ctx, path, &ITEM_WALKER, &b); };
    const bool ok = mu_try(ctx, msg, g);
    // The kept exception is checked first, because the MuPDF message would only say that the walk
    // was stopped.
    if (b.error) std::rethrow_exception(b.error);
    if (!ok) throw Error(msg.text);
    b.finish();
    rec_.close_path = b.close_path;
    // Left unset for a path that added no point, so an empty path is not mistaken for one at the
    // origin.
    if (b.any) rec_.rect = b.box;
  }

  void set_stroke(const fz_stroke_state* stroke, fz_matrix ctm) {
    if (!stroke) return;
    const double k = expansion(ctm);
    // The width is scaled into page space like the path's points: a line width of 1 under a matrix
    // that doubles all lengths becomes 2.
    rec_.width = stroke->linewidth * k;
    rec_.dashes.clear();
    if (stroke->dash_len <= 0) return;
    // Written in the manner of the PDF dash operator, with scaled values: dashes 3 and 2 with
    // phase 1 at a factor of 2 give "[6 4] 2". A solid line leaves the text empty.
    rec_.dashes += '[';
    const int n = std::min(stroke->dash_len, int(std::size(stroke->dash_list)));
    for (int i = 0; i < n; ++i) {
      if (i) rec_.dashes += ' ';
      append_number(rec_.dashes, float(stroke->dash_list[i] * k));
    }
    rec_.dashes += "] ";
    append_number(rec_.dashes, float(stroke->dash_phase * k));
  }

  // The callback receives the shared record by reference, and the next operation overwrites it. A
  // callback that needs it for longer has to copy it. Callers make sure that `cb` is set.
  void emit() { (*cb)(rec_); }

  void release_pending() { pending_path_ = nullptr; }

  int64_t next_seq_ = 0;
  int depth_ = 0;
  int mask_depth_ = 0;
  std::vector<unsigned char> containers_;  // open clips/groups: 1 when it deepened
  std::vector<Rect> mask_areas_;
  std::vector<std::string> layers_;
  DrawRecord rec_;
  const fz_path* pending_path_ = nullptr;  // the path of a fill held back; not owned
  // Fetched when the recorder is built, so constructing one calls MuPDF and can throw. That
  // happens before the run starts, outside any device callback.
  DeviceSpaces spaces_ = device_spaces();
  fz_matrix pending_ctm_{};
};

struct RecorderDevice {
  // Must stay the first member: rec_of() casts the fz_device pointer that MuPDF passes back to
  // this struct.
  fz_device super;
  Recorder* r;
};

Recorder* rec_of(fz_device* dev) { return reinterpret_cast<RecorderDevice*>(dev)->r; }

// The arguments are part of CALL and so are evaluated inside guarded(); the clip callbacks rely on
// this when they compute a bounding box that may throw. The abort is thrown once guarded() has
// returned.
#define PM_DEV_GUARD(CTX, DEV, CALL)                                  \
  do {                                                                \
    Recorder* r_ = rec_of(DEV);                                       \
    if (!guarded(r_->error, [&] { r_->CALL; }))                       \
      fz_throw(CTX, FZ_ERROR_ABORT, "drawing walk stopped");          \
  } while (0)

void rd_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                  fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  PM_DEV_GUARD(ctx, dev, fill_path(path, even_odd, ctm, cs, color, alpha, params));
}
void rd_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                    const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                    const float* color, float alpha, fz_color_params params) {
  PM_DEV_GUARD(ctx, dev, stroke_path(path, stroke, ctm, cs, color, alpha, params));
}
void rd_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                  fz_rect) {
  PM_DEV_GUARD(ctx, dev, clip_path(path, even_odd, ctm));
}
void rd_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                         const fz_stroke_state* stroke, fz_matrix ctm, fz_rect) {
  // The clip area is reduced to the box of the stroked outline, as the shape itself is not
  // recorded.
  PM_DEV_GUARD(ctx, dev, clip_box(from_fz(bound_path(path, stroke, ctm))));
}
void rd_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                  fz_colorspace*, const float*, float, fz_color_params) {
  PM_DEV_GUARD(ctx, dev, text("fill-text", text, nullptr, ctm));
}
void rd_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                    const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace*, const float*,
                    float, fz_color_params) {
  PM_DEV_GUARD(ctx, dev, text("stroke-text", text, stroke, ctm));
}
void rd_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) {
  PM_DEV_GUARD(ctx, dev, clip_box(from_fz(bound_text(text, nullptr, ctm))));
}
void rd_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                         const fz_stroke_state* stroke, fz_matrix ctm, fz_rect) {
  PM_DEV_GUARD(ctx, dev, clip_box(from_fz(bound_text(text, stroke, ctm))));
}
void rd_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  PM_DEV_GUARD(ctx, dev, text("ignore-text", text, nullptr, ctm));
}
void rd_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shd, fz_matrix ctm, float,
                   fz_color_params) {
  PM_DEV_GUARD(ctx, dev, shade(shd, ctm));
}
void rd_fill_image(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm, float,
                   fz_color_params) {
  PM_DEV_GUARD(ctx, dev, image(img, ctm, false));
}
void rd_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix ctm,
                        fz_colorspace*, const float*, float, fz_color_params) {
  PM_DEV_GUARD(ctx, dev, image(img, ctm, true));
}
void rd_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image*, fz_matrix ctm, fz_rect) {
  PM_DEV_GUARD(ctx, dev, clip_box(image_box(ctm)));
}
void rd_pop_clip(fz_context* ctx, fz_device* dev) { PM_DEV_GUARD(ctx, dev, pop()); }
void rd_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int, fz_colorspace*,
                   const float*, fz_color_params) {
  PM_DEV_GUARD(ctx, dev, begin_mask(area));
}
void rd_end_mask(fz_context* ctx, fz_device* dev) { PM_DEV_GUARD(ctx, dev, end_mask()); }
void rd_begin_group(fz_context* ctx, fz_device* dev, fz_rect, fz_colorspace*, int, int, int,
                    float) {
  PM_DEV_GUARD(ctx, dev, begin_group());
}
void rd_end_group(fz_context* ctx, fz_device* dev) { PM_DEV_GUARD(ctx, dev, pop()); }
int rd_begin_tile(fz_context* ctx, fz_device* dev, fz_rect, fz_rect, float, float, fz_matrix,
                  int) {
  // A tile is treated as a group: it opens a container, raises the level and, with a callback,
  // yields a Group record. rd_end_tile closes it with the same pop() as groups and clips.
  PM_DEV_GUARD(ctx, dev, begin_group());
  return 0;  // not cached: MuPDF runs the tile's content through us
}
void rd_end_tile(fz_context* ctx, fz_device* dev) { PM_DEV_GUARD(ctx, dev, pop()); }
void rd_begin_layer(fz_context* ctx, fz_device* dev, const char* name) {
  PM_DEV_GUARD(ctx, dev, begin_layer(name));
}
void rd_end_layer(fz_context* ctx, fz_device* dev) { PM_DEV_GUARD(ctx, dev, end_layer()); }

fz_device* new_recorder_device(fz_context* ctx, Recorder* r) {
  // The derived device comes back zeroed, and MuPDF skips a callback that is null, so calls
  // without a handler here are ignored. The recorder is borrowed and has to outlive the device.
  RecorderDevice* d = fz_new_derived_device(ctx, RecorderDevice);
  d->r = r;
  d->super.fill_path = rd_fill_path;
  d->super.stroke_path = rd_stroke_path;
  d->super.clip_path = rd_clip_path;
  d->super.clip_stroke_path = rd_clip_stroke_path;
  d->super.fill_text = rd_fill_text;
  d->super.stroke_text = rd_stroke_text;
  d->super.clip_text = rd_clip_text;
  d->super.clip_stroke_text = rd_clip_stroke_text;
  d->super.ignore_text = rd_ignore_text;
  d->super.fill_shade = rd_fill_shade;
  d->super.fill_image = rd_fill_image;
  d->super.fill_image_mask = rd_fill_image_mask;
  d->super.clip_image_mask = rd_clip_image_mask;
  d->super.pop_clip = rd_pop_clip;
  d->super.begin_mask = rd_begin_mask;
  d->super.end_mask = rd_end_mask;
  d->super.begin_group = rd_begin_group;
  d->super.end_group = rd_end_group;
  d->super.begin_tile = rd_begin_tile;
  d->super.end_tile = rd_end_tile;
  d->super.begin_layer = rd_begin_layer;
  d->super.end_layer = rd_end_layer;
  return &d->super;
}

// Runs the page into `dev` with page-space coordinates (ctm maps page space
// to the device). A kept callback exception wins over MuPDF's message.
void run_page(const Page::Impl& p, fz_device* dev, const Matrix& ctm,
              const std::exception_ptr* kept = nullptr) {
  fz_context* ctx = context();
  const fz_matrix m = to_fz(ctm);
  MuMessage msg;
  auto g = [&] {
    // The matrix is applied after MuPDF's own page matrix, which already includes the rotation.
    // Callers that want unrotated page space therefore pass Frame::unrotation, while render_page
    // passes its pixel matrix as it is.
    fz_run_page(ctx, p.fz(), dev, m, nullptr);
    // Closing is a step of its own, in which a device may finish its output; dropping the handle
    // does not do that. It is skipped when the run fails.
    fz_close_device(ctx, dev);
  };
  const bool ok = mu_try(ctx, msg, g);
  // Checked even when MuPDF reports success, since it may have swallowed the abort and carried on
  // with the page.
  if (kept && *kept) std::rethrow_exception(*kept);
  if (!ok) throw Error(msg.text);
}

void run_recorder(const Page::Impl& p, Recorder& r) {
  const Frame f = page_frame(p);
  DevicePtr dev(mu_call([&](fz_context* ctx) { return new_recorder_device(ctx, &r); }));
  run_page(p, dev.get(), f.unrotation, &r.error);
  // A fill at the very end of the page is still held back, waiting for a stroke, and goes out
  // here. After a failed run this line is not reached.
  r.flush();
}


// ------------------------------------------------------------------- text

// Where a structured-text page ends, to find the characters added later.
struct TextMark {
  fz_stext_block* block;
  fz_stext_line* line;
  fz_stext_char* ch;
};

TextMark text_end(fz_stext_page* p) {
  // The fields stay null as far as nothing is there: no block at all on an empty page, a block
  // without line and character when the last one is an image.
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
  // Starts in the marked block and not behind it, because new text may have been added to its last
  // line. Without a marked block everything on the page counts as new.
  for (fz_stext_block* b = m.block ? m.block : p->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    const bool same_block = b == m.block;
    for (fz_stext_line* l = same_block && m.line ? m.line : b->u.t.first_line; l; l = l->next) {
      // In the marked line the search starts behind the marked character; in lines that follow it
      // starts at the first one.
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
enum class FilterMode { Pictures, Visibility };

struct FilterDevice {
  // Must stay the first member, as filter_of() casts from the fz_device pointer.
  fz_device super;
  fz_device* target;  // not owned
  FilterMode mode;
  int mask_depth;
  // Visibility mode only.
  fz_stext_page* page;
  // The set and the exception slot belong to the caller of the run. Both are null in Pictures
  // mode, which is why note_hidden() checks the mode before using them.
  std::unordered_set<const fz_stext_char*>* hidden;
  std::exception_ptr* error;
};

FilterDevice* filter_of(fz_device* dev) { return reinterpret_cast<FilterDevice*>(dev); }
fz_device* target_of(fz_device* dev) { return filter_of(dev)->target; }
// Whether painting that is not an image goes on to the target.
bool passes_vectors(fz_device* dev) {
  const FilterDevice* d = filter_of(dev);
  // In Pictures mode vectors pass only while a soft mask is being defined. Without them the mask
  // would be empty and the images behind it would be drawn wrongly.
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
  // The mark has to be taken before the text is passed on. What the target appended beyond it
  // afterwards is exactly what this call produced.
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
  // Text that arrives here is not painted at all, so it counts as hidden whatever its opacity.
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
  // Counted before the call is passed on, so the drawing that defines the mask gets through to the
  // target.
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
  // The target's answer has to be returned unchanged: a non-zero value tells MuPDF that the tile
  // is already cached and its content need not be run.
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
// run_page closes just the outermost device. Without passing this on, the target behind the filter
// would not be closed.
void flt_close(fz_context* ctx, fz_device* dev) { fz_close_device(ctx, target_of(dev)); }

fz_device* new_filter_device(fz_context* ctx, fz_device* target, FilterMode mode) {
  FilterDevice* d = fz_new_derived_device(ctx, FilterDevice);
  // Borrowed: dropping the filter leaves the target alone. The owner has to keep the target alive
  // for as long as the filter is used.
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

// Structured text of the page in page space. With `hidden`, the characters
// of invisible text are collected there.
StextPtr stext_page(const Page::Impl& p, int flags,
                    std::unordered_set<const fz_stext_char*>* hidden) {
  const Frame f = page_frame(p);
  const fz_rect box = fz_make_rect(0, 0, float(f.w), float(f.h));
  StextPtr st(mu_call([&](fz_context* ctx) { return fz_new_stext_page(ctx, box); }));
  fz_stext_options opts{};
  opts.flags = flags;
  // The device writes into `st`, which therefore has to exist before it and remain until the run
  // is over.
  DevicePtr text_dev(mu_call([&](fz_context* ctx) { return fz_new_stext_device(ctx, st.get(), &opts); }));
  if (!hidden) {
    run_page(p, text_dev.get(), f.unrotation);
    return st;
  }
  std::exception_ptr error;
  DevicePtr vis(mu_call([&](fz_context* ctx) {
    return new_visibility_device(ctx, text_dev.get(), st.get(), hidden, &error);
  }));
  // Text goes through the filter to the text device. The pointers collected in `hidden` refer to
  // characters of the returned page and are valid only while that page lives.
  run_page(p, vis.get(), f.unrotation, &error);
  return st;
}

struct FontInfo {
  std::string name;
  int flags = 0;
  double ascender = 0, descender = 0;
};

FontInfo font_info(fz_font* font) {
  struct Raw {
    const char* name;
    int flags;
    float asc, desc;
  };
  const Raw r = mu_call([&](fz_context* ctx) {
    Raw out{};
    // Without a font the result is an empty name with zero flags and metrics.
    if (!font) return out;
    out.name = fz_font_name(ctx, font);
    // The flags are a bit set: 2 italic, 4 serif, 8 monospaced, 16 bold. A bold italic font
    // without serifs gives 18.
    out.flags = (fz_font_is_italic(ctx, font) ? 2 : 0) | (fz_font_is_serif(ctx, font) ? 4 : 0) |
                (fz_font_is_monospaced(ctx, font) ? 8 : 0) | (fz_font_is_bold(ctx, font) ? 16 : 0);
    out.asc = fz_font_ascender(ctx, font);
    out.desc = fz_font_descender(ctx, font);
    return out;
  });
  // The name is borrowed from the font and copied here, since a std::string must not be built
  // inside the MuPDF call.
  return {r.name ? r.name : "", r.flags, r.asc, r.desc};
}

Point from_fz(const fz_point& p) { return {p.x, p.y}; }

// ---------------------------------------------------------------- rendering

// Renders the displayed page (or `clip` of it, displayed-page points) with
// `ctm` from the displayed page to pixels, on white, without alpha.
PixmapPtr render_page(const Page::Impl& p, const Matrix& ctm, std::optional<Rect> clip, bool gray,
                      bool pictures_only);

// ------------------------------------------------------------- image xrefs

// The image XObjects reachable from the page (its resources, the resources
// of its forms and patterns, its annotations' appearances), loaded so that
// the images MuPDF draws can be told apart by identity. MuPDF's resource
// store hands the same fz_image to the interpreter for the same object.
class ImageIndex {
 public:
  // Maps the address of a loaded image to its object number. Valid only while the index exists,
  // because `keep_` holds the images that the addresses stand for.
  std::unordered_map<const fz_image*, int> xrefs;

  ImageIndex(pdf_document* doc, pdf_page* page) : doc_(doc) {
    resources(mu_call([&](fz_context* ctx) { return pdf_page_resources(ctx, page); }));
    pdf_obj* annots = mu_call([&](fz_context* ctx) { return pdf_dict_get(ctx, page->obj, PDF_NAME(Annots)); });
    // A page without annotations yields a length of 0, so the loop does not run.
    const int n = mu_call([&](fz_context* ctx) { return pdf_array_len(ctx, annots); });
    for (int i = 0; i < n; ++i) {
      pdf_obj* normal = mu_call([&](fz_context* ctx) {
        return pdf_dict_getl(ctx, pdf_array_get(ctx, annots, i), PDF_NAME(AP), PDF_NAME(N), nullptr);
      });
      // The normal appearance is either a single form or a dictionary with one form for each
      // state. In the second case all states are visited, not just the one shown.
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
    // Each value is fetched in its own MuPDF call and handed to `f` outside of it, so `f` is free
    // to use C++ objects and to throw. The objects are borrowed from the document and are not
    // dropped.
    for (int i = 0; i < n; ++i) f(mu_call([&](fz_context* ctx) { return pdf_dict_get_val(ctx, dict, i); }));
  }

  // True the first time an indirect object is met (guards against cycles).
  bool first_visit(pdf_obj* obj) {
    const int num = mu_call([&](fz_context* ctx) { return pdf_to_num(ctx, obj); });
    // Direct objects have no number and give false, so they are not followed.
    return num > 0 && seen_.insert(num).second;
  }

  void form(pdf_obj* obj) {
    // Marked as seen before its resources are entered, so a form that refers to itself, directly
    // or through others, ends the recursion.
    if (!first_visit(obj)) return;
    resources(mu_call([&](fz_context* ctx) { return pdf_dict_get(ctx, obj, PDF_NAME(Resources)); }));
  }

  void resources(pdf_obj* res) {
    if (!res) return;
    pdf_obj* xobjects = mu_call([&](fz_context* ctx) { return pdf_dict_get(ctx, res, PDF_NAME(XObject)); });
    for_each_value(xobjects, [&](pdf_obj* x) {
      const int kind = mu_call([&](fz_context* ctx) {
        pdf_obj* sub = pdf_dict_get(ctx, x, PDF_NAME(Subtype));
        return pdf_name_eq(ctx, sub, PDF_NAME(Image)) ? 1 : pdf_name_eq(ctx, sub, PDF_NAME(Form)) ? 2 : 0;
      });
      if (kind == 2) return form(x);
      if (kind != 1) return;
      const int num = mu_call([&](fz_context* ctx) { return pdf_to_num(ctx, x); });
      // Images and forms share one set of numbers. An image used in several resource dictionaries
      // is loaded once.
      if (num <= 0 || !seen_.insert(num).second) return;
      try {
        ImagePtr img(mu_call([&](fz_context* ctx) { return pdf_load_image(ctx, doc_, x); }));
        // Moving the handle into `keep_` afterwards does not change the address of the image, so
        // the key stays valid.
        xrefs.emplace(img.get(), num);
        keep_.push_back(std::move(img));
      } catch (const Error&) {
        // A broken image fails again when drawn; it just gets no number.
      }
    });
    // A tiling pattern has resources of its own and is followed in the same way as a form. A
    // pattern without resources ends there.
    pdf_obj* patterns = mu_call([&](fz_context* ctx) { return pdf_dict_get(ctx, res, PDF_NAME(Pattern)); });
    for_each_value(patterns, [&](pdf_obj* pat) { form(pat); });
  }

  pdf_document* doc_;
  std::set<int> seen_;
  std::vector<ImagePtr> keep_;  // holds each image so its address stays unique
};

}  // namespace

// --------------------------------------------------------------- Pixmap

Pixmap::Pixmap(Impl* impl) : impl_(impl) {}
Pixmap::Pixmap(Pixmap&&) noexcept = default;
Pixmap& Pixmap::operator=(Pixmap&&) noexcept = default;
Pixmap::~Pixmap() = default;

// An empty pixmap, such as one that has been moved from, reports zero sizes and null samples,
// whereas png() and scaled() throw.
int Pixmap::width() const { return impl_ ? impl_->pix->w : 0; }
int Pixmap::height() const { return impl_ ? impl_->pix->h : 0; }
int Pixmap::stride() const { return impl_ ? int(impl_->pix->stride) : 0; }
int Pixmap::n() const { return impl_ ? impl_->pix->n : 0; }
const unsigned char* Pixmap::samples() const { return impl_ ? impl_->pix->samples : nullptr; }

std::vector<unsigned char> Pixmap::png() const {
  if (!impl_) throw Error("empty pixmap");
  fz_pixmap* pix = impl_->pix.get();
  BufferPtr buf(mu_call([&](fz_context* ctx) {
    return fz_new_buffer_from_pixmap_as_png(ctx, pix, fz_default_color_params);
  }));
  unsigned char* data = nullptr;
  // The bytes still belong to `buf`; they are copied into the vector before it is dropped at the
  // end of the function.
  const size_t len = mu_call([&](fz_context* ctx) { return fz_buffer_storage(ctx, buf.get(), &data); });
  return std::vector<unsigned char>(data, data + len);
}

Pixmap Pixmap::scaled(int w, int h) const {
  if (!impl_) throw Error("empty pixmap");
  if (w <= 0 || h <= 0) throw Error("scaled pixmap size must be positive");
  fz_pixmap* src = impl_->pix.get();
  const int n = src->n;
  // Created without alpha, so it has as many components as the source only if that has no alpha
  // either. Every pixmap handed out in this code meets that condition, and the matrices below rely
  // on it.
  PixmapPtr dst(mu_call([&](fz_context* ctx) {
    return fz_new_pixmap(ctx, src->colorspace, w, h, nullptr, 0);
  }));
  const cv::Mat in(src->h, src->w, CV_8UC(n), src->samples, size_t(src->stride));
  // Both matrices are views on MuPDF's memory with its row strides. Size and type already match
  // what cv::resize wants, so it writes into the pixmap and does not allocate a buffer of its own.
  cv::Mat out(h, w, CV_8UC(n), dst->samples, size_t(dst->stride));
  // Averaging is used only when neither side grows. From 200 × 100, a target of 100 × 50 is
  // averaged, while 100 × 200 is interpolated.
  const bool shrink = w <= src->w && h <= src->h;
  cv::resize(in, out, cv::Size(w, h), 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
  return Pixmap(new Impl{std::move(dst)});
}

// --------------------------------------------------------------- Page

Page::Page(Impl* impl) : impl_(impl) {}
Page::Page(Page&&) noexcept = default;
Page& Page::operator=(Page&&) noexcept = default;
Page::~Page() = default;

int Page::index() const { return impl_->index; }
int Page::rotation() const { return page_frame(*impl_).rot; }

void Page::set_rotation(int degrees) {
  const int rot = snap_rotation(degrees);
  pdf_obj* obj = impl_->page->obj;
  // Written into the page's own dictionary, where it takes precedence over an inherited value. The
  // angle is snapped first, so 100 is stored as 90.
  mu_call([&](fz_context* ctx) { pdf_dict_put_int(ctx, obj, PDF_NAME(Rotate), rot); });
}

Matrix Page::rotation_matrix() const { return page_frame(*impl_).rotation; }

Rect Page::rect() const {
  const Frame f = page_frame(*impl_);
  // Swaps the sides back for a quarter turn, so the result is the page as displayed; page_rect()
  // gives the unrotated one.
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
    // Anything other than an array of four entries counts as missing, and the visible box is
    // returned in its place.
    out.found = pdf_is_array(ctx, mb) && pdf_array_len(ctx, mb) == 4;
    if (out.found) out.r = pdf_to_rect(ctx, mb);
    return out;
  });
  if (!b.found) return transform(f.visible_user, f.user_to_page);
  // The media box can reach beyond the visible page, so negative values are normal. With no
  // rotation, a media box of 0 0 612 792 and a crop box of 10 10 602 782 the result is {-10, -10,
  // 602, 782}.
  return transform(normalize(from_fz(b.r)), f.user_to_page);
}

void Page::walk_drawings(const std::function<void(const DrawRecord&)>& cb) const {
  Recorder r;
  // With the callback as the sole output no bounding boxes of text, paths or shadings are
  // computed.
  r.cb = &cb;
  run_recorder(*impl_, r);
}

void Page::run_null_device() const {
  const Frame f = page_frame(*impl_);
  // A bare device without any callbacks: the page is fully interpreted and nothing is drawn. MuPDF
  // errors that reach run_page are thrown as pdf::Error.
  DevicePtr dev(mu_call([&](fz_context* ctx) { return fz_new_device_of_size(ctx, sizeof(fz_device)); }));
  run_page(*impl_, dev.get(), f.unrotation);
}

std::vector<BoxEntry> Page::box_log() const {
  std::vector<BoxEntry> log;
  Recorder r;
  r.log = &log;
  run_recorder(*impl_, r);
  return log;
}

namespace {

// The inflated size of raw deflate data, decoded whole by libdeflate into a
// scratch buffer kept for the next page (about three times faster than
// zlib's streaming inflate, and this runs for every page). Absent when the
// data is not one clean deflate stream, or would inflate beyond 1 GiB: zlib
// counts those in a stream.
std::optional<size_t> inflated_size(const unsigned char* in, size_t n) {
  struct Scratch {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::unique_ptr<unsigned char[]> buf;
    size_t size = 0;
    ~Scratch() { libdeflate_free_decompressor(d); }
  };
  // Shared by all calls, so it is subject to the same rule as the MuPDF context: one thread at a
  // time.
  static Scratch s;
  constexpr size_t MAX_OUT = size_t(1) << 30;
  constexpr size_t KEEP = size_t(16) << 20;  // larger scratch is let go after use
  if (!s.d) return std::nullopt;
  // The first guess is eight times the input, at least 64 KiB, at most 1 GiB and not less than the
  // buffer already there. 1,000 bytes start with 65,536 and 100,000 bytes with 800,000.
  size_t want = std::max<size_t>(s.size, std::min(MAX_OUT, std::max<size_t>(n * 8, 1 << 16)));
  std::optional<size_t> out;
  for (;;) {
    if (want > s.size) {
      // The non-throwing form turns a failed allocation into a missing result, and the caller goes
      // on with zlib. The old contents need not be kept, as decoding starts over each time.
      s.buf.reset(new (std::nothrow) unsigned char[want]);
      s.size = s.buf ? want : 0;
      if (!s.buf) break;
    }
    size_t used = 0, got = 0;
    const libdeflate_result r = libdeflate_deflate_decompress_ex(s.d, in, n, s.buf.get(), s.size, &used, &got);
    if (r == LIBDEFLATE_SUCCESS) {
      out = got;
      break;
    }
    // Only a lack of space is worth another attempt; damaged data would fail again. Each round
    // doubles the buffer up to the limit.
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || s.size >= MAX_OUT) break;
    want = std::min(MAX_OUT, s.size * 2);
  }
  if (s.size > KEEP) {
    s.buf.reset();
    s.size = 0;
  }
  return out;
}

// Decoded size of a content stream compressed with plain FlateDecode (the
// usual case, no predictor), inflated straight from its raw bytes: no filter chain and no
// checksum, a third cheaper than reading it through MuPDF. nullopt for any
// other encoding, an encrypted document, or data that does not inflate
// cleanly to its end; MuPDF's own decoding (which repairs) decides then.
std::optional<size_t> flate_size(pdf_document* doc, pdf_obj* stm) {
  struct Raw {
    fz_buffer* buf;
    bool plain;
  };
  const Raw raw = mu_call([&](fz_context* ctx) {
    Raw r{nullptr, false};
    // In an encrypted document the raw bytes are not the deflate data, so they cannot be measured
    // this way.
    if (doc->crypt || !pdf_is_stream(ctx, stm)) return r;
    pdf_obj* f = pdf_dict_get(ctx, stm, PDF_NAME(Filter));
    pdf_obj* parms = pdf_dict_get(ctx, stm, PDF_NAME(DecodeParms));
    // A filter given as an array with one entry means the same as the bare name. Longer chains do
    // not match the name check below and are left to MuPDF.
    if (pdf_is_array(ctx, f) && pdf_array_len(ctx, f) == 1) f = pdf_array_get(ctx, f, 0);
    if (pdf_is_array(ctx, parms) && pdf_array_len(ctx, parms) == 1) parms = pdf_array_get(ctx, parms, 0);
    // Parameters matter only when they ask for a predictor.
    if (!pdf_name_eq(ctx, f, PDF_NAME(FlateDecode)) ||
        (!pdf_is_null(ctx, parms) &&
         (!pdf_is_dict(ctx, parms) || pdf_dict_get_int(ctx, parms, PDF_NAME(Predictor)) > 1)))
      return r;
    r.plain = true;
    r.buf = pdf_load_raw_stream(ctx, stm);
    return r;
  });
  // Takes ownership straight after the MuPDF call, so each return below frees the buffer.
  const BufferPtr buf(raw.buf);
  if (!raw.plain || !buf) return std::nullopt;
  const unsigned char* data = buf->data;
  const size_t len = buf->len;
  // A zlib header without a preset dictionary; the deflate data follows.
  if (len < 2 || (data[0] & 0x0F) != 8 || (data[0] >> 4) > 7 || (data[0] * 256 + data[1]) % 31 != 0 ||
      (data[1] & 0x20))
    return std::nullopt;
  // The two header bytes have been checked by now: 78 9C, for instance, reads as 30876, which is
  // 31 × 996, and has the dictionary bit clear. The deflate data begins at the third byte.
  if (const auto n = inflated_size(data + 2, len - 2)) return *n;
  z_stream z{};
  // The negative window size asks zlib for raw deflate data, without header or checksum, which
  // suits the position behind the header.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  static unsigned char sink[1 << 18];  // output is counted, never kept
  z.next_in = const_cast<unsigned char*>(data + 2);
  // zlib counts its input in an unsigned int. Longer data is cut off here and refused after the
  // loop.
  z.avail_in = static_cast<uInt>(std::min<size_t>(len - 2, UINT_MAX));
  size_t total = 0;
  int rc = Z_OK;
  // Ends with Z_STREAM_END on complete data. When the input runs out early, inflate can make no
  // progress and returns an error code, so the loop does not spin.
  while (rc == Z_OK) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    rc = inflate(&z, Z_NO_FLUSH);
    total += sizeof sink - z.avail_out;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || len - 2 > UINT_MAX) return std::nullopt;
  return total;
}

}  // namespace

size_t Page::content_length() const {
  pdf_obj* page_obj = impl_->page->obj;
  pdf_document* doc = impl_->doc->doc;
  pdf_obj* contents = mu_call([&](fz_context* ctx) { return pdf_dict_get(ctx, page_obj, PDF_NAME(Contents)); });
  // Covers a single stream. For an array flate_size finds no stream and returns nothing, and the
  // parts are added up below.
  if (const auto n = flate_size(doc, contents)) return *n;
  // An array of streams reads as their concatenation with one space after
  // each part.
  const int parts = mu_call([&](fz_context* ctx) { return pdf_is_array(ctx, contents) ? pdf_array_len(ctx, contents) : 0; });
  std::optional<size_t> sum = parts > 0 ? std::optional<size_t>(0) : std::nullopt;
  for (int i = 0; i < parts && sum; ++i) {
    pdf_obj* part = mu_call([&](fz_context* ctx) { return pdf_array_get(ctx, contents, i); });
    const auto n = flate_size(doc, part);
    // Each part adds its size and one space: parts of 100 and 50 bytes give 152. The first part
    // that cannot be measured discards the sum, and the whole content is then read through MuPDF.
    sum = n ? std::optional<size_t>(*sum + *n + 1) : std::nullopt;
  }
  if (sum) return *sum;

  StreamPtr stm(mu_call([&](fz_context* ctx) { return pdf_open_contents_stream(ctx, doc, contents); }));
  size_t total = 0;
  for (;;) {
    // Counts the decoded bytes without keeping them.
    const size_t n = mu_call([&](fz_context* ctx) {
      size_t got = 0;
      // Works in batches of about 16 MiB for each MuPDF call. A batch that ends below that mark
      // means the stream is at its end, which stops the outer loop.
      while (got < (size_t(1) << 24)) {
        if (fz_available(ctx, stm.get(), 1 << 16) == 0) break;
        const size_t avail = size_t(stm->wp - stm->rp);
        // Moving the read pointer to the end of the buffered bytes marks them as consumed, so the
        // next fz_available() has to decode more.
        stm->rp += avail;
        got += avail;
      }
      return got;
    });
    total += n;
    if (n < (size_t(1) << 24)) break;
  }
  return total;
}

std::vector<ImageInfo> Page::images() const {
  std::vector<ImageInfo> out;
  // Built before the run and kept until after it. While the index holds the images, MuPDF hands
  // out the same addresses when it draws them, which is what the lookup in Recorder::image relies
  // on.
  const ImageIndex index(impl_->doc->doc, impl_->page);
  Recorder r;
  r.images = &out;
  r.xrefs = &index.xrefs;
  run_recorder(*impl_, r);
  return out;
}

std::string Page::text() const {
  StextPtr st = stext_page(*impl_, 0, nullptr);
  BufferPtr buf(mu_call([&](fz_context* ctx) { return fz_new_buffer_from_stext_page(ctx, st.get()); }));
  unsigned char* data = nullptr;
  const size_t len = mu_call([&](fz_context* ctx) { return fz_buffer_storage(ctx, buf.get(), &data); });
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::vector<TextBlock> Page::stext(int options) const {
  // Holds bare pointers into `st` and is used for nothing but membership tests while `st` is
  // alive.
  std::unordered_set<const fz_stext_char*> hidden;
  StextPtr st = stext_page(*impl_, options, &hidden);
  std::unordered_map<fz_font*, FontInfo> fonts;
  // Looks each font up once and reuses the answer, as font_info needs a MuPDF call. The returned
  // references stay valid while the map grows, because an unordered_map does not move its
  // elements.
  auto info = [&](fz_font* font) -> const FontInfo& {
    auto it = fonts.find(font);
    if (it == fonts.end()) it = fonts.emplace(font, font_info(font)).first;
    return it->second;
  };
  std::vector<TextBlock> blocks;
  for (fz_stext_block* b = st->first_block; b; b = b->next) {
    TextBlock& block = blocks.emplace_back();
    block.type = b->type;
    block.bbox = from_fz(b->bbox);
    // Other blocks, such as images, keep their type and box and have no lines.
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      TextLine& line = block.lines.emplace_back();
      line.wmode = l->wmode;
      line.dir = from_fz(l->dir);
      line.bbox = from_fz(l->bbox);
      fz_font* span_font = nullptr;
      for (fz_stext_char* c = l->first_char; c; c = c->next) {
        const FontInfo& fi = info(c->font);
        // The result carries visibility as alpha: 0 for characters the filter device marked, 255
        // for the rest. Partial opacity is not passed on.
        const int alpha = hidden.count(c) ? 0 : 255;
        const uint32_t color = uint32_t(c->color) & 0xFFFFFFu;
        TextSpan* span = line.spans.empty() ? nullptr : &line.spans.back();
        // Comparing font pointers first avoids most string comparisons; different font objects
        // with the same name still share a span. A change of size, flags, colour or visibility
        // starts a new one.
        const bool same = span && (c->font == span_font || span->font == fi.name) &&
                          span->flags == fi.flags && span->size == double(c->size) &&
                          span->color == color && span->alpha == alpha;
        if (!same) {
          span = &line.spans.emplace_back();
          span->font = fi.name;
          span->size = c->size;
          span->flags = fi.flags;
          span->color = color;
          span->alpha = alpha;
          span->ascender = fi.ascender;
          span->descender = fi.descender;
          // Remembers the font that opened the span, from which its ascender and descender come
          // too.
          span_font = c->font;
        }
        TextChar& ch = span->chars.emplace_back();
        ch.c = c->c;
        ch.origin = from_fz(c->origin);
        ch.quad[0] = from_fz(c->quad.ul);
        ch.quad[1] = from_fz(c->quad.ur);
        ch.quad[2] = from_fz(c->quad.ll);
        ch.quad[3] = from_fz(c->quad.lr);
        // The quad may be rotated or slanted, so the box takes the extremes of all four corners
        // instead of trusting two opposite ones.
        ch.bbox = {std::min({ch.quad[0].x, ch.quad[1].x, ch.quad[2].x, ch.quad[3].x}),
                   std::min({ch.quad[0].y, ch.quad[1].y, ch.quad[2].y, ch.quad[3].y}),
                   std::max({ch.quad[0].x, ch.quad[1].x, ch.quad[2].x, ch.quad[3].x}),
                   std::max({ch.quad[0].y, ch.quad[1].y, ch.quad[2].y, ch.quad[3].y})};
      }
    }
  }
  return blocks;
}

Pixmap Page::render_rgb(const Matrix& ctm, std::optional<Rect> clip) const {
  return Pixmap(new Pixmap::Impl{render_page(*impl_, ctm, clip, false, false)});
}

Pixmap Page::render_rgb_dpi(double dpi, std::optional<Rect> clip) const {
  // Page units are points, 72 to the inch. At 300 dpi a page of 612 × 792 points comes out at 2550
  // × 3300 pixels.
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

namespace {

PixmapPtr render_page(const Page::Impl& p, const Matrix& ctm, std::optional<Rect> clip, bool gray,
                      bool pictures_only) {
  const Frame f = page_frame(p);
  const bool turned = f.rot == 90 || f.rot == 270;
  Rect area{0, 0, turned ? f.h : f.w, turned ? f.w : f.h};
  // The clip is in displayed-page points and may have its corners in any order. It is cut to the
  // page, so nothing outside is rendered.
  if (clip) area = intersect(area, normalize(*clip));
  // A clip beside the page leaves an inverted rectangle, which is collapsed to one point before it
  // goes on to the pixel box.
  if (area.is_empty()) area = {area.x0, area.y0, area.x0, area.y0};
  const fz_matrix m = to_fz(ctm);
  PixmapPtr pix(mu_call([&](fz_context* ctx) {
    // MuPDF's own rounding of the pixel box (outward, with a small tolerance).
    const fz_irect ibox = fz_round_rect(fz_transform_rect(
        fz_make_rect(float(area.x0), float(area.y0), float(area.x1), float(area.y1)), m));
    // The pixmap keeps the position of its pixel box, and the draw device honours it. A clipped
    // render therefore uses the same matrix as a full one, with no extra shift.
    fz_pixmap* out = fz_new_pixmap_with_bbox(ctx, gray ? fz_device_gray(ctx) : fz_device_rgb(ctx),
                                             ibox, nullptr, 0);
    // New samples are not initialised. 255 in every component is white in both grey and RGB.
    fz_clear_pixmap_with_value(ctx, out, 255);
    return out;
  }));
  if (pix->w > 0 && pix->h > 0) {
    // The identity is given here because run_page passes the real matrix; giving it in both places
    // would scale the page twice.
    DevicePtr draw(mu_call([&](fz_context* ctx) { return fz_new_draw_device(ctx, fz_identity, pix.get()); }));
    // Declared after `draw`, so it is dropped first and does not outlive its target.
    DevicePtr filter;
    if (pictures_only)
      filter.reset(mu_call([&](fz_context* ctx) { return new_filter_device(ctx, draw.get(), FilterMode::Pictures); }));
    run_page(p, filter ? filter.get() : draw.get(), ctm);
  }
  return pix;
}

}  // namespace

// --------------------------------------------------------------- Document

Document::Document(Impl* impl) : impl_(impl) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::open(const std::string& path) {
  // The owner is created before the document is opened, so no allocation that could throw lies
  // between getting the handle and owning it.
  auto impl = std::make_unique<Impl>();
  impl->doc = mu_call([&](fz_context* ctx) { return pdf_open_document(ctx, path.c_str()); });
  return Document(impl.release());
}

bool Document::needs_password() const {
  return mu_call([&](fz_context* ctx) { return pdf_needs_password(ctx, impl_->doc); }) != 0;
}

bool Document::authenticate(const std::string& password) {
  return mu_call([&](fz_context* ctx) {
           return pdf_authenticate_password(ctx, impl_->doc, password.c_str());
         }) != 0;
}

int Document::page_count() const {
  return mu_call([&](fz_context* ctx) { return pdf_count_pages(ctx, impl_->doc); });
}

Page Document::load_page(int index) const {
  const int count = page_count();
  if (index < 0 || index >= count)
    throw Error("page " + std::to_string(index) + " out of range (document has " +
                std::to_string(count) + " pages)");
  auto impl = std::make_unique<Page::Impl>();
  // This share keeps the document open for as long as the page exists.
  impl->doc = impl_;
  impl->index = index;
  impl->page = mu_call([&](fz_context* ctx) { return pdf_load_page(ctx, impl_->doc, index); });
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
  // The first call has no buffer and just asks for the size, which counts the terminator: "Hi"
  // needs 3. A value of 1 is an empty entry and a negative one a missing entry; both give an empty
  // string.
  const int need = mu_call([&](fz_context* ctx) {
    return fz_lookup_metadata(ctx, doc, name.c_str(), nullptr, 0);
  });
  if (need <= 1) return "";
  std::string out(size_t(need), '\0');
  mu_call([&](fz_context* ctx) { fz_lookup_metadata(ctx, doc, name.c_str(), out.data(), need); });
  // Cuts off the terminator, and anything behind it, that the buffer had to make room for.
  out.resize(std::strlen(out.c_str()));
  return out;
}

Pixmap Document::image_pixmap(int xref) const {
  pdf_document* doc = impl_->doc;
  const int len = mu_call([&](fz_context* ctx) { return pdf_xref_len(ctx, doc); });
  // Object 0 is reserved in the PDF cross-reference table and is not a usable object.
  if (xref <= 0 || xref >= len) throw Error("object " + std::to_string(xref) + " does not exist");
  const bool is_image = mu_call([&](fz_context* ctx) {
    pdf_obj* obj = pdf_new_indirect(ctx, doc, xref, 0);
    const int yes = pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Subtype)), PDF_NAME(Image));
    pdf_drop_obj(ctx, obj);
    return yes != 0;
  });
  if (!is_image) throw Error("object " + std::to_string(xref) + " is not an image");
  ImagePtr img(mu_call([&](fz_context* ctx) {
    pdf_obj* obj = pdf_new_indirect(ctx, doc, xref, 0);
    fz_image* out = nullptr;
    // The new reference is owned, unlike those from pdf_dict_get, so it has to be dropped on both
    // paths. The return stands after the blocks, because leaving from inside fz_try would upset
    // MuPDF's error stack.
    fz_try(ctx) { out = pdf_load_image(ctx, doc, obj); }
    fz_always(ctx) { pdf_drop_obj(ctx, obj); }
    fz_catch(ctx) { fz_rethrow(ctx); }
    return out;
  }));
  PixmapPtr pix(mu_call([&](fz_context* ctx) {
    // The null arguments ask for the whole image at its own resolution, without fitting it to a
    // place on the page.
    return fz_get_pixmap_from_image(ctx, img.get(), nullptr, nullptr, nullptr, nullptr);
  }));
  if (!pix->colorspace) {
    // A stencil mask: alpha only. Painted parts become black on white.
    PixmapPtr grey(mu_call([&](fz_context* ctx) {
      return fz_new_pixmap(ctx, fz_device_gray(ctx), pix->w, pix->h, nullptr, 0);
    }));
    for (int y = 0; y < pix->h; ++y) {
      const unsigned char* src = pix->samples + size_t(y) * pix->stride;
      unsigned char* dst = grey->samples + size_t(y) * grey->stride;
      // Full coverage, 255, becomes 0 and none becomes 255. Rows are found through each pixmap's
      // own stride, since the two may be padded differently.
      for (int x = 0; x < pix->w; ++x) dst[x] = static_cast<unsigned char>(255 - src[size_t(x) * pix->n]);
    }
    return Pixmap(new Pixmap::Impl{std::move(grey)});
  }
  // Besides alpha and colour type this compares the component counts, so an image with extra
  // channels is not passed on as it is.
  const bool plain = mu_call([&](fz_context* ctx) {
    const enum fz_colorspace_type t = fz_colorspace_type(ctx, pix->colorspace);
    return !pix->alpha && (t == FZ_COLORSPACE_GRAY || t == FZ_COLORSPACE_RGB) &&
           fz_colorspace_n(ctx, pix->colorspace) == pix->n;
  });
  if (plain) return Pixmap(new Pixmap::Impl{std::move(pix)});
  // Everything else, for example CMYK or an image with alpha, becomes RGB; the final 0 drops the
  // alpha. Callers therefore receive one or three components for each pixel.
  PixmapPtr rgb(mu_call([&](fz_context* ctx) {
    return fz_convert_pixmap(ctx, pix.get(), fz_device_rgb(ctx), nullptr, nullptr,
                             fz_default_color_params, 0);
  }));
  return Pixmap(new Pixmap::Impl{std::move(rgb)});
}

// ----------------------------------------------------------------- fonts

double helvetica_width(const std::string& text, double size, bool bold) {
  Mu& m = mu();
  if (!m.fonts_loaded) {
    // Set before loading, so a failure is not repeated: the call that meets it throws MuPDF's
    // message, and later calls for a font that is missing throw below.
    m.fonts_loaded = true;  // one attempt per process
    m.helv = mu_call([&](fz_context* ctx) { return fz_new_base14_font(ctx, "Helvetica"); });
    m.hebo = mu_call([&](fz_context* ctx) { return fz_new_base14_font(ctx, "Helvetica-Bold"); });
  }
  fz_font* font = bold ? m.hebo : m.helv;
  if (!font) throw Error("Helvetica is not available");
  // UTF-8 to code points; a malformed byte counts as U+FFFD.
  std::vector<int> cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // The leading bits tell the length of the sequence: C3 shifted right by 5 is 6, so two bytes.
    // A continuation byte in this position matches nothing and gives 0.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is treated like an invalid byte, which also keeps
    // the loop below within the string.
    if (len == 0 || i + len > text.size()) {
      cps.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the first byte: 1F, 0F or 07 for two, three or four
    // bytes. C3 A9 gives 3, then 3 * 64 + 41 = 233, which is U+00E9.
    int cp = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const unsigned char cb = static_cast<unsigned char>(text[i + size_t(k)]);
      ok = ok && (cb & 0xC0) == 0x80;
      cp = (cp << 6) | (cb & 0x3F);
    }
    cps.push_back(ok ? cp : 0xFFFD);
    // After a bad sequence only its first byte is skipped, so the rest is looked at again: C3
    // followed by "A" gives U+FFFD and then "A".
    i += ok ? size_t(len) : 1;
  }
  const double em = mu_call([&](fz_context* ctx) {
    double sum = 0;
    // Advances are summed for a font size of 1, without kerning, and scaled at the end. Two glyphs
    // of half an em at size 12 measure 12. The code points were collected beforehand, as the
    // vector must not grow inside the MuPDF call.
    for (int cp : cps) sum += fz_advance_glyph(ctx, font, fz_encode_character(ctx, font, cp), 0);
    return sum;
  });
  return em * size;
}

}  // namespace pdf
