// The convert driver's building blocks, exposed for its tests. The command
// itself is cmd_convert (app/commands.h); its configuration is parsed by
// parse_config (app/config.h), its scale by app/doc_scale.h and its file
// names by app/file_names.h.
#pragma once

#include "app/config.h"
#include "app/doc_scale.h"
#include "app/file_names.h"
#include "core/progress.h"
#include "core/records.h"
#include "platform/pdf.h"

#include <filesystem>
#include <string>

namespace plotmill {

// Runs the per-page pipeline on page `index` of the open document and returns
// its PageResult record. `doc_scale` is null when the scale is the user's.
// Any failure passes to the caller.
Json convert_page(const pdf::Document& doc, const ConvertConfig& config, int index,
                  Progress& progress, const std::string& base,
                  const std::filesystem::path& outdir, DocumentScale* doc_scale);

}  // namespace plotmill
