// Shapes several test files draw.
#pragma once

#include "core/records.h"

namespace testsupport {

// A closed ring of n points scattered over the square [x0, x0 + side] ×
// [y0, y0 + side], the same for the same arguments: nearly every edge
// crosses many others (400 points cross about 20,000 times).
plotmill::Ring scribble(double x0, double y0, double side, int n, uint32_t seed = 1);

}  // namespace testsupport
