// Drawing scale read from the plain text of drawing sheets.
//
// A sheet states its scale as a keyword and a ratio ("ECH 1/100",
// "SCALE 1:200", "Maßstab", "escala", "مقياس" ...), or as a bare ratio.
// detect_scale scores the denominators it finds in a sequence of page texts
// and ranks them:
//   keyword match ("<keyword> [:=.] 1 / n"), n in COMMON, n != 0:   +5
//   bare ratio ("1/n", "1:n" standing alone), n in COMMON, n >= 5:   +1
// Keywords match without regard to case, one character for one (É = é,
// but ß is not ss). White space and digits are Unicode's; a bare ratio's
// digits may be of any script (Arabic-Indic included) and count by value.
//
// Invariants of a ScaleGuess: scale absent <=> candidates empty <=>
// confidence 0.0; otherwise scale == candidates[0], 1 to 6 candidates, best
// first, confidence in (0, 1] rounded to two decimals.
#pragma once

#include "platform/jsonl.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plotmill {

// The denominators accepted as drawing scales.
inline constexpr std::array<int, 27> COMMON = {
    1,    2,    5,    10,   20,   25,   50,    75,    100,   125,   150,   200,   250,  300,
    400,  500,  750,  1000, 1250, 1500, 2000,  2500,  5000,  10000, 20000, 25000, 50000};

struct ScaleGuess {
  std::optional<int> scale;     // best denominator, absent when none found
  double confidence = 0.0;      // 0.0 .. 1.0, two decimals
  std::vector<int> candidates;  // up to six, best first
};

// Scale of the drawing stated in `texts` (UTF-8 page texts, in page order;
// empty entries are skipped). Never throws but for allocation failure.
ScaleGuess detect_scale(std::span<const std::string> texts);

// The record {"scale": n or null, "confidence": c, "candidates": [...]}.
Json scale_json(const ScaleGuess& g);

}  // namespace plotmill
