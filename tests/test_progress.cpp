/*
 * Drives Progress with a hand-moved or fixed clock, captures what it prints to stdout and parses
 * the lines back into records. Unforced calls go out only after more than a second or a large
 * enough change in percent, forced ones regardless, so a held-back call shows up as a missing
 * record.
 */
#include "core/progress.h"

#include "core/rounding.h"
#include "platform/jsonl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plotmill {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  // Far above zero, so the first call already lies more than a second after t_last = 0.
  double now = 1000.0;
};

// Filled by position in parse_progress, so the field order matters. page counts from 1, while
// set_page counts from 0.
struct ProgressMsg {
  std::string stage;
  double percent;
  int page, pages;
};

std::vector<ProgressMsg> parse_progress(const std::string& out) {
  std::vector<ProgressMsg> msgs;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    // Without a final newline nl is npos and the count is huge; substr cuts it at the end of the
    // text.
    const std::string line = out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    EXPECT_EQ(line.rfind("PROGRESS ", 0), 0u) << line;
    const Json j = Json::parse(line.substr(9));
    msgs.push_back({j["stage"], j["percent"], j["page"], j["pages"]});
  }
  return msgs;
}

TEST(Progress, Examples) {
  FakeClock clock;
  testing::internal::CaptureStdout();
  // The lambda holds clock by reference, so later changes to clock.now reach p.
  Progress p(4, [&] { return clock.now; });
  p("extract", 0.0);  // first call always sends: t_last starts at 0
  p.set_page(1);
  p("clean", 0.5);       // 100 × (1 + 0.34 + 0.15) / 4 = 37.25
  p("clean", 0.51);      // +0.075 points: held back
  clock.now += 1.0;
  p("clean", 0.52);      // exactly one second: still held back
  clock.now += 0.001;
  p("clean", 0.53);      // more than a second: sent
  p("curves", -0.5, true);  // forced; clamped to 0
  p("write", 1.7, true);    // clamped to 1
  p("bogus", 0.9, true);    // unknown stage: page_i / npages
  const std::string out = testing::internal::GetCapturedStdout();
  // Checked in the raw text, as parsing would hide how the number is written. 37.25 is a tie and
  // goes to the even digit.
  EXPECT_NE(out.find("\"percent\": 37.2,"), std::string::npos) << out;
  const auto m = parse_progress(out);
  ASSERT_EQ(m.size(), 6u) << out;
  EXPECT_EQ(m[0].stage, "extract");
  EXPECT_EQ(m[0].percent, 0.0);
  EXPECT_EQ(m[0].page, 1);
  EXPECT_EQ(m[0].pages, 4);
  EXPECT_EQ(m[1].percent, 37.2);
  EXPECT_EQ(m[1].page, 2);
  EXPECT_EQ(m[2].percent, round_to(100 * (1 + 0.34 + 0.3 * 0.53) / 4, 1));
  EXPECT_EQ(m[3].percent, 41.0);  // 100 × (1 + 0.64) / 4
  EXPECT_EQ(m[4].percent, 50.0);  // 100 × (1 + 0.78 + 0.22) / 4
  EXPECT_EQ(m[5].stage, "bogus");
  EXPECT_EQ(m[5].percent, 25.0);
}

TEST(Progress, ThrottleByPercentCarriesAcrossPages) {
  FakeClock clock;
  testing::internal::CaptureStdout();
  Progress p(1, [&] { return clock.now; });
  p("extract", 0.0);
  p("extract", 0.014);  // 0.392 points: held back
  p("extract", 0.015);  // 0.42 points: sent
  const auto m = parse_progress(testing::internal::GetCapturedStdout());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].percent, 0.4);

  testing::internal::CaptureStdout();
  Progress q(2, [&] { return clock.now; });
  q("write", 1.0, true);  // 50 %
  q.set_page(1);
  q("extract", 0.0);      // 50 % again: throttle state carried over, held back
  q("extract", 0.02);     // 50.28 %: held back
  q("extract", 0.03);     // 50.42 %: sent
  const auto n = parse_progress(testing::internal::GetCapturedStdout());
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1].page, 2);
  EXPECT_EQ(n[1].percent, 50.4);
}

TEST(Progress, AtLeastOnePage) {
  testing::internal::CaptureStdout();
  // Five seconds after t_last = 0 is past the one-second gap, so the unforced call is sent. Zero
  // pages count as one: 100 × (0 + 1) / 1.
  Progress p(0, [] { return 5.0; });
  p("write", 1.0);
  const auto m = parse_progress(testing::internal::GetCapturedStdout());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].pages, 1);
  EXPECT_EQ(m[0].percent, 100.0);
}

}  // namespace
}  // namespace plotmill
