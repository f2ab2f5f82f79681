// The entity writers of the stream: LINE, LWPOLYLINE (or R12's POLYLINE with
// its VERTEX and SEQEND), CIRCLE, ARC, POINT and TEXT, each on the tag sink.
#include "core/failure.h"
#include "core/writer/internal.h"

#include "core/colour.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <span>

namespace plotmill::writer_detail {

namespace {

// Indexed by `Kind`, so the strings must stay in the order of that enum; `result()` uses them as
// the keys of its counts.
constexpr const char* KIND_NAMES[K_COUNT] = {"line", "pl",    "wpl",  "donut", "circle",
                                             "arc",  "point", "text", "mtext"};

// AutoCAD sets the lines of a multi-line text 5/3 of its height apart at
// a line spacing factor of 1.
constexpr double MTEXT_LINE_SPACING = 5.0 / 3.0;

}  // namespace

// The layer name comes in apart from `a.layer` so that a caller can pass the form the file's
// encoding can hold. Colour and lineweight go out for explicit styles only; other entities carry
// neither and take both from their layer.
void style_tags(dxf::TagSink& out, const StyleAttr& a, std::string_view layer, bool truecolor,
                bool lineweight) {
  out.tag(8, layer);
  if (a.ltype) out.tag(6, *a.ltype);
  if (a.is_explicit) {
    out.tag_int(62, a.aci);
    if (a.tc && truecolor) out.tag_int(420, *a.tc);
    if (lineweight) out.tag_int(370, a.lw);
  }
}

// Builds the tags of each style once, so that writing an entity only copies a string. `first_`
// keeps the block's next handle as it stood before the first entity, for the count in `result()`.
// R12 turns true colour off and escaping on, whatever the arguments say.
EntityWriter::EntityWriter(dxf::TagSink& out, const Plan& plan, dxf::HandleBlock& handles,
                           dxf::Handle owner, bool r12, bool truecolor, bool unicode_text)
    : out_(out), plan_(plan), handles_(handles), first_(handles.next()), owner_(owner), r12_(r12),
      truecolor_(truecolor && !r12), escape_(r12 || !unicode_text), prec_(plan.prec),
      ku_(plan.ku) {
  attrs_.reserve(plan.style_attr.size());
  layers_.reserve(plan.style_attr.size());
  for (const StyleAttr& a : plan.style_attr) {
    layers_.push_back(encodable_name(a.layer, out.encoding()));
    dxf::TagCollector tags;
    // Owner and subclass marker must come ahead of the layer tag, since `head()` puts this text
    // straight after the handle.
    if (!r12_) tags.tag_handle(330, owner_).tag(100, "AcDbEntity");
    style_tags(tags, a, layers_.back(), truecolor_, !r12_);
    attrs_.push_back(tags.text());
  }
}

void EntityWriter::entity(int64_t sid, const Entity& e) {
  switch (e.kind) {
    case EntityKind::Line:
      head("LINE", sid);
      if (!r12_) out_.tag(100, "AcDbLine");
      xyz(10, e.x1, e.y1);
      xyz(11, e.x2, e.y2);
      ++counts_[K_LINE];
      break;
    case EntityKind::Pl:
    case EntityKind::Wpl:
      // `pts` is flat, x and y in turn, so 8 values make 4 vertices. A `Pl` passes width 0, which
      // writes no width tag.
      polyline(sid, e.pts.data(), e.pts.size() / 2, e.bulges.empty() ? nullptr : e.bulges.data(),
               e.bulges.size(), e.closed, e.kind == EntityKind::Wpl ? e.width : 0.0);
      ++counts_[e.kind == EntityKind::Pl ? K_PL : K_WPL];
      break;
    case EntityKind::Donut: {
      // Two half circles of bulge 1 through the ends of a diameter.
      const double pts[4] = {e.cx - e.r, e.cy, e.cx + e.r, e.cy};
      // A bulge is the tangent of a quarter of the arc's angle: tan(180° / 4) = 1 is a half
      // circle. The second value bends the closing segment, so the polyline has to be closed. With
      // cx = 10 and r = 4 the vertices lie at x = 6 and x = 14.
      const double bulges[2] = {1.0, 1.0};
      polyline(sid, pts, 2, bulges, 2, true, e.width);
      ++counts_[K_DONUT];
      break;
    }
    case EntityKind::Circle:
      head("CIRCLE", sid);
      if (!r12_) out_.tag(100, "AcDbCircle");
      xyz(10, e.cx, e.cy);
      grid(40, e.r);
      ++counts_[K_CIRCLE];
      break;
    case EntityKind::Arc:
      head("ARC", sid);
      // An ARC is a circle in DXF's class tree: centre and radius stand under AcDbCircle, the two
      // angles under AcDbArc below.
      if (!r12_) out_.tag(100, "AcDbCircle");
      xyz(10, e.cx, e.cy);
      grid(40, e.r);
      if (!r12_) out_.tag(100, "AcDbArc");
      angle(50, e.start);
      angle(51, e.end);
      ++counts_[K_ARC];
      break;
  }
}

void EntityWriter::point(int64_t x, int64_t y, int64_t sid) {
  head("POINT", sid);
  if (!r12_) out_.tag(100, "AcDbPoint");
  xyz(10, static_cast<double>(x), static_cast<double>(y));
  ++counts_[K_POINT];
}

// Unlike `head()`, this accepts a missing or unknown style id and falls back to the layer
// PDF_TEXT. The colour is always written on the entity, with the exact RGB added when the ACI only
// comes near it.
void EntityWriter::text_head(std::string_view type, const TextItem& t) {
  const auto [aci, exact] = rgb_to_aci(t.rgb);
  out_.tag(0, type);
  if (!r12_) out_.tag_handle(5, handles_.take()).tag_handle(330, owner_).tag(100, "AcDbEntity");
  // A text read from drawn strokes goes on the layer of their look.
  const bool own = t.sid && *t.sid >= 0 && size_t(*t.sid) < layers_.size();
  out_.tag(8, own ? std::string_view(layers_[size_t(*t.sid)]) : std::string_view("PDF_TEXT")).tag_int(62, aci);
  if (truecolor_ && !exact) out_.tag_int(420, rgb_int(t.rgb));
}

void EntityWriter::text(const TextItem& t) {
  text_head("TEXT", t);
  if (!r12_) out_.tag(100, "AcDbText");
  // Text positions and heights scale by `k`, not by `ku_`, which is for grid units.
  const double k = plan_.k;
  tag_xy(out_, 10, t.x * k, t.y * k, prec_);
  out_.tag_fixed(40, t.h * k, prec_);
  out_.tag(1, detail::txt_escape(t.text, escape_));
  // Both ends of the circle count as unrotated: 0.005 and 359.995 degrees write no tag.
  if (std::fabs(t.rot) > 0.01 && std::fabs(t.rot - 360.0) > 0.01) out_.tag_fixed(50, t.rot, 4);
  if (std::fabs(t.wf - 1.0) > 0.005) out_.tag_fixed(41, t.wf, 4);
  out_.tag(7, t.bold ? "PDF_ARIAL_BOLD" : "PDF_ARIAL");
  if (t.x2 && !plan_.text_left) {
    // Alignment 5 is "fit": the text is stretched between its start (10) and the end point (11).
    // An end without its own y lies level with the start.
    out_.tag_int(72, 5);
    tag_xy(out_, 11, *t.x2 * k, t.y2.value_or(t.y) * k, prec_);
  }
  // DXF's TEXT has the AcDbText marker twice, the second one closing the record here.
  if (!r12_) out_.tag(100, "AcDbText");
  ++counts_[K_TEXT];
}

// Needs at least two lines, as the spacing is measured from the first to the second. Height,
// rotation, font, layer and colour of the whole paragraph are those of the first line.
void EntityWriter::mtext(std::span<const TextItem> lines) {
  const TextItem& first = lines.front();
  text_head("MTEXT", first);
  out_.tag(100, "AcDbMText");
  const double k = plan_.k;
  const double r = first.rot * std::numbers::pi / 180.0;
  // Unit vector pointing up from the baseline: (0, 1) at 0 degrees, (-1, 0) at 90.
  const double ux = -std::sin(r), uy = std::cos(r);
  // Attached at the top left: the first line's capitals.
  tag_xy(out_, 10, (first.x + ux * first.h) * k, (first.y + uy * first.h) * k, prec_);
  out_.tag_fixed(40, first.h * k, prec_);
  double width = 0;
  std::string value;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TextItem& t = lines[i];
    // A known end gives the true length of the line; without one it is estimated at 0.6 of the
    // height per unit of `size()`, so 10 at height 2 give 12.
    if (t.x2) width = std::max(width, std::hypot(*t.x2 - t.x, t.y2.value_or(t.y) - t.y));
    else width = std::max(width, 0.6 * t.h * double(t.text.size()));
    // The paragraph break is added outside `mtext_escape`, which would double its backslash.
    if (i > 0) value += "\\P";
    const std::string line = detail::mtext_escape(t.text, escape_);
    if (std::fabs(t.wf - 1.0) > 0.005) {
      char wf[32];
      // The braces confine the width factor to this line.
      std::snprintf(wf, sizeof wf, "{\\W%.4f;", t.wf);
      value += wf + line + "}";
    } else {
      value += line;
    }
  }
  // Room for the longest line, so that nothing wraps.
  out_.tag_fixed(41, width * 1.1 * k, prec_);
  out_.tag_int(71, 1);  // top left
  out_.tag_int(72, 1);  // left to right
  // Values longer than 250 characters go in pieces, all but the last under 3.
  size_t pos = 0;
  // A value of 600 ASCII characters goes out as 250 and 250 under code 3, then 100 under code 1.
  while (value.size() - pos > 250) {
    size_t cut = pos + 250;
    while (cut > pos && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    out_.tag(3, std::string_view(value).substr(pos, cut - pos));
    pos = cut;
  }
  out_.tag(1, std::string_view(value).substr(pos));
  out_.tag(7, first.bold ? "PDF_ARIAL_BOLD" : "PDF_ARIAL");
  // The rotation is given as the direction of the text's x axis, a unit vector that must not be
  // scaled by `k`.
  if (std::fabs(first.rot) > 0.01 && std::fabs(first.rot - 360.0) > 0.01) tag_xy(out_, 11, std::cos(r), std::sin(r), 6);
  const TextItem& second = lines[1];
  // Distance between the first two baselines, measured across the text, so an indent of the second
  // line does not count.
  const double spacing = std::abs(-(second.x - first.x) * std::sin(r) + (second.y - first.y) * std::cos(r));
  out_.tag_int(73, 2);  // exactly
  // With baselines 10 apart and a height of 6 the factor is 10 / (5/3 * 6) = 1. The clamp keeps it
  // within the 0.25 to 4 that DXF allows.
  out_.tag_fixed(44, std::clamp(spacing / (MTEXT_LINE_SPACING * first.h), 0.25, 4.0), 4);
  ++counts_[K_MTEXT];
}

StreamResult EntityWriter::result() const {
  StreamResult r;
  // R12 entities take no handles, so the count is 0 there.
  r.handles = r12_ ? 0 : static_cast<int64_t>(handles_.next() - first_);
  for (int i = 0; i < K_COUNT; ++i)
    if (counts_[i]) r.counts[KIND_NAMES[i]] = counts_[i];
  return r;
}

const std::string& EntityWriter::attrs(int64_t sid) const {
  if (sid < 0 || static_cast<size_t>(sid) >= attrs_.size())
    throw Failure(INVALID_VALUE, "unknown style id " + std::to_string(sid));
  return attrs_[static_cast<size_t>(sid)];
}

void EntityWriter::head(std::string_view type, int64_t sid) {
  // Looked up before the first tag goes out, so an unknown style throws without leaving half a
  // record in the stream.
  const std::string& a = attrs(sid);
  out_.tag(0, type);
  if (!r12_) out_.tag_handle(5, handles_.take());
  out_.tags(a);
}

// Degrees reduced into [0, 360).
void EntityWriter::angle(int code, double a) {
  // `fmod` keeps the sign of `a`: -90 stays -90 and becomes 270 below, while 725 becomes 5.
  double r = std::fmod(a, 360.0);
  if (r < 0) r += 360.0;
  // A tiny negative remainder plus 360 can round to exactly 360.
  if (r >= 360.0) r = 0.0;
  out_.tag_fixed(code, r, 6);
}

// pts: n vertices (x, y) in grid units; bulges: nb values or null; width 0
// means none.
void EntityWriter::polyline(int64_t sid, const double* pts, size_t n, const double* bulges, size_t nb,
              bool closed, double width) {
  // R12 has no LWPOLYLINE; it takes a POLYLINE followed by one VERTEX record per point and a
  // SEQEND.
  if (!r12_) {
    head("LWPOLYLINE", sid);
    out_.tag(100, "AcDbPolyline").tag_int(90, static_cast<int64_t>(n)).tag_int(70, closed ? 1 : 0);
    if (width != 0) grid(43, width);
    for (size_t j = 0; j < n; ++j) {
      grid(10, pts[2 * j]), grid(20, pts[2 * j + 1]);
      // A bulge belongs to the segment that starts at the vertex just written, so it must follow
      // that vertex's coordinates.
      bulge(bulges, nb, j);
    }
    return;
  }
  head("POLYLINE", sid);
  // Code 66 announces that VERTEX records follow.
  out_.tag_int(66, 1).tag_int(70, closed ? 1 : 0);
  out_.tag(10, "0.0").tag(20, "0.0").tag(30, "0.0");
  if (width != 0) grid(40, width), grid(41, width);
  // `head()` has already checked `sid`, so the index is in range.
  const std::string& layer = layers_[static_cast<size_t>(sid)];
  for (size_t j = 0; j < n; ++j) {
    out_.tag(0, "VERTEX").tag(8, layer);
    xyz(10, pts[2 * j], pts[2 * j + 1]);
    bulge(bulges, nb, j);
  }
  out_.tag(0, "SEQEND").tag(8, layer);
}

void EntityWriter::bulge(const double* bulges, size_t nb, size_t j) {
  // A missing bulge reads as 0, a straight segment, so zeros and vertices beyond `nb` need no tag.
  if (!bulges || j >= nb || bulges[j] == 0) return;
  out_.tag_fixed(42, bulges[j], 8);
}

}  // namespace plotmill::writer_detail
