// Texts: each visible span of the page's structured text as one
// single-line text record in paper millimetres, with its height, rotation,
// width factor against Helvetica and baseline end.
#include "core/extract.h"
#include "core/page_geom.h"

#include "platform/utf8.h"

#include <cmath>
#include <numbers>
#include <string_view>

namespace plotmill {
namespace {

// White space in the Unicode sense (what a trim of a text drops).
bool is_blank(int c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool valid_code_point(int c) { return c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// An angle in degrees reduced into [0, 360).
double norm_deg(double deg) {
  double r = std::fmod(deg, 360.0);
  if (r < 0) r += 360.0;
  if (r >= 360.0) r -= 360.0;  // a tiny negative remainder rounds up to 360
  return r == 0 ? 0.0 : r;
}

// The font size of a span across its writing direction. The library reports
// the size as the square root of the text matrix's area scale, so text
// stretched or condensed along the line (horizontal scaling, a non-uniform
// text matrix) would get a wrong height and only part of its stretch in the
// width factor. The glyph box of the first character shows the true height:
// its side across the line is (ascender - descender) × size. Spans whose
// boxes agree with the reported size within 2 % keep it unchanged.
double body_size(const pdf::TextSpan& span, const pdf::TextChar& ch, double cx, double cy) {
  const double em = span.ascender - span.descender;
  const double dl = std::hypot(cx, cy);
  if (!(em > 0) || !(dl > 0)) return span.size;
  const double vx = ch.quad[0].x - ch.quad[2].x, vy = ch.quad[0].y - ch.quad[2].y;  // ll -> ul
  const double across = std::abs(cx * vy - cy * vx) / dl;
  const double v = across / em;
  if (!std::isfinite(v) || !(v > 0) || std::abs(v / span.size - 1) <= 0.02) return span.size;
  return v;
}

// The advance of a glyph along the writing direction (cx, cy). The glyph
// box's upper side runs from the origin's upright to the next origin's, so
// it gives the advance whatever the text's rotation or slant; the axis-aligned
// bounding box would add the glyph's height for text turned off the axes and
// its lean for slanted text. Without a glyph box the bounding box's side along
// the direction stands in.
double advance(const pdf::TextChar& ch, double cx, double cy) {
  const double ux = ch.quad[1].x - ch.quad[0].x, uy = ch.quad[1].y - ch.quad[0].y;  // ul -> ur
  if (ux != 0 || uy != 0) return std::abs(ux * cx + uy * cy);
  return std::abs((ch.bbox.x1 - ch.bbox.x0) * cx) + std::abs((ch.bbox.y1 - ch.bbox.y0) * cy);
}

bool contains_ci(const std::string& s, std::string_view word) {
  std::string low(s);
  for (char& ch : low)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return low.find(word) != std::string::npos;
}

}  // namespace

namespace detail {

double natural_width(const std::string& text, double size, bool bold) {
  try {
    const double w = pdf::helvetica_width(text, size, bold);
    return std::isfinite(w) ? w : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

TextResult text_items(const std::vector<pdf::TextBlock>& blocks, const PageGeom& geom) {
  TextResult out;
  auto& items = out.items;
  std::vector<const pdf::TextChar*> kept;
  for (const auto& block : blocks) {
    if (block.type != 0) continue;
    for (const auto& line : block.lines) {
      const double cx = line.dir.x, cy = line.dir.y;
      const auto [vx, vy] = geom.vec(cx, cy);
      const double rot = norm_deg(std::atan2(vy, vx) * 180.0 / std::numbers::pi);
      for (const auto& span : line.spans) {
        if (span.alpha == 0) continue;  // invisible text
        kept.clear();
        for (const auto& ch : span.chars)
          if (ch.c != '\n' && ch.c != '\r') kept.push_back(&ch);
        size_t b = 0, e = kept.size();
        while (b < e && is_blank(kept[b]->c)) ++b;
        while (e > b && is_blank(kept[e - 1]->c)) --e;
        if (b == e) continue;

        std::string text;
        bool unreadable = false, latin = true;
        for (size_t i = b; i < e; ++i) {
          int c = kept[i]->c;
          // Code points that cannot be written as UTF-8 are as unreadable
          // as the replacement character.
          if (c == 0xFFFD || !valid_code_point(c)) {
            unreadable = true;
            c = '?';
          }
          if (c >= 592) latin = false;
          utf8::append(text, static_cast<char32_t>(c));
        }
        if (unreadable) ++out.unreadable;
        if (!(span.size > 0)) continue;
        const double size = line.wmode == 0 ? body_size(span, *kept[b], cx, cy) : span.size;

        const pdf::TextChar& first = *kept[b];
        const pdf::TextChar& last = *kept[e - 1];
        const double adv = advance(last, cx, cy);
        TextItem t;
        std::tie(t.x, t.y) = geom.pt(first.origin.x, first.origin.y);
        const auto [x2, y2] = geom.pt(last.origin.x + cx * adv, last.origin.y + cy * adv);
        t.bold = contains_ci(span.font, "bold") || contains_ci(span.font, "black") ||
                 (span.flags & 16) != 0;
        t.h = size * 0.716 * PT2MM;
        const double length = std::hypot(x2 - t.x, y2 - t.y);
        if (latin) {
          const double natural = natural_width(text, size, t.bold) * PT2MM;
          if (natural > 0 && length > 0) {
            t.wf = length / natural;
            if (!(t.wf > 0.3 && t.wf < 3.0)) t.wf = 1.0;
          }
        }
        if (length > 0.3 * t.h && e - b > 1) {
          t.x2 = x2;
          t.y2 = y2;
        }
        t.text = std::move(text);
        t.rot = rot;
        t.rgb = {static_cast<int>((span.color >> 16) & 0xFF), static_cast<int>((span.color >> 8) & 0xFF),
                 static_cast<int>(span.color & 0xFF)};
        t.seq = static_cast<int64_t>(items.size());
        t.font = span.font;
        items.push_back(std::move(t));
      }
    }
  }
  return out;
}

}  // namespace detail

TextResult extract_text(const pdf::Page& page, const PageGeom& geom) {
  std::vector<pdf::TextBlock> blocks;
  try {
    blocks = page.stext(TEXT_OPTIONS);
  } catch (const pdf::Error&) {
    return {};
  }
  return extract_text(blocks, geom);
}

TextResult extract_text(const std::vector<pdf::TextBlock>& blocks, const PageGeom& geom,
                        const TextClips* clips) {
  return detail::text_items(detail::visible_glyphs(blocks, geom, clips), geom);
}

}  // namespace plotmill
