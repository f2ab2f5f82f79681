// Glyphs the PDF does not show: text under a clip that leaves it outside
// (a label beyond a viewport's edge) or off the page. The text device
// reports every glyph it is given, so the clip state the drawing walk keeps
// for paths decides for texts too: each glyph is judged by the middle of its
// box, so a letter the clip cuts in half shows when most of it does, and a
// span keeps the runs of its glyphs that show.
#include "core/extract/extract_imp.h"

#include <algorithm>

namespace plotmill {

using namespace extract_imp;

namespace {

// The middle of a glyph's quad, page space.
PointD middle(const pdf::TextChar& ch) {
  return {(ch.quad[0].x + ch.quad[1].x + ch.quad[2].x + ch.quad[3].x) / 4,
          (ch.quad[0].y + ch.quad[1].y + ch.quad[2].y + ch.quad[3].y) / 4};
}

// Whether a glyph lies on the displayed page: its middle, mapped to paper
// millimetres, within the sheet (and the visibility margin).
bool on_page(const pdf::TextChar& ch, const PageGeom& geom) {
  const PointD m = middle(ch);
  const auto [x, y] = geom.pt(m.x, m.y);
  const double margin = CLIP_MARGIN * PT2MM;
  return x >= -margin && x <= geom.w_mm + margin && y >= -margin && y <= geom.h_mm + margin;
}

}  // namespace

void TextClips::add(int64_t seq, ClipRef clip) {
  if (clip) clips_.emplace_back(seq, std::move(clip));
}

bool TextClips::shows(const pdf::TextChar& ch) const {
  const auto it = std::lower_bound(clips_.begin(), clips_.end(), ch.seq,
                                   [](const auto& e, int64_t seq) { return e.first < seq; });
  if (ch.seq < 0 || it == clips_.end() || it->first != ch.seq) return true;
  const ClipEntry& clip = *it->second;
  if (!clip.box) return false;
  const PointD m = middle(ch);
  const Box& b = *clip.box;
  if (m.x < b.x0 - CLIP_MARGIN || m.x > b.x1 + CLIP_MARGIN || m.y < b.y0 - CLIP_MARGIN ||
      m.y > b.y1 + CLIP_MARGIN)
    return false;
  return !clip.prepared || geos::covers(clip.prepared.get(), geos::point(m.x, m.y).get());
}

namespace detail {

std::vector<pdf::TextBlock> visible_glyphs(const std::vector<pdf::TextBlock>& blocks, const PageGeom& geom,
                                           const TextClips* clips) {
  std::vector<pdf::TextBlock> out;
  out.reserve(blocks.size());
  for (const pdf::TextBlock& block : blocks) {
    pdf::TextBlock& b = out.emplace_back();
    b.type = block.type;
    b.bbox = block.bbox;
    for (const pdf::TextLine& line : block.lines) {
      pdf::TextLine& l = b.lines.emplace_back();
      l.wmode = line.wmode;
      l.dir = line.dir;
      l.bbox = line.bbox;
      for (const pdf::TextSpan& span : line.spans) {
        bool open = false;  // a run of this span is being filled
        for (const pdf::TextChar& ch : span.chars) {
          if (!on_page(ch, geom) || (clips && !clips->shows(ch))) {
            open = false;
            continue;
          }
          if (!open) {
            pdf::TextSpan& run = l.spans.emplace_back(span);
            run.chars.clear();
            open = true;
          }
          l.spans.back().chars.push_back(ch);
        }
      }
    }
  }
  return out;
}

}  // namespace detail
}  // namespace plotmill
