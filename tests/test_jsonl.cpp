/*
 * Pins down the exact text that dump_json produces, because a comparison of parsed values would
 * miss spacing, key order and number format. One test covers a whole record, the other a table of
 * single values, from number formats to damaged UTF-8.
 */
#include "platform/jsonl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace plotmill {
namespace {

TEST(Jsonl, LineFormat) {
  // 100.0 and 3 differ in type, and the output must keep that difference.
  Json rec{{"stage", "clean"}, {"percent", 100.0}, {"page", 3}, {"name", "plan é.pdf"}};
  EXPECT_EQ(dump_json(rec), R"({"stage": "clean", "percent": 100.0, "page": 3, "name": "plan é.pdf"})");
}

TEST(Jsonl, Values) {
  struct Case {
    const char* name;
    Json value;
    std::string expected;
  };
  // JSON has no notation for NaN or infinity, so both are expected as null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Doubles use the fewest digits that read back to the same value. Each undecodable byte below
  // becomes U+FFFD, the bytes EF BF BD. Some literals are split because a following "b" would be
  // read as another hex digit of the escape.
  const Case cases[] = {
      {"whole double keeps its fraction", 100.0, "100.0"},
      {"shortest round trip", 37.2, "37.2"},
      {"a third", 1.0 / 3.0, "0.3333333333333333"},
      {"large double", 1e20, "1e+20"},
      {"negative double", -2.5, "-2.5"},
      {"integer", 42, "42"},
      {"negative integer", -7, "-7"},
      {"unsigned", uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"not a number", nan, "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"bool and null", Json::array({true, false, nullptr}), "[true, false, null]"},
      {"empty containers", Json{{"a", Json::array()}, {"b", Json::object()}},
       R"({"a": [], "b": {}})"},
      {"nested, order kept", Json{{"z", 1}, {"a", Json{{"y", 2.0}, {"b", "x"}}}},
       R"({"z": 1, "a": {"y": 2.0, "b": "x"}})"},
      {"UTF-8 as itself", "étage 北京 😀", "\"étage 北京 😀\""},
      {"escapes", "a\"b\\c\nd\te\r\x01", R"("a\"b\\c\nd\te\r\u0001")"},
      {"slash not escaped", "a/b", "\"a/b\""},
      {"invalid UTF-8 replaced", std::string("a\xff" "b\xc3"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"overlong form replaced", std::string("\xc0\xaf"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(c.value), c.expected) << c.name;
}

}  // namespace
}  // namespace plotmill
