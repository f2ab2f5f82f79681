// Opening a PDF that may be encrypted: the password rule the commands and
// the stages that open their own copy (pictures, scans) share.
#include "core/open_pdf.h"

#include "core/failure.h"
#include "support/pdf_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plotmill {
namespace {

using testsupport::PdfFixture;
using testsupport::TempDir;

TEST(OpenPdf, PasswordRule) {
  TempDir tmp;
  const std::string locked = (tmp / "locked.pdf").string(), open = (tmp / "open.pdf").string();
  PdfFixture().page("1 w 50 50 m 400 300 l S").save(locked, "s3cret");
  PdfFixture().page("1 w 50 50 m 400 300 l S").save(open);
  struct Case {
    const char* name;
    const std::string& path;
    std::optional<std::string> password;
    bool opens;  // else: the needs-password failure
  };
  const Case cases[] = {
      {"locked, none", locked, std::nullopt, false},
      {"locked, empty", locked, "", false},
      {"locked, wrong", locked, "S3CRET", false},
      {"locked, right", locked, "s3cret", true},
      {"open, none", open, std::nullopt, true},
      {"open, any (ignored)", open, "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.opens) {
      const pdf::Document doc = open_pdf(c.path, c.password);
      EXPECT_EQ(doc.page_count(), 1);
      EXPECT_NO_THROW(doc.load_page(0).text());
    } else {
      try {
        open_pdf(c.path, c.password);
        ADD_FAILURE() << "opened";
      } catch (const std::exception& e) {
        EXPECT_TRUE(is_needs_password(e)) << failure_message(e);
      }
    }
  }
  // Library failures pass through as they are.
  EXPECT_THROW(open_pdf((tmp / "missing.pdf").string(), std::nullopt), pdf::Error);
}

}  // namespace
}  // namespace plotmill
