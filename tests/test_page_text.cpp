// A page's plain text or nothing: the one policy every reader of plain text
// follows. A failure to read gives nothing; exhausted memory passes on.
#include "core/page_text.h"

#include "core/failure.h"
#include "support/pdf_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <exception>
#include <functional>
#include <string>

namespace plotmill {
namespace {

using testsupport::PdfFixture;
using testsupport::TempDir;

// What text_or_nothing makes of each way a reader may end.
TEST(PageText, ReadFailuresGiveNothingAndMemoryPassesOn) {
  struct Case {
    const char* name;
    std::function<std::string()> read;
    bool passes_on;  // else: nothing
  };
  const Case failures[] = {
      {"PDF library error", [] () -> std::string { throw pdf::Error("cannot load font"); }, false},
      {"engine failure", [] () -> std::string { throw Failure(INVALID_VALUE, "bad"); }, false},
      {"other error", [] () -> std::string { throw std::runtime_error("odd"); }, false},
      {"bad_alloc", [] () -> std::string { throw std::bad_alloc(); }, true},
      {"PDF library out of memory", [] () -> std::string { throw pdf::OutOfMemory("malloc failed"); }, true},
      {"OpenCV out of memory",
       [] () -> std::string { throw cv::Exception(cv::Error::StsNoMem, "no memory", "f", "file", 1); }, true},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    if (c.passes_on) {
      try {
        detail::text_or_nothing(c.read);
        ADD_FAILURE() << "nothing passed on";
      } catch (const std::exception& e) {
        EXPECT_TRUE(is_out_of_memory(e)) << failure_message(e);
      }
    } else {
      EXPECT_EQ(detail::text_or_nothing(c.read), std::nullopt);
    }
  }
  EXPECT_EQ(detail::text_or_nothing([] { return std::string("SCALE 1:50"); }), "SCALE 1:50");
  EXPECT_EQ(detail::text_or_nothing([] { return std::string(); }), "");  // read, and empty
}

// A failure that gives nothing leaves nothing of its trace for the next
// failure to report.
TEST(PageText, NothingClearsTheTrace) {
  EXPECT_EQ(detail::text_or_nothing([]() -> std::string {
              TraceScope s("reading a broken text");
              throw pdf::Error("broken");
            }),
            std::nullopt);
  try {
    throw Failure(IO_ERROR, "later");
  } catch (const std::exception& e) {
    EXPECT_EQ(take_trace(e).find("broken text"), std::string::npos);
  }
}

// On a document: a page's text, and nothing for a page that cannot be loaded.
TEST(PageText, OfADocument) {
  TempDir tmp;
  PdfFixture().page("BT /F1 12 Tf 72 700 Td (SCALE 1:50) Tj ET").save(tmp / "t.pdf");
  const pdf::Document doc = pdf::Document::open((tmp / "t.pdf").string());
  const std::optional<std::string> text = page_text(doc.load_page(0));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("SCALE 1:50"), std::string::npos) << *text;
  EXPECT_EQ(page_text(doc, 0), text);
  EXPECT_EQ(page_text(doc, 3), std::nullopt);
}

}  // namespace
}  // namespace plotmill
