// Units and page geometry. PDF points exist only in pdf:: records. Paper
// millimetres are the page as displayed, origin bottom-left, y up. Grid units
// are millimetres × Q held as int64_t. Also the paper format a page is named
// by.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pdf {
class Page;
struct Matrix;
}

namespace plotmill {

inline constexpr double PT2MM = 25.4 / 72.0;  // millimetres per PDF point
inline constexpr int64_t Q = 100;              // grid units per millimetre

// The mapping from page space (points, unrotated, y down) to paper
// millimetres (displayed page, origin bottom-left, y up).
class PageGeom {
 public:
  PageGeom() = default;
  // m: the page's rotation matrix; w, h: displayed width and height in points.
  PageGeom(const pdf::Matrix& m, double w, double h);
  explicit PageGeom(const pdf::Page& page);

  std::pair<double, double> pt(double x, double y) const {
    const double xr = a * x + c * y + e;
    const double yr = b * x + d * y + f;
    return {xr * PT2MM, (h - yr) * PT2MM};
  }
  // Element-wise pt over two equally long arrays.
  std::pair<std::vector<double>, std::vector<double>> arr(std::span<const double> x,
                                                          std::span<const double> y) const;
  // A page-space direction on the displayed page, y up (not scaled).
  std::pair<double, double> vec(double dx, double dy) const {
    return {a * dx + c * dy, -(b * dx + d * dy)};
  }

  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  double w = 0, h = 0;        // points
  double w_mm = 0, h_mm = 0;  // millimetres
};

// Paper format name of a page (millimetres), e.g. "A3", or "500×700 mm".
std::string paper_name(double w_mm, double h_mm);

}  // namespace plotmill
