// Junction dots: the filled blobs a schematic draws where wires connect.
// Thinned as they are, a blob becomes a small knot of junctions and loops
// that cuts every wire through it into pieces. So the dots are found on the
// ink first and taken out of it; the wires then trace as wires ending at the
// dot's rim, and are joined again through its centre.
//
// A dot is told by its shape: the stroke radius map peaks at its centre, and
// on a circle a little outside its rim the ink is nothing but the wires
// leaving it, each clearly narrower than the dot. A thick line crosses that
// circle as wide as the dot itself, a filled area covers much of it, and
// two wires crossing without a dot peak at barely their own half-width.
#include "core/scan/scan_imp.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>

namespace plotmill {
namespace {

// Radius of a junction dot, millimetres, to the edge of the pixels next
// to it: from the smallest a pen marks a connection with to a few stroke
// widths across. Below 0.4 mm the crossings of wires of 0.35 mm and more
// (their inner corners filled by a scanner's bleed) and the peaks of shaded
// or dithered areas pass the shape test too.
constexpr double DOT_MIN_MM = 0.4;
constexpr double DOT_MAX_MM = 1.25;
constexpr double DOT_MIN_PX = 2.0;  // below this a blob is no rounder than a crossing
// The circle that shows what leaves a dot: this many radii out, plus a
// margin for the ragged rim of a scanned blob (pixels).
constexpr double RING_RADII = 1.3;
constexpr double RING_MARGIN_PX = 1.5;
// Widest a wire leaving a dot may cross that circle, in dot radii (a wire
// at most half the dot's diameter), and the most of the circle ink may
// cover. Two wires of width w crossing without a dot peak at about 0.7 w,
// so their arms cross the circle some 1.4 radii wide: well outside.
constexpr double MAX_WIRE_RADII = 1.0;
constexpr double MAX_RING_INK = 0.45;
// A dot's radius is at least this many times the half-width of the widest
// wire leaving it (the radius map's ridge where the wire crosses the
// circle): the dots of a 300 dpi datasheet measure 1.6 to 3.2.
constexpr double MIN_DOT_TO_WIRE = 1.5;
// Wires from opposite sides are one wire when their directions into the dot
// are within this angle of opposite.
constexpr double THROUGH_DEG = 30;

// What crosses the circle round a candidate dot.
struct RingRun {
  double len = 0;    // along the circle, pixels
  uint16_t ridge = 0;  // the largest radius on it (1/RADIUS_ONE pixel)
};

// The runs of `ink` round the circle of radius `rho` about (col, row);
// nullopt when ink covers too much of it.
std::optional<std::vector<RingRun>> ring_runs(const Bitmap& ink, const scan_imp::RadiusMap& radius, double col,
                                              double row, double rho) {
  const int n = std::max(32, static_cast<int>(std::ceil(2 * std::numbers::pi * rho)));
  std::vector<uint8_t> on(size_t(n), 0);
  std::vector<uint16_t> depth(size_t(n), 0);
  int total = 0;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * std::numbers::pi * k / n;
    const int c = static_cast<int>(std::lround(col + rho * std::cos(a)));
    const int r = static_cast<int>(std::lround(row + rho * std::sin(a)));
    on[size_t(k)] = c >= 0 && r >= 0 && c < ink.w && r < ink.h && ink.at(r, c);
    if (on[size_t(k)]) depth[size_t(k)] = radius.at(r, c);
    total += on[size_t(k)];
  }
  if (total > MAX_RING_INK * n) return std::nullopt;
  std::vector<RingRun> runs;
  if (total == 0) return runs;
  // Start after a gap so that no run is split at the seam.
  int start = 0;
  while (on[size_t(start)]) ++start;
  const double step = 2 * std::numbers::pi * rho / n;
  RingRun run;
  for (int i = 1; i <= n; ++i) {
    const size_t k = size_t((start + i) % n);
    if (on[k]) {
      run.len += step;
      run.ridge = std::max(run.ridge, depth[k]);
    } else if (run.len > 0) {
      runs.push_back(run);
      run = {};
    }
  }
  return runs;
}

}  // namespace

namespace scan_imp {

std::vector<Dot> find_dots(const Bitmap& ink, const Bitmap& dark, const RadiusMap& radius, double px_mm) {
  const double r_min = std::max(DOT_MIN_PX, DOT_MIN_MM * px_mm), r_max = DOT_MAX_MM * px_mm;
  const auto floor_units = static_cast<uint16_t>(std::min(65535.0, std::ceil(r_min * RADIUS_ONE)));
  // Peaks of the radius map at least a dot's radius deep, deepest first.
  struct Peak {
    int row, col;
    uint16_t d;
  };
  std::vector<Peak> peaks;
  for (int r = 0; r < radius.h; ++r)
    for (int c = 0; c < radius.w; ++c) {
      const uint16_t d = radius.at(r, c);
      if (d < floor_units) continue;
      bool top = true;
      for (int dr = -1; dr <= 1 && top; ++dr)
        for (int dc = -1; dc <= 1 && top; ++dc) top = radius.at(r + dr, c + dc) <= d;
      if (top) peaks.push_back({r, c, d});
    }
  std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.d > b.d; });
  std::vector<Dot> dots;
  for (const Peak& p : peaks) {
    const double r = p.d / RADIUS_ONE;
    // One blob, one peak: a flat top has several.
    bool taken = false;
    for (const Dot& d : dots)
      taken = taken || std::hypot(d.col - p.col, d.row - p.row) < d.reach + r;
    // The radius is measured on the dark mask, which still holds what the
    // ink lost as text or specks; the wires are measured on it too, as the
    // ink's grey fringe widens them.
    if (taken || r > r_max || !ink.at(p.row, p.col)) continue;
    const double rho = RING_RADII * r + RING_MARGIN_PX;
    const auto runs = ring_runs(dark, radius, p.col, p.row, rho);
    if (!runs || runs->empty()) continue;  // a blob no wire meets is no junction
    if (std::any_of(runs->begin(), runs->end(), [&](const RingRun& w) {
          return w.len > MAX_WIRE_RADII * r || p.d < MIN_DOT_TO_WIRE * w.ridge;
        }))
      continue;
    dots.push_back({double(p.col), double(p.row), r, rho});
  }
  return dots;
}

void erase_dots(Bitmap& ink, const std::vector<Dot>& dots) {
  for (const Dot& d : dots) {
    const int r0 = std::max(0, static_cast<int>(std::floor(d.row - d.reach)));
    const int r1 = std::min(ink.h - 1, static_cast<int>(std::ceil(d.row + d.reach)));
    const int c0 = std::max(0, static_cast<int>(std::floor(d.col - d.reach)));
    const int c1 = std::min(ink.w - 1, static_cast<int>(std::ceil(d.col + d.reach)));
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c)
        if (std::hypot(c - d.col, r - d.row) <= d.reach) ink.at(r, c) = 0;
  }
}

DotChains chain_through_dots(const TracedPaths& paths, const std::vector<Dot>& dots) {
  DotChains out;
  out.chain_of.assign(paths.size(), -1);
  if (dots.empty()) return out;
  // Dots by cell of a coarse grid, to find the dot at a path's end.
  constexpr double CELL = 64;
  const auto key = [](double col, double row) {
    return (int64_t(std::floor(row / CELL)) << 32) ^ int64_t(uint32_t(std::floor(col / CELL)));
  };
  std::unordered_map<int64_t, std::vector<int32_t>> grid;
  for (size_t i = 0; i < dots.size(); ++i) {
    const Dot& d = dots[i];
    const double reach = d.reach + d.r + 3;
    for (double row = std::floor((d.row - reach) / CELL); row <= std::floor((d.row + reach) / CELL); ++row)
      for (double col = std::floor((d.col - reach) / CELL); col <= std::floor((d.col + reach) / CELL); ++col)
        grid[key(col * CELL, row * CELL)].push_back(int32_t(i));
  }
  // The end of path i at side s (0 first pixel, 1 last): its dot, the
  // direction it comes into the dot from, and the end it is joined to.
  struct End {
    int32_t dot = -1;
    double dx = 0, dy = 0;
    int64_t partner = -1;  // 2 × path + side
  };
  std::vector<End> ends(2 * paths.size());
  std::vector<std::vector<int64_t>> at_dot(dots.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto path = paths.path(i);
    if (path.size() < 2 || path.front() == path.back()) continue;  // loops stay as they are
    for (int s = 0; s < 2; ++s) {
      const int32_t v = s ? path.back() : path.front();
      const double col = paths.col[size_t(v)], row = paths.row[size_t(v)];
      const auto cell = grid.find(key(col, row));
      if (cell == grid.end()) continue;
      for (const int32_t k : cell->second) {
        const Dot& d = dots[size_t(k)];
        if (std::hypot(col - d.col, row - d.row) > d.reach + d.r / 2 + 3) continue;
        // Its direction into the dot, over a stretch as long as the dot is wide.
        const size_t back = std::min(path.size() - 1, size_t(std::max(6.0, 2 * d.r)));
        const int32_t u = s ? path[path.size() - 1 - back] : path[back];
        const double dx = col - paths.col[size_t(u)], dy = row - paths.row[size_t(u)];
        const double len = std::hypot(dx, dy);
        End& e = ends[2 * i + size_t(s)];
        e.dot = k;
        if (len > 0) e.dx = dx / len, e.dy = dy / len;
        at_dot[size_t(k)].push_back(int64_t(2 * i) + s);
        break;
      }
    }
  }
  // At each dot, the wires from opposite sides in pairs, the most nearly
  // opposite first; a path meeting one dot with both ends stays open there.
  const double through = -std::cos(THROUGH_DEG * std::numbers::pi / 180);
  for (const std::vector<int64_t>& list : at_dot) {
    struct Pair {
      double score;
      int64_t a, b;
    };
    std::vector<Pair> pairs;
    for (size_t x = 0; x < list.size(); ++x)
      for (size_t y = x + 1; y < list.size(); ++y) {
        const End &a = ends[size_t(list[x])], &b = ends[size_t(list[y])];
        const double score = a.dx * b.dx + a.dy * b.dy;
        if (list[x] / 2 != list[y] / 2 && score <= through) pairs.push_back({score, list[x], list[y]});
      }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& p, const Pair& q) { return p.score < q.score; });
    for (const Pair& p : pairs)
      if (ends[size_t(p.a)].partner < 0 && ends[size_t(p.b)].partner < 0) {
        ends[size_t(p.a)].partner = p.b;
        ends[size_t(p.b)].partner = p.a;
      }
  }
  // Chains: from an end without a partner (or, for a ring of joined paths,
  // from its lowest path) along the partners to the other end.
  const auto touched = [&](size_t i) { return ends[2 * i].dot >= 0 || ends[2 * i + 1].dot >= 0; };
  const auto walk = [&](size_t first, int side_in) {
    std::vector<int64_t> chain;
    std::vector<int32_t> passes;
    const int32_t id = int32_t(out.chains.size());
    size_t i = first;
    int in = side_in;  // the side the chain enters path i by
    if (ends[2 * i + size_t(in)].dot >= 0 && ends[2 * i + size_t(in)].partner < 0) {
      chain.push_back(-1 - ends[2 * i + size_t(in)].dot);
      passes.push_back(ends[2 * i + size_t(in)].dot);
    }
    for (;;) {
      out.chain_of[i] = id;
      chain.push_back(int64_t(2 * i) + in);  // forwards when entered by its first pixel
      const End& exit = ends[2 * i + size_t(1 - in)];
      // A wire that ends at the dot runs on to its centre; one that goes on
      // through it goes straight on, without a vertex at the centre, where
      // the wires ending there would make a junction of it again.
      if (exit.dot >= 0 && exit.partner < 0) chain.push_back(-1 - exit.dot);
      if (exit.dot >= 0) passes.push_back(exit.dot);
      if (exit.partner < 0) break;
      const size_t next = size_t(exit.partner / 2);
      if (out.chain_of[next] >= 0) break;  // round a ring of joined paths
      i = next;
      in = int(exit.partner % 2);
    }
    out.chains.push_back(std::move(chain));
    out.dots.push_back(std::move(passes));
  };
  for (size_t i = 0; i < paths.size(); ++i)
    for (int s = 0; s < 2; ++s)
      if (out.chain_of[i] < 0 && touched(i) && ends[2 * i + size_t(s)].partner < 0) walk(i, s);
  for (size_t i = 0; i < paths.size(); ++i)
    if (out.chain_of[i] < 0 && touched(i)) walk(i, 0);
  return out;
}

}  // namespace scan_imp
}  // namespace plotmill
