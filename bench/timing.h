// Timing helpers shared by the benchmarks: clocks, the median of repeated
// runs, and the process's peak resident memory.
#pragma once

#include "core/clock.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace bench {

// Processor time of this process (user and system, so page faults count):
// the machine may be shared, and wall time would charge other work to us.
inline double process_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Wall time, for work done in other processes too.
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The upper median of the figures.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median time of `runs` calls of f, on the given clock.
template <class F>
double median_seconds(int runs, F&& f, double (*clock)() = process_seconds) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const double t0 = clock();
    f();
    t.push_back(clock() - t0);
  }
  return median(std::move(t));
}

// Peak resident set of this process so far, KiB.
inline long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace bench
