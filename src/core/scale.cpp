// Scale candidates scored over the sheet's texts: a ratio after a scale
// keyword counts five, a bare ratio one (from 1:5 on), and only common
// denominators count; the confidence is the best one's share of the evidence.
#include "core/scale.h"

#include "core/rounding.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace plotmill {
namespace {

// Keyword, optional separator, "1", "/" or ":", then the denominator: an
// ASCII digit and up to six ASCII digits, blanks or dots ("1 000", "2.5").
// The letters of "massstab" stand in one-letter sets: ICU folds multi-letter
// literals with full case folding, under which "ß" would match "ss" and the
// ligature "ﬆ" would match "st"; single letters and sets fold one for one.
// The colon in "[\:=.]" is escaped because ICU reads "[:" as the start of a
// "[:property:]" set.
constexpr const char* KEYWORD_PATTERN =
    R"((?:[ée]ch(?:elle)?|ech\.?|scale|sc\.?|ma[s][s][s]tab|escala|scala|مقياس|المقياس|السلم|سلم))"
    R"(\s*[\:=.]?\s*1\s*[/:]\s*([0-9][0-9 .]{0,6}))";

// A ratio standing alone: not glued to a number, date or another ratio on
// either side. \d is any Unicode decimal digit.
constexpr const char* GENERIC_PATTERN = R"((?<![\d.,/:])1\s?[/:]\s?(\d{1,5})(?![\d.,/:]))";

constexpr int KEYWORD_SCORE = 5;
constexpr int GENERIC_SCORE = 1;
constexpr int GENERIC_MIN = 5;  // bare "1:1" and "1:2" are too often not a scale
constexpr size_t MAX_CANDIDATES = 6;

std::unique_ptr<icu::RegexPattern> compile(const char* pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  std::unique_ptr<icu::RegexPattern> p(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), flags, where, status));
  if (U_FAILURE(status)) {
    throw std::logic_error(std::string("scale pattern does not compile: ") + u_errorName(status));
  }
  return p;
}

// Compiled once per process; a pattern is immutable and hands out matchers.
const icu::RegexPattern& keyword_pattern() {
  static const auto p = compile(KEYWORD_PATTERN, UREGEX_CASE_INSENSITIVE);
  return *p;
}
const icu::RegexPattern& generic_pattern() {
  static const auto p = compile(GENERIC_PATTERN, 0);
  return *p;
}

// The captured denominator without its blanks and dots, each digit counted
// by its value in whatever script it is written; absent when something else
// is left or nothing is.
std::optional<int> read_number(const icu::UnicodeString& s) {
  int64_t v = 0;
  int digits = 0;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    const UChar32 c = s.char32At(i);
    if (c == u' ' || c == u'.') continue;
    const int32_t d = u_charDigitValue(c);
    if (d < 0 || d > 9) return std::nullopt;
    v = v * 10 + d;
    if (++digits > 9) return std::nullopt;  // cannot be a denominator of COMMON
  }
  if (digits == 0) return std::nullopt;
  return static_cast<int>(v);
}

bool is_common(int n) { return std::find(COMMON.begin(), COMMON.end(), n) != COMMON.end(); }

// Scores in the order in which the numbers first scored.
struct Tally {
  std::vector<std::pair<int, int>> scores;  // (denominator, score)
  void add(int n, int points) {
    for (auto& [num, score] : scores) {
      if (num == n) {
        score += points;
        return;
      }
    }
    scores.emplace_back(n, points);
  }
};

// Runs `pattern` over `text`, match after match without overlap, and adds
// `points` for every denominator in COMMON that is at least `min`.
void score_matches(const icu::RegexPattern& pattern, const icu::UnicodeString& text, int points,
                   int min, Tally& tally) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
  if (U_FAILURE(status)) return;
  while (m->find(status) && U_SUCCESS(status)) {
    const auto n = read_number(m->group(1, status));
    if (U_FAILURE(status)) return;
    if (n && *n != 0 && *n >= min && is_common(*n)) tally.add(*n, points);
  }
}

}  // namespace

ScaleGuess detect_scale(std::span<const std::string> texts) {
  Tally tally;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(t);
    score_matches(keyword_pattern(), text, KEYWORD_SCORE, 1, tally);
    score_matches(generic_pattern(), text, GENERIC_SCORE, GENERIC_MIN, tally);
  }

  ScaleGuess g;
  if (tally.scores.empty()) return g;
  auto& ranked = tally.scores;
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  int total = 0;
  for (const auto& [n, score] : ranked) total += score;
  const double best = ranked.front().second;
  g.scale = ranked.front().first;
  // Share of all evidence, damped until the best number has the weight of
  // one keyword match.
  g.confidence = round_to(std::min(1.0, best / total * std::min(1.0, best / KEYWORD_SCORE)), 2);
  for (size_t i = 0; i < ranked.size() && i < MAX_CANDIDATES; ++i) {
    g.candidates.push_back(ranked[i].first);
  }
  return g;
}

Json scale_json(const ScaleGuess& g) {
  Json j = Json::object();
  j["scale"] = g.scale ? Json(*g.scale) : Json(nullptr);
  j["confidence"] = g.confidence;
  j["candidates"] = g.candidates;
  return j;
}

}  // namespace plotmill
