// Round trips of drawings with known arcs: DXF drawings written with ezdxf
// (tests/arc_drawings.py), printed to PDF by LibreCAD (arcs as quantised
// runs of short lines, circles as Béziers) and by cairo (every curve as
// Béziers), converted back with arc_fit "tolerant" and "strict", and compared
// with what was drawn.
#include "support/readers.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace plotmill {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using testsupport::run_command;

const char* const SCRIPT = PLOTMILL_SOURCE_DIR "/tests/arc_drawings.py";
const char* const DRAWINGS[] = {"arcs", "circles", "polylines", "straight", "splines"};

bool have_python_module(const char* module) {
  return run_command({PLOTMILL_PYTHON, "-c", std::string("import ") + module}).exit_code == 0;
}

// The figures of one converted drawing (arc_drawings.py score).
OJson score(const fs::path& truth, const fs::path& dxf) {
  const auto r = run_command({PLOTMILL_PYTHON, SCRIPT, "score", truth.string(), dxf.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return OJson::parse(r.out, nullptr, false);
}

// Converts `pdf` into `outdir` with the given arc fit; the DXF's path.
fs::path convert(const fs::path& pdf, const fs::path& outdir, const char* arc_fit) {
  const OJson cfg = {{"pdf", pdf.string()}, {"outdir", outdir.string()}, {"images", false},
                     {"text", false},       {"arc_fit", arc_fit}};
  const auto r = testsupport::run_plotmill({"convert", cfg.dump()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return outdir / (pdf.stem().string() + ".dxf");
}

struct Totals {
  int drawn = 0, found = 0;
};

// Converts the printed drawings (<name><suffix>.pdf beside their truth) and
// checks each drawing's figures; prints them for the record.
Totals check_round_trips(const fs::path& dir, const std::string& suffix, const char* printer) {
  Totals t;
  for (const char* name : DRAWINGS) {
    SCOPED_TRACE(std::string(name) + suffix);
    const fs::path pdf = dir / (name + suffix + ".pdf");
    EXPECT_TRUE(fs::exists(pdf));
    const OJson tol = score(dir / (std::string(name) + ".json"), convert(pdf, dir / "tolerant", "tolerant"));
    const OJson str = score(dir / (std::string(name) + ".json"), convert(pdf, dir / "strict", "strict"));
    if (!tol.is_object() || !str.is_object()) {
      ADD_FAILURE() << "no figures";
      continue;
    }
    const int drawn = tol["drawn"], found = tol["found"], written = tol["written"];
    std::printf("%-8s %-10s drawn %3d | tolerant: found %3d, written %3d, worst centre %.3f mm, radius %.3f mm, "
                "spline arcs %d per %.0f mm | strict: found %3d, written %4d\n",
                printer, name, drawn, found, written, tol["worst_centre_mm"].get<double>(),
                tol["worst_radius_mm"].get<double>(), tol["spline_arcs"].get<int>(),
                tol["spline_length_mm"].get<double>(), str["found"].get<int>(), str["written"].get<int>());
    for (const OJson& m : tol["missed"]) std::printf("    missed %s\n", m.dump().c_str());
    t.drawn += drawn;
    t.found += found;
    // Not many more arcs than were drawn; none along a line or a polygon's
    // edge; no polygon made a circle; freeform curves not shattered.
    if (drawn > 0) {
      EXPECT_LE(written, 1.5 * drawn);
    }
    EXPECT_EQ(tol["arcs_along_lines"], 0);
    EXPECT_EQ(tol["polygons_as_circles"], 0);
    EXPECT_LE(tol["spline_arcs"].get<double>(), tol["spline_length_mm"].get<double>() / 5.0);
    if (drawn == 0 && tol["spline_length_mm"] == 0) {
      EXPECT_EQ(written, 0);
    }
  }
  std::printf("%-8s all        found %d of %d (%.1f %%)\n", printer, t.found, t.drawn,
              t.drawn ? 100.0 * t.found / t.drawn : 0.0);
  return t;
}

class ArcRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_python_module("ezdxf")) GTEST_SKIP() << "python3-ezdxf is not installed";
    const auto r = run_command({PLOTMILL_PYTHON, SCRIPT, "write", dir.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  testsupport::TempDir dir;
};

// Arcs as LibreCAD prints them: runs of short lines on its 1200 dpi grid.
TEST_F(ArcRoundTrip, PrintedByLibreCad) {
  if (!testsupport::on_path("librecad")) GTEST_SKIP() << "librecad is not installed";
  std::vector<fs::path> files;
  for (const char* name : DRAWINGS) files.push_back(dir / (std::string(name) + ".dxf"));
  // 1:1 on an A3 landscape sheet without margins, as the drawings expect.
  const auto lc = testsupport::librecad_dxf2pdf(files, dir.path(), {"-s", "1", "-p", "420x297", "-f", "0,0,0,0"});
  ASSERT_EQ(lc.exit_code, 0) << lc.out << lc.err;
  const Totals t = check_round_trips(dir.path(), "", "librecad");
  EXPECT_GE(t.found, 0.95 * t.drawn);
}

// Arcs as Bézier curves: cairo's PDF output.
TEST_F(ArcRoundTrip, PrintedByCairo) {
  if (!have_python_module("cairo")) GTEST_SKIP() << "python3-cairo is not installed";
  for (const char* name : DRAWINGS) {
    const std::string dxf = (dir / (std::string(name) + ".dxf")).string();
    const std::string pdf = (dir / (std::string(name) + "_cairo.pdf")).string();
    const auto r = run_command({PLOTMILL_PYTHON, SCRIPT, "cairo", dxf, pdf});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const Totals t = check_round_trips(dir.path(), "_cairo", "cairo");
  EXPECT_GE(t.found, 0.95 * t.drawn);
}

}  // namespace
}  // namespace plotmill
