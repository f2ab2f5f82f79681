// The names of a job's files: the stem every file starts with, the base of
// each page's files, and the DXF paths, which step aside from a file held
// locked rather than fail.
#pragma once

#include "app/config.h"

#include <filesystem>
#include <optional>
#include <string>

namespace plotmill {

// The file name stem of the job's files: `base` made safe, else the PDF's
// name without its extension made safe. A `base` longer than a file name can
// be is refused (Failure InvalidValue); a PDF's long name is shortened.
std::string file_stem(const ConvertConfig& config);

// The base name of page `index`'s files: the stem alone when the job is the
// one page of a one-page document, else "<stem>_p<page>".
std::string page_base(const std::string& stem, int index, bool single);

// The path of the page's file named "<base>.dxf" (the main file, or the R12
// file when it is the only one), sidestepping a locked file; nothing when no
// file is written. Chosen before the pictures are saved, which are named
// after it (picture_base).
std::optional<std::filesystem::path> dxf_path(const ConvertConfig& config, const std::string& base,
                                              const std::filesystem::path& outdir);

// The path of the R12 file written beside the main file: "<base>_R12.dxf",
// sidestepping a locked file.
std::filesystem::path r12_path(const std::string& base, const std::filesystem::path& outdir);

// The base name of the page's pictures: the DXF file's name without its
// extension, so a DXF that sidesteps a locked one gets pictures of its own;
// `base` when no DXF is written.
std::string picture_base(const std::optional<std::filesystem::path>& dxf, const std::string& base);

namespace detail {

// The path to write a DXF file meant for `target`: the target itself unless a
// file there refuses to be opened for writing for lack of permission (held
// locked or read-only); then "<stem> (2)<ext>", "<stem> (3)<ext>", ... the
// first that does not exist. Other failures to open the target are thrown.
std::filesystem::path unique_path(const std::filesystem::path& target);

}  // namespace detail
}  // namespace plotmill
