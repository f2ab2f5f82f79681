#include "core/names.h"

#include <gtest/gtest.h>

#include <string>

namespace plotmill {
namespace {

TEST(SafeName, Table) {
  struct Case {
    std::string in, expected;
  };
  const Case cases[] = {
      {"Plan: étage 1/2", "Plan_ étage 1_2"},
      {"///", "___"},
      {"  ", "drawing"},
      {"", "drawing"},
      {"  plan  ", "plan"},
      {"a-b_c d", "a-b_c d"},
      {"北京 Ωmega ٣", "北京 Ωmega ٣"},  // non-Latin letters and digits stay
      {"x.y", "x_y"},
      {"..", "__"},
      {"a\tb\n", "a_b_"},
      {"Ⅻ²", "Ⅻ²"},                 // letter numbers and other numbers
      {std::string("a\xff" "b"), "a_b"},  // a stray byte becomes one "_"
      {std::string("a\xe2\x82" "b"), "a__b"},  // so does each byte of a cut sequence
      {"😀", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.expected) << c.in;
  EXPECT_EQ(safe_name("   ", "page"), "page");
}

}  // namespace
}  // namespace plotmill
