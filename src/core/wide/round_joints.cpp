// Round joints: what a plotter paints between two strips of one wide
// polyline with round joins, and whether that is all that lies between them.
#include "core/wide.h"

#include <algorithm>
#include <cmath>

namespace plotmill::detail {
namespace {

// Whether disc d is the round joint at `at` of a polyline of width w.
bool joint_of(const JointDisc& d, PointD at, double w, const Rgb& rgb, const std::string& layer) {
  return d.rgb == rgb && d.layer == layer && same(d.c, at, JOIN_TOL) && std::abs(d.d - w) <= JOIN_TOL;
}

// The first disc painted after s0.
std::vector<JointDisc>::const_iterator discs_after(const std::vector<JointDisc>& discs, int64_t s0) {
  return std::upper_bound(discs.begin(), discs.end(), s0,
                          [](int64_t s, const JointDisc& d) { return s < d.seq_first; });
}

}  // namespace

bool RoundJoints::bridge(int64_t s0, int64_t s1, std::span<const PointD> at, double w, const Rgb& rgb,
                         const std::string& layer, std::vector<size_t>& taken) const {
  if (s1 <= s0 || s1 - s0 > ROUND_JOIN_GAP) return false;
  // Any other fill in between ends it.
  const auto f = std::upper_bound(fills.begin(), fills.end(), s0);
  if (f != fills.end() && *f < s1) return false;
  // So does any stroke but a hairline of the polyline's colour.
  auto st = std::upper_bound(strokes.begin(), strokes.end(), s0,
                             [](int64_t s, const Stroke& k) { return s < k.seq; });
  for (; st != strokes.end() && st->seq < s1; ++st)
    if (!st->hairline || st->rgb != rgb) return false;
  const size_t n0 = taken.size();
  for (auto d = discs_after(discs, s0); d != discs.end() && d->seq_first < s1; ++d) {
    const bool joint =
        std::any_of(at.begin(), at.end(), [&](PointD p) { return joint_of(*d, p, w, rgb, layer); });
    if (d->seq >= s1 || !joint) {
      taken.resize(n0);
      return false;
    }
    taken.push_back(d->id);
  }
  return true;
}

void RoundJoints::bridge_closing(int64_t s0, int64_t s1, PointD at, double w, const Rgb& rgb,
                                 const std::string& layer, std::vector<size_t>& taken) const {
  for (auto d = discs_after(discs, s0 - 1); d != discs.end() && d->seq_first <= s1 + ROUND_JOIN_GAP; ++d)
    if (joint_of(*d, at, w, rgb, layer)) taken.push_back(d->id);
}

}  // namespace plotmill::detail
