/*
 * Runs detect_scale over a table of page texts and compares the chosen scale, the confidence and
 * the ranked candidates, then checks the JSON text made from such a result. The cases fix which
 * spellings count as a keyword, which ratios are rejected and how scores from several texts are
 * pooled. With no scored ratio the scale is empty and the confidence 0.
 */
#include "core/scale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plotmill {
namespace {

struct ScaleCase {
  const char* name;
  std::vector<std::string> texts;
  std::optional<int> scale;
  // The expected values fit best / total × min(1, best / 5), rounded to two decimals, with 1 point
  // for a bare ratio and 6 for one after a keyword: 6 / 7 gives 0.86, a lone bare ratio 1 / 5 =
  // 0.2, three of five bare ones 3 / 5 × 3 / 5 = 0.36.
  double confidence;
  // Best score first, equal scores in the order first scored, at most six. A seventh still counts
  // in the total, hence 1 / 7 × 1 / 5 = 0.03.
  std::vector<int> candidates;
};

// "مقياس" is the Arabic keyword; "١٠٠" is 100 in Arabic-Indic digits.
const ScaleCase CASES[] = {
    {"keyword and ratio", {"ECHELLE : 1/100"}, 100, 1.0, {100}},
    {"bare ratio", {"1:50"}, 50, 0.2, {50}},
    {"keyword outweighs a ratio on another page", {"SCALE 1:200", "1:100"}, 200, 0.86, {200, 100}},
    {"blank thousands separator, 1/1 too small", {"ECH. 1/1 000"}, 1000, 1.0, {1000}},
    {"dotted thousands separator", {"Echelle 1:1.000"}, 1000, 1.0, {1000}},
    {"sharp s is not ss", {"Maßstab 1:100"}, 100, 0.2, {100}},
    {"capital sharp s is not ss", {"MAẞSTAB 1:100"}, 100, 0.2, {100}},
    {"st ligature is not st", {"Massﬆab 1:100"}, 100, 0.2, {100}},
    {"massstab in capitals", {"MASSSTAB 1:100"}, 100, 1.0, {100}},
    {"accented capital folds to accented small", {"ÉCHELLE 1:50"}, 50, 1.0, {50}},
    {"keyword inside a longer word", {"Escale 1/20"}, 20, 1.0, {20}},
    {"abbreviation glued to the ratio", {"Sc.1:20"}, 20, 1.0, {20}},
    {"leading zero", {"01:100"}, std::nullopt, 0.0, {}},
    {"decimal denominator", {"1/100.5"}, std::nullopt, 0.0, {}},
    {"date", {"1/12/2020"}, std::nullopt, 0.0, {}},
    {"two blanks around the colon", {"1  :  100"}, std::nullopt, 0.0, {}},
    {"one blank around the colon", {"1 : 100"}, 100, 0.2, {100}},
    {"dot inside the keyword number", {"ECH 1/2.5"}, 25, 1.0, {25}},
    {"keyword and ratio on two lines", {"ECHELLE\n1/100"}, 100, 1.0, {100}},
    {"no-break and em spaces are white space", {"ECH\u00a01\u2003/\u00a0100"}, 100, 1.0, {100}},
    {"keyword capture runs into the next ratio", {"scale 1:100 1:50"}, 100, 0.1, {100, 50}},
    {"tie keeps the first scored", {"Echelle 1:100", "Echelle 1:50"}, 100, 0.5, {100, 50}},
    {"more matches win", {"1:100 1:100 1:50 1:50 1:50"}, 50, 0.36, {50, 100}},
    {"not a common denominator", {"1:3"}, std::nullopt, 0.0, {}},
    {"small denominators only with a keyword", {"1:2", "SCALE 1:2"}, 2, 1.0, {2}},
    {"zero never scores", {"ECH 1/0"}, std::nullopt, 0.0, {}},
    {"six candidates, confidence over all seven",
     {"1:5 1:10 1:20 1:25 1:50 1:75 1:100"}, 5, 0.03, {5, 10, 20, 25, 50, 75}},
    {"empty texts are skipped", {"", "1:50", ""}, 50, 0.2, {50}},
    {"nothing at all", {}, std::nullopt, 0.0, {}},
    {"arabic keyword", {"مقياس 1/100"}, 100, 1.0, {100}},
    {"arabic keyword with article", {"المقياس: 1/50"}, 50, 1.0, {50}},
    {"arabic-indic denominator", {"1/١٠٠"}, 100, 0.2, {100}},
    {"arabic-indic denominator after a keyword counts as bare", {"مقياس 1/١٠٠"}, 100, 0.2, {100}},
    {"arabic-indic digit before the ratio", {"١1/100"}, std::nullopt, 0.0, {}},
};

TEST(DetectScale, Cases) {
  for (const ScaleCase& c : CASES) {
    // Names the failing row, since the checks below print only values.
    SCOPED_TRACE(c.name);
    const ScaleGuess g = detect_scale(c.texts);
    EXPECT_EQ(g.scale, c.scale);
    EXPECT_DOUBLE_EQ(g.confidence, c.confidence);
    EXPECT_EQ(g.candidates, c.candidates);
  }
}

TEST(DetectScale, JsonRecord) {
  // The whole text is compared, so key order, null for no scale and the decimal point in 0.0 are
  // part of the format.
  EXPECT_EQ(dump_json(scale_json(ScaleGuess{})),
            R"({"scale": null, "confidence": 0.0, "candidates": []})");
  EXPECT_EQ(dump_json(scale_json(detect_scale(std::vector<std::string>{"ECH 1/100"}))),
            R"({"scale": 100, "confidence": 1.0, "candidates": [100]})");
}

}  // namespace
}  // namespace plotmill
