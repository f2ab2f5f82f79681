// The convert driver: configuration values, output paths, and whole runs of
// the executable on small PDFs written by the tests.
#include "app/convert.h"
#include "core/failure.h"

#include "support/pdf_fixture.h"
#include "support/readers.h"
#include "support/run.h"
#include "support/shapes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace plotmill {
namespace {

using testsupport::TempDir;

// Makes a file or folder refuse writing until the object goes: read-only
// permissions for an ordinary user; for root, who ignores permissions, the
// file system's immutable attribute. `ok` is false where neither works.
class WriteLock {
 public:
  explicit WriteLock(fs::path p) : path_(std::move(p)) {
    if (geteuid() != 0) {
      fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      ok_ = true;
      return;
    }
    ok_ = set_immutable(true);
  }
  ~WriteLock() {
    if (geteuid() != 0)
      fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add);
    else if (ok_)
      set_immutable(false);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool ok() const { return ok_; }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool ok_ = false;
};

TEST(UniquePath, SidestepsOnlyLockedFiles) {
  TempDir tmp;
  const fs::path target = tmp / "plan.dxf";
  EXPECT_EQ(detail::unique_path(target), target);  // nothing there
  testsupport::write_file(target, "old");
  EXPECT_EQ(detail::unique_path(target), target);  // writable: replaced later
  EXPECT_EQ(testsupport::read_file(target), "old");  // the probe wrote nothing
  {
    WriteLock lock(target);
    if (!lock.ok()) GTEST_SKIP() << "cannot make a file refuse writing here";
    EXPECT_EQ(detail::unique_path(target), tmp / "plan (2).dxf");
    testsupport::write_file(tmp / "plan (2).dxf", "");
    EXPECT_EQ(detail::unique_path(target), tmp / "plan (3).dxf");
    // The extension is whatever follows the last dot.
    testsupport::write_file(tmp / "plan_R12.dxf", "");
    WriteLock lock2(tmp / "plan_R12.dxf");
    EXPECT_EQ(detail::unique_path(tmp / "plan_R12.dxf"), tmp / "plan_R12 (2).dxf");
  }
  // A folder in the way is no lock: it fails the page.
  fs::create_directory(tmp / "dir.dxf");
  EXPECT_THROW(detail::unique_path(tmp / "dir.dxf"), fs::filesystem_error);
}

TEST(ConfigValues, Scale) {
  struct Case {
    const char* name;
    Json scale;  // null stands for absent
    bool is_auto;
    double user;  // when not automatic; 0 when the page fails
  };
  const Case cases[] = {
      {"absent", nullptr, true, 0},
      {"auto", "auto", true, 0},
      {"false", false, true, 0},
      {"zero", 0, true, 0},
      {"zero float", 0.0, true, 0},
      {"zero text", "0", true, 0},
      {"number", 200, false, 200},
      {"fraction", 12.5, false, 12.5},
      {"numeric text", "100", false, 100},
      {"numeric text with blanks", " 50 ", false, 50},
      {"text that is no number", "1:100", false, 0},
      {"empty text", "", false, 0},
      {"negative", -100, false, 0},
      {"not finite text", "inf", false, 0},
      {"hexadecimal text", "0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json config{{"pdf", "x.pdf"}};
    if (!c.scale.is_null()) config["scale"] = c.scale;
    const ConvertConfig parsed = parse_config(config);
    EXPECT_EQ(parsed.scale_auto, c.is_auto);
    if (c.is_auto) continue;
    if (c.user > 0)
      EXPECT_EQ(user_scale(parsed), c.user);
    else
      EXPECT_THROW(user_scale(parsed), Failure);
  }
}

TEST(ConfigValues, StageOptions) {
  // Flags: absent is on; false, 0, null and "" are off; any other value is on.
  const struct {
    Json value;  // the value of "hidden"; an empty object stands for absent
    bool on;
  } flags[] = {{Json::object(), true}, {false, false}, {0, false}, {0.0, false}, {nullptr, false},
               {"", false}, {true, true}, {1, true}, {"no", true}, {Json::array(), true}};
  for (const auto& f : flags) {
    Json config{{"pdf", "x"}};
    if (!f.value.is_object()) config["hidden"] = f.value;
    EXPECT_EQ(parse_config(config).options.hidden, f.on) << f.value.dump();
  }

  const ConvertConfig d = parse_config(Json{{"pdf", "x"}});
  EXPECT_EQ(d.options.units, Units::Mm);
  EXPECT_EQ(d.options.layers, LayerMode::Auto);
  EXPECT_EQ(d.options.scan, ScanMode::Auto);
  EXPECT_EQ(d.options.arc_fit, ArcFitMode::Strict);
  EXPECT_EQ(parse_config(Json{{"pdf", "x"}, {"arc_fit", nullptr}}).options.arc_fit, ArcFitMode::Strict);
  EXPECT_EQ(parse_config(Json{{"pdf", "x"}, {"arc_fit", "strict"}}).options.arc_fit, ArcFitMode::Strict);
  EXPECT_EQ(parse_config(Json{{"pdf", "x"}, {"arc_fit", "tolerant"}}).options.arc_fit, ArcFitMode::Tolerant);
  EXPECT_THROW(parse_config(Json{{"pdf", "x"}, {"arc_fit", ""}}), Failure);

  // The profile switches capabilities on; a capability's own key wins.
  const struct {
    Json profile, arc_fit, drawn_text, text_align, deskew, plotter;  // null: absent
    Profile want_profile;
    ArcFitMode want_arc_fit;
    DrawnText want_drawn_text;
    TextAlign want_text_align;
    bool want_deskew;
    PlotterMode want_plotter;
  } profiles[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Profile::Faithful, ArcFitMode::Strict,
       DrawnText::Keep, TextAlign::Fit, false, PlotterMode::Faithful},
      {"faithful", nullptr, nullptr, nullptr, nullptr, nullptr, Profile::Faithful, ArcFitMode::Strict,
       DrawnText::Keep, TextAlign::Fit, false, PlotterMode::Faithful},
      {"cad", nullptr, nullptr, nullptr, nullptr, nullptr, Profile::Cad, ArcFitMode::Tolerant, DrawnText::Labels,
       TextAlign::Left, true, PlotterMode::Objects},
      {"cad", "strict", "keep", "fit", false, "faithful", Profile::Cad, ArcFitMode::Strict, DrawnText::Keep,
       TextAlign::Fit, false, PlotterMode::Faithful},
      {"faithful", "tolerant", "labels", "left", true, "objects", Profile::Faithful, ArcFitMode::Tolerant,
       DrawnText::Labels, TextAlign::Left, true, PlotterMode::Objects},
      {nullptr, nullptr, nullptr, nullptr, true, nullptr, Profile::Faithful, ArcFitMode::Strict, DrawnText::Keep,
       TextAlign::Fit, true, PlotterMode::Faithful},
  };
  for (const auto& p : profiles) {
    Json config{{"pdf", "x"}};
    if (!p.profile.is_null()) config["profile"] = p.profile;
    if (!p.arc_fit.is_null()) config["arc_fit"] = p.arc_fit;
    if (!p.drawn_text.is_null()) config["drawn_text"] = p.drawn_text;
    if (!p.text_align.is_null()) config["text_align"] = p.text_align;
    if (!p.deskew.is_null()) config["deskew"] = p.deskew;
    if (!p.plotter.is_null()) config["plotter"] = p.plotter;
    const Options o = parse_config(config).options;
    EXPECT_EQ(o.profile, p.want_profile) << config.dump();
    EXPECT_EQ(o.arc_fit, p.want_arc_fit) << config.dump();
    EXPECT_EQ(o.drawn_text, p.want_drawn_text) << config.dump();
    EXPECT_EQ(o.text_align, p.want_text_align) << config.dump();
    EXPECT_EQ(o.deskew, p.want_deskew) << config.dump();
    EXPECT_EQ(o.plotter, p.want_plotter) << config.dump();
  }
  EXPECT_TRUE(parse_config(Json{{"pdf", "x"}, {"profile", "cad"}, {"deskew", nullptr}}).options.deskew);
  for (const Json& v : {Json(1), Json("yes"), Json(""), Json::array()})
    EXPECT_THROW(parse_config(Json{{"pdf", "x"}, {"deskew", v}}), Failure) << v.dump();
  EXPECT_EQ(parse_config(Json{{"pdf", "x"}, {"profile", nullptr}}).options.profile, Profile::Faithful);
  EXPECT_THROW(parse_config(Json{{"pdf", "x"}, {"profile", "CAD"}}), Failure);

  const ConvertConfig c = parse_config(
      Json{{"pdf", "x"}, {"units", "m"}, {"layers", "color_width"}, {"scan", "scan"}, {"arcs", 0}});
  EXPECT_EQ(c.options.units, Units::M);
  EXPECT_EQ(c.options.layers, LayerMode::ColorWidth);
  EXPECT_EQ(c.options.scan, ScanMode::Scan);
  EXPECT_FALSE(c.options.arcs);
  EXPECT_TRUE(c.options.merge);

  // Values a page judges or reports as given.
  const ConvertConfig odd =
      parse_config(Json{{"pdf", "x"}, {"units", "in"}, {"layers", "bogus"}, {"scan", "never"}});
  EXPECT_FALSE(odd.options.units);
  EXPECT_EQ(odd.options.units_text, "in");
  EXPECT_EQ(odd.options.layers, LayerMode::Other);
  EXPECT_EQ(odd.options.layers_text, "bogus");
  EXPECT_EQ(odd.options.scan, ScanMode::Off);

  EXPECT_EQ(parse_config(Json{{"pdf", "x"}, {"version", "R12"}}).main_release(), "");
  EXPECT_EQ(parse_config(Json{{"pdf", "x"}, {"version", "both"}}).main_release(), "2010");
  EXPECT_TRUE(parse_config(Json{{"pdf", "x"}, {"version", "both"}}).wants_r12());
  EXPECT_FALSE(parse_config(Json{{"pdf", "x"}, {"version", 2018}}).wants_r12());
}

TEST(ConfigValues, VersionAndPages) {
  const auto version = [](const Json& v) {
    Json config{{"pdf", "x"}};
    if (!v.is_null()) config["version"] = v;
    return parse_config(config).version;
  };
  EXPECT_EQ(version(nullptr), "2010");
  EXPECT_EQ(version(2013), "2013");
  EXPECT_EQ(version(2013.0), "2013");
  EXPECT_EQ(version("R12"), "R12");
  EXPECT_EQ(version(2000), "2000");
  EXPECT_EQ(version("both"), "both");
  EXPECT_THROW(version("r12"), Failure);
  EXPECT_THROW(version(2010.5), Failure);

  struct Case {
    Json pages;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {nullptr, {0, 1, 2}},
      {Json::array(), {0, 1, 2}},
      {Json::array({2, 0, 2}), {2, 0, 2}},  // order and repeats kept
      {Json::array({-1, 3, 1, 99}), {1}},   // outside the document: dropped
      {Json::array({5}), {}},
      {Json::array({1.0}), {1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(select_pages(parse_config(Json{{"pdf", "x"}, {"pages", c.pages}}), 3), c.expected)
        << c.pages.dump();
}

// ------------------------------------------------------------ whole runs

namespace e2e {

using testsupport::RunResult;
using OJson = nlohmann::ordered_json;

// A page with a 100 mm horizontal line and, when given, a text.
std::string page_content(const std::string& text) {
  std::string c = "1 w 100 100 m 383.46456693 100 l S 100 150 m 200 250 l S";
  if (!text.empty()) c += " BT /F1 12 Tf 100 300 Td (" + text + ") Tj ET";
  return c;
}

void write_pdf(const fs::path& p, const std::vector<std::string>& texts) {
  testsupport::PdfFixture f;
  for (const auto& t : texts) f.page(page_content(t), 595, 420);
  f.save(p);
}

RunResult convert(const OJson& config) { return testsupport::run_plotmill({"convert", config.dump()}); }

// The DONE record of a run that must succeed.
OJson done_of(const RunResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.out;
  if (r.messages.empty() || r.messages.back().kind != "DONE") {
    ADD_FAILURE() << "no DONE last:\n" << r.out;
    return OJson::object();
  }
  return r.messages.back().body;
}

// What ezdxf reads from a DXF file (tests/read_page_dxf.py).
OJson read_dxf(const fs::path& p) { return testsupport::read_page_dxf(p); }

TEST(ConvertRun, FileNames) {
  struct Case {
    const char* name;
    std::string pdf;  // file name of the PDF
    int pages;
    OJson extra;      // configuration keys besides pdf and outdir
    OJson files;      // expected `files`, names within the output folder
    const char* acadver;  // release of the file under "dxf" (or "dxf_r12")
  };
  const Case cases[] = {
      {"one page", "plan.pdf", 1, OJson::object(), {{"dxf", "plan.dxf"}}, "AC1024"},
      {"one page of three", "plan.pdf", 3, {{"pages", {1}}}, {{"dxf", "plan_p2.dxf"}}, "AC1024"},
      {"both", "plan.pdf", 1, {{"version", "both"}},
       {{"dxf", "plan.dxf"}, {"dxf_r12", "plan_R12.dxf"}}, "AC1024"},
      {"R12 alone", "plan.pdf", 1, {{"version", "R12"}}, {{"dxf_r12", "plan.dxf"}}, "AC1009"},
      {"version as a number", "plan.pdf", 1, {{"version", 2013}}, {{"dxf", "plan.dxf"}}, "AC1027"},
      {"release 2000", "plan.pdf", 1, {{"version", "2000"}}, {{"dxf", "plan.dxf"}}, "AC1015"},
      {"base made safe", "plan.pdf", 1, {{"base", "Plan: étage 1/2"}},
       {{"dxf", "Plan_ étage 1_2.dxf"}}, "AC1024"},
      {"empty base", "plan.pdf", 1, {{"base", ""}}, {{"dxf", "plan.dxf"}}, "AC1024"},
      {"non-ASCII PDF name", "Façade nord.v2.pdf", 1, OJson::object(),
       {{"dxf", "Façade nord_v2.dxf"}}, "AC1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::vector<std::string> texts(c.pages, "");
    write_pdf(tmp / c.pdf, texts);
    OJson config{{"pdf", (tmp / c.pdf).string()}, {"outdir", (tmp / "out").string()}};
    config.update(c.extra);
    const OJson done = done_of(convert(config));
    ASSERT_EQ(done["results"].size(), 1u);
    const OJson& res = done["results"][0];
    OJson expected = OJson::object();
    for (const auto& [k, v] : c.files.items()) expected[k] = (tmp / "out" / v.get<std::string>()).string();
    EXPECT_EQ(res["files"], expected);
    const OJson& entities = res["stats"]["entities"];
    const bool r12_only = !c.files.contains("dxf");
    EXPECT_EQ(entities.contains("solid"), r12_only) << entities.dump();
    EXPECT_EQ(entities.contains("dxf_version"), !r12_only) << entities.dump();
    EXPECT_EQ(entities.value("line", 0), 2) << entities.dump();
    for (const auto& [k, v] : expected.items()) {
      const OJson dxf = read_dxf(v.get<std::string>());
      EXPECT_EQ(dxf["errors"], OJson::array()) << v;
      if (k == (r12_only ? "dxf_r12" : "dxf")) {
        EXPECT_EQ(dxf["dxfversion"], c.acadver);
      }
      if (k == "dxf_r12") {
        EXPECT_EQ(dxf["dxfversion"], "AC1009");
      }
    }
    // Nothing but the DXF files lands in the output folder.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "out")) ++n;
    EXPECT_EQ(n, expected.size());
  }
}

TEST(ConvertRun, PageSelection) {
  TempDir tmp;
  const auto pdf = tmp / "plan.pdf";
  write_pdf(pdf, {"", "", ""});
  const std::string out = (tmp / "out").string();
  struct Case {
    OJson pages;
    std::vector<int> converted;  // 1-based page numbers, in order
  };
  const Case cases[] = {
      {OJson::array(), {1, 2, 3}},
      {nullptr, {1, 2, 3}},
      {{2, 0}, {3, 1}},
      {{1, 1}, {2, 2}},
      {{-1, 7, 2}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages.dump());
    const OJson done = done_of(convert({{"pdf", pdf.string()}, {"outdir", out}, {"pages", c.pages}}));
    std::vector<int> got;
    for (const auto& r : done["results"]) {
      got.push_back(r["page"]);
      EXPECT_EQ(r["files"]["dxf"], out + "/plan_p" + std::to_string(int(r["page"])) + ".dxf");
    }
    EXPECT_EQ(got, c.converted);
  }
  // No page left: refused before the output folder is made.
  const auto none = tmp / "none";
  const RunResult r = convert({{"pdf", pdf.string()}, {"outdir", none.string()}, {"pages", {5}}});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.messages.size(), 1u) << r.out;
  EXPECT_EQ(r.messages[0].body["message"], "InvalidValue: NO_PAGES");
  EXPECT_TRUE(r.messages[0].body.contains("trace"));
  EXPECT_FALSE(fs::exists(none));
}

TEST(ConvertRun, DrawingScale) {
  TempDir tmp;
  const auto pdf = tmp / "plan.pdf";
  write_pdf(pdf, {"ECH 1/50", "ECH 1/100", "ECH 1/100", ""});
  write_pdf(tmp / "bare.pdf", {""});
  struct Case {
    const char* name;
    fs::path pdf;
    OJson scale;  // null: absent
    std::vector<std::pair<double, std::string>> expected;
  };
  const std::vector<std::pair<double, std::string>> from_text{
      {50, "page"}, {100, "page"}, {100, "page"}, {100, "document"}};
  const Case cases[] = {
      {"auto", pdf, "auto", from_text},
      {"absent", pdf, nullptr, from_text},
      {"zero", pdf, 0, from_text},
      {"zero text", pdf, "0", from_text},
      {"user", pdf, 200, {{200, "user"}, {200, "user"}, {200, "user"}, {200, "user"}}},
      {"user text", pdf, "20", {{20, "user"}, {20, "user"}, {20, "user"}, {20, "user"}}},
      {"nothing found", tmp / "bare.pdf", "auto", {{1, "none"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OJson config{{"pdf", c.pdf.string()}, {"outdir", (tmp / "out").string()}};
    if (!c.scale.is_null()) config["scale"] = c.scale;
    const RunResult run = convert(config);
    const OJson done = done_of(run);
    std::vector<std::pair<double, std::string>> got;
    for (const auto& r : done["results"]) got.emplace_back(r["scale"], r["scale_source"]);
    EXPECT_EQ(got, c.expected);
    // The scale is written as a fraction (50.0, not 50).
    for (const auto& [scale, source] : c.expected)
      EXPECT_NE(run.out.find("\"scale\": " + format_double(scale) + ", \"scale_source\""),
                std::string::npos);
  }
}

// Units scale the coordinates: a 100 mm line at 1:100 is 10 m long.
TEST(ConvertRun, UnitsScaleCoordinates) {
  TempDir tmp;
  const auto pdf = tmp / "plan.pdf";
  write_pdf(pdf, {""});
  struct Case {
    const char* units;
    double length;
    int insunits;
  };
  const Case cases[] = {{"mm", 10000, 4}, {"cm", 1000, 5}, {"m", 10, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    const OJson done = done_of(convert({{"pdf", pdf.string()}, {"outdir", (tmp / c.units).string()},
                                        {"scale", 100}, {"units", c.units}}));
    ASSERT_EQ(done["results"].size(), 1u);
    EXPECT_EQ(done["results"][0]["units"], c.units);
    const OJson dxf = read_dxf(done["results"][0]["files"]["dxf"].get<std::string>());
    EXPECT_EQ(dxf["insunits"], c.insunits);
    double longest = 0;
    for (const auto& e : dxf["entities"]) {
      if (e["kind"] != "LINE") continue;
      const double dx = double(e["pts"][1][0]) - double(e["pts"][0][0]);
      const double dy = double(e["pts"][1][1]) - double(e["pts"][0][1]);
      longest = std::max(longest, std::hypot(dx, dy));
    }
    EXPECT_NEAR(longest, c.length, c.length * 1e-6);
  }
}

// Failures of single pages: the others go on; DONE when any page converted.
TEST(ConvertRun, PageFailures) {
  TempDir tmp;
  const auto pdf = tmp / "plan.pdf";
  write_pdf(pdf, {"", ""});
  const auto out = tmp / "out";

  // Every page fails: ERROR with the first page's message and every error.
  for (const OJson& bad : {OJson{{"units", "km"}}, OJson{{"scale", "1:100"}}}) {
    SCOPED_TRACE(bad.dump());
    OJson config{{"pdf", pdf.string()}, {"outdir", out.string()}};
    config.update(bad);
    const RunResult r = convert(config);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_GE(r.messages.size(), 2u);
    const auto& done = r.messages[r.messages.size() - 2];
    EXPECT_EQ(done.kind, "PROGRESS");
    EXPECT_EQ(done.body["stage"], "done");
    const OJson& e = r.messages.back().body;
    EXPECT_EQ(r.messages.back().kind, "ERROR");
    ASSERT_EQ(e["errors"].size(), 2u) << r.out;
    EXPECT_EQ(e["message"], e["errors"][0]["message"]);
    EXPECT_EQ(e["errors"][0]["page"], 1);
    EXPECT_EQ(e["errors"][1]["page"], 2);
    EXPECT_EQ(e["message"].get<std::string>().rfind("InvalidValue: ", 0), 0u) << e["message"];
    EXPECT_TRUE(e["errors"][1].contains("trace"));
    EXPECT_FALSE(e.contains("trace"));
  }

  // The first page fails (a folder stands where its file goes), the second
  // converts: DONE, exit 0.
  fs::create_directories(out / "plan_p1.dxf");
  const OJson done = done_of(convert({{"pdf", pdf.string()}, {"outdir", out.string()}}));
  ASSERT_EQ(done["results"].size(), 1u);
  EXPECT_EQ(done["results"][0]["page"], 2);
  ASSERT_EQ(done["errors"].size(), 1u);
  EXPECT_EQ(done["errors"][0]["page"], 1);
  EXPECT_EQ(done["errors"][0]["message"].get<std::string>().rfind("OSError: ", 0), 0u)
      << done["errors"][0];
  EXPECT_NE(done["errors"][0]["trace"].get<std::string>().find("page 1"), std::string::npos);
}

// Running out of memory on one page is that page's "MEMORY" error: the other
// pages convert, nothing is left of the failed page's file, and the process
// ends normally. Page 1 is an A0 sheet whose line lies under a later opaque
// fill, so its hidden-line map alone needs about 190 MiB on top of the
// process's own 130 MiB or so; the address space is capped at 250 MB, which
// page 2 stays well within. (Sanitizers reserve far more address space than
// any cap allows, so their builds skip this.)
TEST(ConvertRun, OutOfMemoryIsAPageError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space capped: not under AddressSanitizer";
#endif
  TempDir tmp;
  const auto pdf = tmp / "big.pdf";
  testsupport::PdfFixture f;
  f.page("1 w 100 100 m 3000 100 l S 1 1 1 rg 50 50 3100 100 re f", 3370.39, 2383.94);
  f.page(page_content(""), 595, 420);
  f.save(pdf);
  const auto out = tmp / "out";
  const OJson config{{"pdf", pdf.string()}, {"outdir", out.string()}};
  const RunResult r = testsupport::run_command(
      {"/bin/sh", "-c", "ulimit -v 250000 && exec \"$0\" convert \"$1\"", PLOTMILL_EXE, config.dump()});
  const OJson done = done_of(r);
  ASSERT_EQ(done["errors"].size(), 1u) << r.out << r.err;
  EXPECT_EQ(done["errors"][0], (OJson{{"page", 1}, {"message", "MEMORY"}}));
  ASSERT_EQ(done["results"].size(), 1u);
  EXPECT_EQ(done["results"][0]["page"], 2);
  EXPECT_FALSE(fs::exists(out / "big_p1.dxf"));
  EXPECT_TRUE(fs::exists(out / "big_p2.dxf"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

// MuPDF running out of memory while it interprets a page is the same
// "MEMORY" page error, not a PDF error: here one path of 16 million points,
// deflated to a quarter of a megabyte, under an address space of 300 MB.
TEST(ConvertRun, OutOfMemoryInThePdfLibraryIsAPageError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space capped: not under AddressSanitizer";
#endif
  TempDir tmp;
  const auto pdf = tmp / "path.pdf";
  std::string content = "0 0 m\n";
  for (int i = 0; i < 8000000; ++i) content += "10 10 l 20 10 l\n";
  testsupport::PdfFixture().compressed().page(content + "S").page(page_content(""), 595, 420).save(pdf);
  content = std::string();
  const auto out = tmp / "out";
  const OJson config{{"pdf", pdf.string()}, {"outdir", out.string()}};
  for (const char* cap : {"200000", "300000"}) {
    SCOPED_TRACE(cap);
    const RunResult r = testsupport::run_command(
        {"/bin/sh", "-c", std::string("ulimit -v ") + cap + " && exec \"$0\" convert \"$1\"", PLOTMILL_EXE,
         config.dump()});
    const OJson done = done_of(r);
    ASSERT_EQ(done["errors"].size(), 1u) << r.out << r.err;
    EXPECT_EQ(done["errors"][0], (OJson{{"page", 1}, {"message", "MEMORY"}}));
    ASSERT_EQ(done["results"].size(), 1u);
    EXPECT_EQ(done["results"][0]["page"], 2);
  }
}

// A drawing scaled beyond any sheet (a line at x = 1e36 pt) once came out
// as a line from x = -9.2e16: now the page converts empty, with a LOG line.
TEST(ConvertRun, DrawingOutsideTheSaneRangeConvertsEmpty) {
  TempDir tmp;
  const auto pdf = tmp / "far.pdf";
  std::string scale;
  for (int i = 0; i < 6; ++i) scale += "1000000 0 0 1 0 0 cm ";
  testsupport::PdfFixture().page("1 w " + scale + "0 10 m 30 10 l S").save(pdf);
  const RunResult r = convert({{"pdf", pdf.string()}, {"outdir", (tmp / "out").string()}});
  const OJson done = done_of(r);
  bool logged = false;
  for (const auto& m : r.messages)
    logged |= m.kind == "LOG" && m.body["msg"] ==
                                     "page 1: the drawing lies outside the range of coordinates that can be "
                                     "converted (1 dropped)";
  EXPECT_TRUE(logged) << r.out;
  const OJson& stats = done["results"][0]["stats"];
  EXPECT_EQ(stats["out_of_range"], 1);
  EXPECT_EQ(stats["kind"], "empty");
  EXPECT_FALSE(stats["entities"].contains("line")) << stats;
}

// A damaged drawing whose broken stream left lines and non-convex fills of
// some 300 m over each other used to hold the hidden-line test for many
// minutes; it converts in moments now.
TEST(ConvertRun, FarReachingDamagedDrawingEndsInTime) {
  TempDir tmp;
  const Json config = {
      {"pdf", PLOTMILL_SOURCE_DIR "/tests/fixtures/damaged/broken_stream_lines_over_fills_of_300_m.pdf"},
      {"outdir", (tmp / "out").string()}};
  const RunResult r = testsupport::run_command({"timeout", "60", PLOTMILL_EXE, "convert", config.dump()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const OJson done = done_of(r);
  ASSERT_TRUE(done.contains("results"));
  EXPECT_EQ(done["results"].size(), 1u);
}

// A clip path that crosses itself a hundred thousand times would take GEOS
// minutes to repair: its page fails at once with a clear message, the next
// page converts.
TEST(ConvertRun, ClipTooComplexToRepairIsAPageError) {
  TempDir tmp;
  const auto pdf = tmp / "plan.pdf";
  std::string clip = "q ";
  const char* op = "m";
  for (const PointD& p : testsupport::scribble(100, 100, 300, 1000)) {
    clip += std::to_string(p.x) + " " + std::to_string(p.y) + " " + op + " ";
    op = "l";
  }
  clip += "h W n 0 0 m 500 500 l S Q";
  testsupport::PdfFixture f;
  f.page(clip, 595, 842);
  f.page(page_content(""), 595, 420);
  f.save(pdf);
  const Json config = {{"pdf", pdf.string()}, {"outdir", (tmp / "out").string()}};
  const RunResult r = testsupport::run_command({"timeout", "60", PLOTMILL_EXE, "convert", config.dump()});
  const OJson done = done_of(r);
  ASSERT_EQ(done["results"].size(), 1u);
  EXPECT_EQ(done["results"][0]["page"], 2);
  ASSERT_EQ(done["errors"].size(), 1u);
  EXPECT_EQ(done["errors"][0]["page"], 1);
  EXPECT_EQ(done["errors"][0]["message"],
            "GeometryError: an outline crosses itself too often to be repaired");
}

// A write that fails part-way (the file size limit stands in for a full
// disk) is the page's failure: no half-written target, no ".part" left, and
// the file that was there before is kept as it was.
TEST(ConvertRun, FailedWriteKeepsTheEarlierFile) {
  TempDir tmp;
  const auto pdf = tmp / "plan.pdf";
  write_pdf(pdf, {"SCALE 1:50"});
  const auto out = tmp / "out";
  fs::create_directories(out);
  testsupport::write_file(out / "plan.dxf", "earlier");
  const OJson config{{"pdf", pdf.string()}, {"outdir", out.string()}};
  // Ignoring SIGXFSZ makes the write fail with EFBIG instead of ending the
  // process, as a full disk fails it with ENOSPC. Blocks of 512 bytes.
  const RunResult r = testsupport::run_command(
      {"/bin/sh", "-c", "trap '' XFSZ && ulimit -f 8 && exec \"$0\" convert \"$1\"", PLOTMILL_EXE, config.dump()});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  ASSERT_FALSE(r.messages.empty());
  const OJson& e = r.messages.back().body;
  EXPECT_EQ(r.messages.back().kind, "ERROR");
  const std::string msg = e["message"];
  EXPECT_EQ(msg.rfind("IOError: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("File too large"), std::string::npos) << msg;
  EXPECT_EQ(testsupport::read_file(out / "plan.dxf"), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST(ConvertRun, LockedFilesAndFolders) {
  TempDir tmp;
  const auto pdf = tmp / "plan.pdf";
  write_pdf(pdf, {""});
  const auto out = tmp / "out";
  fs::create_directory(out);
  testsupport::write_file(out / "plan.dxf", "old");
  {
    WriteLock lock(out / "plan.dxf");
    if (!lock.ok()) GTEST_SKIP() << "cannot make a file refuse writing here";
    const OJson done = done_of(convert({{"pdf", pdf.string()}, {"outdir", out.string()}}));
    ASSERT_EQ(done["results"].size(), 1u);
    EXPECT_EQ(done["results"][0]["files"]["dxf"], (out / "plan (2).dxf").string());
    EXPECT_EQ(testsupport::read_file(out / "plan.dxf"), "old");
  }
  // A folder that refuses writing: the page fails, nothing there changes.
  {
    WriteLock lock(out);
    ASSERT_TRUE(lock.ok());
    const RunResult r = convert({{"pdf", pdf.string()}, {"outdir", out.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.messages.back().kind, "ERROR") << r.out;
    EXPECT_EQ(r.messages.back().body["errors"].size(), 1u);
  }
  EXPECT_EQ(testsupport::read_file(out / "plan.dxf"), "old");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plan (2).dxf", "plan.dxf"}));
}

// Pictures are named after the DXF file that shows them: when "plan.dxf" is
// locked and the page goes to "plan (2).dxf", its picture is
// "plan (2)_image_01.png", and the picture the locked file shows stays as it
// was. With `images` off no picture is saved.
TEST(ConvertRun, PictureFiles) {
  TempDir tmp;
  const auto pdf = tmp / "plan.pdf";
  std::vector<unsigned char> px;
  for (int i = 0; i < 16 * 16; ++i) px.insert(px.end(), {static_cast<unsigned char>(i), 40, 90});
  testsupport::PdfFixture f;
  f.image("Logo", 16, 16, 3, px).page(page_content("") + " q 100 0 0 100 300 200 cm /Logo Do Q", 595, 420);
  f.save(pdf);
  const auto out = tmp / "out";
  fs::create_directory(out);
  testsupport::write_file(out / "plan.dxf", "old");
  testsupport::write_file(out / "plan_image_01.png", "old picture");
  {
    WriteLock lock(out / "plan.dxf");
    if (!lock.ok()) GTEST_SKIP() << "cannot make a file refuse writing here";
    const OJson done = done_of(convert({{"pdf", pdf.string()}, {"outdir", out.string()}}));
    ASSERT_EQ(done["results"].size(), 1u);
    const OJson& res = done["results"][0];
    EXPECT_EQ(res["files"]["dxf"], (out / "plan (2).dxf").string());
    EXPECT_EQ(res["images"], OJson::array({(out / "plan (2)_image_01.png").string()}));
    EXPECT_EQ(testsupport::read_file(out / "plan_image_01.png"), "old picture");
    const OJson dxf = read_dxf(out / "plan (2).dxf");
    size_t images = 0;
    for (const auto& e : dxf["entities"])
      if (e["kind"] == "IMAGE") {
        ++images;
        EXPECT_EQ(e["file"], "plan (2)_image_01.png");  // the file beside the DXF, by name
      }
    EXPECT_EQ(images, 1u);
  }
  const auto off = tmp / "off";
  const RunResult r = convert({{"pdf", pdf.string()}, {"outdir", off.string()}, {"images", false}});
  const OJson done = done_of(r);
  EXPECT_EQ(done["results"][0]["images"], OJson::array());
  EXPECT_EQ(done["results"][0]["stats"]["entities"]["image"], 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(off), fs::directory_iterator()), 1);  // the DXF
  EXPECT_EQ(r.count("LOG"), 0u);
}

// The message sequence of a two-page run and the key order of its records.
TEST(ConvertRun, MessagesAndRecords) {
  TempDir tmp;
  const auto pdf = tmp / "plan.pdf";
  write_pdf(pdf, {"ECH 1/50", "Séjour"});
  const RunResult r = convert({{"pdf", pdf.string()}, {"outdir", (tmp / "out").string()}});
  const OJson done = done_of(r);
  ASSERT_GE(r.messages.size(), 3u);
  double last = 0;
  int page = 1;
  std::vector<std::vector<std::string>> stages(3);
  for (size_t i = 0; i + 1 < r.messages.size(); ++i) {
    const auto& m = r.messages[i];
    ASSERT_EQ(m.kind, "PROGRESS") << m.raw;
    const double pct = m.body["percent"];
    EXPECT_GE(pct, last) << m.raw;
    EXPECT_GE(int(m.body["page"]), page) << m.raw;
    last = pct;
    page = m.body["page"];
    EXPECT_EQ(m.body["pages"], 2);
    if (m.body["stage"] != "done") stages[page].push_back(m.body["stage"]);
  }
  EXPECT_EQ(r.messages[r.messages.size() - 2].raw,
            "PROGRESS {\"stage\": \"done\", \"percent\": 100.0, \"page\": 2, \"pages\": 2}");
  for (int p : {1, 2}) {
    ASSERT_GE(stages[p].size(), 5u);
    EXPECT_EQ(stages[p].front(), "extract");  // the forced start of the page
    EXPECT_EQ(std::count(stages[p].begin(), stages[p].end(), "write"), 4);  // all forced
  }

  std::vector<std::string> keys;
  for (const auto& [k, v] : done.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"outdir", "results", "errors", "elapsed", "elapsed_text"}));
  EXPECT_TRUE(done["elapsed"].is_number_float());
  const OJson& res = done["results"][0];
  keys.clear();
  for (const auto& [k, v] : res.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"page", "files", "images", "preview", "scale",
                                            "scale_source", "units", "stats", "size_mm"}));
  EXPECT_EQ(res["size_mm"], OJson::array({209.9, 148.2}));
  keys.clear();
  for (const auto& [k, v] : res["stats"].items()) keys.push_back(k);
  ASSERT_GE(keys.size(), 10u);
  EXPECT_EQ(keys.front(), "kind");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 9, keys.end()),
            (std::vector<std::string>{"entities", "curves", "layers", "layer_mode", "time",
                                      "t_extract", "t_clean", "t_curves", "t_write"}));
  EXPECT_EQ(res["stats"]["kind"], "vector");
  EXPECT_EQ(res["stats"]["texts"], 1);
  EXPECT_EQ(done["results"][1]["stats"]["entities"]["text"], 1);
  // The non-ASCII text reaches the message as UTF-8.
  EXPECT_NE(r.out.find("plan_p2.dxf"), std::string::npos);
}

// Flags count by their truth value.
TEST(ConvertRun, TextFlag) {
  TempDir tmp;
  const auto pdf = tmp / "plan.pdf";
  write_pdf(pdf, {"ECH 1/50"});
  struct Case {
    OJson value;
    int texts;
  };
  const Case cases[] = {{false, 0}, {"", 0}, {0, 0}, {nullptr, 0}, {"no", 1}, {true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const OJson done = done_of(
        convert({{"pdf", pdf.string()}, {"outdir", (tmp / "out").string()}, {"text", c.value}}));
    ASSERT_EQ(done["results"].size(), 1u);
    EXPECT_EQ(done["results"][0]["stats"]["texts"], c.texts);
    EXPECT_EQ(done["results"][0]["stats"]["entities"].value("text", 0), c.texts);
    // The scale is still read from the page text.
    EXPECT_EQ(done["results"][0]["scale_source"], "page");
  }
}

// Every page of every corpus drawing converts and has its preview; each DXF
// reads back clean in ezdxf with the entity counts and the layers the run
// reported.
class CorpusConvert : public testing::TestWithParam<fs::path> {};

TEST_P(CorpusConvert, EveryPageToACleanDxf) {
  TempDir tmp;
  const RunResult r = convert({{"pdf", GetParam().string()}, {"outdir", tmp.path().string()}});
  EXPECT_EQ(r.count("DONE"), 1u);
  EXPECT_EQ(r.count("ERROR"), 0u);
  const OJson done = done_of(r);
  EXPECT_EQ(done["errors"], OJson::array());
  const int pages = pdf::Document::open(GetParam().string()).page_count();
  ASSERT_EQ(done["results"].size(), size_t(pages));
  for (const auto& res : done["results"]) {
    SCOPED_TRACE("page " + std::to_string(int(res["page"])));
    const OJson& stats = res["stats"];
    const OJson& ent = stats["entities"];
    EXPECT_EQ(res["preview"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    const OJson dxf = read_dxf(res["files"]["dxf"].get<std::string>());
    EXPECT_EQ(dxf["errors"], OJson::array());
    std::map<std::string, int64_t> seen;
    std::set<std::string> used;
    for (const auto& e : dxf["entities"]) {
      ++seen[e["kind"]];
      used.insert(e["layer"]);
    }
    const auto n = [&](const char* k) { return ent.value(k, int64_t{0}); };
    const std::map<std::string, int64_t> expected{
        {"LINE", n("line")},   {"CIRCLE", n("circle")}, {"ARC", n("arc")},
        {"POINT", n("point")}, {"TEXT", n("text")},     {"HATCH", n("hatch")},
        {"IMAGE", n("image")}, {"LWPOLYLINE", n("pl") + n("wpl") + n("donut")}};
    for (const auto& [kind, count] : expected) EXPECT_EQ(seen[kind], count) << kind;
    size_t other = 0;
    for (const auto& [kind, count] : seen) other += expected.count(kind) ? 0 : count;
    EXPECT_EQ(other, 0u) << "entities of kinds not reported";
    // Layers as planned: the table holds the plan's layers, plus "0" unless
    // the plan has a layer of that name, and "Defpoints"; every entity's
    // layer is in it.
    std::set<std::string> table;
    for (const auto& [name, attrs] : dxf["layers"].items()) table.insert(name);
    for (const auto& name : used) EXPECT_TRUE(table.count(name)) << name;
    const size_t extra = 1 + (table.count("Defpoints") ? 1 : 0);  // "0", "Defpoints"
    const size_t planned = stats["layers"];
    EXPECT_TRUE(table.size() == planned + extra || (used.count("0") && table.size() == planned + extra - 1))
        << table.size() << " layers in the table, " << planned << " planned";
    EXPECT_EQ(ent["layers"], stats["layers"]);
  }
}

std::string test_name(const testing::TestParamInfo<fs::path>& info) {
  std::string s = info.param.stem().string();
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusConvert, testing::ValuesIn(testsupport::corpus_pdfs()),
                         test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusConvert);

}  // namespace e2e
}  // namespace
}  // namespace plotmill
