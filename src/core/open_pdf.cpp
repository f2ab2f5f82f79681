// A document that needs a password opens only with one that authenticates;
// otherwise the needs-password failure.
#include "core/open_pdf.h"

#include "core/failure.h"

namespace plotmill {

pdf::Document open_pdf(const std::string& path, const std::optional<std::string>& password) {
  pdf::Document doc = pdf::Document::open(path);
  if (doc.needs_password() && (!password || password->empty() || !doc.authenticate(*password)))
    throw Failure(ACCESS_DENIED, "NEEDS_PASSWORD");
  return doc;
}

}  // namespace plotmill
