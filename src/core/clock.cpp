// Both clocks in seconds as doubles, from std::chrono.
#include "core/clock.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace plotmill {

// Whole seconds are cut, not rounded, in the minute form, so the seconds part stays below 60:
// 119.9 gives m = 1, s = 59 and "1m59s".
std::string fmt_time(double seconds) {
  char buf[64];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.1fs", seconds);
  } else {
    const auto m = static_cast<long long>(std::floor(seconds / 60));
    const auto s = static_cast<long long>(seconds - 60.0 * static_cast<double>(m));
    std::snprintf(buf, sizeof buf, "%lldm%02llds", m, s);
  }
  return buf;
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The steady clock's starting point is unspecified, so only differences between two readings mean
// anything.
double mono_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace plotmill
