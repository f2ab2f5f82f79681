// The configuration of `convert`, parsed once: every key's type and value is
// checked here, before anything is opened or written. Values that only a
// page can judge (a scale text that is no number, unknown units) are kept
// with their verdict and fail each page that uses them.
#pragma once

#include "core/options.h"

#include <optional>
#include <string>
#include <vector>

namespace plotmill {

struct ConvertConfig {
  std::string pdf;                      // the PDF's path, never empty
  std::optional<std::string> password;  // absent when not given or null
  std::vector<double> pages;            // whole numbers as given; empty: every page
  std::string outdir;                   // "" when not given
  std::string base;                     // "" when not given
  // Drawing scale: automatic, or the user's value; a value that cannot be a
  // scale leaves `scale` empty and its refusal in `scale_error`.
  bool scale_auto = true;
  std::optional<double> scale;
  std::string scale_error;
  // "2000" ... "2018", "R12" or "both".
  std::string version = "2010";
  // What the stages read; `scale` is set per page.
  Options options;

  // The release of the main DXF file ("2010" for "both"), or "" when only
  // an R12 file is written.
  std::string main_release() const;
  bool wants_r12() const { return version == "R12" || version == "both"; }
};

// Longest configuration text, bytes.
inline constexpr size_t MAX_CONFIG_BYTES = size_t{4} << 20;

// Parses the configuration's JSON text. Refuses, with Failure(InvalidValue),
// a text longer than MAX_CONFIG_BYTES, nesting deeper than 64 levels and
// keys or texts over 64 KiB, as soon as the parser meets them; other
// malformed JSON throws the JSON library's parse error.
Json parse_config_text(const std::string& text);

// Parses a configuration object. Throws Failure(INVALID_VALUE) naming the
// key when the object is no object, `pdf` is missing or empty, a key has the
// wrong type, `version` names no format that can be written, `profile` is
// neither "faithful" nor "cad", `arc_fit`, `drawn_text`, `text_align` or
// `plotter` names no mode of theirs, or `deskew` is neither true nor false.
ConvertConfig parse_config(const Json& config);

// The user's scale: the value, or Failure(INVALID_VALUE) with the reason it
// was refused. Only for a configuration whose scale is not automatic.
double user_scale(const ConvertConfig& config);

// The page indices to convert, in the order given, repeats kept, indices
// outside 0 .. count-1 dropped; every page when `pages` is absent, null or
// empty.
std::vector<int> select_pages(const ConvertConfig& config, int count);

}  // namespace plotmill
