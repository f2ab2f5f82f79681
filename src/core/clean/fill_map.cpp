// The fill map (which opaque fill was painted last over each cell of the
// page) and the fills that stay visible over it.
#include "core/clean/clean_imp.h"
#include "core/rounding.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <new>

namespace plotmill {
namespace {

// OpenCV reports exhausted memory as cv::Exception; the engine expects
// std::bad_alloc so that the page fails as "MEMORY".
template <class Fn>
decltype(auto) cv_guard(Fn&& fn) {
  try {
    return fn();
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
    throw;
  }
}

cv::Mat zeros_mat(int rows, int cols, int type) {
  return cv_guard([&] { return cv::Mat(rows, cols, type, cv::Scalar(0)); });
}

// Rings of a fill in quarter cells of a raster of `rm` cells per millimetre
// whose cell (0, 0) lies at cell (ox, oy) of the page raster; rings of fewer
// than 3 points and rings with non-finite points are left out. Far-away
// vertices are first clipped to a box around the raster so that the integer
// coordinates cannot overflow; inside the box the area is unchanged.
void quarter_cell_rings(const Fill& f, double rm, int ox, int oy, int W, int H,
                        std::vector<std::vector<cv::Point>>& out) {
  constexpr double LIMIT = 268435456.0;  // 2^28 quarter cells
  out.clear();
  std::vector<cv::Point2d> ring, clipped;
  for (const auto r : f.polys) {
    if (r.size() < 3) continue;
    ring.clear();
    bool finite = true, far = false;
    for (const PointD& p : r) {
      const double x = (p.x * rm - ox) * 4.0, y = (p.y * rm - oy) * 4.0;
      if (!std::isfinite(x) || !std::isfinite(y)) finite = false;
      if (std::fabs(x) > LIMIT || std::fabs(y) > LIMIT) far = true;
      ring.push_back({x, y});
    }
    if (!finite) continue;
    if (far) {
      // Sutherland–Hodgman against a box two cells beyond the raster: it keeps
      // the winding of every point inside the box, so the filled cells do not
      // change.
      const double bx0 = -8, by0 = -8, bx1 = 4.0 * W + 8, by1 = 4.0 * H + 8;
      for (int side = 0; side < 4 && !ring.empty(); ++side) {
        auto inside = [&](const cv::Point2d& p) {
          switch (side) {
            case 0: return p.x >= bx0;
            case 1: return p.x <= bx1;
            case 2: return p.y >= by0;
            default: return p.y <= by1;
          }
        };
        auto cross = [&](const cv::Point2d& a, const cv::Point2d& b) {
          const double v = side == 0 ? bx0 : side == 1 ? bx1 : side == 2 ? by0 : by1;
          const double t = side < 2 ? (v - a.x) / (b.x - a.x) : (v - a.y) / (b.y - a.y);
          return cv::Point2d(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y));
        };
        clipped.clear();
        for (size_t i = 0; i < ring.size(); ++i) {
          const cv::Point2d& a = ring[(i + ring.size() - 1) % ring.size()];
          const cv::Point2d& b = ring[i];
          if (inside(b)) {
            if (!inside(a)) clipped.push_back(cross(a, b));
            clipped.push_back(b);
          } else if (inside(a)) {
            clipped.push_back(cross(a, b));
          }
        }
        ring.swap(clipped);
      }
      if (ring.size() < 3) continue;
    }
    std::vector<cv::Point> q;
    q.reserve(ring.size());
    for (const auto& p : ring)
      q.emplace_back(static_cast<int>(round_even(p.x)), static_cast<int>(round_even(p.y)));
    out.push_back(std::move(q));
  }
}

// Fills all rings of one fill together, even-odd, 2 fractional bits.
void fill_rings(cv::Mat& img, const std::vector<std::vector<cv::Point>>& rings, double value) {
  if (rings.empty()) return;
  cv_guard([&] { cv::fillPoly(img, rings, cv::Scalar(value), cv::LINE_8, 2); });
}

// Whether the map's fills reach so much of the page that one dense raster
// serves better than tiles: more than half its tiles, or a quarter of its
// cells in one fill (drawn whole in a scratch window when tiled). Estimated
// from the fills' boxes, widened like the windows they are drawn in.
bool dense_map(const FillMap& fm, int HH, int WW) {
  constexpr int T = FillRaster::TILE;
  const int tw = (WW + T - 1) / T, th = (HH + T - 1) / T;
  std::vector<uint8_t> reached(static_cast<size_t>(tw) * static_cast<size_t>(th), 0);
  size_t count = 0;
  const double cells = static_cast<double>(HH) * static_cast<double>(WW);
  for (const Fill* f : fm.ops) {
    const auto box = clean_imp::fill_cells(*f, fm.rm, WW, HH);
    if (!box) continue;
    const auto [c0, r0, c1, r1] = *box;
    if (4.0 * (c1 - c0 + 1) * (r1 - r0 + 1) > cells) return true;
    for (int ty = r0 / T; ty <= r1 / T; ++ty)
      for (int tx = c0 / T; tx <= c1 / T; ++tx) {
        uint8_t& m = reached[static_cast<size_t>(ty) * static_cast<size_t>(tw) + static_cast<size_t>(tx)];
        count += !m;
        m = 1;
      }
  }
  return 2 * count > reached.size();
}

}  // namespace

namespace clean_imp {

std::array<double, 4> fill_box(const Fill& f) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const auto r : f.polys) {
    if (r.size() < 3) continue;
    for (const PointD& p : r) {
      x0 = std::min(x0, p.x);
      y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
  }
  return {x0, y0, x1, y1};
}

std::optional<std::array<int, 4>> fill_cells(const Fill& f, double rm, int W, int H) {
  const auto [x0, y0, x1, y1] = fill_box(f);
  if (!(x0 <= x1 && y0 <= y1)) return std::nullopt;
  auto cell = [](double v, int size) { return static_cast<int>(std::clamp(v, -1.0, static_cast<double>(size))); };
  const std::array<int, 4> box{std::max(cell(std::floor(x0 * rm) - 2, W), 0),
                               std::max(cell(std::floor(y0 * rm) - 2, H), 0),
                               std::min(cell(std::ceil(x1 * rm) + 2, W), W - 1),
                               std::min(cell(std::ceil(y1 * rm) + 2, H), H - 1)};
  if (box[2] < box[0] || box[3] < box[1]) return std::nullopt;  // wholly off the map
  return box;
}

}  // namespace clean_imp

std::optional<FillMap> build_fill_map(const std::vector<Fill>& fills, double w_mm, double h_mm,
                                      double budget) {
  FillMap fm;
  for (size_t i = 0; i < fills.size(); ++i)
    if (fills[i].opaque) fm.src.push_back(i);
  if (fm.src.empty()) return std::nullopt;
  std::stable_sort(fm.src.begin(), fm.src.end(),
                   [&](size_t a, size_t b) { return fills[a].seq < fills[b].seq; });
  for (size_t i : fm.src) {
    fm.ops.push_back(&fills[i]);
    fm.fseq.push_back(fills[i].seq);
  }
  w_mm = std::max(w_mm, 0.0);
  h_mm = std::max(h_mm, 0.0);
  fm.rm = std::min(10.0, std::sqrt(budget / std::max(w_mm * h_mm, 1.0)));
  const double hh = std::trunc(h_mm * fm.rm) + 4, ww = std::trunc(w_mm * fm.rm) + 4;
  // A raster beyond OpenCV's int sizes could never be allocated anyway.
  if (hh > INT32_MAX || ww > INT32_MAX) throw std::bad_alloc();
  const int HH = static_cast<int>(hh), WW = static_cast<int>(ww);
  const bool wide_cells = fm.ops.size() >= 65'000;
  // Tiles draw each fill at an offset in quarter cells, which must fit an
  // int: rasters too long for that (only absurd page shapes) stay dense.
  constexpr int LONGEST_TILED = 1 << 28;
  const bool dense = HH >= LONGEST_TILED || WW >= LONGEST_TILED || dense_map(fm, HH, WW);
  fm.M = FillRaster(HH, WW, wide_cells ? CV_32F : CV_16U, dense);
  std::vector<std::vector<cv::Point>> rings;
  for (size_t i = 0; i < fm.ops.size(); ++i) {
    quarter_cell_rings(*fm.ops[i], fm.rm, 0, 0, WW, HH, rings);
    if (!rings.empty()) cv_guard([&] { fm.M.paint(rings, static_cast<double>(i + 1)); });
  }
  fm.M.end_painting();
  return fm;
}

namespace {

// Sets to 1 the cells of `out` (the window's size plus a border of one
// cell) where the fill of map value k shows: its own cells in `mask` (the
// window's size) that hold k in the window `M` of the map. Returns how many.
template <class T>
int mark_showing(const cv::Mat& M, double k, const cv::Mat& mask, cv::Mat& out) {
  const T v = static_cast<T>(k);
  int n = 0;
  for (int r = 0; r < mask.rows; ++r) {
    const T* row = M.ptr<T>(r);
    const uint8_t* m = mask.ptr<uint8_t>(r);
    uint8_t* o = out.ptr<uint8_t>(r + 1) + 1;
    for (int c = 0; c < mask.cols; ++c) {
      o[c] = (row[c] == v) & (m[c] != 0);
      n += o[c];
    }
  }
  return n;
}

}  // namespace

std::vector<Fill> visible_fills(const std::vector<Fill>& fills, const FillMap* fm,
                                double min_frac) {
  std::vector<Fill> out;
  std::vector<int64_t> midx(fills.size(), -1);
  if (fm)
    for (size_t i = 0; i < fm->src.size(); ++i)
      if (fm->src[i] < fills.size()) midx[fm->src[i]] = static_cast<int64_t>(i);
  std::vector<std::vector<cv::Point>> rings;
  for (size_t j = 0; j < fills.size(); ++j) {
    const Fill& f = fills[j];
    if (f.rgb[0] >= 250 && f.rgb[1] >= 250 && f.rgb[2] >= 250) continue;  // masks only
    if (!fm || midx[j] < 0) {
      out.push_back(f);
      continue;
    }
    const double k = static_cast<double>(midx[j] + 1);
    const double rm = fm->rm;
    const int WW = fm->M.cols, HH = fm->M.rows;
    double mnx = INFINITY, mny = INFINITY, mxx = -INFINITY, mxy = -INFINITY;
    for (const auto r : f.polys)
      for (const PointD& p : r) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        mnx = std::min(mnx, p.x);
        mny = std::min(mny, p.y);
        mxx = std::max(mxx, p.x);
        mxy = std::max(mxy, p.y);
      }
    if (!(mnx <= mxx && mny <= mxy)) {  // no usable point: nothing to measure
      out.push_back(f);
      continue;
    }
    // Window one cell beyond the fill, clamped to the raster (computed in
    // doubles: the fill may reach far off the page).
    const double x0 = std::max(std::floor(mnx * rm) - 1, 0.0);
    const double y0 = std::max(std::floor(mny * rm) - 1, 0.0);
    const double x1 = std::min(std::ceil(mxx * rm) + 1, WW - 1.0);
    const double y1 = std::min(std::ceil(mxy * rm) + 1, HH - 1.0);
    if (x1 <= x0 || y1 <= y0) continue;  // off the raster
    const int ix0 = static_cast<int>(x0), iy0 = static_cast<int>(y0);
    const int w = static_cast<int>(x1) - ix0 + 1, h = static_cast<int>(y1) - iy0 + 1;
    cv::Mat mask = zeros_mat(h, w, CV_8U);
    quarter_cell_rings(f, rm, ix0, iy0, w, h, rings);
    fill_rings(mask, rings, 1.0);
    const int area = cv::countNonZero(mask);
    if (area == 0) {
      out.push_back(f);
      continue;
    }
    // The visible cells, marked on an image with a zero border that keeps
    // cells on the window's edge inside the outline traced from it.
    const cv::Mat cells = cv_guard([&] { return fm->M.window(cv::Rect(ix0, iy0, w, h)); });
    cv::Mat padded = zeros_mat(h + 2, w + 2, CV_8U);
    const int showing = fm->M.type() == CV_16U ? mark_showing<uint16_t>(cells, k, mask, padded)
                                               : mark_showing<float>(cells, k, mask, padded);
    const double frac = static_cast<double>(showing) / area;
    if (frac > 0.97) {
      out.push_back(f);
      continue;
    }
    if (frac < min_frac) continue;
    std::vector<std::vector<cv::Point>> contours;
    cv_guard([&] {
      std::vector<cv::Vec4i> hierarchy;
      cv::findContours(padded, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    });
    Fill clipped = f;
    clipped.polys.clear();
    clipped.evenodd = true;
    std::vector<cv::Point> approx;
    for (const auto& c : contours) {
      if (c.size() < 3) continue;
      cv_guard([&] { cv::approxPolyDP(c, approx, 0.7, true); });
      if (approx.size() < 3) continue;
      const std::span<PointD> ring = clipped.polys.append(approx.size());
      for (size_t i = 0; i < approx.size(); ++i)
        ring[i] = {(approx[i].x - 1 + ix0) / rm, (approx[i].y - 1 + iy0) / rm};
    }
    if (!clipped.polys.empty()) out.push_back(std::move(clipped));
  }
  return out;
}

}  // namespace plotmill
