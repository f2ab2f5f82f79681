// The records that pass between the engine's stages. Plain structs only; the
// stage functions live in their modules.
//
// Units are part of each field's description: paper millimetres (page as
// displayed, origin bottom-left, y up) or grid units (millimetres × Q, int64).
// Bulk data is held in flat arrays: segments as 4 int64 per row, points as
// 2 values per point.
#pragma once

#include "core/options.h"
#include "core/util.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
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
};

struct PointD {
  double x = 0, y = 0;
};
using Ring = std::vector<PointD>;  // n >= 3, first point not repeated

// A filled area in paper millimetres. The flags sit beside the colour so
// that a fill takes 80 bytes: a plotter sheet has hundreds of thousands.
struct Fill {
  Rgb rgb{0, 0, 0};
  bool evenodd = false;  // even-odd combination of the rings, else non-zero
  bool opaque = true;    // fill opacity >= 0.98
  std::vector<Ring> polys;
  int64_t seq = 0;       // paint order
  std::string layer;
};

// A page's vector content after extraction (or scan vectorisation).
struct PagePrimitives {
  std::vector<int64_t> seg;  // 4 per row: x1, y1, x2, y2 in grid units
  std::vector<int64_t> sst;  // style id per row
  std::vector<int64_t> ssq;  // paint order per row
  std::vector<Style> styles;
  std::vector<Fill> fills;
  Json stat = Json::object();  // counters, in insertion order
  PageGeom geom;
  // The circles of the stroked Béziers that were circular arcs, 3 per
  // circle: centre x, centre y, radius in grid units (unrounded), each
  // circle once. Filled only when extraction flattens such Béziers on their
  // circle; the tolerant arc fit takes an arc's centre and radius from here.
  std::vector<double> circles;

  size_t nseg() const { return sst.size(); }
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
