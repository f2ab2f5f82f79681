// Ring geometry shared by extraction, wide-line recovery and cleaning: the
// signed area of a ring, the filled area of a set of rings under a fill
// rule, and the rings of such an area back from GEOS.
//
// Rings are in any unit (page points, millimetres); a ring needs at least 3
// points to enclose anything and is closed implicitly (its first point is
// not repeated at its end).
#pragma once

#include "core/records.h"
#include "platform/geos.h"

#include <span>
#include <vector>

namespace plotmill {

// Shoelace area, positive for counter-clockwise order in a y-up frame.
double signed_area(std::span<const PointD> pts);

// The filled area of a set of rings under the even-odd or the non-zero rule;
// null when they enclose no area. Invalid rings are repaired before they are
// combined; a ring whose edges cross too often for that throws
// geos::TooComplex.
geos::Geom shape(std::span<const std::span<const PointD>> rings, bool evenodd);
geos::Geom shape(const Rings& rings, bool evenodd);

// A ring as a polygon, repaired when it crosses itself; possibly a
// multi-polygon or empty. Throws geos::TooComplex as shape does.
geos::Geom ring_polygon(std::span<const PointD> pts);

// The exterior and interior rings of every polygon in `g` (a polygon, or a
// multi-polygon or collection holding them), without their closing points;
// rings of fewer than 3 distinct corners are left out. Polygons come last to
// first, the rings of each in GEOS's order, orientation as stored.
std::vector<Ring> rings_of(const GEOSGeometry* g);

}  // namespace plotmill
