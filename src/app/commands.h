// The engine's commands: opening a possibly encrypted PDF, document
// inspection (info) and conversion (convert) with its per-page driver.
#pragma once

#include "core/records.h"
#include "platform/pdf.h"

#include <optional>
#include <string>

namespace plotmill {

// Fails unless `path` names an existing regular file that can be read:
// FileNotFound (text: the path), IsADirectory (text: the path) or IOError.
void check_pdf_path(const std::string& path);

// The document a command works on: `path` checked as check_pdf_path checks
// it, then opened and authenticated by open_pdf (core/open_pdf.h).
pdf::Document open_doc(const std::string& path, const std::optional<std::string>& password);

// `info`: sends one PROGRESS per page and the INFO message. Returns 0.
int cmd_info(const std::string& path, const std::optional<std::string>& password);

// `convert`: runs every selected page, sends the closing PROGRESS and DONE or
// ERROR. Returns 0 or 1; failures before the page loop propagate.
int cmd_convert(const Json& config);

}  // namespace plotmill
