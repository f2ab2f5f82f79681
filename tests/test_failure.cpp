/*
 * Checks how exceptions become text: a line of kind and message, and a trace of the nested scopes
 * they passed through. The first test puts ready-made exceptions of several libraries through
 * failure_message and compares the start of each result. The second recurses through named scopes,
 * throws at the bottom and calls take_trace in the handler, after the inner scopes have unwound.
 * Its parts depend on their order, as the last checks that earlier reads left nothing behind.
 */
#include "core/failure.h"

#include "platform/dxftags.h"
#include "platform/geos.h"
#include "platform/pdf.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <exception>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace plotmill {
namespace {

TEST(Failure, MessageAndKind) {
  struct Case {
    std::exception_ptr e;
    std::string message;
  };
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
      // rfind from position 0 can match only at the start, so entries such as "OSError: " fix the
      // kind and leave the rest of the wording open.
      EXPECT_EQ(failure_message(e).rfind(c.message, 0), 0u) << failure_message(e);
    }
  }
  EXPECT_TRUE(is_needs_password(Failure(ACCESS_DENIED, "NEEDS_PASSWORD")));
  // Kind and text must both match: this line changes only the kind, the next only the text.
  EXPECT_FALSE(is_needs_password(Failure(INVALID_VALUE, "NEEDS_PASSWORD")));
  EXPECT_FALSE(is_needs_password(Failure(ACCESS_DENIED, "no")));
}

void fail_deep(int depth) {
  // A depth of 2 opens "level 2", "level 1" and "level 0" before the throw.
  TraceScope s("level " + std::to_string(depth));
  if (depth == 0) throw Failure(INVALID_VALUE, "bottom");
  fail_deep(depth - 1);
}

TEST(Failure, TraceNamesTheChainAndKeepsTheTail) {
  TraceScope outer("command convert");
  try {
    fail_deep(2);
    FAIL();
  } catch (const std::exception& e) {
    const std::string t = take_trace(e);
    const auto a = t.find("command convert"), b = t.find("level 2"), c = t.find("level 0");
    ASSERT_NE(a, std::string::npos) << t;
    // npos is the largest size_t, so a missing "level 0" would pass b < c unnoticed; a missing
    // "level 2" fails there.
    ASSERT_NE(c, std::string::npos) << t;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(t.find("test_failure.cpp:"), std::string::npos) << t;  // the throw site
    EXPECT_NE(t.find(" in fail_deep\n"), std::string::npos) << t;  // by its short name
    EXPECT_TRUE(t.ends_with("\nInvalidValue: bottom")) << t;
  }
  // A long chain is cut to its last 2000 characters, the failure kept.
  try {
    fail_deep(200);
  } catch (const std::exception& e) {
    const std::string t = take_trace(e);
    EXPECT_EQ(t.size(), 2000u);
    EXPECT_NE(t.find("level 0"), std::string::npos);
    EXPECT_EQ(t.find("level 200\n"), std::string::npos);
  }
  // The chain is reset once read.
  try {
    // Only outer is open here, so "level" could come only from the chains read above.
    throw Failure(IO_ERROR, "flat");
  } catch (const std::exception& e) {
    EXPECT_EQ(take_trace(e).find("level"), std::string::npos);
  }
}

}  // namespace
}  // namespace plotmill
