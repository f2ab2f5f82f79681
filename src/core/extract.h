// Vector extraction: a page's stroked paths as straight segments, its filled
// paths as rings and its stroke looks as a style table, all cut to the page's
// clip paths; and the page's texts as single-line text records. The stage's
// files are in src/core/extract/; the ring geometry it shares with later
// stages is core/rings.h.
//
// Units: the drawing walk, the clip stack and every helper below work in
// page space (PDF points, unrotated page, y down), as the PDF layer reports
// records. Results are handed on in paper millimetres (fill
// rings, texts) or grid units (segments, millimetres × Q rounded halves to
// even), converted in one pass when the walk ends.
//
// Invariants of the result: seg, sst and ssq rows correspond one to one in the
// order the segments were produced (paint order of their paths, then order
// within the path); a style id is a position in `styles`, handed out in order
// of first use; fills keep paint order. Nothing of a path is kept but what it
// contributes, so memory grows with the segments and fill rings kept.
#pragma once

#include "core/page_geom.h"
#include "core/progress.h"
#include "core/records.h"
#include "platform/geos.h"
#include "platform/pdf.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace plotmill {

// ------------------------------------------------------------------ records

// An axis-aligned box (x0 < x1, y0 < y1 when it shows anything).
struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A straight piece between two points.
struct Seg {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A circular arc in page space: centre, radius, the angle of its start and
// its signed sweep (radians, positive from +x towards +y of the space).
struct CircularArc {
  double cx = 0, cy = 0, r = 0, a0 = 0, sweep = 0;
};

// The subpaths of one path, flat: the points of all subpaths share one array
// and each subpath is a run of it. Reused from path to path, so clear() keeps
// the capacity.
struct Subpaths {
  struct Run {
    size_t begin = 0, n = 0;
    bool closed = false;
  };
  std::vector<PointD> pts;
  std::vector<Run> runs;

  void clear() {
    pts.clear();
    runs.clear();
  }
  size_t size() const { return runs.size(); }
  std::span<const PointD> points(size_t i) const { return {pts.data() + runs[i].begin, runs[i].n}; }
};

// What a clip record leaves for the paths under it. `box` absent means
// nothing is visible (and then both region fields are null). `region` is the
// visible area when it is not simply `box`; `prepared` is that region
// prepared once for repeated covers tests, present exactly when `region` is.
struct ClipEntry {
  std::optional<Box> box;
  geos::Geom region;        // declared before `prepared`, which borrows it
  geos::Prepared prepared;
};
// Several clip-stack positions may share one entry; null means no clip.
using ClipRef = std::shared_ptr<const ClipEntry>;

enum class Visibility { Hidden, Inside, Partial };

// The clips a page's text operations ran under, as the drawing walk left
// them at each Text record: what decides whether a glyph shows.
class TextClips {
 public:
  // Text operation `seq` runs under `clip` (null: no clip). Operations come
  // in paint order.
  void add(int64_t seq, ClipRef clip);
  // Whether glyph `ch` shows under the clip of the operation that drew it:
  // the middle of its quad lies in the clip's visible box (within the
  // visibility margin) and, when the clip has a region, in the region. A
  // glyph of an operation without a clip, or of none known, shows.
  bool shows(const pdf::TextChar& ch) const;

 private:
  std::vector<std::pair<int64_t, ClipRef>> clips_;  // ascending seq
};

// ----------------------------------------------------------- path extraction

// How extraction hands its segments on: settled in seg/sst/ssq, or laid
// (PagePrimitives::laid) for wide recovery, which settles them once it has
// taken a plotter's hairlines away.
enum class SegmentForm { Settled, Laid };

// The per-record state of one page's extraction. step() takes the drawing
// walk's records in paint order; finish() hands over the page's primitives
// (the extractor is spent afterwards).
// A record with a negative `seqno` counts as carrying none: the running count
// of drawing records (the current one included) stands in.
class VectorExtractor {
 public:
  // `progress` may be null; `estimate` is the expected number of drawing
  // records, for progress fractions only.
  explicit VectorExtractor(const PageGeom& geom, Progress* progress = nullptr,
                           int64_t estimate = 100000);

  // Flatten the circular Béziers of strokes on their circle.
  void flatten_on_circle(bool on) { on_circle_ = on; }

  // Reduces one record to what it contributes. Throws geos::Error when the
  // geometry library fails on a clipped path.
  void step(const pdf::DrawRecord& r);
  // Stage result, its segments in the given form; reports "extract" at 1.0.
  // Never throws but for memory.
  PagePrimitives finish(SegmentForm form = SegmentForm::Settled);
  // Room for `segments` segments before the buffers regrow. Room that is
  // never written costs address space only.
  void reserve(size_t segments);

  // The clips of the Text records seen so far; the extractor keeps none.
  TextClips take_text_clips() { return std::move(text_clips_); }

  // Style id of a stroke look; `width_pt` is already rounded to 2 decimals.
  // The cap tells looks apart only for strokes wider than the largest
  // lineweight.
  int32_t sid_for(const Rgb& rgb, double width_pt, const std::optional<std::vector<double>>& dash,
                  const std::string& layer, bool round_cap = false);

 private:
  void clip_step(const pdf::DrawRecord& r, int level);
  int32_t stroke_sid(const pdf::DrawRecord& r);
  void add_fill(const pdf::DrawRecord& r, Visibility vis, const ClipEntry* clip, int64_t seq);
  void add_stroke(const pdf::DrawRecord& r, Visibility vis, const ClipEntry* clip, int64_t seq);
  // Lays a segment given in page space; one with an end outside the sane
  // range (or not finite) is cut to the page, or dropped, and counted.
  void push_seg(double x0, double y0, double x1, double y1, int32_t sid, int64_t seq);
  // Appends pts, mapped to paper millimetres, to `out` as a ring.
  void to_mm(std::span<const PointD> pts, Rings& out) const;
  void keep_circles();

  PageGeom geom_;
  Box page_box_;  // the displayed page in page space
  Progress* progress_;
  int64_t estimate_;
  bool on_circle_ = false;

  // The segments on the grid, laid; extraction reserves room for them to be
  // settled in place.
  LaidSegments laid_;
  std::vector<Fill> fills_;
  std::vector<Style> styles_;
  using StyleKey = std::tuple<Rgb, double, std::optional<std::vector<double>>, std::string, bool>;
  std::map<StyleKey, int32_t> style_ids_;

  // The stroke attributes of the last record and their style id: CAD pages
  // paint long runs in one look, so most records skip the key work.
  struct {
    bool valid = false;
    pdf::Colour color;
    double width = 0;
    bool round_cap = false;
    std::vector<double> dash;  // the record's dash lengths (the phase plays no part)
    std::string layer;
    int32_t sid = 0;
  } last_style_;
  // The dash lengths of the last record whose look was worked out, and
  // their style form.
  std::vector<double> last_dash_in_;
  std::optional<std::vector<double>> last_dash_;

  std::vector<ClipRef> clips_;  // by nesting level
  TextClips text_clips_;
  int64_t records_ = 0;
  int64_t paths_ = 0, clipped_out_ = 0, clips_shaped_ = 0, fills_clipped_ = 0,
          strokes_shape_clipped_ = 0;
  int64_t out_of_range_ = 0;  // segments and fills cut or dropped for their coordinates

  Subpaths sp_;                    // scratch, per record
  std::vector<CircularArc> arcs_;  // scratch: the circular Béziers of a stroke
  std::vector<double> circles_;    // page space, 3 per circle, each once
  std::vector<Seg> segs_;  // scratch, per record
};

// Every vector path of `page` as segments, styles and fills under its clips.
// Reports stage "extract" every 16384 drawing records. With `on_circle`,
// stroked Béziers that are circular arcs are flattened on their circle.
// PDF and geometry failures propagate.
PagePrimitives extract_vectors(const pdf::Page& page, Progress* progress, bool on_circle = false);

// Where drawing records go, in paint order.
using DrawingSink = std::function<void(const pdf::DrawRecord&)>;
// The same with the page's drawing records fed by `walk`, which runs them
// into the sink it is given (a run that also reads other things of the page).
// `text_clips`, when given, receives the clips of the walk's Text records.
PagePrimitives extract_vectors(const pdf::Page& page, Progress* progress, bool on_circle,
                               const std::function<void(const DrawingSink&)>& walk,
                               SegmentForm form = SegmentForm::Settled, TextClips* text_clips = nullptr);

// ------------------------------------------------------------ text extraction

struct TextResult {
  std::vector<TextItem> items;  // reading order
  int unreadable = 0;           // spans that held unmappable characters
};

// One record per visible text span of `page`. Text that cannot be read gives
// an empty result, never a failure. Glyphs whose middle lies off the page
// are not written: a span keeps the runs of its glyphs on the page, each run
// a record of its own, and a span with none gives nothing.
TextResult extract_text(const pdf::Page& page, const PageGeom& geom);
// The same from the page's structured text read with TEXT_OPTIONS; with
// `clips` (from the same reading), a glyph its clip hides counts as off the
// page.
TextResult extract_text(const std::vector<pdf::TextBlock>& blocks, const PageGeom& geom,
                        const TextClips* clips = nullptr);

// The structured-text options texts are read with.
inline constexpr int TEXT_OPTIONS =
    pdf::STEXT_PRESERVE_LIGATURES | pdf::STEXT_PRESERVE_WHITESPACE | pdf::STEXT_MEDIABOX_CLIP;

namespace detail {

// Subpaths of a path's items; the last one is closed when `close_last`.
// `on_circle`: Béziers that are circular arcs are flattened on their circle
// (flatten_arc) instead of by flatten.
// `circles`, when given, receives each such arc.
Subpaths subpaths(std::span<const pdf::PathItem> items, bool close_last);
void subpaths_into(std::span<const pdf::PathItem> items, bool close_last, Subpaths& out,
                   bool on_circle = false, std::vector<CircularArc>* circles = nullptr);
// Appends the points of one cubic Bézier, start excluded, end included.
void flatten(PointD p0, PointD p1, PointD p2, PointD p3, std::vector<PointD>& out);

// The arc a cubic Bézier draws when it is the usual circular construction:
// control arms of equal length 4/3·tan(sweep/4)·r along the tangents at both
// ends, a sweep of up to a half turn, the curve within 2 % of the radius of
// the circle (what the construction itself strays over a half turn).
// nullopt for any other curve.
std::optional<CircularArc> circular_arc(PointD p0, PointD p1, PointD p2, PointD p3);
// Appends points on the arc of `a`, start excluded, end `p3` included: chords
// of at most 10° that stray at most 0.02 pt from the circle (up to 64 of
// them), so that the arc fit sees the circle itself rather than its Bézier
// approximation.
void flatten_arc(const CircularArc& a, PointD p3, std::vector<PointD>& out);
// A colour as 0..255 components; nullopt when the colour is absent.
std::optional<Rgb> rgb(const pdf::Colour& c);
// The dash lengths of a style, in points: negative and non-finite lengths
// dropped, an odd count repeated once, each rounded to 3 decimals (halves
// to even); nullopt for a solid line or lengths that sum to nothing. The
// phase plays no part.
std::optional<std::vector<double>> dash_lengths(const pdf::Dash& dash);
// A line width in points rounded to 2 decimals, halves to even.
double round_width(double w);

// The clip entry of a clip record under `parent` (null: no clip).
ClipRef make_clip(const pdf::DrawRecord& clip, const ClipEntry* parent);
// Where a path with bounding box `rect` stands under `clip`.
Visibility visibility(const ClipEntry& clip, const std::optional<pdf::Rect>& rect);
// A segment cut to a box (border counts as inside); nullopt when none is left.
std::optional<Seg> clip_seg(double x0, double y0, double x1, double y1, const Box& box);
// A segment with an end far beyond the page, or at infinity, cut to `page`
// (page space; border counts as inside) from its finite end nearer the
// page, direction kept; nullopt when nothing is on the page, an end is not a
// number, both ends are infinite, an infinite end has no direction along an
// axis, or a slanted segment has both ends beyond the sane range.
std::optional<Seg> cut_to_page(double x0, double y0, double x1, double y1, const Box& page);
// A fill ring with a vertex far beyond the page cut to `page`; empty when
// nothing is left or a vertex is not finite.
Ring cut_ring_to_page(std::span<const PointD> ring, const Box& page);
// The pieces of the segments inside `region`, in segment order. `prepared`
// (may be null) only speeds up the rejection of segments that miss it.
std::vector<Seg> clip_segs_shape(std::span<const Seg> segs, const GEOSGeometry* region,
                                 const GEOSPreparedGeometry* prepared = nullptr);
// Rings of the fill area cut to the clip, to be filled even-odd.
std::vector<Ring> clip_fill(const Subpaths& sp, bool evenodd, const ClipEntry& clip);
// (x0, y0, x1, y1) when the subpaths are one axis-parallel rectangle.
std::optional<Box> rect_of(const Subpaths& sp);
// A box, or the line (x0, y0)-(x1, y1) when it is thinner than 1e-6.
geos::Geom rect_geom(double x0, double y0, double x1, double y1);

// Text records of structured-text blocks.
TextResult text_items(const std::vector<pdf::TextBlock>& blocks, const PageGeom& geom);
// The blocks with every span cut to the runs of its glyphs that show: on
// the displayed page and, with `clips`, under their clip. Runs keep their
// span's attributes; a span without a glyph that shows goes.
std::vector<pdf::TextBlock> visible_glyphs(const std::vector<pdf::TextBlock>& blocks, const PageGeom& geom,
                                           const TextClips* clips);
// Width in points of `text` set in Helvetica (-Bold) at `size`; 0 on failure.
double natural_width(const std::string& text, double size, bool bold);

}  // namespace detail
}  // namespace plotmill
