/*
 * Runs outside programs through run_command and turns their printed output into values that tests
 * can compare. Each reader deals with failure in its own way: read_page_dxf records a test
 * failure, the ogrinfo and LibreCAD calls hand back the run result, and pdf_content returns an
 * empty string. pdf_colours starts no program and scans content text such as pdf_content returns.
 */
#include "support/readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace testsupport {

nlohmann::ordered_json read_page_dxf(const std::filesystem::path& file) {
  const RunResult r = run_command({PLOTMILL_PYTHON, PLOTMILL_SOURCE_DIR "/tests/read_page_dxf.py", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With exceptions off, malformed output gives a discarded value, which is no array and so ends
  // in the failure below instead of a throw.
  const auto j = nlohmann::ordered_json::parse(r.out, nullptr, false);
  if (!j.is_array() || j.empty()) {
    ADD_FAILURE() << "cannot read " << file << ": " << r.out << r.err;
    return nlohmann::ordered_json::object();
  }
  EXPECT_FALSE(j[0].contains("exception")) << j[0].dump();
  return j[0];
}

// `command -v` is built into the shell, hence the call through sh.
bool on_path(const std::string& exe) {
  return run_command({"sh", "-c", "command -v " + exe}).exit_code == 0;
}

std::string OgrFeature::field(const std::string& name) const {
  const auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

OgrResult ogrinfo_dxf(const std::filesystem::path& file, bool utf8) {
  std::vector<std::string> argv = {"ogrinfo", "-ro", "-al", "-q", file.string()};
  if (utf8) argv.insert(argv.end(), {"--config", "DXF_ENCODING", "UTF-8"});
  OgrResult r;
  r.run = run_command(argv);
  // A feature starts with "OGRFeature(layer):n"; its lines are indented by
  // two blanks: "Name (Type) = value", "Style = ...", then the geometry.
  static const std::regex FIELD(R"(^  (\w+) \(\w+\) = (.*)$)");
  std::istringstream in(r.run.out);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.starts_with("OGRFeature(")) {
      r.features.emplace_back();
    } else if (r.features.empty() || !line.starts_with("  ")) {
      // Skips text before the first feature and lines without the indent.
      continue;
    } else if (std::regex_match(line, m, FIELD)) {
      // "  Layer (String) = WALLS" sets fields["Layer"] to "WALLS".
      r.features.back().fields[m[1]] = m[2];
    } else if (line.starts_with("  Style = ")) {
      r.features.back().style = line.substr(10);
    } else {
      // Whatever matched no earlier form is taken as geometry; if several such lines occur, the
      // last one stays.
      r.features.back().geometry = line.substr(2);
    }
  }
  return r;
}

RunResult librecad_dxf2pdf(const std::vector<std::filesystem::path>& files,
                           const std::filesystem::path& runtime_dir,
                           const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"env", "QT_QPA_PLATFORM=offscreen",
                                   "XDG_RUNTIME_DIR=" + runtime_dir.string(),
                                   "librecad", "dxf2pdf"};
  argv.insert(argv.end(), options.begin(), options.end());
  for (const auto& f : files) argv.push_back(f.string());
  return run_command(argv);
}

std::string pdf_content(const std::filesystem::path& pdf) {
  const RunResult r = run_command(
      {PLOTMILL_PYTHON, std::string(PLOTMILL_SOURCE_DIR) + "/tests/pdf_streams.py", pdf.string()});
  return r.exit_code == 0 ? r.out : std::string();
}

// Keeps the last three tokens and reads them as RGB when a colour operator follows: "1 0 0 rg"
// adds {255, 0, 0} to the fill set. Operands that are not three numbers, such as a pattern name,
// are passed over.
PdfColours pdf_colours(const std::string& content) {
  PdfColours c;
  std::istringstream in(content);
  std::vector<std::string> last;  // the tokens before the current one
  std::string tok;
  auto number = [](const std::string& s, double& v) {
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    // The whole token must be numeric, so "12x" is refused.
    return !s.empty() && end == s.c_str() + s.size();
  };
  while (in >> tok) {
    const bool fill = tok == "scn" || tok == "rg", stroke = tok == "SCN" || tok == "RG";
    double v[3];
    if ((fill || stroke) && last.size() >= 3 && number(last[last.size() - 3], v[0]) &&
        number(last[last.size() - 2], v[1]) && number(last[last.size() - 1], v[2])) {
      // Scales 0..1 to 0..255, rounding halves up: 0.5 gives 127.5 and so 128.
      const std::array<int, 3> rgb = {static_cast<int>(std::lround(v[0] * 255)),
                                      static_cast<int>(std::lround(v[1] * 255)),
                                      static_cast<int>(std::lround(v[2] * 255))};
      (fill ? c.fill : c.stroke).insert(rgb);
    }
    last.push_back(tok);
    if (last.size() > 3) last.erase(last.begin());
  }
  return c;
}

}  // namespace testsupport
