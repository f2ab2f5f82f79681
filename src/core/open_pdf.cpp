#include "core/open_pdf.h"

#include "core/util.h"

namespace plotmill {

pdf::Document open_pdf(const std::string& path, const std::optional<std::string>& password) {
  pdf::Document doc = pdf::Document::open(path);
  if (doc.needs_password() && (!password || password->empty() || !doc.authenticate(*password)))
    throw Failure(ACCESS_DENIED, "NEEDS_PASSWORD");
  return doc;
}

}  // namespace plotmill
