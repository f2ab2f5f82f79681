// Opening a PDF that may be encrypted: the one rule for its password, shared
// by the command that opens the document and by the stages (pictures, scans)
// that open their own private copy of it.
#pragma once

#include "platform/pdf.h"

#include <optional>
#include <string>

namespace plotmill {

// Opens the PDF at `path`; when it needs a password, `password` must be given
// (empty counts as not given: it is never tried against the document) and
// accepted, else throws the needs-password failure (Failure AccessDenied
// "NEEDS_PASSWORD"). Library failures pass through.
pdf::Document open_pdf(const std::string& path, const std::optional<std::string>& password);

}  // namespace plotmill
