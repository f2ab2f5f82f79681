// The page's mapping from its rotation matrix and size, and the table of
// paper formats with the tolerance a plotted sheet is matched within.
#include "core/page_geom.h"

#include "core/rounding.h"
#include "platform/pdf.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace plotmill {

// The height must be that of the displayed page, because pt() subtracts the already rotated y from
// it to turn the axis up.
PageGeom::PageGeom(const pdf::Matrix& m, double w_, double h_)
    : a(m.a), b(m.b), c(m.c), d(m.d), e(m.e), f(m.f), w(w_), h(h_),
      w_mm(w_ * PT2MM), h_mm(h_ * PT2MM) {}

PageGeom::PageGeom(const pdf::Page& page)
    : PageGeom(page.rotation_matrix(), page.rect().width(), page.rect().height()) {}

std::pair<std::vector<double>, std::vector<double>> PageGeom::arr(
    std::span<const double> x, std::span<const double> y) const {
  // Both results take their length from x, and y is indexed without a check, so y must be at least
  // as long. Empty input gives two empty arrays.
  std::vector<double> X(x.size()), Y(x.size());
  for (size_t i = 0; i < x.size(); ++i) std::tie(X[i], Y[i]) = pt(x[i], y[i]);
  return {std::move(X), std::move(Y)};
}

namespace {
struct Paper {
  const char* name;
  double short_side, long_side;
};
// Each row holds the shorter side first, as paper_name compares them.
constexpr Paper PAPER[] = {
    {"A0", 841, 1189},       {"A1", 594, 841},          {"A2", 420, 594},
    {"A3", 297, 420},        {"A4", 210, 297},          {"A5", 148, 210},
    {"Letter", 215.9, 279.4}, {"Legal", 215.9, 355.6},  {"Tabloid", 279.4, 431.8},
    {"ANSI D", 558.8, 863.6}, {"ANSI E", 863.6, 1117.6},
};
}  // namespace

std::string paper_name(double w_mm, double h_mm) {
  // Sorting the sides makes orientation irrelevant: 420 by 297 is also "A3".
  const double s = std::min(w_mm, h_mm), l = std::max(w_mm, h_mm);
  // Both sides must be less than 4 mm off: 300 by 423 is still "A3", 301 by 420 is not.
  for (const auto& p : PAPER)
    if (std::abs(s - p.short_side) < 4 && std::abs(l - p.long_side) < 4) return p.name;
  // Unmatched sizes keep the order given, width first.
  return std::to_string(round_even(w_mm)) + "\u00d7" + std::to_string(round_even(h_mm)) + " mm";
}

}  // namespace plotmill
