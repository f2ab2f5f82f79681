// The text an invisible span spells: byte-order-marked UTF-16 shown one byte
// per glyph decoded, label markup translated.
#include "core/labels.h"

#include "platform/utf8.h"

#include <array>
#include <cstdint>

namespace plotmill::labels_detail {
namespace {

// The characters of bytes 0x80..0x9F in the Windows code page 1252 (the
// encoding simple fonts most often use), 0 where it has none.
constexpr std::array<char32_t, 32> CP1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The byte a glyph's character was encoded by; a glyph with no character
// (the font's .notdef, as the zero bytes of UTF-16 usually show) counts as
// a zero byte. -1 for a character no single byte gives.
int byte_of(int c) {
  if (c < 0 || c == 0xFFFD) return 0;
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (size_t i = 0; i < CP1252_HIGH.size(); ++i)
    if (CP1252_HIGH[i] == static_cast<char32_t>(c)) return 0x80 + static_cast<int>(i);
  return c >= 0x80 && c <= 0x9F ? c : -1;
}

// Decodes UTF-16 big-endian `units`; false when a surrogate is unpaired.
bool utf16_to_utf8(const std::vector<uint16_t>& units, std::u32string& out) {
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      out.push_back(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      out.push_back(static_cast<char32_t>(u));
    }
  }
  return true;
}

// The characters of the glyphs, UTF-16 decoded when they start with the
// byte-order mark FE FF and their bytes pair up.
std::u32string characters(std::span<const pdf::HiddenGlyph> glyphs) {
  std::u32string plain;
  for (const auto& g : glyphs) plain.push_back(g.c < 0 ? U'\uFFFD' : static_cast<char32_t>(g.c));
  if (glyphs.size() < 4 || glyphs.size() % 2 != 0 || byte_of(glyphs[0].c) != 0xFE || byte_of(glyphs[1].c) != 0xFF)
    return plain;
  std::vector<uint16_t> units;
  for (size_t i = 2; i + 1 < glyphs.size(); i += 2) {
    const int hi = byte_of(glyphs[i].c), lo = byte_of(glyphs[i + 1].c);
    if (hi < 0 || lo < 0) return plain;
    units.push_back(static_cast<uint16_t>(hi << 8 | lo));
  }
  std::u32string decoded;
  if (!utf16_to_utf8(units, decoded)) return plain;
  return decoded;
}

// Label markup: "~{...}" an overbar, "_{...}" and "^{...}" sub- and
// superscripts; an unmatched opening stays as it is.
std::u32string translate_markup(const std::u32string& s) {
  std::u32string out;
  std::vector<bool> overbar;  // per open group: whether it is an overbar
  for (size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    const bool opens = (c == U'~' || c == U'_' || c == U'^') && i + 1 < s.size() && s[i + 1] == U'{' &&
                       s.find(U'}', i + 2) != std::u32string::npos;
    if (opens) {
      overbar.push_back(c == U'~');
      if (c == U'~') out += U"%%o";
      ++i;
    } else if (c == U'}' && !overbar.empty()) {
      if (overbar.back()) out += U"%%o";
      overbar.pop_back();
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string span_text(std::span<const pdf::HiddenGlyph> glyphs) {
  std::string out;
  for (char32_t c : translate_markup(characters(glyphs))) {
    if (c == 0xFFFD || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'?';
    utf8::append(out, c);
  }
  return out;
}

}  // namespace plotmill::labels_detail
