// Rounding to decimals, through the exact decimal value of the double.
#include "core/rounding.h"

#include <cstdio>
#include <cstdlib>

namespace plotmill {

double round_to(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  // printf rounds the exact binary value, halves to even: the same rule as
  // rounding the decimal expansion of the double.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  double r = std::strtod(buf, nullptr);
  return r == 0.0 ? 0.0 : r;  // no negative zero in reports
}

}  // namespace plotmill
