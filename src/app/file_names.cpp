#include "app/file_names.h"

#include "core/failure.h"
#include "core/names.h"
#include "platform/os.h"

#include <cerrno>
#include <system_error>

namespace plotmill {

namespace fs = std::filesystem;

namespace {

// Longest file name stem, in bytes: file systems take names of 255 bytes,
// and a page's files add "_p<page>", "_R12", " (<n>)", ".dxf", ".part" or a
// picture's suffix to it.
constexpr size_t MAX_STEM_BYTES = 200;

}  // namespace

std::string file_stem(const ConvertConfig& config) {
  if (!config.base.empty()) {
    std::string stem = safe_name(config.base);
    if (stem.size() > MAX_STEM_BYTES)
      throw Failure(INVALID_VALUE, "configuration key \"base\" is too long for a file name: " +
                                       std::to_string(stem.size()) + " bytes, at most " +
                                       std::to_string(MAX_STEM_BYTES));
    return stem;
  }
  // A PDF's own long name is shortened, at a character's start, rather than
  // refused: the user did not choose it for this job.
  std::string stem = safe_name(os::path(config.pdf).stem().string());
  if (stem.size() > MAX_STEM_BYTES) {
    size_t cut = MAX_STEM_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem;
}

std::string page_base(const std::string& stem, int index, bool single) {
  return single ? stem : stem + "_p" + std::to_string(index + 1);
}

std::optional<fs::path> dxf_path(const ConvertConfig& config, const std::string& base,
                                 const fs::path& outdir) {
  if (config.main_release().empty() && !config.wants_r12()) return std::nullopt;
  TraceScope s("choosing the DXF file name");
  return detail::unique_path(outdir / os::path(base + ".dxf"));
}

fs::path r12_path(const std::string& base, const fs::path& outdir) {
  return detail::unique_path(outdir / os::path(base + "_R12.dxf"));
}

std::string picture_base(const std::optional<fs::path>& dxf, const std::string& base) {
  return dxf ? dxf->stem().string() : base;
}

namespace detail {

fs::path unique_path(const fs::path& target) {
  std::error_code ec;
  const bool exists = fs::exists(target, ec);
  if (ec) throw fs::filesystem_error("cannot check the output file", target, ec);
  if (!exists) return target;
  // Opening for appending writes nothing and tells whether the file can be
  // replaced; a refusal for lack of permission means it is held or locked.
  const int err = os::probe_replace(target);
  if (err == 0) return target;
  if (err != EACCES && err != EPERM)
    throw fs::filesystem_error("cannot open the output file", target,
                               std::error_code(err, std::generic_category()));
  const std::string stem = (target.parent_path() / target.stem()).string();
  const std::string ext = target.extension().string();
  for (int i = 2; i < 100000; ++i) {
    fs::path candidate = os::path(stem + " (" + std::to_string(i) + ")" + ext);
    if (!fs::exists(candidate, ec) && !ec) return candidate;
    if (ec) throw fs::filesystem_error("cannot check the output file", candidate, ec);
  }
  throw Failure(IO_ERROR, "no free file name beside " + target.string());
}

}  // namespace detail
}  // namespace plotmill
