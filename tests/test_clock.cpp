/*
 * Checks how durations become text, against one table of expected strings.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <string>

namespace plotmill {
namespace {

TEST(FmtTime, Table) {
  struct Case {
    double s;
    std::string expected;
  };
  // Below 60 the tenths round, so 59.96 gives "60.0s"; from 60 up seconds are cut, so 119.999
  // gives "1m59s".
  const Case cases[] = {
      {0, "0.0s"},       {12.34, "12.3s"},  {59.94, "59.9s"}, {59.96, "60.0s"},
      {60, "1m00s"},     {125.7, "2m05s"},  {3725, "62m05s"}, {119.999, "1m59s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_time(c.s), c.expected) << c.s;
}

}  // namespace
}  // namespace plotmill
