// The cells of a fill map, dense or in tiles made on the first write.
#include "core/clean.h"
#include "platform/os.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace plotmill {

FillRaster::FillRaster(int rows_, int cols_, int type, bool dense)
    : rows(rows_), cols(cols_), type_(type), dense_(dense) {
  tw_ = (cols + TILE - 1) / TILE;
  th_ = (rows + TILE - 1) / TILE;
  const size_t elem = CV_ELEM_SIZE(type_);
  tile_bytes_ = static_cast<size_t>(TILE) * TILE * elem;
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * elem;
  if (dense_) {
    cells_ = bigmem::Buffer(bytes);
    return;
  }
  // A map the system could not map densely fails as running out of memory,
  // whatever share of it the fills reach: the address space is asked for
  // and given back untouched.
  if (!os::can_map(bytes)) throw std::bad_alloc();
  dir_.assign(static_cast<size_t>(tw_) * static_cast<size_t>(th_), 0);
}

unsigned char* FillRaster::tile_for_writing(size_t tx, size_t ty) {
  uint32_t& t = dir_[ty * static_cast<size_t>(tw_) + tx];
  if (!t) {
    if (made_ % TILES_PER_BLOCK == 0) blocks_.emplace_back(TILES_PER_BLOCK * tile_bytes_);  // zeroed
    t = ++made_;
  }
  return const_cast<unsigned char*>(tile_cells(t - 1));
}

namespace {

// Copies the non-zero cells of a window (w × h cells at column x0, row y0,
// rows packed) into the tiles it overlaps; a tile gets made only when some
// cell of it is non-zero.
template <class T, class TileAt>
void put_window(const T* win, int x0, int y0, int w, int h, TileAt&& tile_at) {
  constexpr int TILE = FillRaster::TILE;
  const int x1 = x0 + w - 1, y1 = y0 + h - 1;
  for (int ty = y0 / TILE; ty <= y1 / TILE; ++ty) {
    const int ra = std::max(y0, ty * TILE), rb = std::min(y1, ty * TILE + TILE - 1);
    for (int tx = x0 / TILE; tx <= x1 / TILE; ++tx) {
      const int ca = std::max(x0, tx * TILE), cb = std::min(x1, tx * TILE + TILE - 1);
      bool any = false;
      for (int r = ra; r <= rb && !any; ++r) {
        const T* src = win + static_cast<size_t>(r - y0) * static_cast<size_t>(w) + (ca - x0);
        for (int c = 0; c <= cb - ca; ++c) any |= src[c] != T(0);
      }
      if (!any) continue;
      T* dst = tile_at(static_cast<size_t>(tx), static_cast<size_t>(ty));
      for (int r = ra; r <= rb; ++r) {
        const T* src = win + static_cast<size_t>(r - y0) * static_cast<size_t>(w) + (ca - x0);
        T* d = dst + (r - ty * TILE) * TILE + (ca - tx * TILE);
        for (int c = 0; c <= cb - ca; ++c)
          if (src[c] != T(0)) d[c] = src[c];
      }
    }
  }
}

}  // namespace

void FillRaster::paint(const std::vector<std::vector<cv::Point>>& rings, double value) {
  if (rings.empty()) return;
  if (dense_) {
    cv::Mat m(rows, cols, type_, cells_.data());
    cv::fillPoly(m, rings, cv::Scalar(value), cv::LINE_8, 2);
    return;
  }
  // The rings' window: their cells two beyond, clamped to the raster. Every
  // vertex inside the raster is inside the window, so an edge is clipped
  // only where it leaves the raster, as on the whole raster, and the window
  // gets the same cells (drawing is integer arithmetic, shifted by whole
  // cells).
  int mnx = INT_MAX, mny = INT_MAX, mxx = INT_MIN, mxy = INT_MIN;
  for (const auto& r : rings)
    for (const cv::Point& p : r) {
      mnx = std::min(mnx, p.x >> 2), mxx = std::max(mxx, p.x >> 2);
      mny = std::min(mny, p.y >> 2), mxy = std::max(mxy, p.y >> 2);
    }
  const int x0 = std::max(mnx, 2) - 2, y0 = std::max(mny, 2) - 2;
  const int x1 = std::min(mxx, cols - 3) + 2, y1 = std::min(mxy, rows - 3) + 2;
  if (x1 < x0 || y1 < y0) return;
  const int w = x1 - x0 + 1, h = y1 - y0 + 1;
  const size_t elem = CV_ELEM_SIZE(type_);
  const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * elem;
  if (scratch_.size() < bytes) scratch_.resize(bytes);
  std::memset(scratch_.data(), 0, bytes);
  cv::Mat win(h, w, type_, scratch_.data());
  cv::fillPoly(win, rings, cv::Scalar(value), cv::LINE_8, 2, cv::Point(-4 * x0, -4 * y0));
  const unsigned char* drawn = scratch_.data();
  if (type_ == CV_16U)
    put_window<uint16_t>(reinterpret_cast<const uint16_t*>(drawn), x0, y0, w, h, [this](size_t tx, size_t ty) {
      return reinterpret_cast<uint16_t*>(tile_for_writing(tx, ty));
    });
  else
    put_window<float>(reinterpret_cast<const float*>(drawn), x0, y0, w, h, [this](size_t tx, size_t ty) {
      return reinterpret_cast<float*>(tile_for_writing(tx, ty));
    });
}

cv::Mat FillRaster::window(const cv::Rect& w) const {
  if (dense_) return cv::Mat(rows, cols, type_, const_cast<void*>(cells_.data()))(w);
  cv::Mat out(w.height, w.width, type_, cv::Scalar(0));
  const size_t elem = CV_ELEM_SIZE(type_);
  const int x1 = w.x + w.width - 1, y1 = w.y + w.height - 1;
  for (int ty = w.y / TILE; ty <= y1 / TILE; ++ty) {
    const int ra = std::max(w.y, ty * TILE), rb = std::min(y1, ty * TILE + TILE - 1);
    for (int tx = w.x / TILE; tx <= x1 / TILE; ++tx) {
      const uint32_t t = dir_[static_cast<size_t>(ty) * static_cast<size_t>(tw_) + static_cast<size_t>(tx)];
      if (!t) continue;
      const int ca = std::max(w.x, tx * TILE), cb = std::min(x1, tx * TILE + TILE - 1);
      const unsigned char* cells = tile_cells(t - 1);
      for (int r = ra; r <= rb; ++r)
        std::memcpy(out.ptr(r - w.y) + static_cast<size_t>(ca - w.x) * elem,
                    cells + (static_cast<size_t>(r - ty * TILE) * TILE + static_cast<size_t>(ca - tx * TILE)) * elem,
                    static_cast<size_t>(cb - ca + 1) * elem);
    }
  }
  return out;
}

}  // namespace plotmill
