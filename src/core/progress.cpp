// Stage weights and the throttle: a message when the percentage has grown by
// 0.4 or a second has passed, or when the caller forces one.
#include "core/progress.h"

#include "core/messages.h"
#include "core/rounding.h"
#include "platform/jsonl.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace plotmill {

namespace {
struct StageWeight {
  std::string_view name;
  double weight, offset;
};
// Weights of one page's stages; offsets are their running sums.
constexpr StageWeight STAGES[] = {
    {"extract", 0.28, 0.0}, {"images", 0.06, 0.28}, {"clean", 0.30, 0.34},
    {"curves", 0.14, 0.64}, {"write", 0.22, 0.78},
};
}  // namespace

Progress::Progress(int npages_, std::function<double()> clock)
    : npages(std::max(1, npages_)), clock_(std::move(clock)) {}

void Progress::operator()(std::string_view stage, double frac, bool force) {
  double offset = 0.0, weight = 0.0;
  for (const auto& s : STAGES)
    if (s.name == stage) { offset = s.offset; weight = s.weight; }
  frac = std::clamp(std::isnan(frac) ? 0.0 : frac, 0.0, 1.0);
  const double percent = 100.0 * (page_i + offset + weight * frac) / npages;
  const double now = clock_();
  if (!(force || percent - last >= 0.4 || now - t_last > 1.0)) return;
  last = percent;
  t_last = now;
  emit("PROGRESS", Json{{"stage", std::string(stage)},
                        {"percent", round_to(percent, 1)},
                        {"page", page_i + 1},
                        {"pages", npages}});
}

}  // namespace plotmill
