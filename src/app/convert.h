// The convert driver's building blocks, exposed for its tests. The command
// itself is cmd_convert (app/commands.h).
//
// A configuration is a JSON object (the keys are listed in README.md). Its
// key types are checked before anything is opened or written; values that
// only a page can judge (a scale text that is no number, unknown units) fail
// that page alone.
#pragma once

#include "core/records.h"
#include "platform/pdf.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plotmill {

// Runs the per-page pipeline on page `index` of the open document and returns
// its PageResult record. `doc_scale` is the document-wide scale, if any;
// `known_text`, when given, is the page's plain text already read (nullopt:
// it could not be read). Any failure passes to the caller.
Json convert_page(const pdf::Document& doc, const Json& config, int index, Progress& progress,
                  const std::string& base, const std::filesystem::path& outdir,
                  std::optional<double> doc_scale,
                  const std::optional<std::string>* known_text = nullptr);

namespace detail {

// Throws InvalidValue naming the key when a known key has the wrong type, or
// when `version` names no format that can be written.
void check_config(const Json& config);

// `version` as text: "2010" when absent; numbers as their integer text.
std::string version_text(const Json& config);

// True when `scale` asks for automatic detection: absent, null, false,
// "auto", a number equal to 0 or a numeric text equal to 0.
bool scale_is_auto(const Json& config);

// The user's scale as a positive number. Throws InvalidValue for a text that
// is no number and for a value that is not finite and above zero.
double user_scale(const Json& config);

// The page indices to convert, in the order given, repeats kept, indices
// outside 0 .. count-1 dropped; every page when `pages` is absent, null or
// empty.
std::vector<int> select_pages(const Json& config, int count);

// The path to write a DXF file meant for `target`: the target itself unless a
// file there refuses to be opened for writing for lack of permission (held
// locked or read-only); then "<stem> (2)<ext>", "<stem> (3)<ext>", ... the
// first that does not exist. Other failures to open the target are thrown.
std::filesystem::path unique_path(const std::filesystem::path& target);

}  // namespace detail
}  // namespace plotmill
