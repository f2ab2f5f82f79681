// Clocks and time texts: seconds of the wall clock and of a monotonic clock,
// and how a duration is written in reports.
#pragma once

#include <string>

namespace plotmill {

// "12.3s" below a minute, "2m05s" from a minute on.
std::string fmt_time(double seconds);

// Seconds of wall-clock time (since the epoch) and of a monotonic clock.
double wall_seconds();
double mono_seconds();

}  // namespace plotmill
