// Dots: zero-length segments, one per place and style, and only where no
// line passes near them.
#include "core/clean/clean_imp.h"
#include "core/page_geom.h"
#include "core/rows.h"

#include <cmath>
#include <new>

namespace plotmill {

using namespace clean_imp;

namespace detail {

double dot_raster_rm(double w_mm, double h_mm) {
  return std::min(4.0, std::sqrt(60'000'000.0 / std::max(w_mm * h_mm, 1.0)));
}

}  // namespace detail

namespace {

// Cuts a sample run down to its stretch over a WW × HH raster plus a cell
// around it; false when it misses that.
bool clip_to_raster(detail::SampleRun& r, int WW, int HH) {
  double t0 = 0, t1 = 1;
  const double lo[2] = {-2, -2}, hi[2] = {WW + 1.0, HH + 1.0};
  const double p0[2] = {r.x1, r.y1}, d[2] = {r.dx, r.dy};
  for (int ax = 0; ax < 2; ++ax) {
    if (d[ax] == 0) {
      if (p0[ax] < lo[ax] || p0[ax] > hi[ax]) t0 = 2;
      continue;
    }
    double ta = (lo[ax] - p0[ax]) / d[ax], tb = (hi[ax] - p0[ax]) / d[ax];
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
  }
  if (t0 > t1) return false;
  r.x1 += t0 * d[0];
  r.y1 += t0 * d[1];
  r.dx *= t1 - t0;
  r.dy *= t1 - t0;
  r.n = static_cast<int64_t>(std::ceil(std::max(std::fabs(r.dx), std::fabs(r.dy))));
  return true;
}

}  // namespace

namespace clean_imp {

std::vector<int64_t> take_dots(Segments& s) {
  std::vector<int64_t> dots;
  std::vector<uint8_t> line(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const int64_t* r = &s.seg[4 * i];
    line[i] = r[0] != r[2] || r[1] != r[3];
    if (!line[i]) dots.insert(dots.end(), {r[0], r[1], s.sst[i], s.ssq[i]});
  }
  compact(s, line);
  return dots;
}

std::vector<int64_t> unique_dots(const std::vector<int64_t>& dots) {
  const size_t nd = dots.size() / 4;
  const BigVec<uint32_t> perm =
      rows::sort_rows(nd, {{&dots[0], 4}, {&dots[1], 4}, {&dots[2], 4}, {&dots[3], 4}});
  std::vector<int64_t> uniq;
  for (size_t p = 0; p < nd; ++p) {
    const int64_t* d = &dots[4 * perm[p]];
    const size_t u = uniq.size();
    if (u && uniq[u - 4] == d[0] && uniq[u - 3] == d[1] && uniq[u - 2] == d[2]) continue;
    uniq.insert(uniq.end(), d, d + 4);
  }
  return uniq;
}

}  // namespace clean_imp

std::vector<int64_t> drop_dots_on_lines(std::span<const int64_t> S, std::vector<int64_t> dots,
                                        double w_mm, double h_mm) {
  if (dots.empty()) return dots;
  w_mm = std::max(w_mm, 0.0);
  h_mm = std::max(h_mm, 0.0);
  const double rm = detail::dot_raster_rm(w_mm, h_mm);
  const double k = rm / static_cast<double>(Q);
  const double hh = std::trunc(h_mm * rm) + 4, ww = std::trunc(w_mm * rm) + 4;
  if (hh > INT32_MAX || ww > INT32_MAX) throw std::bad_alloc();
  const int HH = static_cast<int>(hh), WW = static_cast<int>(ww);

  // A dot goes when a segment cell lies in its 3 × 3 neighbourhood (clamped
  // to the raster). Only those neighbourhoods are tracked: the raster is cut
  // into blocks of B × B cells, and each block touching a neighbourhood gets
  // an occupancy bit mask. Segments whose cell box meets no such block are
  // not sampled at all.
  constexpr int B = 16;
  const size_t nbx = (static_cast<size_t>(WW) + B - 1) / B;
  const size_t nby = (static_cast<size_t>(HH) + B - 1) / B;
  BigVec<int32_t> slot(nbx * nby, -1);
  std::vector<std::array<uint64_t, B * B / 64>> masks;
  const size_t nd = dots.size() / 4;
  std::vector<std::pair<int, int>> dcell(nd);
  for (size_t i = 0; i < nd; ++i) {
    const int c = cell_of(static_cast<double>(dots[4 * i]) * k, WW);
    const int r = cell_of(static_cast<double>(dots[4 * i + 1]) * k, HH);
    dcell[i] = {c, r};
    for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, HH - 1); ++rr)
      for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, WW - 1); ++cc) {
        int32_t& sl = slot[static_cast<size_t>(rr / B) * nbx + static_cast<size_t>(cc / B)];
        if (sl < 0) {
          sl = static_cast<int32_t>(masks.size());
          masks.push_back({});
        }
      }
  }
  auto bit_of = [](int c, int r) { return (r % B) * B + c % B; };
  auto block_of = [&](int c, int r) {
    return slot[static_cast<size_t>(r / B) * nbx + static_cast<size_t>(c / B)];
  };

  const int64_t max_n = 4 * (static_cast<int64_t>(WW) + HH) + 16;
  const size_t n = S.size() / 4;
  for (size_t i = 0; i < n; ++i) {
    detail::SampleRun r = detail::sample_runs(&S[4 * i], k);
    // A segment reaching far off the page: sample only its stretch over the
    // raster (plus a cell), so that its length cannot stall the pass.
    if (r.n > max_n && !clip_to_raster(r, WW, HH)) continue;
    // Cell rounding and clamping are monotone, so every sample cell lies in
    // the box of the end cells.
    const int c0 = cell_of(std::min(r.x1, r.x1 + r.dx), WW), c1 = cell_of(std::max(r.x1, r.x1 + r.dx), WW);
    const int r0 = cell_of(std::min(r.y1, r.y1 + r.dy), HH), r1 = cell_of(std::max(r.y1, r.y1 + r.dy), HH);
    const int bx0 = c0 / B, bx1 = c1 / B, by0 = r0 / B, by1 = r1 / B;
    if ((bx1 - bx0 + 1) * (by1 - by0 + 1) <= 64) {
      bool near = false;
      for (int by = by0; by <= by1 && !near; ++by)
        for (int bx = bx0; bx <= bx1 && !near; ++bx)
          near = slot[static_cast<size_t>(by) * nbx + static_cast<size_t>(bx)] >= 0;
      if (!near) continue;
    }
    for_each_cell(r, WW, HH, [&](int c, int row) {
      const int32_t sl = block_of(c, row);
      if (sl >= 0) {
        const int b = bit_of(c, row);
        masks[static_cast<size_t>(sl)][b >> 6] |= uint64_t{1} << (b & 63);
      }
      return true;
    });
  }
  auto marked = [&](int c, int r) {
    const int32_t sl = block_of(c, r);
    const int b = bit_of(c, r);
    return sl >= 0 && (masks[static_cast<size_t>(sl)][b >> 6] >> (b & 63) & 1);
  };
  size_t w = 0;
  for (size_t i = 0; i < nd; ++i) {
    const auto [c, r] = dcell[i];
    bool hit = false;
    for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, HH - 1) && !hit; ++rr)
      for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, WW - 1) && !hit; ++cc)
        hit = marked(cc, rr);
    if (hit) continue;
    if (w != i) copy4(&dots[4 * i], &dots[4 * w]);
    ++w;
  }
  dots.resize(4 * w);
  return dots;
}

}  // namespace plotmill
