// The command line as the front-end sees it: message lines and exit codes.
#include "support/pdf_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using testsupport::run_plotmill;
using testsupport::RunResult;
using testsupport::TempDir;

// Every run ends with exactly one message, an ERROR, when it fails before
// any work: check that and hand the message back.
const nlohmann::ordered_json& only_error(const RunResult& r) {
  // EXPECT is used here because googletest's ASSERT macros need a function that returns void, and
  // this one returns a value.
  EXPECT_EQ(r.messages.size(), 1u) << r.out << r.err;
  EXPECT_EQ(r.messages.back().kind, "ERROR") << r.out;
  // This is a reference into r.messages, not a copy, so the RunResult passed in must outlive the
  // result. Callers keep theirs in a named local for that reason.
  return r.messages.back().body;
}

// Two groups of failures are covered. Without a recognised command word the exit code is 2 and the
// body carries no trace; once a command is recognised, its failure gives 1 and a trace. The exit
// code and trace columns therefore change together.
TEST(Cli, ExitCodeRowsWithoutAPdf) {
  TempDir tmp;
  // The three bytes EF BB BF are the UTF-8 byte-order mark. The JSON after them is well formed, so
  // the mark is what the run has to refuse. The opening brace is no hex digit, so it also ends the
  // last \x escape.
  testsupport::write_file(tmp / "bom.json", "\xEF\xBB\xBF{\"pdf\": \"x.pdf\"}");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string message;  // the message, or its start when it ends in "*"
    bool trace;
  };
  // This path is never created, which lets the rows that use it reach the file lookup and fail
  // there.
  const std::string missing = (tmp / "none.pdf").string();
  // The row with the password before the path expects "--password" to be read as the file name,
  // because the path comes first after info. A trailing "--password" with no value is a usage
  // error instead, reported although the file is missing too.
  const Case cases[] = {
      {"no command", {}, 2, "usage: plotmill info <pdf> | convert <config.json>", false},
      {"unknown command", {"frobnicate", "x"}, 2, "unknown command frobnicate", false},
      {"command word is case sensitive", {"Version"}, 2, "unknown command Version", false},
      {"info without a path", {"info"}, 1, "UsageError: *", true},
      {"nothing after --password", {"info", missing, "--password"}, 1, "UsageError: *", true},
      {"password before the path", {"info", "--password", "pw", missing}, 1,
       "FileNotFound: --password", true},
      {"info on a missing file", {"info", missing}, 1, "FileNotFound: " + missing, true},
      {"info on a folder", {"info", tmp.path().string()}, 1, "IsADirectory: " + tmp.path().string(),
       true},
      {"convert without a configuration", {"convert"}, 1, "UsageError: *", true},
      {"configuration not JSON", {"convert", "{pdf: x}"}, 1, "JSONError: *", true},
      {"configuration file with a byte-order mark", {"convert", (tmp / "bom.json").string()}, 1,
       "JSONError: *", true},
      {"convert on a missing file", {"convert", "{\"pdf\": \"" + missing + "\"}"}, 1,
       "FileNotFound: " + missing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_plotmill(c.args);
    EXPECT_EQ(r.exit_code, c.exit);
    const auto& e = only_error(r);
    // A missing "message" key gives an empty string, which then fails the comparison below with
    // the case name attached.
    const std::string msg = e.value("message", "");
    // A star means a prefix match. "UsageError: *" has 13 characters, the first 12 are kept, and
    // rfind with position 0 only tries the very start of msg, so a hit returns 0.
    if (c.message.ends_with("*"))
      EXPECT_EQ(msg.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << msg;
    else
      EXPECT_EQ(msg, c.message);
    // This checks both directions: rows with trace false fail if a trace appears.
    EXPECT_EQ(e.contains("trace"), c.trace) << r.out;
    // The "code" key belongs to the password refusal with exit 3, which the Password test checks.
    EXPECT_FALSE(e.contains("code"));
    if (c.trace) {
      const std::string t = e.value("trace", "");
      EXPECT_FALSE(t.empty());
      EXPECT_LE(t.size(), 2000u);
      EXPECT_NE(t.find(msg), std::string::npos) << t;  // the trace ends with the failure
    }
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
}

TEST(Cli, Version) {
  const RunResult r = run_plotmill({"version"});
  EXPECT_EQ(r.exit_code, 0);
  // ASSERT stops the test here, since the lines below index messages[0].
  ASSERT_EQ(r.messages.size(), 1u) << r.out;
  EXPECT_EQ(r.messages[0].kind, "INFO");
  EXPECT_EQ(r.messages[0].body["version"], "2.0.0");
  // The library version is read from the run rather than fixed, so a library update does not break
  // the test. It is put back into the expected line below.
  const std::string lib = r.messages[0].body.value("mupdf", "");
  EXPECT_FALSE(lib.empty());
  // Comparing the raw line pins what the parsed body cannot show: the kind, one space, then the
  // keys in this order with this spacing.
  EXPECT_EQ(r.messages[0].raw, "INFO {\"version\": \"2.0.0\", \"mupdf\": \"" + lib + "\"}");
}

// Configurations refused before anything is opened or written.
TEST(Cli, BadConfigurationWritesNothing) {
  TempDir tmp;
  // Only the path is made, not the folder. If it exists after a run, that run went past the
  // configuration checks.
  const auto out = tmp / "out";
  const std::string pdf = (tmp / "plan.pdf").string();
  testsupport::write_file(pdf, "%PDF-1.4\n");  // never opened: the checks come first
  // The fragment starts with a comma, so it can only follow at least one other key. The row that
  // sets outdir itself leaves it out.
  const std::string od = ", \"outdir\": \"" + out.string() + "\"";
  struct Case {
    const char* name;
    std::string config;
    std::string says;  // a part of the message
  };
  // Limit rows sit just past the edge where they can. In "65 levels" the outer object is level 1
  // and the 64 arrays bring it to 65, one over 64. For the 5 MiB row, 5 << 20 is 5242880, and the
  // other text must add fewer than 120 bytes for the total to still begin with 5242.
  const Case cases[] = {
      {"array", "[1, 2]", "must be a JSON object"},
      {"text", "\"plan.pdf\"", "must be a JSON object"},
      {"no pdf", "{\"pages\": [0]" + od + "}", "\"pdf\" is missing"},
      {"number for pdf", "{\"pdf\": 12" + od + "}", "\"pdf\" must be a text, not a number"},
      {"text for pages", "{\"pdf\": \"" + pdf + "\", \"pages\": \"1-3\"" + od + "}",
       "\"pages\" must be an array"},
      {"text in pages", "{\"pdf\": \"" + pdf + "\", \"pages\": [0, \"1\"]" + od + "}",
       "\"pages\" must hold whole page indices"},
      {"fraction in pages", "{\"pdf\": \"" + pdf + "\", \"pages\": [0.5]" + od + "}",
       "\"pages\" must hold whole page indices"},
      {"number for outdir", "{\"pdf\": \"" + pdf + "\", \"outdir\": 5}", "\"outdir\" must be a text"},
      {"array for scale", "{\"pdf\": \"" + pdf + "\", \"scale\": [100]" + od + "}",
       "\"scale\" must be a number, a text or false"},
      {"object for version", "{\"pdf\": \"" + pdf + "\", \"version\": {}" + od + "}",
       "\"version\" must be a text or a number"},
      {"unknown version", "{\"pdf\": \"" + pdf + "\", \"version\": \"2012\"" + od + "}",
       "\"version\" must be one of"},
      {"number for units", "{\"pdf\": \"" + pdf + "\", \"units\": 10" + od + "}",
       "\"units\" must be a text"},
      {"unknown arc fit", "{\"pdf\": \"" + pdf + "\", \"arc_fit\": \"loose\"" + od + "}",
       "\"arc_fit\" must be strict or tolerant, not loose"},
      {"arc fit in capitals", "{\"pdf\": \"" + pdf + "\", \"arc_fit\": \"Tolerant\"" + od + "}",
       "\"arc_fit\" must be strict or tolerant"},
      {"unknown profile", "{\"pdf\": \"" + pdf + "\", \"profile\": \"native\"" + od + "}",
       "\"profile\" must be faithful or cad, not native"},
      {"unknown drawn text", "{\"pdf\": \"" + pdf + "\", \"drawn_text\": \"ocr\"" + od + "}",
       "\"drawn_text\" must be keep or labels, not ocr"},
      {"unknown text alignment", "{\"pdf\": \"" + pdf + "\", \"text_align\": \"right\"" + od + "}",
       "\"text_align\" must be fit or left, not right"},
      {"unknown plotter mode", "{\"pdf\": \"" + pdf + "\", \"plotter\": \"joined\"" + od + "}",
       "\"plotter\" must be faithful or objects, not joined"},
      {"number for profile", "{\"pdf\": \"" + pdf + "\", \"profile\": 1" + od + "}",
       "\"profile\" must be a text, not a number"},
      {"flag for arc fit", "{\"pdf\": \"" + pdf + "\", \"arc_fit\": true" + od + "}",
       "\"arc_fit\" must be a text, not a boolean"},
      {"text for deskew", "{\"pdf\": \"" + pdf + "\", \"deskew\": \"on\"" + od + "}",
       "\"deskew\" must be true or false, not a text"},
      // Limits: nothing the input drives may recurse without bound or grow
      // without bound before the keys are read.
      {"nested 300,000 deep", "{\"pdf\": \"" + pdf + "\"" + od + ", \"x\": " + std::string(300000, '[') +
                                   std::string(300000, ']') + "}",
       "nested more than 64 levels deep"},
      {"65 levels", "{\"pdf\": \"" + pdf + "\"" + od + ", \"x\": " + std::string(64, '[') +
                        std::string(64, ']') + "}",
       "nested more than 64 levels deep"},
      {"a text of 70,000 bytes", "{\"pdf\": \"" + pdf + "\"" + od + ", \"password\": \"" +
                                     std::string(70000, 'p') + "\"}",
       "a text of more than 65536 bytes"},
      {"5 MiB of configuration", "{\"pdf\": \"" + pdf + "\"" + od + ", \"x\": \"" +
                                     std::string(5 << 20, ' ') + "\"}",
       "the configuration is too large: 5242"},
      {"100,001 pages", "{\"pdf\": \"" + pdf + "\"" + od + ", \"pages\": [0" + [] {
         std::string s;
         // The literal before the lambda already holds one 0, so 100000 more make 100001 entries,
         // one over the limit.
         for (int i = 0; i < 100000; ++i) s += ",0";
         return s;
       }() + "]}",
       "\"pages\" lists 100001 pages, at most 100000"},
      {"base longer than a file name", "{\"pdf\": \"" + pdf + "\"" + od + ", \"base\": \"" +
                                           std::string(201, 'b') + "\"}",
       "\"base\" is too long for a file name: 201 bytes"},
  };
  // The trace names the throw site by its path in the source tree and the
  // function by its short name.
  static const std::regex RAISED(R"(\n  raised at src/[a-z_/]+\.(cpp|h):[0-9]+ in [A-Za-z_0-9]+\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Beyond what one command-line argument may hold, the configuration
    // comes in a file.
    std::string arg = c.config;
    // The 300,000-deep, 5 MiB and 100,001-page rows take this way; the 70,000-byte text stays on
    // the command line. The convert command accepts either JSON text or a path.
    if (arg.size() > 100000) {
      arg = (tmp / "config.json").string();
      testsupport::write_file(arg, c.config);
    }
    const RunResult r = run_plotmill({"convert", arg});
    EXPECT_EQ(r.exit_code, 1);
    const auto& e = only_error(r);
    const std::string msg = e.value("message", "");
    EXPECT_EQ(msg.rfind("InvalidValue: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_TRUE(std::regex_search(e.value("trace", ""), RAISED)) << e.value("trace", "");
    // The folder is shared by all rows, so one row that creates it makes the later rows fail as
    // well.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// A one-page drawing: a frame, a diagonal and a text.
void write_drawing(const std::filesystem::path& p, const std::string& password = "") {
  // The diagonal runs from the frame's lower left corner at 50,50 to its upper right at 450,350.
  // With the default empty password the file opens without one.
  testsupport::PdfFixture()
      .page("1 w 50 50 400 300 re S 50 50 m 450 350 l S BT /F1 12 Tf 60 60 Td (SCALE 1:50) Tj ET",
            595, 420)
      .save(p, password);
}

// Files that are no usable PDF: each run ends in exactly one ERROR line and
// exit 1, for both commands, whatever the bytes.
TEST(Cli, BadInputFiles) {
  TempDir tmp;
  write_drawing(tmp / "good.pdf");
  const std::string good = testsupport::read_file(tmp / "good.pdf");
  std::string noise(4096, '\0');
  uint32_t x = 12345;
  // A fixed seed makes the noise the same in each run. The unsigned arithmetic wraps at 32 bits
  // and the top 8 bits become the byte; the first state is 3554416254, which gives 211.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  struct Case {
    const char* name;
    std::string bytes;
    std::string says;
  };
  // Cutting 7 bytes removes the five of the end marker and up to two of line ending. The last row
  // has both header and marker, so no particular reason is expected, only the error kind.
  const Case cases[] = {
      {"empty file", "", "empty file"},
      {"random bytes", noise, "not a PDF"},
      {"header and noise", "%PDF-1.7\n" + noise, "incomplete"},
      {"cut in the middle", good.substr(0, good.size() / 2), "incomplete"},
      {"cut before the end marker", good.substr(0, good.size() - 7), "incomplete"},
      {"noise with an end marker", "%PDF-1.4\n" + noise + "\n%%EOF\n", "PdfError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, and the good bytes are written there at the end, so the
    // path plays no part in the failures.
    const auto pdf = tmp / "bad.pdf";
    testsupport::write_file(pdf, c.bytes);
    const RunResult info = run_plotmill({"info", pdf.string()});
    const RunResult conv = run_plotmill(
        {"convert", "{\"pdf\": \"" + pdf.string() + "\", \"outdir\": \"" + (tmp / "out").string() + "\"}"});
    for (const RunResult* r : {&info, &conv}) {
      EXPECT_EQ(r->exit_code, 1);
      const auto& e = only_error(*r);
      const std::string msg = e.value("message", "");
      EXPECT_EQ(msg.rfind("PdfError: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
      EXPECT_TRUE(e.contains("trace"));
    }
  }
  // A complete file converts, so the cases above fail for their bytes alone.
  testsupport::write_file(tmp / "bad.pdf", good);
  EXPECT_EQ(run_plotmill({"info", (tmp / "bad.pdf").string()}).exit_code, 0);
}

TEST(Cli, Password) {
  TempDir tmp;
  const std::string pdf = (tmp / "locked.pdf").string();
  write_drawing(pdf, "s3cret");
  // The closing brace is left off so that each row can append its own keys before it.
  const std::string cfg = "{\"pdf\": \"" + pdf + "\", \"outdir\": \"" + (tmp / "out").string() + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
  };
  // Null and empty passwords count like a missing one and give 3. "S3CRET" shows that letter case
  // matters.
  const Case cases[] = {
      {"info, no password", {"info", pdf}, 3},
      {"info, empty password", {"info", pdf, "--password", ""}, 3},
      {"info, wrong password", {"info", pdf, "--password", "nope"}, 3},
      {"info, right password", {"info", pdf, "--password", "s3cret"}, 0},
      {"convert, no password", {"convert", cfg + "}"}, 3},
      {"convert, null password", {"convert", cfg + ", \"password\": null}"}, 3},
      {"convert, empty password", {"convert", cfg + ", \"password\": \"\"}"}, 3},
      {"convert, wrong password", {"convert", cfg + ", \"password\": \"S3CRET\"}"}, 3},
      {"convert, right password", {"convert", cfg + ", \"password\": \"s3cret\"}"}, 0},
      // The scan stage opens a copy of its own, with the same password.
      {"convert as a scan, right password", {"convert", cfg + ", \"password\": \"s3cret\", \"scan\": \"scan\"}"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_plotmill(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.out;
    if (c.exit == 3) {
      // The whole body is compared, so a trace or other extra key would fail. The outer
      // parentheses keep the commas inside the braces from splitting the macro's arguments.
      EXPECT_EQ(only_error(r), (nlohmann::ordered_json{{"message", "NEEDS_PASSWORD"},
                                                      {"code", "NEEDS_PASSWORD"}}));
    } else {
      ASSERT_FALSE(r.messages.empty());
      EXPECT_EQ(r.messages.back().kind, c.args[0] == "info" ? "INFO" : "DONE") << r.out;
      // A body without "errors" passes, since the default is an empty array; a list with entries
      // fails even when the exit code is 0.
      EXPECT_TRUE(r.messages.back().body.value("errors", nlohmann::ordered_json::array()).empty()) << r.out;
    }
  }
  // A password given for a file that needs none is ignored.
  write_drawing(tmp / "open.pdf");
  EXPECT_EQ(run_plotmill({"info", (tmp / "open.pdf").string(), "--password", "x"}).exit_code, 0);
}

}  // namespace
