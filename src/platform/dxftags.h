// DXF group codes out: the one primitive every DXF writer of the engine
// writes through (a tag sink), and the one encoder from UTF-8 text to the
// bytes of a file.
//
// Text form of every file: one group code per line, unpadded, its value on
// the next line, line feeds only. Writers give text as UTF-8; the sink
// encodes it for the file when it flushes: ASCII (R12), Windows code page
// 1252 (R2000, R2004) or UTF-8 (from R2007 on), "?" standing for what the
// encoding cannot hold.
//
// The sink buffers whole tags and flushes only between them, so no UTF-8
// sequence is ever cut by a flush (a line feed is never part of one): the
// bytes of a file do not depend on where it was flushed.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dxf {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Handle = uint64_t;

struct Vec2 {
  double x = 0, y = 0;
};
struct Vec3 {
  double x = 0, y = 0, z = 0;
};

// ------------------------------------------------------------------ encoding

enum class Encoding { Ascii, Cp1252, Utf8 };

// The Windows code page 1252 byte of a code point above U+007F, or 0 when the
// page has none (U+00A0..U+00FF map to themselves, 27 others to 0x80..0x9F).
unsigned char cp1252_byte(char32_t cp);

// Appends UTF-8 text to `out` as the bytes of a file in encoding `enc`: ASCII
// as is; other characters as UTF-8, as their code page 1252 byte, or "?" when
// the encoding cannot hold them. Invalid UTF-8 becomes "?", one for each
// maximal ill-formed sequence (a truncated sequence is one "?", a stray byte
// one "?"). Never throws but for memory.
void encode(std::string_view utf8, Encoding enc, std::string& out);

// ------------------------------------------------------------- value text

// "%X" of a handle: upper-case hex without leading zeros ("2F0").
std::string hex(Handle h);

// The text tag_real writes: the shortest that reads back as the same double,
// always with a decimal point ("1.0", "0.1", "1.0e+20"). Throws Error on NaN
// or infinity.
std::string real_text(double v);

namespace detail {

inline constexpr double P10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
inline constexpr uint64_t U10[] = {1,      10,      100,      1000,      10000,
                                   100000, 1000000, 10000000, 100000000, 1000000000};

// Fixed point with `prec` (0..9) decimals into `p` (room for 32 characters),
// exactly as "%.*f" would write it. Gives the end, or null when the value
// needs the general path (huge, not finite, or too near a rounding half).
inline char* fast_fixed(char* p, double v, int prec) {
  if (prec < 0 || prec > 9 || !std::isfinite(v)) return nullptr;
  const double t = std::fabs(v) * P10[prec];
  if (!(t < 4.5e15)) return nullptr;
  const double fl = std::floor(t);
  const double fr = t - fl;  // exact below 2^52
  // The product is off the exact value by at most half an ulp of t; away from
  // a half by more than that, rounding t rounds the exact value.
  if (!(std::fabs(fr - 0.5) > 1e-9 + t * 4.5e-16)) return nullptr;
  const uint64_t n = static_cast<uint64_t>(fl) + (fr > 0.5 ? 1 : 0);
  if (std::signbit(v)) *p++ = '-';  // "-0.000" like printf
  const uint64_t ip = n / U10[prec];
  uint64_t fp = n % U10[prec];
  p = std::to_chars(p, p + 20, ip).ptr;
  if (prec) {
    *p = '.';
    for (int i = prec; i > 0; --i) {
      p[i] = static_cast<char>('0' + fp % 10);
      fp /= 10;
    }
    p += prec + 1;
  }
  return p;
}

}  // namespace detail

// ----------------------------------------------------------------- tag sink

// Where DXF text goes: group-code/value pairs into a buffer that is encoded
// and handed to an output when flushed. Writers are free functions taking a
// TagSink&; they write whole tags only. Each tag method gives the sink back,
// so tags chain. Output errors are whatever the output function throws,
// passed on from flush() and flush_if_full().
class TagSink {
 public:
  // Receives the encoded bytes of each flush, in order.
  using Output = std::function<void(std::string_view bytes)>;
  // Text buffered before flush_if_full() hands it on: large writes, little
  // memory whatever the file size.
  static constexpr std::size_t CHUNK = 4000000;

  // `reserve`: bytes of buffer made up front (it grows when a single record
  // needs more).
  TagSink(Output out, Encoding enc, std::size_t reserve = CHUNK + 65536);
  TagSink(const TagSink&) = delete;
  TagSink& operator=(const TagSink&) = delete;

  Encoding encoding() const { return enc_; }

  // The primitive: "code\nvalue\n". A line break inside `value` would break
  // the file's structure, so CR and LF are written as blanks.
  TagSink& tag(int code, std::string_view value) {
    room(16 + value.size());
    code_line(code);
    char* const v = p_;
    if (!value.empty()) std::memcpy(p_, value.data(), value.size());
    p_ += value.size();
    for (char* q = v; q != p_; ++q)
      if (*q == '\r' || *q == '\n') *q = ' ';
    *p_++ = '\n';
    return *this;
  }
  // A number given as the value would pass for a null text: tag_int,
  // tag_real or tag_fixed say how to write it.
  template <class T>
    requires std::is_arithmetic_v<T>
  TagSink& tag(int code, T value) = delete;
  TagSink& tag_int(int code, int64_t value) {
    room(40);
    code_line(code);
    p_ = std::to_chars(p_, p_ + 24, value).ptr;
    *p_++ = '\n';
    return *this;
  }
  // Shortest text that reads back as the same double (see real_text). Throws
  // Error on NaN or infinity.
  TagSink& tag_real(int code, double value);
  // Fixed point with `prec` decimals, exactly as "%.*f" would write it (the
  // exact binary value rounded, halves to even), without printf.
  TagSink& tag_fixed(int code, double value, int prec) {
    room(56);
    code_line(code);
    if (char* e = detail::fast_fixed(p_, value, prec)) {
      p_ = e;
      *p_++ = '\n';
      return *this;
    }
    fixed_slow(value, prec);
    return *this;
  }
  // Upper-case hex without leading zeros.
  TagSink& tag_handle(int code, Handle h) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    room(40);
    code_line(code);
    char b[16];
    int n = 0;
    do {
      b[n++] = DIGITS[h & 15];
      h >>= 4;
    } while (h);
    while (n) *p_++ = b[--n];
    *p_++ = '\n';
    return *this;
  }
  // code, code + 10 (and code + 20): x, y (and z) as tag_real writes them.
  TagSink& tag_point(int code, Vec2 p);
  TagSink& tag_point(int code, Vec3 p);
  // Group-code text made earlier through a sink (a cached run of tags),
  // appended as it is.
  TagSink& tags(std::string_view text) {
    room(text.size());
    if (!text.empty()) std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
    return *this;
  }

  // Hands the buffered text on when it holds more than CHUNK. Call between
  // records: a flush costs a write, not a check.
  void flush_if_full() {
    if (static_cast<std::size_t>(p_ - store_.data()) > CHUNK) flush();
  }
  // Encodes the buffered text and hands it to the output; the buffer is then
  // empty. Throws what the output throws.
  void flush();

 private:
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void grow(std::size_t n);
  // The group code and its line feed (room checked by the caller).
  void code_line(int code) {
    if (static_cast<unsigned>(code) < 10) {
      *p_++ = static_cast<char>('0' + code);
    } else if (static_cast<unsigned>(code) < 100) {
      *p_++ = static_cast<char>('0' + code / 10);
      *p_++ = static_cast<char>('0' + code % 10);
    } else {
      p_ = std::to_chars(p_, p_ + 12, code).ptr;
    }
    *p_++ = '\n';
  }
  void fixed_slow(double value, int prec);

  Output out_;
  Encoding enc_;
  std::vector<char> store_;
  char* p_ = nullptr;
  char* end_ = nullptr;
  std::string scratch_;  // encoded text of a flush that is not all ASCII
};

// The collecting sink: keeps what is written, encoded, so tests compare the
// tags a writer wrote with literal DXF text; writers also make runs of tags
// once with it and replay them through tags().
class TagCollector : public TagSink {
 public:
  explicit TagCollector(Encoding enc = Encoding::Utf8)
      : TagSink([this](std::string_view b) { text_.append(b); }, enc, 256) {}
  // Everything written so far.
  const std::string& text() {
    flush();
    return text_;
  }

 private:
  std::string text_;
};

}  // namespace dxf
