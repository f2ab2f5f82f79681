/*
 * Checks how a config value is read as a switch: a key that is absent gives true, while null, zero
 * and empty text give false.
 */
#include "core/options.h"

#include "platform/jsonl.h"

#include <gtest/gtest.h>

namespace plotmill {
namespace {

TEST(Flag, TruthValues) {
  struct Case {
    const char* name;
    Json config;
    bool expected;
  };
  const Case cases[] = {
      {"absent", Json::object(), true},
      {"true", Json{{"k", true}}, true},
      {"false", Json{{"k", false}}, false},
      {"null", Json{{"k", nullptr}}, false},
      {"zero", Json{{"k", 0}}, false},
      {"zero float", Json{{"k", 0.0}}, false},
      {"one", Json{{"k", 1}}, true},
      {"fraction", Json{{"k", 0.5}}, true},
      {"empty text", Json{{"k", ""}}, false},
      {"text", Json{{"k", "no"}}, true},
      {"text zero", Json{{"k", "0"}}, true},
      {"empty array", Json{{"k", Json::array()}}, true},
      {"other key", Json{{"j", false}}, true},
  };
  // Text counts by being non-empty, not by its meaning, so "no" and "0" are true.
  for (const auto& c : cases) EXPECT_EQ(flag(c.config, "k"), c.expected) << c.name;
}

}  // namespace
}  // namespace plotmill
