// The tag sink's buffer, flushing and number forms, and the one encoder from
// UTF-8 to the bytes of a DXF file with its code page 1252 table.
#include "platform/dxftags.h"

#include <unicode/utf8.h>

#include <algorithm>

namespace dxf {

// ------------------------------------------------------------------ encoding

unsigned char cp1252_byte(char32_t cp) {
  if (cp >= 0xA0 && cp <= 0xFF) return static_cast<unsigned char>(cp);
  // Bytes 0x80..0x9F and the characters they stand for; the undefined bytes
  // 81, 8D, 8F, 90 and 9D have none.
  static constexpr std::pair<char32_t, unsigned char> HIGH[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
      {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
      {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
      {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
      {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
      {0x017E, 0x9E}, {0x0178, 0x9F},
  };
  for (const auto& [u, byte] : HIGH)
    if (u == cp) return byte;
  return 0;
}

void encode(std::string_view utf8, Encoding enc, std::string& out) {
  out.reserve(out.size() + utf8.size());
  // ICU's U8_NEXT reads an ill-formed sequence as one unit up to its longest
  // valid prefix, which the engine's own decoder (platform/utf8.h) reads
  // byte by byte: files have always had one "?" per such unit, so it stays.
  const auto n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < n) {
    // Copy ASCII runs whole: they are the bulk of any DXF text.
    int32_t j = i;
    while (j < n && static_cast<unsigned char>(utf8[j]) < 0x80) ++j;
    out.append(utf8.data() + i, static_cast<std::size_t>(j - i));
    i = j;
    if (i == n) break;
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(utf8.data(), i, n, c);
    if (c < 0) {
      out += '?';
    } else if (enc == Encoding::Utf8) {
      out.append(utf8.data() + start, static_cast<std::size_t>(i - start));
    } else if (enc == Encoding::Cp1252) {
      const unsigned char b = cp1252_byte(static_cast<char32_t>(c));
      out += b ? static_cast<char>(b) : '?';
    } else {
      out += '?';
    }
  }
}

// ------------------------------------------------------------- value text

std::string hex(Handle h) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, h, 16);
  for (char* p = buf; p != r.ptr; ++p)
    if (*p >= 'a' && *p <= 'f') *p -= 32;
  return std::string(buf, r.ptr);
}

namespace {

// real_text into `buf` (room for 400 characters); gives the end.
char* format_real(char* buf, double value) {
  if (value == 0) {
    std::memcpy(buf, "0.0", 3);
    return buf + 3;
  }
  // Fixed notation for the usual range, exponent form for the extremes so
  // that tiny and huge values stay short; shortest form that reads back as
  // the same double either way.
  const double a = std::fabs(value);
  const bool sci = a < 1e-6 || a >= 1e16;
  char* end = std::to_chars(buf, buf + 400, value,
                            sci ? std::chars_format::scientific : std::chars_format::fixed)
                  .ptr;
  char* e = std::find(buf, end, 'e');
  if (std::find(buf, e, '.') == e) {  // "12" -> "12.0", "1e+20" -> "1.0e+20"
    std::memmove(e + 2, e, end - e);
    e[0] = '.';
    e[1] = '0';
    end += 2;
  }
  return end;
}

}  // namespace

std::string real_text(double v) {
  if (!std::isfinite(v)) throw Error("non-finite value for group 0");
  char buf[400];
  return std::string(buf, format_real(buf, v));
}

// ----------------------------------------------------------------- tag sink

TagSink::TagSink(Output out, Encoding enc, std::size_t reserve) : out_(std::move(out)), enc_(enc) {
  grow(reserve);
}

void TagSink::grow(std::size_t n) {
  const std::size_t used = p_ ? static_cast<std::size_t>(p_ - store_.data()) : 0;
  store_.resize(std::max(store_.size() * 2, used + n));
  p_ = store_.data() + used;
  end_ = store_.data() + store_.size();
}

TagSink& TagSink::tag_real(int code, double value) {
  if (!std::isfinite(value)) throw Error("non-finite value for group " + std::to_string(code));
  room(416);
  code_line(code);
  p_ = format_real(p_, value);
  *p_++ = '\n';
  return *this;
}

void TagSink::fixed_slow(double value, int prec) {
  room(520);
  p_ = std::to_chars(p_, p_ + 512, value, std::chars_format::fixed, prec).ptr;
  *p_++ = '\n';
}

TagSink& TagSink::tag_point(int code, Vec2 p) { return tag_real(code, p.x).tag_real(code + 10, p.y); }

TagSink& TagSink::tag_point(int code, Vec3 p) {
  return tag_real(code, p.x).tag_real(code + 10, p.y).tag_real(code + 20, p.z);
}

void TagSink::flush() {
  const std::string_view text(store_.data(), static_cast<std::size_t>(p_ - store_.data()));
  if (text.empty()) return;
  // Every byte written passes here: an OR over all of them (which
  // vectorises) tells whether any lies outside ASCII.
  unsigned char any = 0;
  for (char ch : text) any |= static_cast<unsigned char>(ch);
  if (any & 0x80) {
    scratch_.clear();
    encode(text, enc_, scratch_);
    out_(scratch_);
  } else {
    out_(text);
  }
  p_ = store_.data();
}

}  // namespace dxf
