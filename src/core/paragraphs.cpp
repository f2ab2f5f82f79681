// Paragraphs: pairs of consecutive lines that continue one another, then a
// single pass over the drawing for anything drawn between them.
#include "core/paragraphs.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>

namespace plotmill {
namespace {

constexpr double MIN_SPACING = 1.2, MAX_SPACING = 2.0;  // in heights
constexpr double EDGE = 0.2;                            // left edges agree within, in heights
constexpr double CELL = 10.0 * Q;                       // grid cell of the gap index

// The band between two lines in grid units and the upper line's frame: from
// the common left edge along the shorter line, from the lower line's
// capitals up to the upper line's baseline.
struct Gap {
  double ox = 0, oy = 0, dx = 1, dy = 0;  // upper line's start and direction
  double t1 = 0, v0 = 0;                  // along: 0..t1; up: v0..0 (v0 < 0)
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // bounding box
  size_t upper = 0;                       // index of the upper line
  bool crossed = false;
};

double length_of(const TextItem& t) {
  if (t.x2) return std::hypot(*t.x2 - t.x, t.y2.value_or(t.y) - t.y);
  return 0.6 * t.h * static_cast<double>(t.text.size());  // a rough measure
}

// Whether `b` may continue the paragraph whose last line is `a`; the gap
// between them when it may.
std::optional<Gap> continues(const TextItem& a, const TextItem& b, size_t ia) {
  if (a.sid != b.sid || a.rgb != b.rgb || a.bold != b.bold) return std::nullopt;
  if (std::abs(a.rot - b.rot) > 0.01 || std::abs(a.h - b.h) > 0.02 * a.h || !(a.h > 0)) return std::nullopt;
  const double r = a.rot * std::numbers::pi / 180.0;
  const double dx = std::cos(r), dy = std::sin(r);
  const double ex = b.x - a.x, ey = b.y - a.y;
  const double along = ex * dx + ey * dy, up = -ex * dy + ey * dx;
  if (std::abs(along) > EDGE * a.h) return std::nullopt;
  if (-up < MIN_SPACING * a.h || -up > MAX_SPACING * a.h) return std::nullopt;
  Gap g;
  g.ox = a.x * Q, g.oy = a.y * Q, g.dx = dx, g.dy = dy;
  g.t1 = std::min(length_of(a), length_of(b)) * Q;
  g.v0 = (up + a.h) * Q;  // the lower line's capitals, below the baseline
  g.upper = ia;
  const double cx[4] = {0, g.t1, g.t1, 0}, cy[4] = {0, 0, g.v0, g.v0};
  g.x0 = g.y0 = INFINITY, g.x1 = g.y1 = -INFINITY;
  for (int k = 0; k < 4; ++k) {
    const double x = g.ox + cx[k] * dx - cy[k] * dy, y = g.oy + cx[k] * dy + cy[k] * dx;
    g.x0 = std::min(g.x0, x), g.x1 = std::max(g.x1, x), g.y0 = std::min(g.y0, y), g.y1 = std::max(g.y1, y);
  }
  return g;
}

// Whether the segment meets the open band of `g` (Liang-Barsky in its frame).
bool crosses(const Gap& g, double x1, double y1, double x2, double y2) {
  const double t0 = (x1 - g.ox) * g.dx + (y1 - g.oy) * g.dy, v0 = -(x1 - g.ox) * g.dy + (y1 - g.oy) * g.dx;
  const double t1 = (x2 - g.ox) * g.dx + (y2 - g.oy) * g.dy, v1 = -(x2 - g.ox) * g.dy + (y2 - g.oy) * g.dx;
  double lo = 0, hi = 1;
  auto clip = [&](double p, double q) {  // p·s <= q
    if (p == 0) return q >= 0;
    const double s = q / p;
    if (p < 0) lo = std::max(lo, s);
    else hi = std::min(hi, s);
    return lo <= hi;
  };
  const double dt = t1 - t0, dv = v1 - v0;
  return clip(-dt, t0) && clip(dt, g.t1 - t0) && clip(-dv, v0 - g.v0) && clip(dv, -v0) && lo < hi;
}

// The gaps in cells of CELL grid units, to find those a segment may cross.
class GapIndex {
 public:
  explicit GapIndex(std::vector<Gap>& gaps) : gaps_(gaps) {
    for (size_t i = 0; i < gaps.size(); ++i)
      for (int64_t cx = cell(gaps[i].x0); cx <= cell(gaps[i].x1); ++cx)
        for (int64_t cy = cell(gaps[i].y0); cy <= cell(gaps[i].y1); ++cy) cells_[key(cx, cy)].push_back(i);
  }

  void segment(double x1, double y1, double x2, double y2) {
    const int64_t cx0 = cell(std::min(x1, x2)), cx1 = cell(std::max(x1, x2));
    const int64_t cy0 = cell(std::min(y1, y2)), cy1 = cell(std::max(y1, y2));
    if ((cx1 - cx0 + 1) * (cy1 - cy0 + 1) > 64) {  // a long line: every gap
      for (Gap& g : gaps_) test(g, x1, y1, x2, y2);
      return;
    }
    for (int64_t cx = cx0; cx <= cx1; ++cx)
      for (int64_t cy = cy0; cy <= cy1; ++cy) {
        auto it = cells_.find(key(cx, cy));
        if (it != cells_.end())
          for (size_t i : it->second) test(gaps_[i], x1, y1, x2, y2);
      }
  }

 private:
  static int64_t cell(double v) { return static_cast<int64_t>(std::floor(std::clamp(v / CELL, -1e6, 1e6))); }
  static int64_t key(int64_t cx, int64_t cy) { return cx * 4000003 + cy; }
  static void test(Gap& g, double x1, double y1, double x2, double y2) {
    if (g.crossed || std::max(x1, x2) < g.x0 || std::min(x1, x2) > g.x1 || std::max(y1, y2) < g.y0 ||
        std::min(y1, y2) > g.y1)
      return;
    if (crosses(g, x1, y1, x2, y2)) g.crossed = true;
  }

  std::vector<Gap>& gaps_;
  std::unordered_map<int64_t, std::vector<size_t>> cells_;
};

// Feeds the index every piece of the drawing: lines, polyline chords,
// circles and arcs by their bounding boxes' diagonals and sides.
void feed(GapIndex& index, const Entity& e) {
  switch (e.kind) {
    case EntityKind::Line: index.segment(e.x1, e.y1, e.x2, e.y2); break;
    case EntityKind::Pl:
    case EntityKind::Wpl: {
      const size_t n = e.pts.size() / 2;
      for (size_t i = 0; i + 1 < n; ++i) index.segment(e.pts[2 * i], e.pts[2 * i + 1], e.pts[2 * i + 2], e.pts[2 * i + 3]);
      if (e.closed && n > 2) index.segment(e.pts[2 * n - 2], e.pts[2 * n - 1], e.pts[0], e.pts[1]);
      break;
    }
    case EntityKind::Circle:
    case EntityKind::Arc:
    case EntityKind::Donut: {
      const double x0 = e.cx - e.r, x1 = e.cx + e.r, y0 = e.cy - e.r, y1 = e.cy + e.r;
      index.segment(x0, y0, x1, y0), index.segment(x1, y0, x1, y1);
      index.segment(x1, y1, x0, y1), index.segment(x0, y1, x0, y0);
      break;
    }
  }
}

}  // namespace

int64_t mark_paragraphs(std::vector<TextItem>& texts, const EntitySet& entities, const std::vector<Style>& styles) {
  std::vector<Gap> gaps;
  for (size_t i = 0; i + 1 < texts.size(); ++i)
    if (auto g = continues(texts[i], texts[i + 1], i)) gaps.push_back(*g);
  if (gaps.empty()) return 0;
  GapIndex index(gaps);
  for (const auto& [sid, recs] : entities) {
    if (sid >= 0 && size_t(sid) < styles.size() && styles[size_t(sid)].glyphs) continue;
    for (const Entity& e : recs) feed(index, e);
  }
  int64_t paragraphs = 0;
  for (const Gap& g : gaps) {
    if (g.crossed) continue;
    if (g.upper == 0 || !texts[g.upper - 1].para_next) ++paragraphs;
    texts[g.upper].para_next = true;
  }
  return paragraphs;
}

}  // namespace plotmill
