// The recording walk: the drawing-walk device that hands each path, clip and
// group to the extractor as a DrawRecord (a few at a time), and numbers
// every painting operation for the box log and the image inventory.
#include "platform/pdf/pdf_imp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace pdf {
namespace detail {
namespace {

// MuPDF holds dash lengths in single precision. A length is handed on as
// the double nearest the shortest decimal that reads back as the same float
// (0.1f as 0.1, not 0.100000001490116): the value the file most likely
// wrote, and the one the looks of a stroke are rounded from.
double shortest_decimal(float v) {
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

// MuPDF calls that may run inside a device callback; each throws pdf::Error.
fz_rect bound_path(const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm) {
  return mu_call([&](fz_context* ctx) { return fz_bound_path(ctx, path, stroke, ctm); });
}
fz_rect bound_text(const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm) {
  return mu_call([&](fz_context* ctx) { return fz_bound_text(ctx, text, stroke, ctm); });
}
fz_rect bound_shade(fz_shade* shade, fz_matrix ctm) {
  return mu_call([&](fz_context* ctx) { return fz_bound_shade(ctx, shade, ctm); });
}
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
  if (!cs || !v) return out;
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

// The painting operations the box log names, and their names there.
enum class Paint { FillPath, StrokePath, FillText, StrokeText, IgnoreText, FillShade, FillImage, FillImageMask };

const char* paint_name(Paint kind) {
  static const char* const NAMES[] = {"fill-path",   "stroke-path", "fill-text",  "stroke-text",
                                      "ignore-text", "fill-shade",  "fill-image", "fill-imagemask"};
  return NAMES[static_cast<int>(kind)];
}

// The drawing-walk state: one counter numbers every painting operation, and
// the same device feeds the records, the box log (or its tally alone) and
// the image inventory.
class Recorder {
 public:
  explicit Recorder(const RecordSinks& s)
      : cb(s.cb), log(s.log), tally(s.tally), images(s.images), xrefs(s.xrefs), hidden(s.hidden),
        text_seq(s.text_seq) {}

  const std::function<void(const DrawRecord&)>* cb = nullptr;
  std::vector<BoxEntry>* log = nullptr;
  PaintTally* tally = nullptr;
  std::vector<ImageInfo>* images = nullptr;
  const std::unordered_map<const fz_image*, int>* xrefs = nullptr;
  std::vector<HiddenText>* hidden = nullptr;
  int64_t* text_seq = nullptr;
  std::exception_ptr error;

  void fill_path(const fz_path* path, int even_odd, fz_matrix ctm, fz_colorspace* cs,
                 const float* color, float alpha, fz_color_params params) {
    flush();
    if (masked()) return;
    const int64_t seq = paint_bounded(Paint::FillPath, [&] { return bound_path(path, nullptr, ctm); });
    if (!cb) return;
    begin(DrawType::Fill, seq);
    items(path, ctm);
    rec().even_odd = even_odd != 0;
    rec().fill = make_colour(cs, color, params, spaces_);
    rec().fill_opacity = alpha;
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
    const int64_t seq = paint_bounded(Paint::StrokePath, [&] { return bound_path(path, stroke, ctm); });
    if (!cb) return;
    const bool merge = pending_path_ == path && seq == rec().seqno + 1 &&
                       std::memcmp(&pending_ctm_, &ctm, sizeof ctm) == 0;
    if (merge) {
      release_pending();
      rec().type = DrawType::FillStroke;
    } else {
      flush();
      begin(DrawType::Stroke, seq);
      items(path, ctm);
    }
    rec().color = make_colour(cs, color, params, spaces_);
    rec().stroke_opacity = alpha;
    set_stroke(stroke, ctm);
    emit();
  }

  void clip_path(const fz_path* path, int even_odd, fz_matrix ctm) {
    flush();
    if (!open_clip()) return;
    if (cb) {
      begin(DrawType::Clip, next_seq_);
      items(path, ctm);
      rec().even_odd = even_odd != 0;
      rec().scissor = rec().rect;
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
      rec().scissor = box;
      emit();
    }
    deepen();
  }

  // Text that only clips: a clip, and no text operation its characters
  // belong to.
  void clip_text(const Rect& box) {
    if (text_seq) *text_seq = -1;
    clip_box(box);
  }

  void pop() {
    flush();
    if (containers_.empty()) return;  // unbalanced: MuPDF warns, we go on
    if (containers_.back()) --depth_;
    containers_.pop_back();
  }

  void begin_mask(const fz_rect& area) {
    flush();
    ++mask_depth_;
    mask_areas_.push_back(from_fz(area));
  }

  // The mask is defined; what follows is shown through it until pop_clip.
  void end_mask() {
    flush();
    if (mask_depth_ == 0) return;
    --mask_depth_;
    const Rect area = mask_areas_.back();
    mask_areas_.pop_back();
    clip_box(area);
  }

  void begin_group() {
    flush();
    if (masked()) {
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
    layers_.emplace_back(name ? name : "");
  }
  void end_layer() {
    flush();
    if (!layers_.empty()) layers_.pop_back();
  }

  void text(Paint kind, const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm) {
    flush();
    if (masked()) return text_op(-1);
    const int64_t seq = paint_bounded(kind, [&] { return bound_text(text, stroke, ctm); });
    if (kind == Paint::IgnoreText && hidden) read_hidden_text(text, ctm, seq, *hidden);
    text_op(seq);
  }

  // A text operation numbered `seq` (-1: none), for the structured-text run
  // beside and, in its place among the records, for the consumer.
  void text_op(int64_t seq) {
    if (!text_seq) return;
    *text_seq = seq;
    if (!cb || seq < 0) return;
    begin(DrawType::Text, seq);
    emit();
  }

  void shade(fz_shade* shd, fz_matrix ctm) {
    flush();
    if (masked()) return;
    paint_bounded(Paint::FillShade, [&] { return bound_shade(shd, ctm); });
  }

  void image(const fz_image* img, fz_matrix ctm, bool mask) {
    flush();
    if (masked()) return;
    const Rect box = image_box(ctm);
    const int64_t seq = paint(mask ? Paint::FillImageMask : Paint::FillImage, box);
    if (mask || !images) return;
    int xref = 0;
    if (xrefs) {
      auto it = xrefs->find(img);
      if (it != xrefs->end()) xref = it->second;
    }
    images->push_back({xref, img->w, img->h, box, seq});
  }

  // Emits a fill still held back. Called before anything else happens.
  void flush() {
    if (!pending_path_) return;
    release_pending();
    emit();
  }

  // Once the run is over: every record still held goes to the consumer.
  void finish() {
    flush();
    if (cb) drain();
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

  int64_t paint(Paint kind, const Rect& box) {
    const int64_t seq = next_seq_++;
    if (log) log->push_back({paint_name(kind), box});
    if (tally) count(kind, box);
    return seq;
  }

  // The box of a path, text or shading costs a walk over its geometry:
  // only computed when the box log is kept. The tally counts them boxless.
  template <class F>
  int64_t paint_bounded(Paint kind, F&& bound) {
    if (log) return paint(kind, from_fz(bound()));
    return paint(kind, Rect{});
  }

  void count(Paint kind, const Rect& box) {
    switch (kind) {
      case Paint::FillPath:
      case Paint::StrokePath: ++tally->paths; break;
      case Paint::FillText:
      case Paint::StrokeText: ++tally->texts; break;
      case Paint::FillImage: tally->pictures.push_back(box); break;
      default: break;
    }
  }

  void begin(DrawType type, int64_t seq) {
    rec().type = type;
    rec().level = depth_;
    rec().items.clear();
    rec().close_path = false;
    rec().even_odd = false;
    rec().rect.reset();
    rec().seqno = seq;
    if (layers_.empty()) rec().layer.clear();
    else rec().layer = layers_.back();
    rec().color = {};
    rec().fill = {};
    rec().stroke_opacity.reset();
    rec().fill_opacity.reset();
    rec().width = 0;
    rec().round_cap = false;
    rec().dash.lengths.clear();
    rec().dash.phase = 0;
    rec().scissor.reset();
  }

  DrawRecord& rec() { return batch_[used_]; }

  void items(const fz_path* path, fz_matrix ctm) { build_items(path, ctm, rec()); }

  void set_stroke(const fz_stroke_state* stroke, fz_matrix ctm) {
    if (!stroke) return;
    const double k = expansion(ctm);
    rec().width = stroke->linewidth * k;
    rec().round_cap = stroke->start_cap == FZ_LINECAP_ROUND;
    Dash& dash = rec().dash;
    dash.lengths.clear();
    dash.phase = 0;
    if (stroke->dash_len <= 0) return;
    const int n = std::min(stroke->dash_len, int(std::size(stroke->dash_list)));
    for (int i = 0; i < n; ++i) dash.lengths.push_back(shortest_decimal(float(stroke->dash_list[i] * k)));
    dash.phase = shortest_decimal(float(stroke->dash_phase * k));
  }

  // The record being built is done: it joins the batch, which is handed on
  // once full.
  void emit() {
    if (++used_ == batch_.size()) drain();
  }

  // Hands on the records emitted so far, in order. Records go to the
  // consumer in batches rather than one by one: the interpreter and the
  // consumer then each run a stretch of their own code, instead of
  // evicting each other's from the processor's caches at every path.
  void drain() {
    const size_t n = used_;
    used_ = 0;
    for (size_t i = 0; i < n; ++i) (*cb)(batch_[i]);
  }

  void release_pending() { pending_path_ = nullptr; }

  int64_t next_seq_ = 0;
  int depth_ = 0;
  int mask_depth_ = 0;
  std::vector<unsigned char> containers_;  // open clips/groups: 1 when it deepened
  std::vector<Rect> mask_areas_;
  std::vector<std::string> layers_;
  // The batch of records, kept from one batch to the next with their room;
  // the one being built is rec(), batch_[used_].
  static constexpr size_t BATCH = 16;
  std::vector<DrawRecord> batch_ = std::vector<DrawRecord>(BATCH);
  size_t used_ = 0;
  const fz_path* pending_path_ = nullptr;  // the path of a fill held back; not owned
  DeviceSpaces spaces_ = device_spaces();
  fz_matrix pending_ctm_{};
};

struct RecorderDevice {
  fz_device super;
  Recorder* r;
};

Recorder* rec_of(fz_device* dev) { return reinterpret_cast<RecorderDevice*>(dev)->r; }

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
  PM_DEV_GUARD(ctx, dev, clip_box(from_fz(bound_path(path, stroke, ctm))));
}
void rd_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                  fz_colorspace*, const float*, float, fz_color_params) {
  PM_DEV_GUARD(ctx, dev, text(Paint::FillText, text, nullptr, ctm));
}
void rd_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                    const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace*, const float*,
                    float, fz_color_params) {
  PM_DEV_GUARD(ctx, dev, text(Paint::StrokeText, text, stroke, ctm));
}
void rd_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) {
  PM_DEV_GUARD(ctx, dev, clip_text(from_fz(bound_text(text, nullptr, ctm))));
}
void rd_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                         const fz_stroke_state* stroke, fz_matrix ctm, fz_rect) {
  PM_DEV_GUARD(ctx, dev, clip_text(from_fz(bound_text(text, stroke, ctm))));
}
void rd_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  PM_DEV_GUARD(ctx, dev, text(Paint::IgnoreText, text, nullptr, ctm));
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
  PM_DEV_GUARD(ctx, dev, begin_group());
  return 0;  // not cached: MuPDF runs the tile's content through us
}
void rd_end_tile(fz_context* ctx, fz_device* dev) { PM_DEV_GUARD(ctx, dev, pop()); }
void rd_begin_layer(fz_context* ctx, fz_device* dev, const char* name) {
  PM_DEV_GUARD(ctx, dev, begin_layer(name));
}
void rd_end_layer(fz_context* ctx, fz_device* dev) { PM_DEV_GUARD(ctx, dev, end_layer()); }

fz_device* new_recorder_device(fz_context* ctx, Recorder* r) {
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

}  // namespace

void run_recorder(const Page::Impl& p, const RecordSinks& sinks, std::span<fz_device* const> beside) {
  Recorder r(sinks);
  const Frame f = page_frame(p);
  DevicePtr dev(mu_call([&](fz_context* ctx) { return new_recorder_device(ctx, &r); }));
  DevicePtr tee;
  if (!beside.empty()) {
    std::vector<fz_device*> all{dev.get()};
    all.insert(all.end(), beside.begin(), beside.end());
    tee.reset(mu_call([&](fz_context* ctx) { return new_tee_device(ctx, all); }));
  }
  run_page(p, tee ? tee.get() : dev.get(), f.unrotation, &r.error);
  r.finish();
}

}  // namespace detail

void Page::walk_drawings(const std::function<void(const DrawRecord&)>& cb) const {
  detail::RecordSinks sinks;
  sinks.cb = &cb;
  detail::run_recorder(*impl_, sinks);
}

PageReading Page::read(const std::function<void(const DrawRecord&)>& cb, bool plain_text,
                       std::optional<int> stext_options, bool hidden) const {
  PageReading out;
  detail::RecordSinks sinks;
  sinks.cb = &cb;
  sinks.tally = &out.tally;
  if (hidden) sinks.hidden = &out.hidden;
  std::optional<detail::StextRun> plain, structured;
  std::vector<fz_device*> beside;
  if (plain_text) beside.push_back(plain.emplace(*impl_, 0, false).device());
  if (stext_options) {
    beside.push_back(structured.emplace(*impl_, *stext_options, true).device());
    sinks.text_seq = &structured->text_seq;
  }
  detail::run_recorder(*impl_, sinks, beside);
  if (plain) out.text = detail::plain_text_of(plain->page.get());
  if (structured) {
    if (structured->error) std::rethrow_exception(structured->error);
    out.blocks = detail::blocks_of(structured->page.get(), structured->hidden, structured->seqs);
  }
  return out;
}

std::vector<HiddenText> Page::hidden_texts() const {
  std::vector<HiddenText> out;
  detail::RecordSinks sinks;
  sinks.hidden = &out;
  detail::run_recorder(*impl_, sinks);
  return out;
}

}  // namespace pdf
