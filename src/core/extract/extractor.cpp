// The extractor: the drawing walk's records, in paint order, reduced to
// the page's segments on the grid, its fill rings in millimetres, its style
// table and the circles its strokes were drawn with, under the clip stack.
#include "core/extract/extract_imp.h"
#include "core/colour.h"
#include "core/failure.h"
#include "core/laid_segments.h"
#include "core/page_geom.h"
#include "core/progress.h"
#include "core/rounding.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace plotmill {

using namespace extract_imp;

namespace {

bool same_colour(const pdf::Colour& a, const pdf::Colour& b) {
  if (a.n != b.n) return false;
  for (int i = 0; i < a.n && i < 4; ++i)
    if (a.v[i] != b.v[i]) return false;
  return true;
}

// The displayed page (0, 0, w, h points after the page's rotation) in page
// space; an empty box when the mapping cannot be inverted.
Box page_space_box(const PageGeom& g) {
  const double det = g.a * g.d - g.b * g.c;
  if (det == 0 || !std::isfinite(det)) return {};
  Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const auto& [xr, yr] : {std::pair{0.0, 0.0}, {g.w, 0.0}, {0.0, g.h}, {g.w, g.h}}) {
    const double x = (g.d * (xr - g.e) - g.c * (yr - g.f)) / det;
    const double y = (g.a * (yr - g.f) - g.b * (xr - g.e)) / det;
    b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
  }
  return b;
}

}  // namespace

VectorExtractor::VectorExtractor(const PageGeom& geom, Progress* progress, int64_t estimate)
    : geom_(geom), page_box_(page_space_box(geom)), progress_(progress), estimate_(estimate) {}

void VectorExtractor::reserve(size_t segments) {
  // Laid, a segment takes 2 words; settled in place, 4.
  laid_.xy.reserve(4 * segments);
}

void VectorExtractor::push_seg(double x0, double y0, double x1, double y1, int32_t sid, int64_t seq) {
  auto [ax, ay] = geom_.pt(x0, y0);
  auto [bx, by] = geom_.pt(x1, y1);
  if (!sane_mm(ax, ay) || !sane_mm(bx, by)) {
    ++out_of_range_;
    const auto cut = detail::cut_to_page(x0, y0, x1, y1, page_box_);
    if (!cut) return;
    std::tie(ax, ay) = geom_.pt(cut->x0, cut->y0);
    std::tie(bx, by) = geom_.pt(cut->x1, cut->y1);
  }
  static_assert(MAX_COORD_MM * Q < static_cast<double>(LAID_MAX_COORD));
  lay_segment(laid_, round_even(ax * Q), round_even(ay * Q), round_even(bx * Q), round_even(by * Q), sid, seq);
}

int32_t VectorExtractor::sid_for(const Rgb& rgb, double width_pt,
                                 const std::optional<std::vector<double>>& dash,
                                 const std::string& layer, bool round_cap) {
  round_cap = round_cap && width_pt * PT2MM > MAX_LINEWEIGHT_MM;
  StyleKey key{rgb, width_pt, dash, layer, round_cap};
  auto it = style_ids_.find(key);
  if (it != style_ids_.end()) return it->second;
  const auto id = static_cast<int32_t>(styles_.size());
  Style s;
  s.rgb = rgb;
  s.width_mm = width_pt * PT2MM;
  if (dash) {
    s.dash_mm.emplace();
    for (double d : *dash) s.dash_mm->push_back(d * PT2MM);
  }
  s.layer = layer;
  s.round_cap = round_cap;
  styles_.push_back(std::move(s));
  style_ids_.emplace(std::move(key), id);
  return id;
}

int32_t VectorExtractor::stroke_sid(const pdf::DrawRecord& r) {
  auto& c = last_style_;
  if (c.valid && c.width == r.width && c.round_cap == r.round_cap && same_colour(c.color, r.color) &&
      c.dash == r.dash.lengths && c.layer == r.layer)
    return c.sid;
  if (r.dash.lengths != last_dash_in_) {
    last_dash_ = detail::dash_lengths(r.dash);
    last_dash_in_ = r.dash.lengths;
  }
  const int32_t sid = sid_for(detail::rgb(r.color).value_or(Rgb{0, 0, 0}),
                              detail::round_width(r.width), last_dash_, r.layer, r.round_cap);
  c.valid = true;
  c.color = r.color;
  c.width = r.width;
  c.round_cap = r.round_cap;
  c.dash = r.dash.lengths;
  c.layer = r.layer;
  c.sid = sid;
  return sid;
}

void VectorExtractor::clip_step(const pdf::DrawRecord& r, int level) {
  const size_t L = static_cast<size_t>(level);
  if (clips_.size() > L) clips_.resize(L);
  const ClipRef parent = clips_.empty() ? nullptr : clips_.back();
  while (clips_.size() < L) clips_.push_back(parent);
  if (r.type == pdf::DrawType::Group) {
    clips_.push_back(parent);  // a group passes its enclosing clip on
    return;
  }
  ClipRef e = detail::make_clip(r, parent.get());
  if (e->region) ++clips_shaped_;
  clips_.push_back(std::move(e));
}

void VectorExtractor::to_mm(std::span<const PointD> pts, Rings& out) const {
  const std::span<PointD> ring = out.append(pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    const auto [x, y] = geom_.pt(pts[i].x, pts[i].y);
    ring[i] = {x, y};
  }
}

void VectorExtractor::keep_circles() {
  for (const CircularArc& a : arcs_) {
    // The Béziers of one circle follow each other: compare with the last
    // circle kept, within the precision a writer's coordinates carry.
    const size_t n = circles_.size();
    if (n >= 3 && std::hypot(circles_[n - 3] - a.cx, circles_[n - 2] - a.cy) <= 1e-3 * a.r + 1e-4 &&
        std::abs(circles_[n - 1] - a.r) <= 1e-3 * a.r + 1e-4)
      continue;
    circles_.insert(circles_.end(), {a.cx, a.cy, a.r});
  }
}

void VectorExtractor::step(const pdf::DrawRecord& r) {
  const int level = std::max(r.level, 0);
  if (r.type == pdf::DrawType::Text) {
    // Texts are not drawn here; their clip is kept for text extraction.
    if (level > 0 && static_cast<size_t>(level) <= clips_.size()) text_clips_.add(r.seqno, clips_[level - 1]);
    return;
  }
  if (r.type == pdf::DrawType::Clip || r.type == pdf::DrawType::Group) {
    clip_step(r, level);
    return;
  }
  ++records_;
  if (progress_ && records_ % PROGRESS_EVERY == 0)
    (*progress_)("extract",
                 std::min(0.95, static_cast<double>(records_) /
                                    static_cast<double>(std::max<int64_t>(estimate_, 1))));

  // The clip of a path at level L is the entry of level L - 1.
  const ClipEntry* clip = nullptr;
  if (level > 0 && static_cast<size_t>(level) <= clips_.size()) clip = clips_[level - 1].get();
  const Visibility vis = clip ? detail::visibility(*clip, r.rect) : Visibility::Inside;
  if (vis == Visibility::Hidden) {
    ++clipped_out_;
    return;
  }
  const int64_t seq = r.seqno >= 0 ? r.seqno : records_;
  ++paths_;

  // A stroke wider than the sane range is a broken file's: its line work is
  // dropped and counted like a point out of range (a fill keeps its area).
  const bool absurd_width = std::isfinite(r.width) && std::abs(r.width) * PT2MM > MAX_COORD_MM;
  if (absurd_width && (r.type == pdf::DrawType::Stroke || r.type == pdf::DrawType::FillStroke)) {
    ++out_of_range_;
    if (r.type == pdf::DrawType::Stroke) return;
  }

  // The common CAD record: one visible stroked line.
  if (r.type == pdf::DrawType::Stroke && vis == Visibility::Inside && r.items.size() == 1 &&
      r.items[0].kind == 'l') {
    if (r.stroke_opacity.value_or(1.0) < MIN_OPACITY) return;
    const auto& it = r.items[0];
    push_seg(it.p[0].x, it.p[0].y, it.p[1].x, it.p[1].y, stroke_sid(r), seq);
    return;
  }

  detail::subpaths_into(r.items, r.close_path, sp_);
  const bool fill = r.type == pdf::DrawType::Fill || r.type == pdf::DrawType::FillStroke;
  const bool stroke = r.type == pdf::DrawType::Stroke || r.type == pdf::DrawType::FillStroke;
  if (fill) add_fill(r, vis, clip, seq);
  if (!stroke || absurd_width) return;
  // Fills keep the usual flattening: only strokes go on to the arc fit.
  if (on_circle_ && std::any_of(r.items.begin(), r.items.end(),
                                [](const pdf::PathItem& it) { return it.kind == 'c'; })) {
    arcs_.clear();
    detail::subpaths_into(r.items, r.close_path, sp_, true, &arcs_);
    keep_circles();
  }
  add_stroke(r, vis, clip, seq);
}

void VectorExtractor::add_fill(const pdf::DrawRecord& r, Visibility vis, const ClipEntry* clip,
                               int64_t seq) {
  const double opacity = r.fill_opacity.value_or(1.0);
  if (opacity < MIN_OPACITY) return;
  Fill f;
  std::vector<Ring> clipped;  // the rings of a partly visible fill, page space
  if (vis == Visibility::Inside) {
    size_t points = 0;
    for (const Subpaths::Run& run : sp_.runs)
      if (run.n >= 3) points += run.n;
    f.polys.reserve(points);
    for (size_t i = 0; i < sp_.size(); ++i)
      if (sp_.runs[i].n >= 3) to_mm(sp_.points(i), f.polys);
    f.evenodd = r.even_odd;
  } else {
    ++fills_clipped_;
    clipped = detail::clip_fill(sp_, r.even_odd, *clip);
    for (const Ring& ring : clipped) to_mm(ring, f.polys);
    f.evenodd = true;
  }
  if (f.polys.empty()) return;
  const auto points = f.polys.points();
  if (!std::all_of(points.begin(), points.end(), [](const PointD& p) { return sane_mm(p.x, p.y); })) {
    ++out_of_range_;
    f.polys = Rings();
    const auto cut = [&](std::span<const PointD> ring) {
      const Ring c = detail::cut_ring_to_page(ring, page_box_);
      if (!c.empty()) to_mm(c, f.polys);
    };
    if (vis == Visibility::Inside) {
      for (size_t i = 0; i < sp_.size(); ++i)
        if (sp_.runs[i].n >= 3) cut(sp_.points(i));
    } else {
      for (const Ring& ring : clipped) cut(ring);
    }
    if (f.polys.empty()) return;
  }
  f.rgb = detail::rgb(r.fill).value_or(Rgb{0, 0, 0});
  f.seq = seq;
  f.layer = r.layer;
  f.opaque = opacity >= OPAQUE;
  fills_.push_back(std::move(f));
}

void VectorExtractor::add_stroke(const pdf::DrawRecord& r, Visibility vis, const ClipEntry* clip,
                                 int64_t seq) {
  if (r.stroke_opacity.value_or(1.0) < MIN_OPACITY) return;
  const int32_t sid = stroke_sid(r);
  if (vis == Visibility::Inside) {
    for (size_t i = 0; i < sp_.size(); ++i) {
      const auto p = sp_.points(i);
      for (size_t k = 0; k + 1 < p.size(); ++k) push_seg(p[k].x, p[k].y, p[k + 1].x, p[k + 1].y, sid, seq);
      if (sp_.runs[i].closed && p.size() > 2)
        push_seg(p.back().x, p.back().y, p[0].x, p[0].y, sid, seq);
    }
    return;
  }
  segs_.clear();
  for (size_t i = 0; i < sp_.size(); ++i) {
    const auto p = sp_.points(i);
    for (size_t k = 0; k + 1 < p.size(); ++k) segs_.push_back({p[k].x, p[k].y, p[k + 1].x, p[k + 1].y});
    if (sp_.runs[i].closed && p.size() > 2) segs_.push_back({p.back().x, p.back().y, p[0].x, p[0].y});
  }
  if (!clip->region) {
    for (const Seg& s : segs_)
      if (const auto c = detail::clip_seg(s.x0, s.y0, s.x1, s.y1, *clip->box))
        push_seg(c->x0, c->y0, c->x1, c->y1, sid, seq);
    return;
  }
  ++strokes_shape_clipped_;
  for (const Seg& s : detail::clip_segs_shape(segs_, clip->region.get(), clip->prepared.get()))
    push_seg(s.x0, s.y0, s.x1, s.y1, sid, seq);
}

PagePrimitives VectorExtractor::finish(SegmentForm form) {
  PagePrimitives out;
  out.geom = geom_;
  // Circles to the grid: the page mapping turns and moves but never scales
  // unevenly, so a radius only changes its unit. Circles outside the sane
  // range go like segments there.
  out.circles.reserve(circles_.size());
  for (size_t i = 0; i + 2 < circles_.size(); i += 3) {
    const auto [x, y] = geom_.pt(circles_[i], circles_[i + 1]);
    const double r = circles_[i + 2] * PT2MM;
    if (sane_mm(x, y) && sane_mm(r, r)) out.circles.insert(out.circles.end(), {x * Q, y * Q, r * Q});
  }
  out.laid = std::move(laid_);
  if (form == SegmentForm::Settled) settle_segments(out);
  out.styles = std::move(styles_);
  out.fills = std::move(fills_);
  out.stat = Json::object();
  out.stat["paths"] = paths_;
  out.stat["clipped_out"] = clipped_out_;
  out.stat["clips_shaped"] = clips_shaped_;
  out.stat["fills_clipped"] = fills_clipped_;
  out.stat["strokes_shape_clipped"] = strokes_shape_clipped_;
  out.stat["out_of_range"] = out_of_range_;
  if (progress_) (*progress_)("extract", 1.0);
  return out;
}

PagePrimitives extract_vectors(const pdf::Page& page, Progress* progress, bool on_circle) {
  return extract_vectors(page, progress, on_circle,
                         [&page](const DrawingSink& sink) { page.walk_drawings(sink); });
}

PagePrimitives extract_vectors(const pdf::Page& page, Progress* progress, bool on_circle,
                               const std::function<void(const DrawingSink&)>& walk, SegmentForm form,
                               TextClips* text_clips) {
  TraceScope scope("extract_vectors");
  const PageGeom geom(page);
  int64_t estimate = 100000;  // when the content cannot be read
  size_t content = 0;
  try {
    content = page.content_length();
    estimate = std::max<int64_t>(1000, static_cast<int64_t>(content / 28));
  } catch (const pdf::Error&) {
  }
  VectorExtractor ex(geom, progress, estimate);
  ex.flatten_on_circle(on_circle);
  // Dense CAD pages spend 16 to 45 content bytes per segment: room for one
  // segment per 12 bytes saves the regrowth copies on the pages where they
  // hurt, up to 2M segments settled in place (64 MB of address space; laid,
  // twice as many fit).
  ex.reserve(std::min<size_t>(content / 12, size_t(1) << 21));
  walk([&ex](const pdf::DrawRecord& r) { ex.step(r); });
  if (text_clips) *text_clips = ex.take_text_clips();
  return ex.finish(form);
}

}  // namespace plotmill
