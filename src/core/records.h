// The records that pass between the engine's stages. Plain structs only; the
// stage functions live in their modules.
//
// Units are part of each field's description: paper millimetres (page as
// displayed, origin bottom-left, y up) or grid units (millimetres × Q, int64).
// Bulk data is held in flat arrays: segments as 4 int64 per row, points as
// 2 values per point.
#pragma once

#include "core/options.h"
#include "core/page_geom.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plotmill {

using Rgb = std::array<int, 3>;  // 0..255 each


// A distinct stroke look. A style id is the position in PagePrimitives::styles.
struct Style {
  Rgb rgb{0, 0, 0};
  double width_mm = 0;                         // 0 for hairlines
  std::optional<std::vector<double>> dash_mm;  // on/off lengths, absent = solid
  std::string layer;                           // optional-content layer or ""
  bool wide = false;                           // a style added for wide output
  bool glyphs = false;                         // a style added for the strokes of drawn labels
  // Round ends, kept only for strokes wider than MAX_LINEWEIGHT_MM: a
  // lineweight has no cap of its own, but such a stroke is written with
  // its width and its ends drawn.
  bool round_cap = false;
};

struct PointD {
  double x = 0, y = 0;
};
using Ring = std::vector<PointD>;  // n >= 3, first point not repeated

// A short list of ring or polygon starts (or ends), held in place up to
// three entries (one ring, or a ring with one hole, as most areas are): a
// page builds hundreds of thousands of them, so the list takes 16 bytes.
class Starts {
 public:
  Starts() = default;
  Starts(std::initializer_list<uint32_t> v) {
    for (uint32_t x : v) push_back(x);
  }
  Starts(const Starts& o) : w_(o.w_) {
    if (o.spilled()) set_more(new std::vector<uint32_t>(*o.more()));
  }
  Starts& operator=(const Starts& o) {
    if (this != &o) *this = Starts(o);
    return *this;
  }
  Starts(Starts&& o) noexcept : w_(o.w_) { o.w_[COUNT] = 0; }
  Starts& operator=(Starts&& o) noexcept {
    if (this != &o) {
      clear();
      w_ = o.w_;
      o.w_[COUNT] = 0;
    }
    return *this;
  }
  ~Starts() { clear(); }
  size_t size() const { return w_[COUNT]; }
  uint32_t operator[](size_t i) const { return spilled() ? (*more())[i] : w_[i]; }
  uint32_t back() const { return (*this)[size() - 1]; }
  void clear() {
    if (spilled()) delete more();
    w_[COUNT] = 0;
  }
  void push_back(uint32_t x) {
    const uint32_t n = w_[COUNT];
    if (n < IN_PLACE) {
      w_[n] = x;
    } else if (n == IN_PLACE) {
      auto all = std::make_unique<std::vector<uint32_t>>(w_.begin(), w_.begin() + IN_PLACE);
      all->push_back(x);
      set_more(all.release());
    } else {
      more()->push_back(x);
    }
    w_[COUNT] = n + 1;
  }

 private:
  // Up to three entries are held in place in w_[0 .. 2]; past three, w_[0]
  // and w_[1] hold the address of a block with all of them. w_[3] is the
  // count. 16 bytes: a fill holds one of these, an area two.
  static constexpr uint32_t IN_PLACE = 3, COUNT = 3;
  bool spilled() const { return w_[COUNT] > IN_PLACE; }
  std::vector<uint32_t>* more() const {
    std::vector<uint32_t>* p;
    std::memcpy(&p, w_.data(), sizeof p);
    return p;
  }
  void set_more(std::vector<uint32_t>* p) { std::memcpy(w_.data(), &p, sizeof p); }

  std::array<uint32_t, 4> w_{};
};
static_assert(sizeof(Starts) == 16);

// The rings of a fill, flat: their points one after another in one block,
// and where each ring ends. A plotter sheet has hundreds of thousands of
// fills of a few short rings each (the triangles of a strip), and a block
// per ring cost an allocation and a heap header per triangle. Ring i is
// (*this)[i], a view that lasts until the rings change.
class Rings {
 public:
  class iterator {
   public:
    using value_type = std::span<const PointD>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rings* r, size_t i) : r_(r), i_(i) {}
    std::span<const PointD> operator*() const { return (*r_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rings* r_ = nullptr;
    size_t i_ = 0;
  };

  Rings() = default;
  Rings(std::initializer_list<Ring> rings) {
    for (const Ring& r : rings) push_back(r);
  }
  // From rings held one vector each, as clipping and tests build them:
  // implicit, so that such rings pass where a fill's are expected.
  Rings(const std::vector<Ring>& rings) {
    for (const Ring& r : rings) push_back(r);
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.size() == 0; }
  std::span<const PointD> operator[](size_t i) const {
    const size_t b = i == 0 ? 0 : ends_[i - 1];
    return {pts_.data() + b, ends_[i] - b};
  }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  // All points of all rings, in ring order.
  std::span<const PointD> points() const { return pts_; }

  void push_back(std::span<const PointD> ring) {
    if (ring.size() > MAX_POINTS - pts_.size()) throw std::bad_alloc();
    pts_.insert(pts_.end(), ring.begin(), ring.end());
    ends_.push_back(static_cast<uint32_t>(pts_.size()));
  }
  void push_back(const Ring& ring) { push_back(std::span<const PointD>(ring)); }
  // Appends a ring of n points and gives them to be written.
  std::span<PointD> append(size_t n) {
    if (n > MAX_POINTS - pts_.size()) throw std::bad_alloc();
    pts_.resize(pts_.size() + n);
    ends_.push_back(static_cast<uint32_t>(pts_.size()));
    return {pts_.data() + pts_.size() - n, n};
  }
  void reserve(size_t points) { pts_.reserve(points); }
  void clear() {
    pts_.clear();
    ends_.clear();
  }

 private:
  // Ring ends are 32-bit: a fill of more points could not be held anyway.
  static constexpr size_t MAX_POINTS = UINT32_MAX;
  std::vector<PointD> pts_;
  Starts ends_;
};

// An optional-content layer name, held once for the whole run: a fill
// refers to it rather than holding a copy (a string takes 32 bytes, and a
// plotter sheet has hundreds of thousands of fills in a handful of layers).
// Empty when there is no layer.
class LayerName {
 public:
  LayerName() = default;
  LayerName(std::string_view name);
  LayerName(const std::string& name) : LayerName(std::string_view(name)) {}
  LayerName(const char* name) : LayerName(std::string_view(name)) {}

  const std::string& str() const;
  operator const std::string&() const { return str(); }
  bool empty() const { return name_ == nullptr; }
  // Names are held once: the same name is the same address.
  friend bool operator==(const LayerName& a, const LayerName& b) { return a.name_ == b.name_; }
  friend bool operator==(const LayerName& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const LayerName& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const LayerName& a, const char* b) { return a.str() == b; }

 private:
  const std::string* name_ = nullptr;
};

// A filled area in paper millimetres. The flags sit beside the colour so
// that a fill takes no more room than it must: a plotter sheet has hundreds
// of thousands.
struct Fill {
  Rgb rgb{0, 0, 0};
  bool evenodd = false;  // even-odd combination of the rings, else non-zero
  bool opaque = true;    // fill opacity >= 0.98
  Rings polys;
  int64_t seq = 0;       // paint order
  LayerName layer;
};

// A page's segments as extraction lays them down, before they are settled
// into the 64-bit arrays (core/laid_segments.h). On a plotter sheet wide
// recovery takes most of them away again (the hairline outlines of the
// strips), so until then they are held in about a third of the room: every
// grid coordinate fits 32 bits within the range extraction keeps, and the
// segments of one drawing record share their style id and paint order.
struct LaidSegments {
  std::vector<int64_t> xy;    // 2 per row: (x1, y1) and (x2, y2), each pair packed
  std::vector<uint32_t> end;  // run r holds rows end[r - 1] .. end[r] - 1
  std::vector<int32_t> sid;   // style id per run
  std::vector<int64_t> seq;   // paint order per run

  size_t rows() const { return xy.size() / 2; }
  bool empty() const { return xy.empty(); }
};

// A page's vector content after extraction (or scan vectorisation). Its
// segments are in seg/sst/ssq, or still laid in `laid` (then seg/sst/ssq are
// empty) from extraction until wide recovery settles them.
struct PagePrimitives {
  std::vector<int64_t> seg;  // 4 per row: x1, y1, x2, y2 in grid units
  std::vector<int64_t> sst;  // style id per row
  std::vector<int64_t> ssq;  // paint order per row
  LaidSegments laid;
  std::vector<Style> styles;
  std::vector<Fill> fills;
  Json stat = Json::object();  // counters, in insertion order
  PageGeom geom;
  // The circles of the stroked Béziers that were circular arcs, 3 per
  // circle: centre x, centre y, radius in grid units (unrounded), each
  // circle once. Filled only when extraction flattens such Béziers on their
  // circle; the tolerant arc fit takes an arc's centre and radius from here.
  std::vector<double> circles;
  // The junction dots of a scanned page, 4 per dot: centre x, centre y and
  // radius in paper millimetres, and the style id of the wires through it.
  std::vector<double> junctions;

  size_t nseg() const { return sst.size() + laid.rows(); }
};

// One single-line text, paper millimetres.
struct TextItem {
  std::string text;                    // never empty, U+FFFD turned into "?"
  double x = 0, y = 0;                 // baseline start
  std::optional<double> x2, y2;        // baseline end, absent when not fitted
  double h = 0;                        // CAD text height
  double rot = 0;                      // degrees counter-clockwise, [0, 360)
  double wf = 1.0;                     // width factor
  bool bold = false;
  Rgb rgb{0, 0, 0};
  int64_t seq = 0;
  std::string font;
  // The style whose layer the text goes on (a text read from a drawn
  // label); absent: the texts' own layer.
  std::optional<int64_t> sid;
  // The next text is the next line of this one's paragraph (texts placed
  // from the left only).
  bool para_next = false;
};

// A chained polyline in grid units.
struct ChainedPolyline {
  bool closed = false;       // first point not repeated when closed
  std::vector<int64_t> pts;  // 2 per point
  int64_t seq = 0;           // largest paint order of its segments (>= 0)
  size_t size() const { return pts.size() / 2; }
};

struct CleanResult {
  std::map<int64_t, std::vector<ChainedPolyline>> polylines;  // by style id
  std::vector<int64_t> dots;   // 4 per row: x, y, style id, paint order
  std::vector<Fill> fills;     // visible fills, input order
  Json stats = Json::object();
};

enum class EntityKind { Line, Pl, Circle, Arc, Wpl, Donut };

// One CAD entity in grid units (as doubles). Which fields matter depends on
// the kind:
//   Line:   x1, y1, x2, y2
//   Pl:     pts, bulges, closed
//   Circle: cx, cy, r
//   Arc:    cx, cy, r, start, end (degrees, counter-clockwise start to end)
//   Wpl:    pts, bulges, closed, width
//   Donut:  cx, cy, r (mid radius), width (outer minus inner radius)
// The bulge of vertex i belongs to the segment from vertex i to i + 1 (the
// closing segment for the last vertex of a closed record); positive turns
// counter-clockwise; an empty `bulges` means all straight.
struct Entity {
  EntityKind kind = EntityKind::Line;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double cx = 0, cy = 0, r = 0;
  double start = 0, end = 0;
  double width = 0;
  std::vector<double> pts;     // 2 per vertex
  std::vector<double> bulges;  // one per vertex, or empty
  bool closed = false;
  int64_t seq = 0;             // paint order
};

const char* entity_kind_name(EntityKind k);  // "line", "pl", "circle", ...

using EntitySet = std::map<int64_t, std::vector<Entity>>;  // by style id

// A picture saved as PNG beside the DXF.
struct ImageItem {
  std::string file;
  int w = 0, h = 0;                  // pixels
  int64_t seq = 0;                   // box-log position of its first part
  PointD tl, tr, bl;                 // corners, paper millimetres
  double cover = 0;                  // share of the page area
  std::optional<std::string> layer;  // "PDF_IMAGES" when absent
};

}  // namespace plotmill
