// Names and text as a DXF file can hold them: layer names made safe, symbol
// names encodable in the file's encoding, TEXT values escaped.
#include "core/writer.h"

#include "platform/utf8.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace plotmill {

namespace {

// White space as text trimming knows it: ASCII blanks and separators, and the
// Unicode spaces.
bool is_space(UChar32 c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  if (c < 0x80) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code points of a UTF-8 text; invalid bytes come out as U+FFFD. ICU's
// U8_NEXT reads an ill-formed sequence as one unit up to its longest valid
// prefix, where platform/utf8.h reads it byte by byte: names and texts have
// always had one replacement per unit, so it stays (here and in txt_escape).
std::vector<UChar32> decode_utf8(std::string_view s) {
  std::vector<UChar32> cps;
  cps.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    cps.push_back(c < 0 ? 0xFFFD : c);
  }
  return cps;
}

// UTF-8 of a code point that decode_utf8 gave (a valid scalar value, U+FFFD
// for invalid bytes).
void append_utf8(std::string& out, UChar32 c) { utf8::append(out, static_cast<char32_t>(c)); }

}  // namespace

std::string layer_safe(std::string_view text) {
  static constexpr std::string_view FORBIDDEN = "<>/\\\":;?*|=`,";
  std::vector<UChar32> cps = decode_utf8(text);
  for (auto& c : cps)
    if (c < 0x80 && FORBIDDEN.find(static_cast<char>(c)) != std::string_view::npos) c = '_';
  size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  e = std::min(e, b + 250);
  std::string out;
  for (size_t i = b; i < e; ++i) {
    const UChar32 c = cps[i];
    if (c < 0x20 || c == 0x7F) out += '_';
    else append_utf8(out, c);
  }
  return out.empty() ? std::string("0") : out;
}

std::string encodable_name(std::string_view name, Encoding enc) {
  if (enc == Encoding::Utf8 ||
      std::none_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
    return std::string(name);
  std::string out;
  for (UChar32 c : decode_utf8(name)) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (enc == Encoding::Cp1252 && dxf::cp1252_byte(static_cast<char32_t>(c))) append_utf8(out, c);
    else out += '_';
  }
  return out;
}

namespace detail {

std::string txt_escape(std::string_view text, bool escape) {
  std::string out;
  out.reserve(text.size() + 8);
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) {
      out += '?';
    } else if (c == '^') {
      out += "^ ";
    } else if (c < 32) {
      out += ' ';
    } else if (escape && c > 126) {
      char b[16];
      std::snprintf(b, sizeof b, "\\U+%04X", static_cast<unsigned>(c));
      out += b;
    } else {
      out.append(text.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

std::string mtext_escape(std::string_view text, bool escape) {
  std::string coded;
  coded.reserve(text.size() + 8);
  bool over = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' || c == '{' || c == '}') {
      coded += '\\';
      coded += c;
    } else if (c == '%' && text.substr(i, 3) == "%%o") {
      coded += over ? "\\o" : "\\O";
      over = !over;
      i += 2;
    } else {
      coded += c;
    }
  }
  return txt_escape(coded, escape);
}

}  // namespace detail

}  // namespace plotmill
