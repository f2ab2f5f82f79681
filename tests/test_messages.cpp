/*
 * Checks that a message is written as a tag, a space and JSON on one line, with a newline inside
 * the text escaped.
 */
#include "core/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace plotmill {
namespace {

TEST(Jsonl, EmitWritesOneFlushedLine) {
  testing::internal::CaptureStdout();
  emit("LOG", Json{{"msg", "page 2: «coupe» 1:50\nnext"}});
  log("x");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "LOG {\"msg\": \"page 2: «coupe» 1:50\\nnext\"}\n"
            "LOG {\"msg\": \"x\"}\n");
}

}  // namespace
}  // namespace plotmill
