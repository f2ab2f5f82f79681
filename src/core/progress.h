// Progress of a conversion: each page stage's share of a page, and how often
// a PROGRESS message goes out.
#pragma once

#include "core/clock.h"

#include <functional>
#include <string_view>

namespace plotmill {

// Overall progress of a convert run, throttled.
class Progress {
 public:
  explicit Progress(int npages, std::function<double()> clock = wall_seconds);
  void set_page(int i) { page_i = i; }
  void operator()(std::string_view stage, double frac, bool force = false);

  int npages;
  int page_i = 0;
  double last = 0.0;
  double t_last = 0.0;

 private:
  std::function<double()> clock_;
};

// A stage's progress reporter: the Progress object or nothing.
using ProgressFn = Progress*;

}  // namespace plotmill
