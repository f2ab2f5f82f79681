#include "core/writer.h"

#include "core/colour.h"
#include "platform/dxfdoc.h"
#include "platform/utf8.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cerrno>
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

namespace detail {

// x and y in fixed point with `prec` decimals under `code` and code + 10, a
// zero z under code + 20.
inline dxf::TagSink& tag_xy(dxf::TagSink& out, int code, double x, double y, int prec) {
  return out.tag_fixed(code, x, prec).tag_fixed(code + 10, y, prec).tag(code + 20, "0.0");
}

// The tags every entity of style `a` carries after its head: layer (8) named
// `layer`, linetype (6) and, for explicit styles, ACI (62), true colour (420,
// when present and `truecolor`) and lineweight (370, when `lineweight`).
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

}  // namespace detail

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
  dxf::TagCollector out;
  detail::style_tags(out, a, a.layer, truecolor, lw);
  return out.text();
}

// ------------------------------------------------------------------ names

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

// ---------------------------------------------------------------- stream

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

}  // namespace detail

int64_t count_stream(const EntitySet& entities, const std::vector<int64_t>& dots,
                     const std::vector<TextItem>& texts) {
  int64_t n = 0;
  for (const auto& [sid, recs] : entities) n += static_cast<int64_t>(recs.size());
  return n + static_cast<int64_t>(dots.size() / 4) + static_cast<int64_t>(texts.size());
}

namespace {

enum Kind { K_LINE, K_PL, K_WPL, K_DONUT, K_CIRCLE, K_ARC, K_POINT, K_TEXT, K_COUNT };
constexpr const char* KIND_NAMES[K_COUNT] = {"line", "pl", "wpl", "donut", "circle", "arc", "point", "text"};

// Writes entities into the tag sink; the tags every entity of a style carries
// after its handle are made once per style, up front.
class EntityWriter {
 public:
  EntityWriter(dxf::TagSink& out, const Plan& plan, dxf::HandleBlock& handles, dxf::Handle owner,
               bool r12, bool truecolor, bool unicode_text)
      : out_(out), plan_(plan), handles_(handles), first_(handles.next()), owner_(owner), r12_(r12),
        truecolor_(truecolor && !r12), escape_(r12 || !unicode_text), prec_(plan.prec),
        ku_(plan.ku) {
    attrs_.reserve(plan.style_attr.size());
    layers_.reserve(plan.style_attr.size());
    for (const StyleAttr& a : plan.style_attr) {
      layers_.push_back(encodable_name(a.layer, out.encoding()));
      dxf::TagCollector tags;
      if (!r12_) tags.tag_handle(330, owner_).tag(100, "AcDbEntity");
      detail::style_tags(tags, a, layers_.back(), truecolor_, !r12_);
      attrs_.push_back(tags.text());
    }
  }

  void entity(int64_t sid, const Entity& e) {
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
        if (!r12_) out_.tag(100, "AcDbCircle");
        xyz(10, e.cx, e.cy);
        grid(40, e.r);
        ++counts_[K_CIRCLE];
        break;
      case EntityKind::Arc:
        head("ARC", sid);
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

  void point(int64_t x, int64_t y, int64_t sid) {
    head("POINT", sid);
    if (!r12_) out_.tag(100, "AcDbPoint");
    xyz(10, static_cast<double>(x), static_cast<double>(y));
    ++counts_[K_POINT];
  }

  void text(const TextItem& t) {
    const auto [aci, exact] = rgb_to_aci(t.rgb);
    out_.tag(0, "TEXT");
    if (!r12_) out_.tag_handle(5, handles_.take()).tag_handle(330, owner_).tag(100, "AcDbEntity");
    out_.tag(8, "PDF_TEXT").tag_int(62, aci);
    if (truecolor_ && !exact) out_.tag_int(420, rgb_int(t.rgb));
    if (!r12_) out_.tag(100, "AcDbText");
    const double k = plan_.k;
    detail::tag_xy(out_, 10, t.x * k, t.y * k, prec_);
    out_.tag_fixed(40, t.h * k, prec_);
    out_.tag(1, detail::txt_escape(t.text, escape_));
    if (std::fabs(t.rot) > 0.01 && std::fabs(t.rot - 360.0) > 0.01) out_.tag_fixed(50, t.rot, 4);
    if (std::fabs(t.wf - 1.0) > 0.005) out_.tag_fixed(41, t.wf, 4);
    out_.tag(7, t.bold ? "PDF_ARIAL_BOLD" : "PDF_ARIAL");
    if (t.x2) {
      out_.tag_int(72, 5);
      detail::tag_xy(out_, 11, *t.x2 * k, t.y2.value_or(t.y) * k, prec_);
    }
    if (!r12_) out_.tag(100, "AcDbText");
    ++counts_[K_TEXT];
  }

  StreamResult result() const {
    StreamResult r;
    r.handles = r12_ ? 0 : static_cast<int64_t>(handles_.next() - first_);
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

  void head(std::string_view type, int64_t sid) {
    const std::string& a = attrs(sid);
    out_.tag(0, type);
    if (!r12_) out_.tag_handle(5, handles_.take());
    out_.tags(a);
  }

  // A length in grid units.
  void grid(int code, double v) { out_.tag_fixed(code, v * ku_, prec_); }
  // A point in grid units under codes c, c + 10 and a zero z under c + 20.
  void xyz(int c, double x, double y) { detail::tag_xy(out_, c, x * ku_, y * ku_, prec_); }
  // Degrees reduced into [0, 360).
  void angle(int code, double a) {
    double r = std::fmod(a, 360.0);
    if (r < 0) r += 360.0;
    if (r >= 360.0) r = 0.0;
    out_.tag_fixed(code, r, 6);
  }

  // pts: n vertices (x, y) in grid units; bulges: nb values or null; width 0
  // means none.
  void polyline(int64_t sid, const double* pts, size_t n, const double* bulges, size_t nb,
                bool closed, double width) {
    if (!r12_) {
      head("LWPOLYLINE", sid);
      out_.tag(100, "AcDbPolyline").tag_int(90, static_cast<int64_t>(n)).tag_int(70, closed ? 1 : 0);
      if (width != 0) grid(43, width);
      for (size_t j = 0; j < n; ++j) {
        grid(10, pts[2 * j]), grid(20, pts[2 * j + 1]);
        bulge(bulges, nb, j);
      }
      return;
    }
    head("POLYLINE", sid);
    out_.tag_int(66, 1).tag_int(70, closed ? 1 : 0);
    out_.tag(10, "0.0").tag(20, "0.0").tag(30, "0.0");
    if (width != 0) grid(40, width), grid(41, width);
    const std::string& layer = layers_[static_cast<size_t>(sid)];
    for (size_t j = 0; j < n; ++j) {
      out_.tag(0, "VERTEX").tag(8, layer);
      xyz(10, pts[2 * j], pts[2 * j + 1]);
      bulge(bulges, nb, j);
    }
    out_.tag(0, "SEQEND").tag(8, layer);
  }

  void bulge(const double* bulges, size_t nb, size_t j) {
    if (!bulges || j >= nb || bulges[j] == 0) return;
    out_.tag_fixed(42, bulges[j], 8);
  }

  dxf::TagSink& out_;
  const Plan& plan_;
  dxf::HandleBlock& handles_;
  dxf::Handle first_, owner_;
  bool r12_, truecolor_, escape_;
  int prec_;
  double ku_;
  std::vector<std::string> attrs_;   // by style id
  std::vector<std::string> layers_;  // by style id, as the file can hold them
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

StreamResult stream_entities(dxf::TagSink& out, const Plan& plan, const EntitySet& entities,
                             const std::vector<int64_t>& dots, const std::vector<TextItem>& texts,
                             dxf::HandleBlock& handles, dxf::Handle owner, bool r12, bool truecolor,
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

  EntityWriter w(out, plan, handles, owner, r12, truecolor, unicode_text);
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
      out.flush_if_full();
    }
  }
  order = EntityOrder({});
  for (size_t i = 0; i + 3 < dots.size(); i += 4) {
    w.point(dots[i], dots[i + 1], dots[i + 2]);
    out.flush_if_full();
  }
  for (const TextItem& t : texts) {
    w.text(t);
    out.flush_if_full();
  }
  return w.result();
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

  // Writes bytes to the file; throws Failure(IO_ERROR) when that fails.
  void write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      throw Failure(IO_ERROR, std::string("write failed: ") + std::strerror(errno));
  }
  // The file as a tag sink's output.
  dxf::TagSink::Output output() {
    return [this](std::string_view bytes) { write(bytes); };
  }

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

namespace {

// The header and tables of an R12 file.
void r12_tables(dxf::TagSink& t, const Plan& plan, const Extents& ext) {
  const int prec = plan.prec;
  t.tag(0, "SECTION").tag(2, "HEADER");
  t.tag(9, "$ACADVER").tag(1, "AC1009");
  t.tag(9, "$INSBASE").tag(10, "0.0").tag(20, "0.0").tag(30, "0.0");
  detail::tag_xy(t.tag(9, "$EXTMIN"), 10, ext[0], ext[1], prec);
  detail::tag_xy(t.tag(9, "$EXTMAX"), 10, ext[2], ext[3], prec);
  t.tag(9, "$LTSCALE").tag(40, "1.0");
  t.tag(0, "ENDSEC");

  t.tag(0, "SECTION").tag(2, "TABLES");
  t.tag(0, "TABLE").tag(2, "LTYPE").tag_int(70, static_cast<int64_t>(plan.ltypes.size()) + 1);
  t.tag(0, "LTYPE").tag(2, "CONTINUOUS").tag_int(70, 0).tag(3, "Solid line").tag_int(72, 65).tag_int(73, 0)
      .tag(40, "0.0");
  for (const PlanLinetype& lt : plan.ltypes) {
    double total = 0;
    for (double d : lt.pattern) total += std::fabs(d);
    t.tag(0, "LTYPE").tag(2, lt.name).tag_int(70, 0).tag(3, "PDF dash").tag_int(72, 65);
    if (total == 0) {  // vanished at 6 decimals: declared as a solid line
      t.tag_int(73, 0).tag(40, "0.0");
      continue;
    }
    t.tag_int(73, static_cast<int64_t>(lt.pattern.size())).tag_fixed(40, total, prec);
    for (size_t i = 0; i < lt.pattern.size(); ++i)
      t.tag_fixed(49, i % 2 ? -lt.pattern[i] : lt.pattern[i], prec);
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
  t.tag(0, "TABLE").tag(2, "LAYER").tag_int(70, static_cast<int64_t>(decl.size()) + 1);
  t.tag(0, "LAYER").tag(2, "0").tag_int(70, 0).tag_int(62, 7).tag(6, "CONTINUOUS");
  for (const auto& [n, aci] : decl)
    t.tag(0, "LAYER").tag(2, n).tag_int(70, 0).tag_int(62, aci).tag(6, "CONTINUOUS");
  t.tag(0, "ENDTAB");

  t.tag(0, "TABLE").tag(2, "STYLE").tag_int(70, 3);
  static constexpr std::pair<const char*, const char*> STYLES[] = {
      {"STANDARD", "txt"}, {"PDF_ARIAL", "arial.ttf"}, {"PDF_ARIAL_BOLD", "arialbd.ttf"}};
  for (const auto& [name, font] : STYLES)
    t.tag(0, "STYLE").tag(2, name).tag_int(70, 0).tag(40, "0.0").tag(41, "1.0").tag(50, "0.0").tag_int(71, 0)
        .tag(42, "2.5").tag(3, font).tag(4, "");
  t.tag(0, "ENDTAB").tag(0, "ENDSEC");
}

// Fills, whatever their paint order: SOLID triangles for a single ring that
// can be clipped, closed outlines otherwise. Gives the number of SOLIDs.
int64_t r12_fills(dxf::TagSink& t, const Plan& plan, const std::vector<Fill>& fills) {
  int64_t solids = 0;
  const double k = plan.k;
  const int prec = plan.prec;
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
            t.tag(0, "SOLID").tag(8, layer).tag_int(62, aci);
            detail::tag_xy(t, 10, tri[0].x * k, tri[0].y * k, prec);
            detail::tag_xy(t, 11, tri[1].x * k, tri[1].y * k, prec);
            detail::tag_xy(t, 12, tri[2].x * k, tri[2].y * k, prec);
            detail::tag_xy(t, 13, tri[2].x * k, tri[2].y * k, prec);
            ++solids;
          }
          continue;
        }
      }
      t.tag(0, "POLYLINE").tag(8, layer).tag_int(62, aci).tag_int(66, 1).tag_int(70, 1);
      t.tag(10, "0.0").tag(20, "0.0").tag(30, "0.0");
      for (const PointD& p : ring) detail::tag_xy(t.tag(0, "VERTEX").tag(8, layer), 10, p.x * k, p.y * k, prec);
      t.tag(0, "SEQEND").tag(8, layer);
    }
    t.flush_if_full();
  }
  return solids;
}

}  // namespace

Json write_r12(const std::string& path, const Plan& plan, const EntitySet& entities,
               const std::vector<int64_t>& dots, const std::vector<Fill>& fills,
               const std::vector<TextItem>& texts, const Extents& ext) {
  if (plan.fill_layer.size() != fills.size())
    throw Failure(INVALID_VALUE, "the plan was made for other fills");
  PartFile part(path);
  dxf::TagSink t(part.output(), Encoding::Ascii);
  r12_tables(t, plan, ext);
  t.tag(0, "SECTION").tag(2, "ENTITIES");
  const int64_t solids = r12_fills(t, plan, fills);
  dxf::HandleBlock no_handles;  // R12 entities have none
  StreamResult sr = detail::stream_entities(t, plan, entities, dots, texts, no_handles, 0, true, false, false);
  t.tag(0, "ENDSEC").tag(0, "EOF");
  t.flush();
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
  const Encoding enc = dxf::encoding_of(release);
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

  // The geometry is streamed into the document's ENTITIES section, on
  // handles the document reserves for it before it writes $HANDSEED.
  doc.reserve_stream_handles(static_cast<dxf::Handle>(count_stream(entities, dots, texts)));
  const dxf::Handle owner = doc.modelspace_handle();
  PartFile part(path);
  dxf::TagSink out(part.output(), enc);
  StreamResult sr;
  dxf::serialise(doc, out, [&](dxf::TagSink& s, dxf::HandleBlock& handles) {
    sr = detail::stream_entities(s, plan, entities, dots, texts, handles, owner, false, truecolor,
                                 unicode_text);
  });
  out.flush();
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
