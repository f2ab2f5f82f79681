// The looks of a stroke: its colour as 0..255 components, its dash lengths
// and its width, reduced to what tells one style from another.
#include "core/extract/extract_imp.h"
#include "core/rounding.h"

#include <cmath>

namespace plotmill::detail {

std::optional<Rgb> rgb(const pdf::Colour& c) {
  if (c.n <= 0) return std::nullopt;
  auto ch = [](double v) {
    v = v > 1 ? 1.0 : (v >= 0 ? v : 0.0);  // NaN counts as 0
    return static_cast<int>(round_even(v * 255));
  };
  const double v0 = c.v[0], v1 = c.v[1], v2 = c.v[2], v3 = c.v[3];
  if (c.n == 1) return Rgb{ch(v0), ch(v0), ch(v0)};
  if (c.n == 4) return Rgb{ch((1 - v0) * (1 - v3)), ch((1 - v1) * (1 - v3)), ch((1 - v2) * (1 - v3))};
  return Rgb{ch(v0), ch(c.n > 1 ? v1 : 0.0), ch(c.n > 2 ? v2 : 0.0)};
}

std::optional<std::vector<double>> dash_lengths(const pdf::Dash& dash) {
  std::vector<double> v;
  for (const double x : dash.lengths)
    if (std::isfinite(x) && x >= 0) v.push_back(x);
  double sum = 0;
  for (double x : v) sum += x;
  if (v.empty() || sum <= 1e-6) return std::nullopt;
  if (v.size() % 2 == 1) {
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) v.push_back(v[i]);
  }
  for (double& x : v) x = round_to(x, 3);
  return v;
}

double round_width(double w) {
  if (!std::isfinite(w)) return 0.0;
  // Away from a decimal half, rounding the scaled value is exact and cheap;
  // near one, decide on the double's exact decimal expansion.
  const double s = w * 100.0;
  double r;
  if (std::abs(s) < 1e12 && std::abs(s - std::floor(s) - 0.5) > 1e-6)
    r = std::nearbyint(s) / 100.0;
  else
    r = round_to(w, 2);
  return r == 0 ? 0.0 : r;
}

}  // namespace plotmill::detail
