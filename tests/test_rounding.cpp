/*
 * Checks round_to on decimal places and round_even on whole numbers, with ties going to the even
 * neighbour on both sides of zero.
 */
#include "core/rounding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace plotmill {
namespace {

TEST(Rounding, RoundToHalvesToEven) {
  struct Case {
    double v;
    int decimals;
    double expected;
  };
  // 37.25 is exact in binary, a true tie, and goes to 37.2; 1.005 is stored slightly lower and is
  // none.
  const Case cases[] = {
      {37.25, 1, 37.2},  {37.75, 1, 37.8},  {0.125, 2, 0.12}, {0.375, 2, 0.38},
      {2.5, 0, 2.0},     {3.5, 0, 4.0},     {1.005, 2, 1.0},  {12.34, 1, 12.3},
      {-2.25, 1, -2.2},  {99.96, 1, 100.0}, {0.1234, 3, 0.123},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to(c.v, c.decimals), c.expected) << c.v;
  // No negative zero in reports.
  EXPECT_FALSE(std::signbit(round_to(-0.04, 1)));
  EXPECT_EQ(round_even(2.5), 2);
  EXPECT_EQ(round_even(-2.5), -2);
  EXPECT_EQ(round_even(3.5), 4);
  EXPECT_EQ(round_even(-0.6), -1);
}

}  // namespace
}  // namespace plotmill
