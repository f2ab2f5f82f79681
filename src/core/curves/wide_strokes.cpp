// Strokes wider than the largest lineweight. A lineweight stops at 2.11 mm,
// so a 3.81 mm track of a PCB plot written with one would lose almost half
// its ink (and all of it with lineweights off). Such a stroke is written as
// what CAD draws at a width: a polyline of constant width, and a circle as a
// donut of that width. A polyline of width has square ends; where the stroke
// ends round, each open end gets a filled disc of the stroke's width, and a
// dot (a stroke of no length, the way Gerber plots flash round pads)
// becomes such a disc.
#include "core/colour.h"
#include "core/curves.h"

#include <cmath>
#include <numbers>

namespace plotmill {
namespace {

// A filled disc of diameter w (grid units) centred on (x, y): a donut whose
// mid radius is a quarter and whose width is half of the diameter.
Entity disc(double x, double y, double w, int64_t seq) {
  Entity e;
  e.kind = EntityKind::Donut;
  e.cx = x;
  e.cy = y;
  e.r = w / 4;
  e.width = w / 2;
  e.seq = seq;
  return e;
}

// Entity e turned into its wide form of width w; the open ends (x, y pairs)
// are appended to `ends`.
void widen(Entity& e, double w, std::vector<double>& ends) {
  switch (e.kind) {
    case EntityKind::Line:
      e.pts = {e.x1, e.y1, e.x2, e.y2};
      e.kind = EntityKind::Wpl;
      break;
    case EntityKind::Pl:
    case EntityKind::Wpl:
      e.kind = EntityKind::Wpl;
      break;
    case EntityKind::Circle:
      e.kind = EntityKind::Donut;
      e.width = w;
      return;
    case EntityKind::Arc: {
      constexpr double RAD = std::numbers::pi / 180.0;
      double sweep = std::fmod(e.end - e.start, 360.0);
      if (sweep <= 0) sweep += 360.0;
      const double a0 = e.start * RAD, a1 = e.end * RAD;
      e.pts = {e.cx + e.r * std::cos(a0), e.cy + e.r * std::sin(a0), e.cx + e.r * std::cos(a1),
               e.cy + e.r * std::sin(a1)};
      e.bulges = {std::tan(sweep * RAD / 4), 0.0};
      e.closed = false;
      e.kind = EntityKind::Wpl;
      break;
    }
    case EntityKind::Donut: return;
  }
  e.width = w;
  if (!e.closed && e.pts.size() >= 4) {
    const size_t n = e.pts.size();
    ends.insert(ends.end(), {e.pts[0], e.pts[1], e.pts[n - 2], e.pts[n - 1]});
  }
}

}  // namespace

size_t widen_strokes(EntitySet& ents, std::vector<int64_t>& dots, const std::vector<Style>& styles) {
  auto wide = [&](int64_t sid) {
    return sid >= 0 && static_cast<size_t>(sid) < styles.size() && !styles[sid].wide &&
           styles[sid].width_mm > MAX_LINEWEIGHT_MM;
  };
  size_t count = 0;
  std::vector<double> ends;
  for (auto& [sid, recs] : ents) {
    if (!wide(sid)) continue;
    const Style& st = styles[sid];
    const double w = st.width_mm * static_cast<double>(Q);
    const size_t n = recs.size();
    for (size_t i = 0; i < n; ++i) {
      ends.clear();
      widen(recs[i], w, ends);
      ++count;
      if (!st.round_cap) continue;
      const int64_t seq = recs[i].seq;
      for (size_t j = 0; j + 1 < ends.size(); j += 2) recs.push_back(disc(ends[j], ends[j + 1], w, seq));
    }
  }
  // Dots of round-ended wide strokes: discs, under their own style.
  size_t kept = 0;
  for (size_t i = 0; i + 3 < dots.size(); i += 4) {
    const int64_t sid = dots[i + 2];
    if (wide(sid) && styles[sid].round_cap) {
      const double w = styles[sid].width_mm * static_cast<double>(Q);
      ents[sid].push_back(disc(static_cast<double>(dots[i]), static_cast<double>(dots[i + 1]), w, dots[i + 3]));
      ++count;
      continue;
    }
    for (size_t k = 0; k < 4; ++k) dots[kept + k] = dots[i + k];
    kept += 4;
  }
  dots.resize(kept);
  return count;
}

}  // namespace plotmill
