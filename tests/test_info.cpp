/*
 * Drives the `info` command from outside, and `convert` in one test: a PDF is built, written by
 * hand or taken from disk, the program runs on it, and the exit code and printed messages are
 * checked. inspect() wraps runs that must succeed, while tests that expect a failure or need a
 * time limit start the program themselves. Results are read from the JSON body of the INFO
 * message, and from its raw text where the exact formatting matters. thumbnail() turns a page's
 * data URL back into an image so that the picture itself can be measured.
 */
#include "platform/pdf.h"
#include "support/pdf_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using testsupport::PdfFixture;
using testsupport::RunResult;
using testsupport::TempDir;
using Json = nlohmann::ordered_json;

// Points are millimetres / 25.4 * 72, so 210 mm gives 595.2756 and 420 mm gives 1190.5512.
constexpr double A4_W = 595.2756, A4_H = 841.8898;   // points
constexpr double A3_W = 1190.5512, A3_H = 841.8898;  // landscape

// The text goes unescaped into a PDF string, so s must not hold backslashes or unbalanced
// parentheses. y counts upwards from the bottom of the page, and the page's resources must define
// /F1.
std::string text_at(double y, const std::string& s) {
  return "BT /F1 12 Tf 72 " + std::to_string(y) + " Td (" + s + ") Tj ET\n";
}
// One stroked segment, which `info` counts as a single path and which gives the renderer something
// to draw.
const std::string LINE = "20 20 m 200 300 l S\n";

// Runs `info` on a file that must be inspected successfully; returns the run.
RunResult inspect(const std::filesystem::path& file) {
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. After
  // a failure the caller therefore still goes on with the returned run.
  RunResult r = testsupport::run_plotmill({"info", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.count("INFO"), 1u) << r.out;
  EXPECT_EQ(r.count("ERROR"), 0u) << r.out;
  return r;
}

// A stream object: its dictionary entries and data.
std::string stream(const std::string& dict, const std::string& data) {
  // Length counts the data alone, not the newline put before endstream. It comes from size(), so
  // data made of zero bytes is measured correctly too.
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

// A PDF written object by object, for pages the fixture writer refuses to
// make. objects[i] is the body of object i + 1; object 1 is the catalog.
void write_raw_pdf(const std::filesystem::path& file, const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The size before appending is the byte offset of the object. The header takes 9 bytes, so
    // object 1 starts at offset 9.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // Entry 0 is the head of the free list and belongs to no object, which is why the table and
  // /Size count one more than objects: 15 objects give 16.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes, because readers find entry n by
    // multiplication. The space before the newline is part of that length.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  // Binary mode prevents newline translation, which would shift the recorded offsets. The
  // temporary stream closes at the end of the statement, so the file is complete when the function
  // returns.
  std::ofstream(file, std::ios::binary) << out;
}

// Gives the decoded bytes, or an empty vector as soon as a character lies outside the alphabet.
// Decoding ends at the first '=', and leftover bits that do not fill a byte are dropped.
std::vector<unsigned char> base64_decode(const std::string& s) {
  static const std::string ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> out;
  unsigned bits = 0;
  int nbits = 0;
  for (char c : s) {
    if (c == '=') break;
    const auto v = ALPHABET.find(c);
    if (v == std::string::npos) return {};
    // Consumed bits are not cleared: they shift out at the top, and the mask below hides the rest.
    // For "TW" the values 19 and 22 make 1238 with 12 bits held; shifting right by 4 gives 77, the
    // byte 'M', and 4 bits stay pending.
    bits = (bits << 6) | static_cast<unsigned>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<unsigned char>((bits >> nbits) & 0xFF));
    }
  }
  return out;
}

// The thumbnail of a PageInfo as an image; empty when it is not a PNG data URL.
cv::Mat thumbnail(const Json& page) {
  const std::string prefix = "data:image/png;base64,";
  // A page that was not rendered has a null thumb. The key itself must exist, since operator[] on
  // a const object does not insert a missing one.
  if (!page["thumb"].is_string()) return {};
  const std::string url = page["thumb"].get<std::string>();
  if (url.rfind(prefix, 0) != 0) return {};
  const auto png = base64_decode(url.substr(prefix.size()));
  // The size is tested first so that the signature bytes can be indexed.
  if (png.size() < 8 || png[1] != 'P' || png[2] != 'N' || png[3] != 'G') return {};
  // IMREAD_UNCHANGED keeps the stored channel count; a colour mode would force three channels and
  // make the channel check in the page size test meaningless.
  return cv::imdecode(png, cv::IMREAD_UNCHANGED);
}

TEST(Info, DocumentWithoutPages) {
  TempDir dir;
  PdfFixture().save(dir / "none.pdf");
  const RunResult r = inspect(dir / "none.pdf");
  EXPECT_EQ(r.count("PROGRESS"), 0u);
  const Json& info = r.last("INFO").body;
  EXPECT_EQ(info["page_count"], 0);
  EXPECT_EQ(info["pages"], Json::array());
  // Compared as text because parsed numbers compare by value: 0 and 0.0 would be equal, and the
  // key order and spacing would go unnoticed.
  EXPECT_NE(r.last("INFO").raw.find(
                R"("scale": {"scale": null, "confidence": 0.0, "candidates": []})"),
            std::string::npos)
      << r.out;
}

TEST(Info, OnlyTheFirstSixtyPagesAreExamined) {
  TempDir dir;
  PdfFixture pdf;
  // The first page alone states 1/100; the 59 that follow hold a bare line, so page 61 is the
  // first one past the limit.
  pdf.page(text_at(700, "ECH 1/100") + LINE, A4_W, A4_H);
  for (int i = 1; i < 60; ++i) pdf.page(LINE, A4_W, A4_H);
  // The 61st page states another scale and is turned: only its size,
  // paper and rotation are reported.
  pdf.page(text_at(700, "ECHELLE 1/200") + LINE, A4_H, A4_W, 270);
  pdf.save(dir / "long.pdf");

  const RunResult r = inspect(dir / "long.pdf");
  // Progress is also reported for the page that is not examined.
  EXPECT_EQ(r.count("PROGRESS"), 61u);
  const Json& info = r.last("INFO").body;
  ASSERT_EQ(info["page_count"], 61);
  ASSERT_EQ(info["pages"].size(), 61u);
  // Full confidence and a single candidate show that the 1/200 on page 61 was not read.
  EXPECT_EQ(info["scale"], Json::parse(R"({"scale": 100, "confidence": 1.0, "candidates": [100]})"));

  // Index 59 is the last examined page, so it still has measured counts and a thumbnail.
  const Json& p60 = info["pages"][59];
  EXPECT_EQ(p60["kind"], "empty");  // one path and no text
  EXPECT_EQ(p60["paths"], 1);
  EXPECT_FALSE(thumbnail(p60).empty());

  const Json& p61 = info["pages"][60];
  EXPECT_EQ(p61["index"], 60);
  // The page is stored as 297 by 210 mm; the turn by 270 degrees swaps the sides, and the size is
  // reported as displayed.
  EXPECT_EQ(p61["w_mm"], 210.0);
  EXPECT_EQ(p61["h_mm"], 297.0);
  EXPECT_EQ(p61["paper"], "A4");
  EXPECT_EQ(p61["rotation"], 270);
  EXPECT_EQ(p61["kind"], "unknown");
  // The page does contain a line and a text. Zero here means that its content was not measured.
  EXPECT_EQ(p61["paths"], 0);
  EXPECT_EQ(p61["texts"], 0);
  EXPECT_EQ(p61["image_cover"], 0.0);
  EXPECT_TRUE(p61["scale"].is_null());
  EXPECT_TRUE(p61["thumb"].is_null());
}

TEST(Info, PageSizePaperRotationAndThumbnail) {
  // w, h and rotate describe the page as stored, in points and degrees; w_mm and h_mm are the
  // expected size as displayed, so a quarter turn swaps them.
  struct PageCase {
    const char* name;
    double w, h;
    int rotate;
    double w_mm, h_mm;
    const char* paper;
    int thumb_w, thumb_h;  // 0: the shorter side is not checked
  };
  // The odd size shows two roundings: the millimetre fields keep 500.2 and 700.3, while the paper
  // name uses whole millimetres. Its half turn leaves width and height in place.
  const PageCase cases[] = {
      {"landscape A3", A3_W, A3_H, 0, 420.0, 297.0, "A3", 300, 0},
      {"portrait A3 turned by 90", A3_H, A3_W, 90, 420.0, 297.0, "A3", 300, 0},
      {"portrait A4", A4_W, A4_H, 0, 210.0, 297.0, "A4", 0, 300},
      {"odd size", 500.2 / 25.4 * 72, 700.3 / 25.4 * 72, 180, 500.2, 700.3, "500×700 mm", 0, 300},
  };
  TempDir dir;
  PdfFixture pdf;
  for (const PageCase& c : cases) pdf.page(LINE, c.w, c.h, c.rotate);
  pdf.save(dir / "sizes.pdf");
  const RunResult r = inspect(dir / "sizes.pdf");
  const Json& info = r.last("INFO").body;
  EXPECT_EQ(info["file"], (dir / "sizes.pdf").string());
  EXPECT_EQ(info["name"], "sizes.pdf");
  // Stops the test if records are missing, because the loop indexes pages by the position of the
  // case.
  ASSERT_EQ(info["pages"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const PageCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const Json& p = info["pages"][i];
    EXPECT_EQ(p["index"], static_cast<int>(i));
    // Exact equality relies on the reported size being rounded: 595.2756 points is 210.0000033 mm,
    // not 210.
    EXPECT_EQ(p["w_mm"], c.w_mm);
    EXPECT_EQ(p["h_mm"], c.h_mm);
    EXPECT_EQ(p["paper"], c.paper);
    EXPECT_EQ(p["rotation"], c.rotate);
    const cv::Mat thumb = thumbnail(p);
    ASSERT_FALSE(thumb.empty()) << p["thumb"];
    EXPECT_EQ(thumb.channels(), 3);
    EXPECT_EQ(std::max(thumb.cols, thumb.rows), 300);
    // The thumbnail shows the page as displayed.
    EXPECT_EQ(thumb.cols > thumb.rows, c.w_mm > c.h_mm);
    if (c.thumb_w) {
      EXPECT_EQ(thumb.cols, c.thumb_w);
    }
    if (c.thumb_h) {
      EXPECT_EQ(thumb.rows, c.thumb_h);
    }
  }
}

TEST(Info, TitleAndCreator) {
  // entries are the key and value pairs written to the document information; title and creator are
  // what `info` must report, with an empty string for an absent title.
  struct MetaCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* title;
    const char* creator;
  };
  const MetaCase cases[] = {
      {"creator given", {{"Title", "Plan"}, {"Creator", "Draft 3"}, {"Producer", "Lib 1"}},
       "Plan", "Draft 3"},
      {"empty creator gives the producer",
       {{"Title", "Plan d'étage"}, {"Creator", ""}, {"Producer", "Lib 1"}}, "Plan d'étage", "Lib 1"},
      {"no creator gives the producer", {{"Producer", "Lib 1"}}, "", "Lib 1"},
      {"nothing", {}, "", ""},
  };
  TempDir dir;
  int n = 0;
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    PdfFixture pdf;
    pdf.page(LINE);
    for (const auto& [k, v] : c.entries) pdf.info(k, v);
    // The counter gives every case its own file, since all of them share one directory.
    const auto file = dir / ("meta" + std::to_string(n++) + ".pdf");
    pdf.save(file);
    const RunResult r = inspect(file);
    EXPECT_EQ(r.last("INFO").body["title"], c.title);
    EXPECT_EQ(r.last("INFO").body["creator"], c.creator);
  }
}

TEST(Info, PageScaleAndDocumentScale) {
  TempDir dir;
  // The first page states the same scale twice in different wording, and the last page states
  // none.
  PdfFixture()
      .page(text_at(700, "ECHELLE 1/100") + text_at(600, "SCALE 1:100"))
      .page(text_at(700, "ECH 1/50"))
      .page(LINE)
      .save(dir / "scales.pdf");
  const RunResult r = inspect(dir / "scales.pdf");
  const Json& info = r.last("INFO").body;
  EXPECT_EQ(info["pages"][0]["scale"], 100);
  EXPECT_EQ(info["pages"][1]["scale"], 50);
  EXPECT_TRUE(info["pages"][2]["scale"].is_null());
  // Two of the three statements say 100, and 2/3 rounds to 0.67. Counting pages instead would give
  // one of two, or 0.5, and the page without a scale does not lower the value.
  EXPECT_EQ(info["scale"],
            Json::parse(R"({"scale": 100, "confidence": 0.67, "candidates": [100, 50]})"));
}

TEST(Info, ProgressBeforeEachPage) {
  TempDir dir;
  PdfFixture().page(LINE).page(LINE).page(LINE).page(LINE).save(dir / "four.pdf");
  const RunResult r = inspect(dir / "four.pdf");
  std::vector<std::string> lines;
  for (const auto& m : r.messages) lines.push_back(m.raw);
  // The checks below index five messages, so a different number must end the test here.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  // The percentage is the share of pages already finished: before page 2 of 4 it is 25.0. It
  // therefore stops at 75.0, and INFO marks the end.
  EXPECT_EQ(lines[0], R"(PROGRESS {"stage": "info", "percent": 0.0, "page": 1, "pages": 4})");
  EXPECT_EQ(lines[1], R"(PROGRESS {"stage": "info", "percent": 25.0, "page": 2, "pages": 4})");
  EXPECT_EQ(lines[2], R"(PROGRESS {"stage": "info", "percent": 50.0, "page": 3, "pages": 4})");
  EXPECT_EQ(lines[3], R"(PROGRESS {"stage": "info", "percent": 75.0, "page": 4, "pages": 4})");
  EXPECT_EQ(r.messages[4].kind, "INFO");
}

// Pages the library cannot fully interpret: the inspection goes on and
// reports what it could read.
TEST(Info, BrokenPagesDoNotStopTheInspection) {
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources 7 0 R ";
  // References go by position, so inserting an entry shifts every later number. Objects 3 to 6 are
  // the pages, 7 their shared resources, 8 to 11 their contents in page order, 12 the plain font,
  // 13 the Type 3 font, 14 the image and 15 the glyph procedure, which shows its own character
  // again.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 >>",
      page + "/Contents 8 0 R >>",
      page + "/Contents 9 0 R >>",
      page + "/Contents 10 0 R >>",
      page + "/Contents 11 0 R >>",
      "<< /Font << /F1 12 0 R /T3 13 0 R >> /XObject << /Z 14 0 R >> >>",
      stream("", text_at(700, "ECH 1/100") + LINE),
      // An image without width: passed over, so the rest of its page is
      // drawn and measured.
      stream("", text_at(700, "ECH 1/50") + "q 100 0 0 100 0 0 cm /Z Do Q\n"),
      // A glyph that draws itself: nothing of the page can be interpreted.
      stream("", text_at(700, "ECH 1/20") + "BT /T3 12 Tf 72 600 Td (a) Tj ET\n"),
      stream("", LINE),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 10 10] /FontMatrix [0.1 0 0 0.1 0 0] "
      "/CharProcs << /a 15 0 R >> /Encoding << /Differences [97 /a] >> /FirstChar 97 "
      "/LastChar 97 /Widths [10] /Resources 7 0 R >>",
      stream("/Type /XObject /Subtype /Image /Width 0 /Height 5 /ColorSpace /DeviceGray "
             "/BitsPerComponent 8",
             std::string(5, '\0')),
      stream("", "10 0 d0 BT /T3 1 Tf (a) Tj ET 0 0 m 5 5 l S"),
  };
  TempDir dir;
  write_raw_pdf(dir / "broken.pdf", objects);
  const RunResult r = inspect(dir / "broken.pdf");
  EXPECT_EQ(r.count("PROGRESS"), 4u);
  const Json& info = r.last("INFO").body;
  ASSERT_EQ(info["pages"].size(), 4u);
  const Json& pages = info["pages"];
  EXPECT_EQ(pages[0]["scale"], 100);
  EXPECT_FALSE(thumbnail(pages[0]).empty());
  // Index 1 is the page with the zero-width image, index 2 the one with the self-drawing glyph.
  for (int i : {1, 2}) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    const bool drawn = i == 1;
    // Both count as "vector", even the page that yielded nothing; "unknown" is what a page beyond
    // the examined range gets.
    EXPECT_EQ(pages[i]["kind"], "vector");
    EXPECT_EQ(pages[i]["paths"], 0);
    EXPECT_EQ(pages[i]["texts"], drawn ? 1 : 0);
    EXPECT_EQ(pages[i]["image_cover"], 0.0);
    EXPECT_EQ(pages[i]["thumb"].is_null(), !drawn);
    EXPECT_EQ(pages[i]["paper"], "A4");
  }
  EXPECT_EQ(pages[1]["scale"], 50);
  // The text of this page says 1/20, yet it is lost with the rest of the page, so 20 is also
  // absent from the document's candidates below.
  EXPECT_TRUE(pages[2]["scale"].is_null());
  // An intact page after the broken ones shows that the failure did not carry over.
  EXPECT_FALSE(thumbnail(pages[3]).empty());
  EXPECT_EQ(info["scale"],
            Json::parse(R"({"scale": 100, "confidence": 0.5, "candidates": [100, 50]})"));
}

// Two damaged drawings whose content streams scale user space beyond the
// range of a float, so that a round-joined stroke is drawn under a matrix
// that is not a number: the thumbnail once spent minutes in the rasteriser
// on one such stroke. Both commands must finish, and well within the
// minutes `timeout` allows even on a loaded machine.
TEST(Info, StrokesUnderAnOverflowingMatrixDoNotStallTheRender) {
  const std::filesystem::path folder =
      std::filesystem::path(PLOTMILL_SOURCE_DIR) / "tests" / "fixtures" / "damaged";
  for (const char* name : {"stroke_under_overflowing_matrix_1.pdf", "stroke_under_overflowing_matrix_2.pdf"}) {
    SCOPED_TRACE(name);
    const std::string file = (folder / name).string();
    // If the limit is reached, `timeout` ends the program and exits with 124, so a stall shows up
    // as a failed exit code instead of blocking the test run.
    RunResult r = testsupport::run_command({"timeout", "120", PLOTMILL_EXE, "info", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.count("INFO"), 1u) << r.out;
    EXPECT_FALSE(thumbnail(r.last("INFO").body["pages"][0]).empty());
    TempDir out;
    // `convert` takes its whole configuration as one JSON argument. The output directory is new
    // for each drawing and is removed with the TempDir.
    const Json config = {{"pdf", file}, {"outdir", out.path().string()}, {"version", "both"}};
    r = testsupport::run_command({"timeout", "120", PLOTMILL_EXE, "convert", config.dump()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.count("DONE"), 1u) << r.out;
  }
}

TEST(Info, Passwords) {
  // extra holds the arguments appended after the file name. An empty password must end like a
  // missing one, with exit code 3.
  struct PwCase {
    const char* name;
    std::vector<std::string> extra;
    int exit_code;
  };
  const PwCase cases[] = {
      {"right password", {"--password", "secret"}, 0},
      {"no password", {}, 3},
      {"empty password", {"--password", ""}, 3},
      {"wrong password", {"--password", "guess"}, 3},
  };
  TempDir dir;
  PdfFixture().page(text_at(700, "ECH 1/20")).save(dir / "locked.pdf", "secret");
  for (const PwCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"info", (dir / "locked.pdf").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = testsupport::run_plotmill(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.exit_code == 0) {
      // Reading the scale proves that the page content was decrypted, not merely that the file
      // opened.
      EXPECT_EQ(r.last("INFO").body["pages"][0]["scale"], 20);
    } else {
      EXPECT_EQ(r.count("INFO"), 0u);
      EXPECT_EQ(r.last("ERROR").body["code"], "NEEDS_PASSWORD");
    }
  }
}

TEST(Info, MissingFile) {
  TempDir dir;
  const RunResult r = testsupport::run_plotmill({"info", (dir / "absent.pdf").string()});
  // A general failure exits with 1, apart from the 3 used for passwords, and its ERROR message
  // carries a trace.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.count("INFO"), 0u);
  EXPECT_TRUE(r.last("ERROR").body.contains("trace"));
}

// Every real drawing: one INFO, the library's own page count, a record and a
// progress message per page, and a 300-pixel thumbnail for examined pages.
TEST(Info, Corpus) {
  const auto files = testsupport::corpus_pdfs();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    // The library is opened directly to get an independent page count and password state to
    // compare with.
    const pdf::Document doc = pdf::Document::open(file.string());
    // inspect() does not fit here, because a locked drawing is expected to fail.
    const RunResult r = testsupport::run_plotmill({"info", file.string()});
    if (doc.needs_password()) {
      EXPECT_EQ(r.exit_code, 3);
      EXPECT_EQ(r.last("ERROR").body["code"], "NEEDS_PASSWORD");
      continue;
    }
    // A failed ASSERT leaves the whole test, so the remaining drawings are then not checked.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(r.count("INFO"), 1u);
    const Json& info = r.last("INFO").body;
    const int count = doc.page_count();
    EXPECT_EQ(info["page_count"], count);
    EXPECT_EQ(r.count("PROGRESS"), static_cast<size_t>(count));
    ASSERT_EQ(info["pages"].size(), static_cast<size_t>(count));
    // Later pages are not examined and have no thumbnail, hence the limit of 60.
    for (int i = 0; i < std::min(count, 60); ++i) {
      const Json& p = info["pages"][i];
      EXPECT_TRUE(p["kind"] == "vector" || p["kind"] == "scan" || p["kind"] == "mixed" ||
                  p["kind"] == "empty")
          << p["kind"];
      const cv::Mat thumb = thumbnail(p);
      ASSERT_FALSE(thumb.empty()) << "page " << i + 1;
      EXPECT_EQ(std::max(thumb.cols, thumb.rows), 300) << "page " << i + 1;
    }
  }
}

}  // namespace
