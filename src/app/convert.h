// The convert driver's building blocks, exposed for its tests. The command
// itself is cmd_convert (app/commands.h); its configuration is parsed by
// parse_config (app/config.h).
#pragma once

#include "app/config.h"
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
Json convert_page(const pdf::Document& doc, const ConvertConfig& config, int index,
                  Progress& progress, const std::string& base,
                  const std::filesystem::path& outdir, std::optional<double> doc_scale,
                  const std::optional<std::string>* known_text = nullptr);

// The file name stem of the job's files: `base` made safe, else the PDF's
// name without its extension made safe. A `base` longer than a file name can
// be is refused (Failure InvalidValue); a PDF's long name is shortened.
std::string file_stem(const ConvertConfig& config);

namespace detail {

// The path to write a DXF file meant for `target`: the target itself unless a
// file there refuses to be opened for writing for lack of permission (held
// locked or read-only); then "<stem> (2)<ext>", "<stem> (3)<ext>", ... the
// first that does not exist. Other failures to open the target are thrown.
std::filesystem::path unique_path(const std::filesystem::path& target);

}  // namespace detail
}  // namespace plotmill
