// PDF access: the one module that calls MuPDF.
//
// MuPDF reports errors by setjmp/longjmp. Every call here runs inside
// fz_try/fz_catch in a frame that holds no C++ object with a destructor, and a
// MuPDF error leaves this module as pdf::Error carrying the library's message.
// No C++ exception ever crosses a MuPDF frame: callbacks into C++ (the
// drawing walk) catch everything, hand it to MuPDF as an error, and the
// original exception is rethrown once MuPDF has unwound.
//
// Coordinates: "page space" is the unrotated page in PDF points (1/72 inch),
// origin at the top-left corner of the page as it is when its rotation is 0,
// y pointing down. Every geometric record of this module (drawing records,
// box log, image boxes, text) is in page space. Page::rotation_matrix() maps
// page space to the displayed (rotated) page, also y down.
//
// Ownership: Document, Page, Pixmap are move-only RAII handles. A Page keeps
// its Document's internals alive; all of them share the process's one MuPDF
// context. Single-threaded use only. Every result is a value the caller owns
// unless its entry says otherwise.
//
// Errors: unless an entry says otherwise, a function of Document, Page and
// Pixmap throws pdf::Error when MuPDF reports an error (or the MuPDF context
// cannot be created), and pdf::OutOfMemory, a std::bad_alloc, when MuPDF runs
// out of memory; the other free functions never throw.
//
// Implemented by the files of platform/pdf/, one per concern.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pdf {

// A failure reported by MuPDF (or a misuse of this module), with its message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MuPDF ran out of memory: an exhausted allocation like any other, with
// MuPDF's message.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct Point {
  double x = 0, y = 0;
};

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
  bool is_empty() const { return !(x0 < x1 && y0 < y1); }
};

// Affine map (x, y) -> (a·x + c·y + e, b·x + d·y + f).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

Point transform(Point p, const Matrix& m);
// Bounding box of the four transformed corners.
Rect transform(const Rect& r, const Matrix& m);
Rect normalize(const Rect& r);
Rect intersect(const Rect& a, const Rect& b);
Matrix concat(const Matrix& first, const Matrix& then);
// Throws pdf::Error when `m` is not invertible.
Matrix invert(const Matrix& m);

// The version text of MuPDF ("1.21.1").
std::string library_version();

// Base64 of `bytes` (standard alphabet, padded, no line breaks).
std::string base64(const std::vector<unsigned char>& bytes);

// ---------------------------------------------------------------- drawing walk

// One outline item of a path. Coordinates in page space.
//   ITEM_LINE 'l':  p[0] start, p[1] end
//   ITEM_CURVE 'c': p[0] start, p[1], p[2] control points, p[3] end
//                   (quadratic curves arrive already raised to cubic)
//   ITEM_RECT 'r':  axis-aligned rectangle ("re"), opposite corners p[0] and
//                   p[1]; its outline runs (p0.x, p0.y) -> (p1.x, p0.y) ->
//                   (p1.x, p1.y) -> (p0.x, p1.y), which keeps the direction
//                   in which it was drawn (p[0] need not be the smaller corner)
//   ITEM_QUAD 'q':  rectangle that the transform turned off the axes ("qu"),
//                   p[0] upper-left, p[1] upper-right, p[2] lower-left,
//                   p[3] lower-right; the outline runs p0 -> p1 -> p3 -> p2,
//                   again in drawing direction (the names are nominal)
// A rectangle is always a closed subpath of its own.
inline constexpr char ITEM_LINE = 'l';
inline constexpr char ITEM_CURVE = 'c';
inline constexpr char ITEM_RECT = 'r';
inline constexpr char ITEM_QUAD = 'q';

struct PathItem {
  char kind = ITEM_LINE;
  Point p[4];
};

// Text: a text operation (painted, invisible or clipping), handed on by
// read() alone when it reads structured text: its level and seqno, nothing
// else; the characters it drew carry the same seqno (TextChar::seq).
enum class DrawType { Clip, Group, Stroke, Fill, FillStroke, Text };

// A colour as MuPDF delivers it: n = 0 (absent), 1 (grey), 3 (RGB), 4 (CMYK),
// components in 0..1.
struct Colour {
  int n = 0;
  float v[4] = {0, 0, 0, 0};
};

// A stroke's dash pattern in page-space points: the on and off lengths in
// turn, as the file gives them (nothing is checked: a length may be
// negative, zero or not finite), and the phase. No lengths: a solid line.
struct Dash {
  std::vector<double> lengths;
  double phase = 0;
  bool operator==(const Dash&) const = default;
};

// One record of the drawing walk. The walker reuses a single record, so a
// callback must copy what it keeps.
//
// Levels: a clip or group record takes the current depth and deepens it for
// what follows until its pop; a path takes the current depth. So the clip
// governing a path at level L is the last clip or group record at level L-1.
// Subpaths: a subpath closed while further subpaths follow gets an explicit
// 'l' item back to its start (when it is not there already); closing the last
// subpath sets close_path instead.
// A fill immediately followed by the stroke of the same path is one
// FillStroke record carrying the fill's seqno (the stroke keeps its own
// box-log entry at seqno + 1).
// Clips from a stroked path, text, an image mask or a soft mask have no
// items; their scissor is the bounding box of the clipping area. Content of a
// soft-mask definition is never reported. Tiling patterns report as groups.
struct DrawRecord {
  DrawType type = DrawType::Stroke;
  int level = 0;                     // nesting depth under clips and groups
  std::vector<PathItem> items;       // empty for groups
  bool close_path = false;           // the last subpath is closed
  bool even_odd = false;             // fill rule (fills and clips)
  std::optional<Rect> rect;          // bounding box of the path (paths, clips)
  int64_t seqno = 0;                 // paths: the painting operation's position
                                     // in the box log; clips and groups: the
                                     // number the next painting operation takes
  std::string layer;                 // innermost optional-content layer or ""
  Colour color;                      // stroke colour (Stroke, FillStroke)
  Colour fill;                       // fill colour (Fill, FillStroke)
  std::optional<double> stroke_opacity;  // Stroke, FillStroke
  std::optional<double> fill_opacity;    // Fill, FillStroke
  double width = 0;                  // stroke line width, page-space points
  bool round_cap = false;            // the stroke's start cap is round
  Dash dash;                         // stroke dash pattern (Stroke, FillStroke)
  std::optional<Rect> scissor;       // clips: bounding box of the clip area
};

// Box log entry: one per painting operation, in paint order.
// kind is one of "fill-path", "stroke-path", "fill-text", "stroke-text",
// "ignore-text", "fill-image", "fill-imagemask", "fill-shade".
struct BoxEntry {
  std::string kind;
  Rect box;
};

// What classifying a page reads of its box log: how many paths and texts it
// paints, and the boxes of its "fill-image" entries in paint order. Counting
// needs no box of a path or a text, which is what makes the box log cost a
// walk over all the page's geometry.
struct PaintTally {
  int64_t paths = 0;          // "fill-path" and "stroke-path" entries
  int64_t texts = 0;          // "fill-text" and "stroke-text" entries
  std::vector<Rect> pictures; // boxes of the "fill-image" entries
};

struct ImageInfo {
  int xref = 0;      // 0 for an inline image
  int width = 0;     // pixels
  int height = 0;
  Rect bbox;         // page space
  int64_t seqno = 0; // its position in the box log
};

// ------------------------------------------------------------ structured text

struct TextChar {
  int c = 0;          // Unicode code point (0xFFFD when unknown)
  Point origin;       // baseline origin, page space
  Point quad[4];      // ul, ur, ll, lr corners, page space
  Rect bbox;
  int64_t seq = -1;   // seqno of the Text record that drew it (Page::read); -1 unknown
};

// A run of characters of one line with equal font, size, flags, colour and
// visibility.
struct TextSpan {
  std::string font;   // font name as the PDF gives it
  double size = 0;    // font size in points
  int flags = 0;      // 2 italic, 4 serif, 8 monospaced, 16 bold (from the font)
  uint32_t color = 0; // sRGB as 0xRRGGBB
  int alpha = 255;    // 0 for invisible text (render mode 3 or 7, zero opacity)
  double ascender = 0, descender = 0;
  std::vector<TextChar> chars;
};

struct TextLine {
  int wmode = 0;
  Point dir{1, 0};    // writing direction in page space
  Rect bbox;
  std::vector<TextSpan> spans;
};

struct TextBlock {
  int type = 0;       // 0 text, 1 image
  Rect bbox;
  std::vector<TextLine> lines;
};

// Structured-text options (MuPDF's FZ_STEXT_* values).
enum : int {
  STEXT_PRESERVE_LIGATURES = 1,
  STEXT_PRESERVE_WHITESPACE = 2,
  STEXT_MEDIABOX_CLIP = 64,
};

// ------------------------------------------------------------ invisible text

// One glyph of a text the page paints invisibly.
struct HiddenGlyph {
  int c = 0;            // Unicode code point; negative or 0xFFFD when the glyph maps to none
  Point origin;         // baseline origin, page space
  double advance = 0;   // points along the writing direction
};

// A span of text painted invisibly (render mode 3), as the drawing walk
// meets it. Producers that draw their texts as strokes often write each one
// this way as well, just before or after its strokes, to make it searchable.
struct HiddenText {
  int64_t seqno = 0;    // its painting operation's position in the box log
  std::string font;     // font name as the PDF gives it
  double size = 0;      // font size in points, across the writing direction
  Point dir{1, 0};      // writing direction, unit length, page space
  Point up{0, -1};      // the glyphs' upright direction, unit length, page space
  std::vector<HiddenGlyph> glyphs;
};

// ------------------------------------------------------------------- pixmaps

class Pixmap {
 public:
  Pixmap() = default;
  Pixmap(Pixmap&&) noexcept;
  Pixmap& operator=(Pixmap&&) noexcept;
  ~Pixmap();

  // An empty (default-constructed or moved-from) pixmap reports 0 and null;
  // these never throw.
  int width() const;
  int height() const;
  int stride() const;   // bytes per row
  int n() const;        // components per pixel (1 grey, 3 RGB), no alpha
  // The pixel position of the top-left pixel in the space the pixmap was
  // rendered into (0, 0 for a decoded image or a scaled copy).
  int x() const;
  int y() const;
  const unsigned char* samples() const;  // owned by the pixmap, rows of stride()
  unsigned char* samples();
  // The pixmap as a PNG file. Throws pdf::Error on an empty pixmap.
  std::vector<unsigned char> png() const;
  // Smooth scaled copy of w × h pixels. Throws pdf::Error on an empty pixmap
  // or a size that is not positive.
  Pixmap scaled(int w, int h) const;

  struct Impl;
 private:
  explicit Pixmap(Impl* impl);
  std::unique_ptr<Impl> impl_;
  friend class Page;
  friend class Document;
  friend class PicturesPage;
};

// ---------------------------------------------------------------- pages & docs

class Document;

// What one interpretation of a page gathers (Page::read).
struct PageReading {
  PaintTally tally;               // as tally() gives it
  std::string text;               // as text() gives it, when asked
  std::vector<TextBlock> blocks;  // as stext(options) gives them, when asked
  std::vector<HiddenText> hidden; // as hidden_texts() gives them, when asked
};

class Page {
 public:
  Page(Page&&) noexcept;
  Page& operator=(Page&&) noexcept;
  ~Page();

  int index() const;                    // never throws
  int rotation() const;                 // 0, 90, 180 or 270
  void set_rotation(int degrees);       // changes the in-memory page only
  Matrix rotation_matrix() const;       // page space -> displayed page
  Rect rect() const;                    // displayed page: (0, 0, w, h)
  Rect page_rect() const;               // unrotated page in page space
  Rect cropbox() const;                 // crop box in page space
  Rect mediabox() const;                // media box in page space

  std::string text() const;             // plain text
  std::vector<TextBlock> stext(int options) const;
  size_t content_length() const;        // bytes of the page's content streams

  // Runs the page through the recording device and calls `cb` once per
  // path, clip and group record, in paint order: a few records at a time,
  // so a call may come some paths after the interpreter painted its path.
  // An exception thrown by `cb` ends the walk and is rethrown from here.
  void walk_drawings(const std::function<void(const DrawRecord&)>& cb) const;
  // One interpretation of the page feeding at once what walk_drawings(cb),
  // tally(), text() (when `plain_text`) and stext(*stext_options) (when
  // given) each get from a run of their own: the same records in the same
  // order, and the same results. A failure of any of them fails the whole
  // reading. With stext, `cb` also gets a Text record per text operation, in
  // its place among the others. With `hidden`, the invisible texts are
  // gathered too.
  PageReading read(const std::function<void(const DrawRecord&)>& cb, bool plain_text,
                   std::optional<int> stext_options, bool hidden = false) const;
  // The spans of text the page paints invisibly, in paint order.
  std::vector<HiddenText> hidden_texts() const;
  // Runs the page through a device that does nothing (benchmark baseline).
  void run_null_device() const;
  std::vector<BoxEntry> box_log() const;
  PaintTally tally() const;             // box_log() counted, without bounding paths and texts
  std::vector<ImageInfo> images() const;

  // RGB without alpha. `ctm` maps page space *as displayed* (rotation
  // applied) to pixels; `clip` limits the render in the same space.
  Pixmap render_rgb(const Matrix& ctm, std::optional<Rect> clip = std::nullopt) const;
  // `clip` in displayed-page points.
  Pixmap render_rgb_dpi(double dpi, std::optional<Rect> clip = std::nullopt) const;
  Pixmap render_gray_dpi(double dpi) const;

  // The page's pictures alone: images, image masks, and the clips, soft
  // masks and groups that shape them; paths, shadings and text are left out.
  // `dpi` and `clip` as for render_rgb_dpi.
  Pixmap render_images_only_rgb_dpi(double dpi, std::optional<Rect> clip = std::nullopt) const;

  struct Impl;
 private:
  explicit Page(Impl* impl);
  std::unique_ptr<Impl> impl_;
  friend class Document;
  friend class PicturesPage;
};

// The page's pictures alone, interpreted once and kept, then rendered
// region by region: images and image masks under the clips, soft masks and
// groups that shape them, as render_images_only_rgb_dpi draws them. Holds
// the page's images (not the page) until it goes. Move-only.
class PicturesPage {
 public:
  // Runs the page through the pictures filter into a display list.
  explicit PicturesPage(const Page& page);
  PicturesPage(PicturesPage&&) noexcept;
  PicturesPage& operator=(PicturesPage&&) noexcept;
  ~PicturesPage();

  // RGB without alpha, white where no picture is, of `clip` (displayed-page
  // points, cut to the page) at `dpi`. Its pixels are those of the whole
  // page rendered at `dpi`: x() and y() give the first one's position.
  Pixmap render_rgb_dpi(double dpi, const Rect& clip) const;

  struct Impl;
 private:
  std::unique_ptr<Impl> impl_;
};

class Document {
 public:
  // Opens a PDF by path. Throws pdf::Error when MuPDF cannot open it.
  static Document open(const std::string& path);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  bool needs_password() const;
  bool authenticate(const std::string& password);  // true on success
  int page_count() const;
  // `index` counts from 0. Throws pdf::Error when it is out of range.
  // Image objects of the page that cannot be loaded (a zero size, an
  // unknown colour space) are passed over by every run of the page, which
  // they would otherwise stop.
  Page load_page(int index) const;
  // "title", "creator", "producer": the metadata text or "".
  std::string metadata(const std::string& key) const;
  // An embedded image by its object number, as a pixmap (RGB or grey). An
  // image of more than `shrink_above` pixels comes as a smooth copy of
  // max(1, w / 8) × max(1, h / 8) pixels. Throws pdf::Error when the object
  // does not exist or is no image, and, before anything is decoded, when its
  // full-size decoding would take more than MAX_DECODE_BYTES (a JPEG, which
  // decodes straight at the smaller size, only when that would).
  Pixmap image_pixmap(int xref, int64_t shrink_above = INT64_MAX) const;
  static constexpr int64_t MAX_DECODE_BYTES = int64_t{40'000'000} * 4;

  struct Impl;
 private:
  explicit Document(Impl* impl);
  std::shared_ptr<Impl> impl_;
  friend class Page;
};

// Helvetica (or Helvetica-Bold) advance width of UTF-8 `text` at `size`
// points; a byte that starts no valid UTF-8 sequence counts as U+FFFD. The
// two fonts are loaded once per process. Throws pdf::Error when they cannot
// be loaded.
double helvetica_width(const std::string& text, double size, bool bold);

}  // namespace pdf
