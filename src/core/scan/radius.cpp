// Stroke radius: the chamfer distance from each pixel of the dark mask to
// the nearest pixel outside it, from which a traced path's width is read.
#include "core/scan/scan_imp.h"

#include <algorithm>
#include <cstring>

namespace plotmill::scan_imp {
namespace {

constexpr uint32_t STRAIGHT = 5, DIAGONAL = 7, KNIGHT = 11;
constexpr uint32_t FAR = 65535;

// One chamfer pass over the rows of `d` (stride `s`, margin 2) in the order
// `rows` gives: each pixel inside the mask takes the least of its own value
// and its already visited neighbours' values plus their weights. `dir` is
// +1 for the forward pass (neighbours above and to the left) and -1 for
// the backward one (below and to the right).
void chamfer_pass(std::vector<uint16_t>& d, const Bitmap& dark, size_t s, int dir) {
  const std::ptrdiff_t up = -std::ptrdiff_t(s) * dir, back = -dir;
  for (int i = 0; i < dark.h; ++i) {
    const int r = dir > 0 ? i : dark.h - 1 - i;
    const uint8_t* m = dark.px.data() + size_t(r) * size_t(dark.w);
    uint16_t* row = d.data() + size_t(r + 2) * s + 2;
    for (int k = 0; k < dark.w; ++k) {
      const int c = dir > 0 ? k : dark.w - 1 - k;
      if (!m[c]) continue;
      uint16_t* p = row + c;
      uint32_t v = *p;
      v = std::min(v, uint32_t(p[back]) + STRAIGHT);
      v = std::min(v, uint32_t(p[up]) + STRAIGHT);
      v = std::min(v, uint32_t(p[up - 1]) + DIAGONAL);
      v = std::min(v, uint32_t(p[up + 1]) + DIAGONAL);
      v = std::min(v, uint32_t(p[up - 2]) + KNIGHT);
      v = std::min(v, uint32_t(p[up + 2]) + KNIGHT);
      v = std::min(v, uint32_t(p[2 * up - 1]) + KNIGHT);
      v = std::min(v, uint32_t(p[2 * up + 1]) + KNIGHT);
      *p = uint16_t(std::min(v, FAR));
    }
  }
}

}  // namespace

RadiusMap stroke_radius(const Bitmap& dark) {
  RadiusMap out;
  out.w = dark.w;
  out.h = dark.h;
  const size_t s = size_t(dark.w) + 4;
  out.d.assign(s * (size_t(dark.h) + 4), 0);
  for (int r = 0; r < dark.h; ++r) {
    const uint8_t* m = dark.px.data() + size_t(r) * size_t(dark.w);
    uint16_t* row = out.d.data() + size_t(r + 2) * s + 2;
    for (int c = 0; c < dark.w; ++c) row[c] = m[c] ? uint16_t(FAR) : 0;
  }
  chamfer_pass(out.d, dark, s, +1);
  chamfer_pass(out.d, dark, s, -1);
  return out;
}

}  // namespace plotmill::scan_imp
