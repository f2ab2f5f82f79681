// DXF readers of other lineages than ours, run on written files: GDAL's
// ogrinfo and LibreCAD's headless printing to PDF (Debian packages gdal-bin
// and librecad). Tests skip when a reader is not installed.
#pragma once

#include "support/run.h"

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// True when `exe` is found on PATH.
bool on_path(const std::string& exe);

// One feature as ogrinfo lists it: its fields ("Layer", "EntityHandle",
// "Linetype", "Text", ...; a null field is not listed), its style string
// ("PEN(c:#ff0000,w:0.25g)", empty when none) and its geometry as WKT.
struct OgrFeature {
  std::map<std::string, std::string> fields;
  std::string style;
  std::string geometry;
  // The field's value, or "" when the feature does not list it.
  std::string field(const std::string& name) const;
};

struct OgrResult {
  RunResult run;  // the raw listing in run.out
  std::vector<OgrFeature> features;
};

// Lists every feature of a DXF file with ogrinfo. The reader decodes by
// $DWGCODEPAGE in every release; `utf8` tells it that the file is UTF-8, as
// files are from R2007 on.
OgrResult ogrinfo_dxf(const std::filesystem::path& file, bool utf8);

// Prints DXF files to PDF with LibreCAD, all in one run (each start costs
// about a second); each PDF lands beside its file, named like it.
// `runtime_dir` is a private folder the program may use; `options` are the
// printing options (fit to the page by default).
RunResult librecad_dxf2pdf(const std::vector<std::filesystem::path>& files,
                           const std::filesystem::path& runtime_dir,
                           const std::vector<std::string>& options = {"-a"});

// What ezdxf reads from a DXF file, as tests/read_page_dxf.py prints it
// (release, audit errors, layers, linetypes, model-space entities); fails
// the test when ezdxf cannot read it.
nlohmann::ordered_json read_page_dxf(const std::filesystem::path& file);

// The content streams of a PDF, inflated: what it draws, as text.
std::string pdf_content(const std::filesystem::path& pdf);

// The device RGB colours (0..255, rounded) that PDF content sets for filling
// ("scn", "rg") and for stroking ("SCN", "RG").
struct PdfColours {
  std::set<std::array<int, 3>> fill, stroke;
};
PdfColours pdf_colours(const std::string& content);

}  // namespace testsupport
