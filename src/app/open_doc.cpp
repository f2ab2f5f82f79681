// Opening a PDF for a command: clear failures for paths that are no readable
// file; the needs-password rule for encrypted documents is open_pdf's.
#include "app/commands.h"
#include "core/failure.h"
#include "platform/os.h"

#include "core/open_pdf.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace plotmill {

void check_pdf_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(os::path(path), ec);
  if (!fs::exists(st)) throw Failure(FILE_NOT_FOUND, path);
  if (fs::is_directory(st)) throw Failure(IS_A_DIRECTORY, path);
  if (!fs::is_regular_file(st)) throw Failure(IO_ERROR, path + " is not a regular file");
  // Probe for reading here, so a refusal names the file and the reason rather
  // than coming back as the PDF library's generic message.
  std::FILE* f = os::open_file(path, "rb");
  if (!f) throw Failure(IO_ERROR, "cannot read " + path + ": " + std::strerror(errno));
  // A PDF begins with its header within its first 1024 bytes and ends with an
  // end-of-file marker within its last 1024. Without the marker the file was
  // cut short (an interrupted download or copy): the library would rebuild
  // what it can and the drawing would come out incomplete without a word.
  char head[1024], tail[1024];
  const size_t nh = std::fread(head, 1, sizeof head, f);
  size_t nt = 0;
  std::int64_t size = -1;
  if (os::seek_file(f, 0, SEEK_END) == 0) size = os::tell_file(f);
  if (size > 0) {
    const std::int64_t tail_bytes = sizeof tail;
    const std::int64_t from = size > tail_bytes ? size - tail_bytes : 0;
    if (os::seek_file(f, from, SEEK_SET) == 0) nt = std::fread(tail, 1, sizeof tail, f);
  }
  std::fclose(f);
  if (size == 0) throw Failure(PDF_ERROR, path + " is an empty file, not a PDF");
  if (std::string_view(head, nh).find("%PDF-") == std::string_view::npos)
    throw Failure(PDF_ERROR, path + " is not a PDF file (no PDF header)");
  if (size > 0 && std::string_view(tail, nt).find("%%EOF") == std::string_view::npos)
    throw Failure(PDF_ERROR, path + " is incomplete: it ends without the PDF end-of-file marker");
}

pdf::Document open_doc(const std::string& path, const std::optional<std::string>& password) {
  TraceScope scope("opening " + path);
  check_pdf_path(path);
  return open_pdf(path, password);
}

}  // namespace plotmill
