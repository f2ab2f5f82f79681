// What the files of the DXF writer share; nothing outside src/core/writer/
// includes this.
#pragma once

#include "core/writer.h"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plotmill::writer_detail {

template <class T, size_t N>
const T* unit_value(const UnitValue<T> (&table)[N], std::string_view units) {
  for (const auto& row : table)
    if (row.units == units) return &row.value;
  return nullptr;
}

// x and y in fixed point with `prec` decimals under `code` and code + 10, a
// zero z under code + 20.
inline dxf::TagSink& tag_xy(dxf::TagSink& out, int code, double x, double y, int prec) {
  return out.tag_fixed(code, x, prec).tag_fixed(code + 10, y, prec).tag(code + 20, "0.0");
}

// The tags every entity of style `a` carries after its head: layer (8) named
// `layer`, linetype (6) and, for explicit styles, ACI (62), true colour (420,
// when present and `truecolor`) and lineweight (370, when `lineweight`).
void style_tags(dxf::TagSink& out, const StyleAttr& a, std::string_view layer, bool truecolor,
                bool lineweight);

// ------------------------------------------------------------ entity writer

enum Kind { K_LINE, K_PL, K_WPL, K_DONUT, K_CIRCLE, K_ARC, K_POINT, K_TEXT, K_MTEXT, K_COUNT };

// Writes entities into the tag sink; the tags every entity of a style carries
// after its handle are made once per style, up front. Outside R12 each
// entity takes the next handle of `handles` (not owned; it must outlive the
// writer) and names `owner` as its owner.
class EntityWriter {
 public:
  EntityWriter(dxf::TagSink& out, const Plan& plan, dxf::HandleBlock& handles, dxf::Handle owner,
               bool r12, bool truecolor, bool unicode_text);

  // One record of style `sid`; throws Failure(INVALID_VALUE) for a style the
  // plan does not know.
  void entity(int64_t sid, const Entity& e);
  // A dot at (x, y) in grid units.
  void point(int64_t x, int64_t y, int64_t sid);
  void text(const TextItem& t);
  // The lines of one paragraph as one MTEXT (not in R12).
  void mtext(std::span<const TextItem> lines);

  // The handles taken and the count per kind so far.
  StreamResult result() const;

 private:
  const std::string& attrs(int64_t sid) const;
  // The head of a TEXT or MTEXT: handle, owner, layer and colour of `t`.
  void text_head(std::string_view type, const TextItem& t);
  void head(std::string_view type, int64_t sid);
  // A length in grid units.
  void grid(int code, double v) { out_.tag_fixed(code, v * ku_, prec_); }
  // A point in grid units under codes c, c + 10 and a zero z under c + 20.
  void xyz(int c, double x, double y) { tag_xy(out_, c, x * ku_, y * ku_, prec_); }
  // Degrees reduced into [0, 360).
  void angle(int code, double a);
  // pts: n vertices (x, y) in grid units; bulges: nb values or null; width 0
  // means none.
  void polyline(int64_t sid, const double* pts, size_t n, const double* bulges, size_t nb,
                bool closed, double width);
  void bulge(const double* bulges, size_t nb, size_t j);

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

// ------------------------------------------------------------- entity order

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
  explicit EntityOrder(const std::vector<const std::vector<Entity>*>& groups);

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

// ------------------------------------------------------------- file output

// The temporary "<path>.part" file of a writer. Committing closes it, makes
// it durable and moves it onto the target in one step; until then the target
// is untouched. Dropped uncommitted (a failure), the partial file is removed.
// Opening and writing throw Failure(IO_ERROR).
class PartFile {
 public:
  explicit PartFile(std::string target);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Writes bytes to the file; throws Failure(IO_ERROR) when that fails.
  void write(std::string_view bytes);
  // The file as a tag sink's output.
  dxf::TagSink::Output output() {
    return [this](std::string_view bytes) { write(bytes); };
  }
  void commit();

 private:
  std::string target_, part_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

}  // namespace plotmill::writer_detail
