// What the files of the curve stage share: small geometry helpers and the
// builders of fit results. Included by curves*.cpp only.
#pragma once

#include "core/curves.h"

#include <cmath>
#include <span>
#include <vector>

namespace plotmill::detail {

// Euclidean length. Grid coordinates are far from overflow, and glibc's
// hypot costs several times a square root in the fitting loops.
inline double norm(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Floored remainder: the result has the sign of m (m > 0 gives [0, m)).
double floor_mod(double a, double m);

Entity make_line(double x1, double y1, double x2, double y2);
// A polyline; bulges are dropped when all of them are 0.
Entity make_pl(std::vector<double> pts, std::vector<double> bulges, bool closed);

// The straight result of fit_polyline for the point run F (2 values per
// point): a closed ring simplified with its closing edge measured, an open
// run simplified to a line or a polyline.
Entity straight_result(std::span<const double> F, bool closed, double eps);

}  // namespace plotmill::detail
