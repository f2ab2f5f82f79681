// The labels of a page's invisible spans: each span taken to the grid's
// frame, and the spans of one line painted in a row (one per word) joined.
#include "core/labels/labels_imp.h"

#include <algorithm>
#include <cmath>

namespace plotmill::labels_detail {
namespace {

// The advance of the glyphs that spell markup ("~{", "_{", "^{" and their
// closing "}"), which draws nothing.
double markup_advance(const std::vector<pdf::HiddenGlyph>& g) {
  double adv = 0;
  int open = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    if ((g[i].c == '~' || g[i].c == '_' || g[i].c == '^') && i + 1 < g.size() && g[i + 1].c == '{') {
      adv += g[i].advance + g[i + 1].advance;
      ++open, ++i;
    } else if (g[i].c == '}' && open > 0) {
      adv += g[i].advance;
      --open;
    }
  }
  return adv;
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  const size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// One span in the grid's frame; nullopt when it spells nothing, has no size
// or is mirrored.
std::optional<Label> span_label(const pdf::HiddenText& h, const PageGeom& geom) {
  if (h.glyphs.empty() || !(h.size > 0)) return std::nullopt;
  Label l;
  l.text = trimmed(span_text(h.glyphs));
  if (l.text.empty()) return std::nullopt;
  const auto [x0, y0] = geom.pt(h.glyphs.front().origin.x, h.glyphs.front().origin.y);
  l.ox = x0 * Q, l.oy = y0 * Q;
  auto unit = [&](pdf::Point p, double& x, double& y) {
    const auto [vx, vy] = geom.vec(p.x, p.y);
    const double n = std::hypot(vx, vy);
    if (!(n > 0)) return false;
    x = vx / n, y = vy / n;
    return true;
  };
  if (!unit(h.dir, l.dx, l.dy) || !unit(h.up, l.ux, l.uy)) return std::nullopt;
  if (l.dx * l.uy - l.dy * l.ux < 0.5) return std::nullopt;  // mirrored or sheared hard
  l.size = h.size * PT2MM * Q;
  const pdf::HiddenGlyph& last = h.glyphs.back();
  const auto [x1, y1] = geom.pt(last.origin.x + h.dir.x * last.advance, last.origin.y + h.dir.y * last.advance);
  l.length = std::max(0.0, l.t(x1 * Q, y1 * Q) - markup_advance(h.glyphs) * PT2MM * Q);
  l.seq_first = l.seq_last = h.seqno;
  l.font = h.font;
  l.overbar = l.text.find("%%o") != std::string::npos;
  if (!std::isfinite(l.ox) || !std::isfinite(l.oy) || !std::isfinite(l.size) || !std::isfinite(l.length))
    return std::nullopt;
  return l;
}

// Whether `next`, painted right after `line`, continues it: the same size
// and direction, on its baseline, starting after its end and within a few
// spaces of it. A span that starts over the line's start is the same text
// painted again, not its next word.
bool continues(const Label& line, const Label& next) {
  if (std::abs(next.size - line.size) > 0.02 * line.size) return false;
  if (line.dx * next.dx + line.dy * next.dy < 0.9998) return false;
  const double v = line.v(next.ox, next.oy), t = line.t(next.ox, next.oy);
  return std::abs(v) < 0.1 * line.size && t > line.length - 0.2 * line.size &&
         t < line.length + 3.0 * line.size;
}

}  // namespace

std::vector<Label> page_labels(std::span<const pdf::HiddenText> hidden, const PageGeom& geom) {
  std::vector<Label> labels;
  int64_t last_seq = -1;
  for (const pdf::HiddenText& h : hidden) {
    std::optional<Label> l = span_label(h, geom);
    if (!l) continue;
    // Spans of one text object share their paint order; spans painted one
    // right after another have nothing painted between them.
    const bool adjacent = !labels.empty() && (h.seqno == last_seq || h.seqno == last_seq + 1);
    last_seq = h.seqno;
    if (adjacent && continues(labels.back(), *l)) {
      Label& line = labels.back();
      const double t = line.t(l->ox, l->oy);
      line.text += (t - line.length > 0.15 * line.size ? " " : "") + l->text;
      line.length = t + l->length;
      line.seq_last = l->seq_last;
      line.overbar = line.overbar || l->overbar;
      continue;
    }
    labels.push_back(std::move(*l));
  }
  return labels;
}

}  // namespace plotmill::labels_detail
