#include "core/writer.h"

#include "core/colour.h"
#include "platform/dxfdoc.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <unistd.h>

namespace plotmill {

namespace {

template <class T, size_t N>
const T* unit_value(const UnitValue<T> (&table)[N], std::string_view units) {
  for (const auto& row : table)
    if (row.units == units) return &row.value;
  return nullptr;
}

// White space as text trimming knows it: ASCII blanks and separators, and the
// Unicode spaces.
bool is_space(UChar32 c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  if (c < 0x80) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code points of a UTF-8 text; invalid bytes come out as U+FFFD.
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

void append_utf8(std::string& out, UChar32 c) {
  char b[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(b, len, 4, c, err);
  if (err) out += '?';
  else out.append(b, len);
}

void append_int(std::string& out, int64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

}  // namespace

// ----------------------------------------------------------------- names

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

// ------------------------------------------------------------------ plan

Plan::Plan(const std::vector<Style>& styles, const Options& opts, const std::vector<Fill>& fills,
           const std::vector<TextItem>& texts, const std::vector<ImageItem>& images) {
  if (!opts.units) throw Failure(INVALID_VALUE, "units: " + opts.units_text);
  units = units_name(*opts.units);
  const double* div = unit_value(UNIT_DIV, units);
  const double scale = opts.scale;
  // A zero, negative or infinite scale would write a collapsed, mirrored or
  // unreadable drawing.
  if (!std::isfinite(scale) || scale <= 0) throw Failure(INVALID_VALUE, "scale: " + Json(scale).dump());
  k = scale / *div;
  ku = k / static_cast<double>(Q);
  prec = *unit_value(PREC, units);

  // An unknown mode is handled as colour and width but reported as given.
  LayerMode lm = opts.layers;
  mode = opts.layers_text;
  if (lm == LayerMode::Auto) {
    const bool any = std::any_of(styles.begin(), styles.end(), [](const Style& s) { return !s.layer.empty(); });
    lm = any ? LayerMode::Pdf : LayerMode::ColorWidth;
    mode = any ? "pdf" : "color_width";
  }
  const bool pdf = lm == LayerMode::Pdf, color = lm == LayerMode::Color, single = lm == LayerMode::Single;

  style_attr.reserve(styles.size());
  for (const Style& s : styles) {
    StyleAttr a;
    const auto [aci, exact] = rgb_to_aci(s.rgb);
    a.aci = aci;
    if (!exact) a.tc = rgb_int(s.rgb);
    a.lw = lineweight(s.width_mm);
    if (s.dash_mm && !s.dash_mm->empty()) {
      std::vector<double> pat;
      pat.reserve(s.dash_mm->size());
      for (double d : *s.dash_mm) pat.push_back(round_to(d * k, 6));
      auto it = ltype_of.find(pat);
      if (it == ltype_of.end()) {
        std::string name = "PDF_DASH_" + std::to_string(ltypes.size() + 1);
        ltypes.push_back({name, pat});
        it = ltype_of.emplace(std::move(pat), std::move(name)).first;
      }
      a.ltype = it->second;
    }
    const std::string cname = colour_name(s.rgb);
    if (pdf) {
      a.layer = s.layer.empty() ? "PDF_" + cname : layer_safe(s.layer);
      layer(a.layer, 7, std::nullopt, -3);
      a.is_explicit = true;
    } else if (color) {
      a.layer = layer_safe(cname);
      layer(a.layer, a.aci, a.tc, -3);
    } else if (single) {
      a.layer = "PDF_GEOMETRY";
      layer(a.layer, 7, std::nullopt, -3);
      a.is_explicit = true;
    } else if (s.wide) {
      // The width lives on the entities: one layer per colour.
      a.layer = layer_safe(cname);
      layer(a.layer, a.aci, a.tc, -3);
      a.lw = -3;
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "_%.2f", a.lw / 100.0);
      a.layer = layer_safe(cname + buf);
      layer(a.layer, a.aci, a.tc, a.lw);
    }
    style_attr.push_back(std::move(a));
  }

  fill_layer.reserve(fills.size());
  for (const Fill& f : fills) {
    std::string name;
    if (pdf && !f.layer.empty()) name = layer_safe(f.layer);
    else if (single) name = "PDF_HATCH";
    else name = layer_safe("HATCH_" + colour_name(f.rgb));
    const auto [aci, exact] = rgb_to_aci(f.rgb);
    if (pdf) layer(name, 7, std::nullopt, -3);
    else layer(name, aci, exact ? std::nullopt : std::optional<int>(rgb_int(f.rgb)), -3);
    fill_layer.push_back(std::move(name));
  }

  if (!texts.empty()) layer("PDF_TEXT", 7, std::nullopt, -3);
  for (const ImageItem& im : images) layer(im.layer.value_or("PDF_IMAGES"), 7, std::nullopt, -3);
}

void Plan::layer(const std::string& name, int aci, std::optional<int> tc, int lw) {
  if (layer_index_.count(name)) return;
  layer_index_.emplace(name, layers.size());
  layers.push_back({name, aci, tc, lw});
}

const PlanLayer* Plan::find_layer(std::string_view name) const {
  auto it = layer_index_.find(std::string(name));
  return it == layer_index_.end() ? nullptr : &layers[it->second];
}

std::string Plan::ent_attrs(int64_t style_id, bool truecolor, bool lw) const {
  if (style_id < 0 || static_cast<size_t>(style_id) >= style_attr.size())
    throw Failure(INVALID_VALUE, "unknown style id " + std::to_string(style_id));
  const StyleAttr& a = style_attr[static_cast<size_t>(style_id)];
  std::string s = "8\n" + a.layer + "\n";
  if (a.ltype) s += "6\n" + *a.ltype + "\n";
  if (a.is_explicit) {
    s += "62\n" + std::to_string(a.aci) + "\n";
    if (a.tc && truecolor) s += "420\n" + std::to_string(*a.tc) + "\n";
    if (lw) s += "370\n" + std::to_string(a.lw) + "\n";
  }
  return s;
}

// ------------------------------------------------------------------ sink

namespace {

// Code page 1252 byte of a code point above 0x7F, or 0 when it has none.
unsigned char cp1252_byte(UChar32 c) {
  if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
  struct Pair {
    UChar32 cp;
    unsigned char byte;
  };
  static constexpr Pair HIGH[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
      {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
      {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
      {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
      {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
      {0x017E, 0x9E}, {0x0178, 0x9F},
  };
  for (const auto& p : HIGH)
    if (p.cp == c) return p.byte;
  return 0;
}

}  // namespace

std::string encodable_name(std::string_view name, Encoding enc) {
  if (enc == Encoding::Utf8 ||
      std::none_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
    return std::string(name);
  std::string out;
  for (UChar32 c : decode_utf8(name)) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (enc == Encoding::Cp1252 && cp1252_byte(c)) append_utf8(out, c);
    else out += '_';
  }
  return out;
}

void DxfSink::write(std::string_view utf8) {
  std::string_view out = utf8;
  // Every byte written passes here: an OR over all of them (which
  // vectorises) tells whether any lies outside ASCII.
  unsigned char any = 0;
  for (char ch : utf8) any |= static_cast<unsigned char>(ch);
  if (any & 0x80) {
    scratch_.clear();
    scratch_.reserve(utf8.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(utf8.size());
    while (i < n) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(utf8.data(), i, n, c);
      if (c < 0) {
        scratch_ += '?';
      } else if (c < 0x80) {
        scratch_ += static_cast<char>(c);
      } else if (enc == Encoding::Utf8) {
        scratch_.append(utf8.data() + start, static_cast<size_t>(i - start));
      } else if (enc == Encoding::Cp1252) {
        const unsigned char b = cp1252_byte(c);
        scratch_ += b ? static_cast<char>(b) : '?';
      } else {
        scratch_ += '?';
      }
    }
    out = scratch_;
  }
  if (file) {
    if (std::fwrite(out.data(), 1, out.size(), file) != out.size())
      throw Failure(IO_ERROR, std::string("write failed: ") + std::strerror(errno));
  } else if (collect) {
    collect->append(out);
  }
}

// ---------------------------------------------------------------- stream

namespace {

constexpr double P10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr uint64_t U10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Fixed point with `prec` (0..9) decimals into `p` (room for 32 characters),
// exactly as "%.*f" would write it. Gives the end, or null when the value
// needs the general path (huge, not finite, or too near a rounding half).
char* fast_fixed(char* p, double v, int prec) {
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

}  // namespace

namespace detail {

void append_fixed(std::string& out, double v, int prec) {
  char b[512];
  char* e = fast_fixed(b, v, prec);
  if (!e) e = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, prec).ptr;
  out.append(b, e);
}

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

}  // namespace detail

int64_t count_stream(const EntitySet& entities, const std::vector<int64_t>& dots,
                     const std::vector<TextItem>& texts) {
  int64_t n = 0;
  for (const auto& [sid, recs] : entities) n += static_cast<int64_t>(recs.size());
  return n + static_cast<int64_t>(dots.size() / 4) + static_cast<int64_t>(texts.size());
}

namespace {

constexpr size_t CHUNK = 4000000;  // characters buffered before a write

// The stream's output buffer: raw appends with one room check each, grown
// only when a single entity needs more than the slack above CHUNK.
class ChunkBuf {
 public:
  ChunkBuf() { grow(CHUNK + 65536); }
  size_t size() const { return static_cast<size_t>(p_ - store_.data()); }
  std::string_view view() const { return {store_.data(), size()}; }
  void clear() { p_ = store_.data(); }

  void put(const char* s, size_t n) {
    room(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  // A literal, its length known at compile time.
  template <size_t N>
  void lit(const char (&s)[N]) { put(s, N - 1); }
  void ch(char c) {
    room(1);
    *p_++ = c;
  }
  void integer(int64_t v) {
    room(24);
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  // Upper-case hexadecimal without leading zeros.
  void hex(int64_t v) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    room(16);
    char b[16];
    int n = 0;
    auto u = static_cast<uint64_t>(v);
    do {
      b[n++] = DIGITS[u & 15];
      u >>= 4;
    } while (u);
    while (n) *p_++ = b[--n];
  }
  void fixed(double v, int prec) {
    room(32);
    if (char* e = fast_fixed(p_, v, prec)) {
      p_ = e;
      return;
    }
    room(512);
    p_ = std::to_chars(p_, p_ + 512, v, std::chars_format::fixed, prec).ptr;
  }

 private:
  void room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  void grow(size_t n) {
    const size_t used = p_ ? size() : 0;
    store_.resize(std::max(store_.size() * 2, used + n + 65536));
    p_ = store_.data() + used;
    end_ = store_.data() + store_.size();
  }

  std::vector<char> store_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

enum Kind { K_LINE, K_PL, K_WPL, K_DONUT, K_CIRCLE, K_ARC, K_POINT, K_TEXT, K_COUNT };
constexpr const char* KIND_NAMES[K_COUNT] = {"line", "pl", "wpl", "donut", "circle", "arc", "point", "text"};

// Writes entity text into the chunk buffer; one attribute text per style,
// made up front.
class EntityWriter {
 public:
  EntityWriter(DxfSink& sink, const Plan& plan, int64_t first_handle, std::string_view owner,
               bool r12, bool truecolor, bool unicode_text)
      : sink_(sink), plan_(plan), handle_(first_handle), owner_(owner), r12_(r12),
        truecolor_(truecolor && !r12), escape_(r12 || !unicode_text), prec_(plan.prec),
        ku_(plan.ku) {
    attrs_.reserve(plan.style_attr.size());
    layers_.reserve(plan.style_attr.size());
    for (size_t sid = 0; sid < plan.style_attr.size(); ++sid) {
      std::string a = plan.ent_attrs(static_cast<int64_t>(sid), truecolor_, !r12_);
      // The layer line comes first: "8", the name.
      const std::string& name = plan.style_attr[sid].layer;
      layers_.push_back(encodable_name(name, sink.enc));
      a.replace(2, name.size(), layers_.back());
      attrs_.push_back(r12_ ? a : "330\n" + owner_ + "\n100\nAcDbEntity\n" + a);
    }
  }

  void entity(int64_t sid, const Entity& e) {
    switch (e.kind) {
      case EntityKind::Line:
        head("LINE", sid);
        if (!r12_) b_.lit("100\nAcDbLine\n");
        xyz(10, e.x1, e.y1);
        xyz(11, e.x2, e.y2);
        ++counts_[K_LINE];
        break;
      case EntityKind::Pl:
      case EntityKind::Wpl:
        polyline(sid, e.pts.data(), e.pts.size() / 2, e.bulges.empty() ? nullptr : e.bulges.data(),
                 e.bulges.size(), e.closed, e.kind == EntityKind::Wpl ? e.width : 0.0);
        ++counts_[e.kind == EntityKind::Pl ? K_PL : K_WPL];
        break;
      case EntityKind::Donut: {
        // Two half circles of bulge 1 through the ends of a diameter.
        const double pts[4] = {e.cx - e.r, e.cy, e.cx + e.r, e.cy};
        const double bulges[2] = {1.0, 1.0};
        polyline(sid, pts, 2, bulges, 2, true, e.width);
        ++counts_[K_DONUT];
        break;
      }
      case EntityKind::Circle:
        head("CIRCLE", sid);
        if (!r12_) b_.lit("100\nAcDbCircle\n");
        xyz(10, e.cx, e.cy);
        b_.lit("40\n");
        grid(e.r);
        ++counts_[K_CIRCLE];
        break;
      case EntityKind::Arc:
        head("ARC", sid);
        if (!r12_) b_.lit("100\nAcDbCircle\n");
        xyz(10, e.cx, e.cy);
        b_.lit("40\n");
        grid(e.r);
        if (!r12_) b_.lit("100\nAcDbArc\n");
        b_.lit("50\n");
        angle(e.start);
        b_.lit("51\n");
        angle(e.end);
        ++counts_[K_ARC];
        break;
    }
  }

  void point(int64_t x, int64_t y, int64_t sid) {
    head("POINT", sid);
    if (!r12_) b_.lit("100\nAcDbPoint\n");
    xyz(10, static_cast<double>(x), static_cast<double>(y));
    ++counts_[K_POINT];
  }

  void text(const TextItem& t) {
    const auto [aci, exact] = rgb_to_aci(t.rgb);
    b_.lit("0\nTEXT\n");
    if (!r12_) {
      b_.lit("5\n");
      b_.hex(handle_++);
      b_.lit("\n330\n");
      b_.put(owner_);
      b_.lit("\n100\nAcDbEntity\n");
    }
    b_.lit("8\nPDF_TEXT\n62\n");
    b_.integer(aci);
    b_.ch('\n');
    if (truecolor_ && !exact) {
      b_.lit("420\n");
      b_.integer(rgb_int(t.rgb));
      b_.ch('\n');
    }
    if (!r12_) b_.lit("100\nAcDbText\n");
    const double k = plan_.k;
    b_.lit("10\n"), num(t.x * k), b_.lit("20\n"), num(t.y * k), b_.lit("30\n0.0\n");
    b_.lit("40\n"), num(t.h * k);
    b_.lit("1\n");
    b_.put(detail::txt_escape(t.text, escape_));
    b_.ch('\n');
    if (std::fabs(t.rot) > 0.01 && std::fabs(t.rot - 360.0) > 0.01) {
      b_.lit("50\n");
      b_.fixed(t.rot, 4);
      b_.ch('\n');
    }
    if (std::fabs(t.wf - 1.0) > 0.005) {
      b_.lit("41\n");
      b_.fixed(t.wf, 4);
      b_.ch('\n');
    }
    if (t.bold) b_.lit("7\nPDF_ARIAL_BOLD\n");
    else b_.lit("7\nPDF_ARIAL\n");
    if (t.x2) {
      b_.lit("72\n5\n");
      b_.lit("11\n"), num(*t.x2 * k), b_.lit("21\n"), num(t.y2.value_or(t.y) * k), b_.lit("31\n0.0\n");
    }
    if (!r12_) b_.lit("100\nAcDbText\n");
    ++counts_[K_TEXT];
  }

  void flush_if_full() {
    if (b_.size() > CHUNK) flush();
  }
  void flush() {
    if (b_.size()) sink_.write(b_.view());
    b_.clear();
  }

  StreamResult result(int64_t first_handle) const {
    StreamResult r;
    r.handles = r12_ ? 0 : handle_ - first_handle;
    for (int i = 0; i < K_COUNT; ++i)
      if (counts_[i]) r.counts[KIND_NAMES[i]] = counts_[i];
    return r;
  }

 private:
  const std::string& attrs(int64_t sid) const {
    if (sid < 0 || static_cast<size_t>(sid) >= attrs_.size())
      throw Failure(INVALID_VALUE, "unknown style id " + std::to_string(sid));
    return attrs_[static_cast<size_t>(sid)];
  }

  template <size_t N>
  void head(const char (&name)[N], int64_t sid) {
    const std::string& a = attrs(sid);
    b_.lit("0\n");
    b_.lit(name);
    if (!r12_) {
      b_.lit("\n5\n");
      b_.hex(handle_++);
    }
    b_.ch('\n');
    b_.put(a);
  }

  void num(double v) {
    b_.fixed(v, prec_);
    b_.ch('\n');
  }
  void grid(double v) { num(v * ku_); }
  // A point in grid units under codes c, c + 10 and a zero z under c + 20.
  void xyz(int c, double x, double y) {
    code(c), grid(x), code(c + 10), grid(y), code(c + 20), b_.lit("0.0\n");
  }
  void code(int c) {
    b_.integer(c);
    b_.ch('\n');
  }
  // Degrees reduced into [0, 360).
  void angle(double a) {
    double r = std::fmod(a, 360.0);
    if (r < 0) r += 360.0;
    if (r >= 360.0) r = 0.0;
    b_.fixed(r, 6);
    b_.ch('\n');
  }

  // pts: n vertices (x, y) in grid units; bulges: nb values or null; width 0
  // means none.
  void polyline(int64_t sid, const double* pts, size_t n, const double* bulges, size_t nb,
                bool closed, double width) {
    if (!r12_) {
      head("LWPOLYLINE", sid);
      b_.lit("100\nAcDbPolyline\n90\n");
      b_.integer(static_cast<int64_t>(n));
      if (closed) b_.lit("\n70\n1\n");
      else b_.lit("\n70\n0\n");
      if (width != 0) b_.lit("43\n"), grid(width);
      for (size_t j = 0; j < n; ++j) {
        b_.lit("10\n"), grid(pts[2 * j]), b_.lit("20\n"), grid(pts[2 * j + 1]);
        bulge(bulges, nb, j);
      }
      return;
    }
    head("POLYLINE", sid);
    if (closed) b_.lit("66\n1\n70\n1\n");
    else b_.lit("66\n1\n70\n0\n");
    b_.lit("10\n0.0\n20\n0.0\n30\n0.0\n");
    if (width != 0) b_.lit("40\n"), grid(width), b_.lit("41\n"), grid(width);
    const std::string& layer = layers_[static_cast<size_t>(sid)];
    for (size_t j = 0; j < n; ++j) {
      b_.lit("0\nVERTEX\n8\n"), b_.put(layer), b_.ch('\n');
      xyz(10, pts[2 * j], pts[2 * j + 1]);
      bulge(bulges, nb, j);
    }
    b_.lit("0\nSEQEND\n8\n"), b_.put(layer), b_.ch('\n');
  }

  void bulge(const double* bulges, size_t nb, size_t j) {
    if (!bulges || j >= nb || bulges[j] == 0) return;
    b_.lit("42\n");
    b_.fixed(bulges[j], 8);
    b_.ch('\n');
  }

  DxfSink& sink_;
  const Plan& plan_;
  int64_t handle_;
  std::string owner_;
  bool r12_, truecolor_, escape_;
  int prec_;
  double ku_;
  std::vector<std::string> attrs_;   // by style id
  std::vector<std::string> layers_;  // by style id, as the file can hold them
  ChunkBuf b_;
  int64_t counts_[K_COUNT] = {};
};

}  // namespace

namespace {

// Stable sort of `w` by its high 32 bits, of which the low `bits` can be
// set: least significant digit first, 11 bits per pass, a pass skipped when
// all words share its digit. Words whose low halves arrive ascending come out
// ascending as whole words.
void radix_sort_high(std::vector<uint64_t>& w, int bits) {
  constexpr int DIGIT = 11;
  constexpr size_t BUCKETS = size_t{1} << DIGIT;
  std::vector<uint64_t> tmp;
  std::vector<size_t> count(BUCKETS);
  for (int shift = 32; shift < 32 + bits; shift += DIGIT) {
    std::fill(count.begin(), count.end(), 0);
    for (uint64_t x : w) ++count[(x >> shift) & (BUCKETS - 1)];
    if (count[(w.front() >> shift) & (BUCKETS - 1)] == w.size()) continue;
    size_t at = 0;
    for (size_t& c : count) at += std::exchange(c, at);
    if (tmp.empty()) tmp.resize(w.size());
    for (uint64_t x : w) tmp[count[(x >> shift) & (BUCKETS - 1)]++] = x;
    w.swap(tmp);
  }
}

// The order in which entity records are written: by paint order, then style
// (groups come in style id order), then index within the style.
//
// Held as one 64-bit word per record when the paint orders span less than
// 2^32 and (group, index) packs into 32 bits, as on any real page: the paint
// order minus the smallest in the high half, group and index in the low
// half. The words then sort as the triples do, and since they are made in
// (group, index) order a radix sort on the high half alone orders them.
// Otherwise the triples themselves are sorted.
class EntityOrder {
 public:
  explicit EntityOrder(const std::vector<const std::vector<Entity>*>& groups) {
    size_t total = 0, longest = 0;
    for (const auto* recs : groups) {
      total += recs->size();
      longest = std::max(longest, recs->size());
    }
    if (total == 0) return;
    const int group_bits = std::bit_width(groups.size() - 1);
    idx_bits_ = std::bit_width(longest - 1);
    // One pass over the records: paint orders into the words, and their range.
    words_.reserve(total);
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const auto* recs : groups)
      for (const Entity& e : *recs) {
        words_.push_back(static_cast<uint64_t>(e.seq));
        lo = std::min(lo, e.seq), hi = std::max(hi, e.seq);
      }
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (group_bits + idx_bits_ <= 32 && idx_bits_ < 32 && span <= UINT32_MAX) {
      size_t at = 0;
      for (size_t g = 0; g < groups.size(); ++g)
        for (size_t i = 0; i < groups[g]->size(); ++i, ++at)
          words_[at] = (words_[at] - static_cast<uint64_t>(lo)) << 32 | (uint64_t{g} << idx_bits_) | i;
      if (!std::is_sorted(words_.begin(), words_.end())) radix_sort_high(words_, std::bit_width(span));
      return;
    }
    std::vector<uint64_t>().swap(words_);
    keys_.reserve(total);
    for (size_t g = 0; g < groups.size(); ++g) {
      const auto& recs = *groups[g];
      for (size_t i = 0; i < recs.size(); ++i)
        keys_.push_back({recs[i].seq, static_cast<uint32_t>(g), static_cast<uint32_t>(i)});
    }
    if (!std::is_sorted(keys_.begin(), keys_.end())) std::sort(keys_.begin(), keys_.end());
  }

  size_t size() const { return words_.empty() ? keys_.size() : words_.size(); }
  // Group and index of the i-th record to write.
  uint32_t group(size_t i) const {
    return words_.empty() ? keys_[i].ord : static_cast<uint32_t>(words_[i]) >> idx_bits_;
  }
  uint32_t index(size_t i) const {
    return words_.empty() ? keys_[i].idx
                          : static_cast<uint32_t>(words_[i]) & ((uint32_t{1} << idx_bits_) - 1);
  }

 private:
  struct Key {
    int64_t seq;
    uint32_t ord;
    uint32_t idx;
    bool operator<(const Key& o) const {
      if (seq != o.seq) return seq < o.seq;
      if (ord != o.ord) return ord < o.ord;
      return idx < o.idx;
    }
  };
  std::vector<uint64_t> words_;
  int idx_bits_ = 0;
  std::vector<Key> keys_;
};

}  // namespace

namespace detail {

StreamResult stream_entities(DxfSink& sink, const Plan& plan, const EntitySet& entities,
                             const std::vector<int64_t>& dots, const std::vector<TextItem>& texts,
                             int64_t first_handle, std::string_view owner, bool r12, bool truecolor,
                             bool unicode_text) {
  std::vector<int64_t> sids;
  std::vector<const std::vector<Entity>*> groups;
  sids.reserve(entities.size());
  groups.reserve(entities.size());
  for (const auto& [sid, recs] : entities) {
    sids.push_back(sid);
    groups.push_back(&recs);
  }
  EntityOrder order(groups);

  EntityWriter w(sink, plan, first_handle, owner, r12, truecolor, unicode_text);
  // Paint order jumps between styles, so records are visited out of memory
  // order and nearly every one is a cache and TLB miss. They are fetched in
  // batches two steps ahead of writing: the records of batch k + 2 and the
  // vertex arrays of batch k + 1 (known once their records have arrived)
  // while batch k is written. The fetches are plain loads in short loops, so
  // the processor keeps many misses in flight; prefetch hints measured far
  // worse (a processor may drop them, for one on pages missing from its
  // TLB). Only the lines of the batches in flight are held, whatever the
  // entity count.
  constexpr size_t BATCH = 64;
  auto rec = [&](size_t i) -> const Entity& { return (*groups[order.group(i)])[order.index(i)]; };
  const size_t nkeys = order.size();
  // A volatile read is performed even though its value goes unused.
  auto touch = [](const void* p) { (void)*static_cast<const volatile unsigned char*>(p); };
  auto fetch_records = [&](size_t b) {
    for (size_t i = b; i < std::min(b + BATCH, nkeys); ++i) {
      const char* p = reinterpret_cast<const char*>(&rec(i));
      touch(p), touch(p + 64), touch(p + 128), touch(p + sizeof(Entity) - 1);
    }
  };
  auto fetch_vertices = [&](size_t b) {
    for (size_t i = b; i < std::min(b + BATCH, nkeys); ++i) {
      const Entity& e = rec(i);
      if (e.kind == EntityKind::Pl || e.kind == EntityKind::Wpl) {
        if (!e.pts.empty()) touch(e.pts.data());
        if (!e.bulges.empty()) touch(e.bulges.data());
      }
    }
  };
  fetch_records(0), fetch_records(BATCH);
  fetch_vertices(0);
  for (size_t b = 0; b < nkeys; b += BATCH) {
    fetch_records(b + 2 * BATCH);
    fetch_vertices(b + BATCH);
    for (size_t i = b; i < std::min(b + BATCH, nkeys); ++i) {
      w.entity(sids[order.group(i)], rec(i));
      w.flush_if_full();
    }
  }
  order = EntityOrder({});
  for (size_t i = 0; i + 3 < dots.size(); i += 4) {
    w.point(dots[i], dots[i + 1], dots[i + 2]);
    w.flush_if_full();
  }
  for (const TextItem& t : texts) {
    w.text(t);
    w.flush_if_full();
  }
  w.flush();
  return w.result(first_handle);
}

}  // namespace detail

// ------------------------------------------------------------ file output

namespace {

// The temporary "<path>.part" file of a writer. Committing closes it, makes
// it durable and moves it onto the target in one step; until then the target
// is untouched. Dropped uncommitted (a failure), the partial file is removed.
class PartFile {
 public:
  explicit PartFile(std::string target) : target_(std::move(target)), part_(target_ + ".part") {
    file_ = std::fopen(part_.c_str(), "wb");
    if (!file_) throw Failure(IO_ERROR, part_ + ": " + std::strerror(errno));
  }
  ~PartFile() {
    if (file_) std::fclose(file_);
    if (!committed_) {
      std::error_code ec;
      std::filesystem::remove(part_, ec);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  std::FILE* file() const { return file_; }

  void commit() {
    std::FILE* f = file_;
    file_ = nullptr;
    const bool ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
    const int err = errno;
    if (std::fclose(f) != 0 || !ok) throw Failure(IO_ERROR, part_ + ": " + std::strerror(ok ? errno : err));
    std::error_code ec;
    std::filesystem::rename(part_, target_, ec);
    if (ec) throw Failure(IO_ERROR, target_ + ": " + ec.message());
    committed_ = true;
  }

 private:
  std::string target_, part_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

// Group-code text assembled in memory (R12 header, tables and fills).
struct Tags {
  std::string s;
  int prec = 3;
  // A line break in a value (a picture's layer name may hold one) would
  // break the group structure: CR and LF are written as blanks.
  Tags& tag(int code, std::string_view v) {
    append_int(s, code);
    s += '\n';
    const size_t at = s.size();
    s += v;
    std::replace_if(s.begin() + static_cast<std::ptrdiff_t>(at), s.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
    s += '\n';
    return *this;
  }
  Tags& tag(int code, int64_t v) {
    append_int(s, code);
    s += '\n';
    append_int(s, v);
    s += '\n';
    return *this;
  }
  Tags& tag(int code, int v) { return tag(code, static_cast<int64_t>(v)); }
  Tags& fix(int code, double v) {
    append_int(s, code);
    s += '\n';
    detail::append_fixed(s, v, prec);
    s += '\n';
    return *this;
  }
  // x, y and a zero z under codes c, c + 10, c + 20.
  Tags& point(int c, double x, double y) {
    fix(c, x).fix(c + 10, y);
    return tag(c + 20, "0.0");
  }
};


}  // namespace

namespace detail {

std::vector<std::array<PointD, 3>> triangulate(const Ring& ring) {
  std::vector<PointD> v;
  v.reserve(ring.size());
  for (size_t i = 0; i < ring.size(); ++i) {
    const PointD& p = ring[i];
    const PointD& prev = ring[i == 0 ? ring.size() - 1 : i - 1];
    if (!(p.x == prev.x && p.y == prev.y)) v.push_back(p);
  }
  std::vector<std::array<PointD, 3>> tris;
  if (v.size() < 3 || v.size() > 300) return tris;
  double area2 = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const PointD& a = v[i];
    const PointD& b = v[(i + 1) % v.size()];
    area2 += a.x * b.y - b.x * a.y;
  }
  if (area2 < 0) std::reverse(v.begin(), v.end());

  auto cross = [](const PointD& o, const PointD& p, const PointD& q) {
    return (p.x - o.x) * (q.y - o.y) - (p.y - o.y) * (q.x - o.x);
  };
  auto same = [](const PointD& p, const PointD& q) { return p.x == q.x && p.y == q.y; };

  int rounds = 0;
  while (v.size() > 3 && rounds++ < 20000) {
    bool removed = false;
    const size_t m = v.size();
    for (size_t i = 0; i < m && !removed; ++i) {
      const PointD& a = v[i == 0 ? m - 1 : i - 1];
      const PointD& b = v[i];
      const PointD& c = v[(i + 1) % m];
      const double cr = cross(a, b, c);
      if (cr < 0) continue;  // reflex corner
      if (cr == 0) {  // collinear or a zero-length edge: no triangle
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
        break;
      }
      bool ear = true;
      for (const PointD& q : v) {
        if (same(q, a) || same(q, b) || same(q, c)) continue;
        if (cross(a, b, q) >= 0 && cross(b, c, q) >= 0 && cross(c, a, q) >= 0) {
          ear = false;
          break;
        }
      }
      if (!ear) continue;
      tris.push_back({a, b, c});
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
    }
    if (!removed) return {};
  }
  if (v.size() == 3) tris.push_back({v[0], v[1], v[2]});
  return tris;
}

}  // namespace detail

// ------------------------------------------------------------------- R12

Json write_r12(const std::string& path, const Plan& plan, const EntitySet& entities,
               const std::vector<int64_t>& dots, const std::vector<Fill>& fills,
               const std::vector<TextItem>& texts, const Extents& ext) {
  if (plan.fill_layer.size() != fills.size())
    throw Failure(INVALID_VALUE, "the plan was made for other fills");
  Tags t;
  t.prec = plan.prec;
  t.tag(0, "SECTION").tag(2, "HEADER");
  t.tag(9, "$ACADVER").tag(1, "AC1009");
  t.tag(9, "$INSBASE").tag(10, "0.0").tag(20, "0.0").tag(30, "0.0");
  t.tag(9, "$EXTMIN").point(10, ext[0], ext[1]);
  t.tag(9, "$EXTMAX").point(10, ext[2], ext[3]);
  t.tag(9, "$LTSCALE").tag(40, "1.0");
  t.tag(0, "ENDSEC");

  t.tag(0, "SECTION").tag(2, "TABLES");
  t.tag(0, "TABLE").tag(2, "LTYPE").tag(70, static_cast<int64_t>(plan.ltypes.size()) + 1);
  t.tag(0, "LTYPE").tag(2, "CONTINUOUS").tag(70, 0).tag(3, "Solid line").tag(72, 65).tag(73, 0).tag(40, "0.0");
  for (const PlanLinetype& lt : plan.ltypes) {
    double total = 0;
    for (double d : lt.pattern) total += std::fabs(d);
    t.tag(0, "LTYPE").tag(2, lt.name).tag(70, 0).tag(3, "PDF dash").tag(72, 65);
    if (total == 0) {  // vanished at 6 decimals: declared as a solid line
      t.tag(73, 0).tag(40, "0.0");
      continue;
    }
    t.tag(73, static_cast<int64_t>(lt.pattern.size())).fix(40, total);
    for (size_t i = 0; i < lt.pattern.size(); ++i) t.fix(49, i % 2 ? -lt.pattern[i] : lt.pattern[i]);
  }
  t.tag(0, "ENDTAB");

  // Layers by name after "0". Characters ASCII cannot hold become "_" (a
  // "?" would make the name invalid); names that become equal are declared
  // once.
  std::vector<std::string> names;
  for (const PlanLayer& l : plan.layers)
    if (l.name != "0") names.push_back(l.name);
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, int>> decl;
  std::vector<std::string> seen{"0"};
  for (const std::string& n : names) {
    std::string a = encodable_name(n, Encoding::Ascii);
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    decl.emplace_back(a, plan.find_layer(n)->aci);
  }
  t.tag(0, "TABLE").tag(2, "LAYER").tag(70, static_cast<int64_t>(decl.size()) + 1);
  t.tag(0, "LAYER").tag(2, "0").tag(70, 0).tag(62, 7).tag(6, "CONTINUOUS");
  for (const auto& [n, aci] : decl) t.tag(0, "LAYER").tag(2, n).tag(70, 0).tag(62, aci).tag(6, "CONTINUOUS");
  t.tag(0, "ENDTAB");

  t.tag(0, "TABLE").tag(2, "STYLE").tag(70, 3);
  static constexpr std::pair<const char*, const char*> STYLES[] = {
      {"STANDARD", "txt"}, {"PDF_ARIAL", "arial.ttf"}, {"PDF_ARIAL_BOLD", "arialbd.ttf"}};
  for (const auto& [name, font] : STYLES)
    t.tag(0, "STYLE").tag(2, name).tag(70, 0).tag(40, "0.0").tag(41, "1.0").tag(50, "0.0").tag(71, 0)
        .tag(42, "2.5").tag(3, font).tag(4, "");
  t.tag(0, "ENDTAB").tag(0, "ENDSEC");
  t.tag(0, "SECTION").tag(2, "ENTITIES");

  PartFile part(path);
  DxfSink sink(part.file(), Encoding::Ascii);
  sink.write(t.s);
  t.s.clear();

  // Fills first, whatever their paint order: SOLID triangles for a single
  // ring that can be clipped, closed outlines otherwise.
  int64_t solids = 0;
  const double k = plan.k;
  for (size_t fi = 0; fi < fills.size(); ++fi) {
    const Fill& f = fills[fi];
    const std::string layer = encodable_name(plan.fill_layer[fi], Encoding::Ascii);
    const int aci = rgb_to_aci(f.rgb).first;
    for (const Ring& ring : f.polys) {
      if (ring.size() < 3) continue;
      if (f.polys.size() == 1) {
        const auto tris = detail::triangulate(ring);
        if (!tris.empty()) {
          for (const auto& tri : tris) {
            t.tag(0, "SOLID").tag(8, layer).tag(62, aci);
            t.point(10, tri[0].x * k, tri[0].y * k);
            t.point(11, tri[1].x * k, tri[1].y * k);
            t.point(12, tri[2].x * k, tri[2].y * k);
            t.point(13, tri[2].x * k, tri[2].y * k);
            ++solids;
          }
          continue;
        }
      }
      t.tag(0, "POLYLINE").tag(8, layer).tag(62, aci).tag(66, 1).tag(70, 1);
      t.tag(10, "0.0").tag(20, "0.0").tag(30, "0.0");
      for (const PointD& p : ring) t.tag(0, "VERTEX").tag(8, layer).point(10, p.x * k, p.y * k);
      t.tag(0, "SEQEND").tag(8, layer);
    }
    if (t.s.size() > CHUNK) {
      sink.write(t.s);
      t.s.clear();
    }
  }
  sink.write(t.s);

  StreamResult sr = detail::stream_entities(sink, plan, entities, dots, texts, 0, "", true, false, false);
  sink.write("0\nENDSEC\n0\nEOF\n");
  part.commit();
  Json counts = std::move(sr.counts);
  counts["solid"] = solids;
  return counts;
}

// ------------------------------------------------------- R2000 to R2018

namespace {

dxf::Release release_of(std::string_view name) {
  using dxf::Release;
  static constexpr std::pair<std::string_view, Release> RELEASES[] = {
      {"R2000", Release::R2000}, {"R2004", Release::R2004}, {"R2007", Release::R2007},
      {"R2010", Release::R2010}, {"R2013", Release::R2013}, {"R2018", Release::R2018}};
  for (const auto& [n, r] : RELEASES)
    if (n == name) return r;
  return Release::R2010;
}

// ASCII upper case, for comparing symbol names the way CAD programs do.
std::string fold_case(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Adds the plan's layers to the document, named as the file's encoding can
// hold them. Names that CAD programs cannot tell apart (equal but for ASCII
// case, or equal once encoded) are declared once; the entities that name a
// later one find the first.
void add_layers(dxf::Document& doc, const Plan& plan, Encoding enc, bool truecolor) {
  std::unordered_set<std::string> seen{"0"};
  for (const PlanLayer& pl : plan.layers) {
    std::string name = encodable_name(pl.name, enc);
    if (!seen.insert(fold_case(name)).second) continue;
    dxf::Layer l;
    l.name = std::move(name);
    l.colour = pl.aci;
    if (pl.tc && truecolor) l.true_colour = static_cast<uint32_t>(*pl.tc);
    if (pl.lw >= 0) l.lineweight = pl.lw;
    doc.add_layer(l);
  }
}

}  // namespace

namespace detail {

Spliced splice(dxf::Document& doc, int64_t n) {
  // The stream's n handles, with 64 unused on either side, so whatever the
  // document makes later (serialisation included) lies above them.
  Spliced sp;
  sp.first_handle = static_cast<int64_t>(doc.new_handle()) + 64;
  doc.set_next_handle(static_cast<dxf::Handle>(sp.first_handle + n + 64));
  sp.owner = dxf::hex(doc.modelspace_handle());

  dxf::DxfText dt = dxf::serialise(doc);
  sp.text = std::move(dt.text);
  sp.cut = dxf::find_entities_end(sp.text);
  if (sp.cut == std::string_view::npos) throw Failure(INVALID_VALUE, "document without an ENTITIES section");
  // $HANDSEED (in the header, before the cut) must lie above every streamed
  // handle.
  if (dt.handseed_len && dt.handseed_at + dt.handseed_len <= sp.cut) {
    const std::string value = sp.text.substr(dt.handseed_at, dt.handseed_len);
    const auto seed = static_cast<int64_t>(std::strtoull(value.c_str(), nullptr, 16));
    if (seed < sp.first_handle + n + 1) {
      const std::string raised = dxf::hex(static_cast<dxf::Handle>(sp.first_handle + n + 64));
      sp.text.replace(dt.handseed_at, dt.handseed_len, raised);
      sp.cut = sp.cut + raised.size() - dt.handseed_len;
    }
  }
  return sp;
}

}  // namespace detail

Json write_dxf(const std::string& path, const Plan& plan, const EntitySet& entities,
               const std::vector<int64_t>& dots, const std::vector<Fill>& fills,
               const std::vector<TextItem>& texts, const std::vector<ImageItem>& images,
               const Extents& ext, const std::string& version) {
  if (plan.fill_layer.size() != fills.size())
    throw Failure(INVALID_VALUE, "the plan was made for other fills");
  std::string_view release_name = "R2010";
  for (const auto& v : VERSIONS)
    if (v.key == version) release_name = v.release;
  const dxf::Release release = release_of(release_name);
  const bool truecolor = dxf::has_true_colour(release);
  const bool unicode_text = dxf::is_unicode(release);
  const Encoding enc = unicode_text ? Encoding::Utf8 : Encoding::Cp1252;
  const double k = plan.k;

  dxf::Document doc(release);
  doc.set_header("$INSUNITS", 70, static_cast<int64_t>(*unit_value(INSUNITS, plan.units)));
  doc.set_header("$MEASUREMENT", 70, int64_t{1});
  doc.set_header("$LUNITS", 70, int64_t{2});
  doc.set_header("$LTSCALE", 40, 1.0);
  doc.set_header("$PSLTSCALE", 70, int64_t{0});
  doc.set_header("$LWDISPLAY", 290, int64_t{1});
  doc.set_header("$EXTMIN", dxf::Vec3{ext[0], ext[1], 0});
  doc.set_header("$EXTMAX", dxf::Vec3{ext[2], ext[3], 0});
  doc.set_header("$LIMMIN", dxf::Vec2{ext[0], ext[1]});
  doc.set_header("$LIMMAX", dxf::Vec2{ext[2], ext[3]});

  doc.add_text_style("PDF_ARIAL", "arial.ttf");
  doc.add_text_style("PDF_ARIAL_BOLD", "arialbd.ttf");

  for (const PlanLinetype& lt : plan.ltypes) {
    std::vector<double> elements;
    double total = 0;
    for (size_t i = 0; i < lt.pattern.size(); ++i) {
      elements.push_back(i % 2 ? -lt.pattern[i] : lt.pattern[i]);
      total += std::fabs(lt.pattern[i]);
    }
    // A pattern that vanished at 6 decimals is declared as a solid line, so
    // the entities that name it still find it.
    if (total == 0) elements.clear();
    try {
      doc.add_linetype(lt.name, "PDF dash pattern", elements);
    } catch (const dxf::Error&) {
      // Refused (a pattern that cannot be written): the file goes without it.
    }
  }

  add_layers(doc, plan, enc, truecolor);

  doc.set_modelspace_extents({ext[0], ext[1], 0}, {ext[2], ext[3], 0});
  doc.set_modelspace_limits({ext[0], ext[1]}, {ext[2], ext[3]});
  try {
    const double w = ext[2] - ext[0], h = ext[3] - ext[1];
    const double aspect = w > 0 && h > 0 ? w / h : 1.0;
    doc.set_active_viewport({(ext[0] + ext[2]) / 2, (ext[1] + ext[3]) / 2}, 1.04 * h, aspect);
  } catch (const dxf::Error&) {
    // An empty page has no view to set; CAD programs zoom on opening.
  }

  // Hatches and pictures in paint order; at equal paint order fills first.
  struct Item {
    int64_t seq;
    int kind;  // 0 fill, 1 picture
    size_t index;
    bool operator<(const Item& o) const {
      return std::tie(seq, kind, index) < std::tie(o.seq, o.kind, o.index);
    }
  };
  std::vector<Item> items;
  for (size_t i = 0; i < fills.size(); ++i) items.push_back({fills[i].seq, 0, i});
  for (size_t i = 0; i < images.size(); ++i) items.push_back({images[i].seq, 1, i});
  std::sort(items.begin(), items.end());
  int64_t nhatch = 0, nimage = 0;
  std::map<std::string, size_t> defs;  // picture file -> image definition
  for (const Item& it : items) {
    if (it.kind == 0) {
      const Fill& f = fills[it.index];
      dxf::Hatch h;
      for (const Ring& ring : f.polys) {
        if (ring.size() < 3) continue;
        dxf::HatchPath boundary;
        boundary.reserve(ring.size());
        for (const PointD& p : ring) boundary.push_back({p.x * k, p.y * k});
        h.paths.push_back(std::move(boundary));
      }
      if (h.paths.empty()) continue;
      const auto [aci, exact] = rgb_to_aci(f.rgb);
      h.layer = encodable_name(plan.fill_layer[it.index], enc);
      h.colour = aci;
      if (!exact && truecolor) h.true_colour = static_cast<uint32_t>(rgb_int(f.rgb));
      h.style = 0;
      doc.add_hatch(h);
      ++nhatch;
    } else {
      const ImageItem& im = images[it.index];
      // A picture without pixels cannot be placed.
      if (im.w < 1 || im.h < 1) continue;
      auto d = defs.find(im.file);
      if (d == defs.end()) d = defs.emplace(im.file, doc.add_image_def(im.file, im.w, im.h)).first;
      dxf::Image img;
      img.layer = encodable_name(im.layer.value_or("PDF_IMAGES"), enc);
      img.def = d->second;
      img.insert = {im.bl.x * k, im.bl.y * k, 0};
      img.u = {(im.tr.x - im.tl.x) * k / im.w, (im.tr.y - im.tl.y) * k / im.w, 0};
      img.v = {(im.tl.x - im.bl.x) * k / im.h, (im.tl.y - im.bl.y) * k / im.h, 0};
      img.flags = 3;
      doc.add_image(img);
      ++nimage;
    }
  }
  if (!images.empty()) doc.set_raster_variables(0, 1, plan.units);

  const detail::Spliced sp = detail::splice(doc, count_stream(entities, dots, texts));
  PartFile part(path);
  DxfSink sink(part.file(), enc);
  sink.write(sp.head());
  StreamResult sr = detail::stream_entities(sink, plan, entities, dots, texts, sp.first_handle, sp.owner,
                                            false, truecolor, unicode_text);
  sink.write(sp.tail());
  part.commit();

  Json counts = std::move(sr.counts);
  counts["hatch"] = nhatch;
  counts["image"] = nimage;
  counts["layers"] = plan.layers.size();
  counts["dxf_version"] = dxf::release_name(release);
  return counts;
}

Json write_r2010(const std::string& path, const Plan& plan, const EntitySet& entities,
                 const std::vector<int64_t>& dots, const std::vector<Fill>& fills,
                 const std::vector<TextItem>& texts, const std::vector<ImageItem>& images,
                 const Extents& extents) {
  return write_dxf(path, plan, entities, dots, fills, texts, images, extents, "2010");
}

}  // namespace plotmill
