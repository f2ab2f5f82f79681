#include "core/util.h"

#include <gtest/gtest.h>

namespace plotmill {
namespace {

TEST(Jsonl, LineFormat) {
  Json rec{{"stage", "clean"}, {"percent", 100.0}, {"page", 3}, {"name", "plan é.pdf"}};
  EXPECT_EQ(dump_json(rec), R"({"stage": "clean", "percent": 100.0, "page": 3, "name": "plan é.pdf"})");
}

}  // namespace
}  // namespace plotmill
