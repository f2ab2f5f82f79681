// Opening a PDF for a command: clear failures for paths that are no readable
// file, and the needs-password rule for encrypted documents.
#include "app/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace plotmill {

void check_pdf_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) throw Failure(FILE_NOT_FOUND, path);
  if (fs::is_directory(st)) throw Failure(IS_A_DIRECTORY, path);
  if (!fs::is_regular_file(st)) throw Failure(IO_ERROR, path + " is not a regular file");
  // Probe for reading here, so a refusal names the file and the reason rather
  // than coming back as the PDF library's generic message.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw Failure(IO_ERROR, "cannot read " + path + ": " + std::strerror(errno));
  std::fclose(f);
}

pdf::Document open_doc(const std::string& path, const std::optional<std::string>& password) {
  TraceScope scope("opening " + path);
  check_pdf_path(path);
  pdf::Document doc = pdf::Document::open(path);
  if (doc.needs_password()) {
    // An empty password counts as none: never try it against the document.
    if (!password || password->empty() || !doc.authenticate(*password))
      throw Failure(ACCESS_DENIED, "NEEDS_PASSWORD");
  }
  return doc;
}

}  // namespace plotmill
