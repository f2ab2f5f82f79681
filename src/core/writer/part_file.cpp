// The temporary file a writer fills and moves onto its target when done.
#include "core/failure.h"
#include "core/writer/internal.h"
#include "platform/os.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace plotmill::writer_detail {

// `part_` is built from `target_`, which must therefore stay declared before it.
PartFile::PartFile(std::string target) : target_(std::move(target)), part_(target_ + ".part") {
  file_ = os::open_file(part_, "wb");
  if (!file_) throw Failure(IO_ERROR, part_ + ": " + std::strerror(errno));
}

// Closes before removing. The `error_code` overload keeps a failed removal from throwing out of
// the destructor.
PartFile::~PartFile() {
  if (file_) std::fclose(file_);
  if (!committed_) {
    std::error_code ec;
    std::filesystem::remove(os::path(part_), ec);
  }
}

void PartFile::write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    throw Failure(IO_ERROR, std::string("write failed: ") + std::strerror(errno));
}

void PartFile::commit() {
  std::FILE* f = file_;
  // From here `f` is closed below, so the destructor must not close it again.
  file_ = nullptr;
  const bool ok = std::fflush(f) == 0 && os::sync_file(f);
  // Saved because `fclose` may overwrite `errno`.
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) throw Failure(IO_ERROR, part_ + ": " + std::strerror(ok ? errno : err));
  std::error_code ec;
  os::replace_file(part_, target_, ec);
  if (ec) throw Failure(IO_ERROR, target_ + ": " + ec.message());
  // Set only after the move, so any earlier throw leaves the destructor to remove the partial
  // file.
  committed_ = true;
}

}  // namespace plotmill::writer_detail
