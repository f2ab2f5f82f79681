/*
 * Checks the shared helpers for JSON lines, rounding, naming, page geometry, progress reports and
 * failure texts against worked examples. Many tests walk a table of cases with non-fatal checks,
 * so one run reports each row that fails. Helpers that write to stdout are read back through a
 * capture, which has to be open before the first report. The progress tests depend on call order,
 * because one report decides whether a later one is held back, and they supply their own clock
 * instead of waiting.
 */
#include "core/util.h"

#include "platform/dxftags.h"
#include "platform/geos.h"
#include "platform/pdf.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <filesystem>
#include <limits>

namespace plotmill {
namespace {

// The comparison is on exact text, so the space after each colon and comma, the insertion order of
// keys and the unescaped é all count. The double 100.0 keeps its fraction while the integer 3 gets
// none.
TEST(Jsonl, LineFormat) {
  Json rec{{"stage", "clean"}, {"percent", 100.0}, {"page", 3}, {"name", "plan é.pdf"}};
  EXPECT_EQ(dump_json(rec), R"({"stage": "clean", "percent": 100.0, "page": 3, "name": "plan é.pdf"})");
}

TEST(Jsonl, Values) {
  struct Case {
    const char* name;
    Json value;
    std::string expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // JSON has no NaN or infinity, hence null for both. The unsigned case is the largest 64-bit
  // value, which a signed path would turn negative. String literals are split after \xff because
  // the following b is a hex digit and would join the escape. An overlong form yields one
  // replacement character per byte, so \xc0\xaf gives two.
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

TEST(Jsonl, EmitWritesOneFlushedLine) {
  testing::internal::CaptureStdout();
  // The line break inside the message has to come out as the two characters \n, since a raw one
  // would split the record across two lines for a reader that works line by line.
  emit("LOG", Json{{"msg", "page 2: «coupe» 1:50\nnext"}});
  log("x");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "LOG {\"msg\": \"page 2: «coupe» 1:50\\nnext\"}\n"
            "LOG {\"msg\": \"x\"}\n");
}

TEST(Rounding, RoundToHalvesToEven) {
  struct Case {
    double v;
    int decimals;
    double expected;
  };
  // Ties such as 37.25 and 0.125 are exact in binary, so they really test the rule: the even digit
  // wins, giving 37.2 and 0.12. 1.005 is no tie, as its stored value lies slightly below, so it
  // gives 1.0. 99.96 carries into a new digit.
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
  // Only exact halves go to the even neighbour; -0.6 goes to the nearest integer.
  EXPECT_EQ(round_even(-0.6), -1);
}

TEST(PaperName, Table) {
  struct Case {
    double w, h;
    std::string expected;
  };
  // A named size matches in either orientation. 212 × 299 is 2 mm off on both sides and still A4,
  // while 214 × 297 is 4 mm off on one side and is not, so the deviations of the two sides are not
  // simply added. Sizes without a name are printed with each side rounded to whole millimetres.
  const Case cases[] = {
      {210, 297, "A4"},
      {297, 210, "A4"},
      {212, 299, "A4"},
      {214, 297, "214\u00d7297 mm"},  // 4 mm off is not less than 4
      {215.9, 279.4, "Letter"},
      {279.4, 215.9, "Letter"},
      {420, 297, "A3"},
      {841, 1189, "A0"},
      {1189, 841, "A0"},
      {215.9, 355.6, "Legal"},
      {431.8, 279.4, "Tabloid"},
      {558.8, 863.6, "ANSI D"},
      {863.6, 1117.6, "ANSI E"},
      {148, 210, "A5"},
      {500.5, 700.5, "500\u00d7700 mm"},  // halves to even, width first
      {700.5, 501.5, "700\u00d7502 mm"},  // not sorted
  };
  for (const auto& c : cases) EXPECT_EQ(paper_name(c.w, c.h), c.expected) << c.w << " x " << c.h;
}

TEST(SafeName, Table) {
  struct Case {
    std::string in, expected;
  };
  // The fallback name applies when nothing is left after trimming, so "///" stays as three
  // underscores. The final line break in "a\tb\n" becomes an underscore and is not trimmed away. A
  // valid character gives one underscore however many bytes it has, as the four-byte emoji shows,
  // whereas broken UTF-8 gives one per byte.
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

TEST(FmtTime, Table) {
  struct Case {
    double s;
    std::string expected;
  };
  // The form is chosen from the unrounded value: 59.96 is below 60, so it prints as 60.0s and not
  // 1m00s. From a minute on, seconds are cut rather than rounded, so 119.999 gives 1m59s. Minutes
  // are not folded into hours: 3725 s is 62m05s.
  const Case cases[] = {
      {0, "0.0s"},       {12.34, "12.3s"},  {59.94, "59.9s"}, {59.96, "60.0s"},
      {60, "1m00s"},     {125.7, "2m05s"},  {3725, "62m05s"}, {119.999, "1m59s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_time(c.s), c.expected) << c.s;
}

TEST(Flag, TruthValues) {
  struct Case {
    const char* name;
    Json config;
    bool expected;
  };
  // A missing key means true, but an explicit null means false. Text counts as true unless empty,
  // so "no" and "0" both switch the flag on, and an empty array is true as well.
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
  for (const auto& c : cases) EXPECT_EQ(flag(c.config, "k"), c.expected) << c.name;
}

TEST(PageGeom, Unrotated) {
  const PageGeom g(pdf::Matrix{}, 595, 842);
  EXPECT_DOUBLE_EQ(g.w_mm, 595 * PT2MM);
  // Page space has its origin at the top left with y pointing down, while the result has y
  // pointing up, so the page origin lands at the full sheet height.
  auto [x0, y0] = g.pt(0, 0);
  EXPECT_DOUBLE_EQ(x0, 0);
  EXPECT_DOUBLE_EQ(y0, g.h_mm);
  auto [x1, y1] = g.pt(595, 842);
  EXPECT_DOUBLE_EQ(x1, g.w_mm);
  EXPECT_DOUBLE_EQ(y1, 0);
  // A vector is a direction: it gets the y flip but neither the offset nor the scale to
  // millimetres, which is why exact ones are expected.
  auto [dx, dy] = g.vec(1, 1);  // down-right in page space is down-right y-up
  EXPECT_EQ(dx, 1);
  EXPECT_EQ(dy, -1);
}

// Rotation matrices as the PDF library gives them for an unrotated page of
// W × H points turned by 90, 180 and 270 degrees.
TEST(PageGeom, RotatedPagesStayOnTheSheet) {
  const double W = 595, H = 842;
  struct Case {
    int rot;
    pdf::Matrix m;
    double w, h;
  };
  // With entries a, b, c, d, e, f, a point maps to (ax + cy + e, bx + dy + f). For 90 degrees that
  // is (H - y, x), so (0, 0) goes to (842, 0), the top right. The sizes passed along are those of
  // the turned page, so width and height swap for 90 and 270.
  const Case cases[] = {
      {90, {0, 1, -1, 0, H, 0}, H, W},
      {180, {-1, 0, 0, -1, W, H}, W, H},
      {270, {0, -1, 1, 0, 0, W}, H, W},
  };
  for (const auto& c : cases) {
    const PageGeom g(c.m, c.w, c.h);
    // Points are given in unrotated page space, hence the limits W and H even where the displayed
    // page has them swapped. The small tolerance absorbs floating-point error at the edges.
    for (double x : {0.0, 100.0, W})
      for (double y : {0.0, 300.0, H}) {
        auto [X, Y] = g.pt(x, y);
        EXPECT_GE(X, -1e-9) << c.rot;
        EXPECT_LE(X, g.w_mm + 1e-9) << c.rot;
        EXPECT_GE(Y, -1e-9) << c.rot;
        EXPECT_LE(Y, g.h_mm + 1e-9) << c.rot;
      }
  }
  // Turned by 90 degrees clockwise: the unrotated top-left corner is the
  // displayed top-right corner.
  const PageGeom g(cases[0].m, H, W);
  auto [X, Y] = g.pt(0, 0);
  EXPECT_NEAR(X, g.w_mm, 1e-9);
  EXPECT_NEAR(Y, g.h_mm, 1e-9);
  const std::vector<double> xs{0, W}, ys{0, H};
  // The arrays are read as pairs, so index 1 is the corner (W, H). Turned, it becomes (0, 595),
  // the bottom left, which the y flip brings to the origin.
  auto [AX, AY] = g.arr(xs, ys);
  ASSERT_EQ(AX.size(), 2u);
  EXPECT_NEAR(AX[1], 0, 1e-9);
  EXPECT_NEAR(AY[1], 0, 1e-9);
}

// A clock the test moves by hand.
struct FakeClock {
  // Starts far from zero so that the first report is more than a second after the initial send
  // time of 0.
  double now = 1000.0;
};

struct ProgressMsg {
  std::string stage;
  double percent;
  int page, pages;
};

// Turns captured output back into messages, one per line, checking the prefix on the way. A last
// line without a line break is still read, because substr limits the oversized count to the end of
// the string.
std::vector<ProgressMsg> parse_progress(const std::string& out) {
  std::vector<ProgressMsg> msgs;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    EXPECT_EQ(line.rfind("PROGRESS ", 0), 0u) << line;
    // 9 is the length of "PROGRESS " with its space; the rest of the line is the JSON record.
    const Json j = Json::parse(line.substr(9));
    msgs.push_back({j["stage"], j["percent"], j["page"], j["pages"]});
  }
  return msgs;
}

TEST(Progress, Examples) {
  FakeClock clock;
  testing::internal::CaptureStdout();
  // The clock is captured by reference, so later changes to it reach the throttle.
  Progress p(4, [&] { return clock.now; });
  p("extract", 0.0);  // first call always sends: t_last starts at 0
  p.set_page(1);
  p("clean", 0.5);       // 100 × (1 + 0.34 + 0.15) / 4 = 37.25
  p("clean", 0.51);      // +0.075 points: held back
  clock.now += 1.0;
  p("clean", 0.52);      // exactly one second: still held back
  // The second is measured from the last report sent, not the last attempt: it is now 1.001 s
  // since the send at 1000.0, though the held-back call was only 0.001 s ago.
  clock.now += 0.001;
  p("clean", 0.53);      // more than a second: sent
  p("curves", -0.5, true);  // forced; clamped to 0
  p("write", 1.7, true);    // clamped to 1
  p("bogus", 0.9, true);    // unknown stage: page_i / npages
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\"percent\": 37.2,"), std::string::npos) << out;
  const auto m = parse_progress(out);
  // Two of the eight calls were held back. The check is fatal because the lines below index into
  // the list.
  ASSERT_EQ(m.size(), 6u) << out;
  EXPECT_EQ(m[0].stage, "extract");
  EXPECT_EQ(m[0].percent, 0.0);
  // set_page takes a zero-based index, while the report counts pages from one.
  EXPECT_EQ(m[0].page, 1);
  EXPECT_EQ(m[0].pages, 4);
  EXPECT_EQ(m[1].percent, 37.2);
  EXPECT_EQ(m[1].page, 2);
  // This is 37.475 before rounding, just 0.225 points above the last report, so elapsed time alone
  // let it through.
  EXPECT_EQ(m[2].percent, round_to(100 * (1 + 0.34 + 0.3 * 0.53) / 4, 1));
  EXPECT_EQ(m[3].percent, 41.0);  // 100 × (1 + 0.64) / 4
  EXPECT_EQ(m[4].percent, 50.0);  // 100 × (1 + 0.78 + 0.22) / 4
  EXPECT_EQ(m[5].stage, "bogus");
  // The figure drops from 50 to 25 here: a forced report is sent even when it goes backwards.
  EXPECT_EQ(m[5].percent, 25.0);
}

TEST(Progress, ThrottleByPercentCarriesAcrossPages) {
  FakeClock clock;
  testing::internal::CaptureStdout();
  Progress p(1, [&] { return clock.now; });
  p("extract", 0.0);
  // The clock stands still, so only the percentage can release a report. The step is measured from
  // the last one sent, at 0, which is why 0.42 passes although it is just 0.028 above the
  // held-back attempt.
  p("extract", 0.014);  // 0.392 points: held back
  p("extract", 0.015);  // 0.42 points: sent
  const auto m = parse_progress(testing::internal::GetCapturedStdout());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].percent, 0.4);

  // Google Test allows one stdout capture at a time, so the first had to be read before this one
  // starts.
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
  // Zero pages are treated as one, which also keeps the page count usable as a divisor: 100 × (0 +
  // 0.78 + 0.22) / 1 = 100.
  Progress p(0, [] { return 5.0; });
  p("write", 1.0);
  const auto m = parse_progress(testing::internal::GetCapturedStdout());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].pages, 1);
  EXPECT_EQ(m[0].percent, 100.0);
}

TEST(Failure, MessageAndKind) {
  struct Case {
    std::exception_ptr e;
    std::string message;
  };
  // Exception pointers let unrelated types share one table and keep their real type when rethrown.
  // A filesystem_error is also a runtime_error, so the specific kind has to win over the plain
  // "Error". For OpenCV the type is not enough: the error code separates exhausted memory from
  // other failures.
  const Case cases[] = {
      {std::make_exception_ptr(Failure(FILE_NOT_FOUND, "/x/plan.pdf")), "FileNotFound: /x/plan.pdf"},
      {std::make_exception_ptr(Failure(INVALID_VALUE, "NO_PAGES")), "InvalidValue: NO_PAGES"},
      {std::make_exception_ptr(pdf::Error("cannot open")), "PdfError: cannot open"},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "cannot create", std::make_error_code(std::errc::permission_denied))),
       "OSError: "},
      {std::make_exception_ptr(std::runtime_error("odd")), "Error: odd"},
      // Each library's failures carry its kind; exhausted memory is one kind
      // whichever library ran out.
      {std::make_exception_ptr(geos::Error("TopologyException")), "GeometryError: TopologyException"},
      {std::make_exception_ptr(dxf::Error("unknown release")), "DxfError: unknown release"},
      {std::make_exception_ptr(cv::Exception(cv::Error::StsBadArg, "bad", "f", "x.cpp", 1)), "OpenCVError: "},
      {std::make_exception_ptr(cv::Exception(cv::Error::StsNoMem, "no", "f", "x.cpp", 1)), "MemoryError: "},
      {std::make_exception_ptr(std::bad_alloc()), "MemoryError: "},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.e);
    } catch (const std::exception& e) {
      // A search limited to position 0 is a prefix test; the libraries add text of their own after
      // the expected part.
      EXPECT_EQ(failure_message(e).rfind(c.message, 0), 0u) << failure_message(e);
    }
  }
  // Kind and text must both match; either one alone is not enough.
  EXPECT_TRUE(is_needs_password(Failure(ACCESS_DENIED, "NEEDS_PASSWORD")));
  EXPECT_FALSE(is_needs_password(Failure(INVALID_VALUE, "NEEDS_PASSWORD")));
  EXPECT_FALSE(is_needs_password(Failure(ACCESS_DENIED, "no")));
}

// Opens depth + 1 nested scopes, from "level n" down to "level 0", and throws while all of them
// are still open. Unwinding destroys them before a handler runs, so the trace has to hold their
// names beyond their lifetime.
void fail_deep(int depth) {
  TraceScope s("level " + std::to_string(depth));
  if (depth == 0) throw Failure(INVALID_VALUE, "bottom");
  fail_deep(depth - 1);
}

TEST(Failure, TraceNamesTheChainAndKeepsTheTail) {
  // Declared outside the try block, so this scope is still open when the handlers read the trace.
  TraceScope outer("command convert");
  try {
    fail_deep(2);
    FAIL();
  } catch (const std::exception& e) {
    const std::string t = take_trace(e);
    const auto a = t.find("command convert"), b = t.find("level 2"), c = t.find("level 0");
    ASSERT_NE(a, std::string::npos) << t;
    ASSERT_NE(c, std::string::npos) << t;
    EXPECT_LT(a, b);
    // If "level 2" were missing, b would be npos, the largest value, and this comparison would
    // fail, so b needs no check of its own.
    EXPECT_LT(b, c);
    EXPECT_NE(t.find("test_util.cpp:"), std::string::npos) << t;  // the throw site
    EXPECT_NE(t.find(" in fail_deep\n"), std::string::npos) << t;  // by its short name
    EXPECT_TRUE(t.ends_with("\nInvalidValue: bottom")) << t;
  }
  // A long chain is cut to its last 2000 characters, the failure kept.
  try {
    fail_deep(200);
  } catch (const std::exception& e) {
    const std::string t = take_trace(e);
    // The cut is made at the front: the innermost levels and the failure line survive, while the
    // outermost levels are lost.
    EXPECT_EQ(t.size(), 2000u);
    EXPECT_NE(t.find("level 0"), std::string::npos);
    EXPECT_EQ(t.find("level 200\n"), std::string::npos);
  }
  // The chain is reset once read.
  try {
    throw Failure(IO_ERROR, "flat");
  } catch (const std::exception& e) {
    // No level scope is open for this throw, so a "level" here could only be left over from the
    // chain read before.
    EXPECT_EQ(take_trace(e).find("level"), std::string::npos);
  }
}

}  // namespace
}  // namespace plotmill
