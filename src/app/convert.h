// The convert driver's building blocks, exposed for its tests. The command
// itself is cmd_convert (app/commands.h); its configuration is parsed by
// parse_config (app/config.h).
#pragma once

#include "app/config.h"
#include "core/records.h"
#include "platform/pdf.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plotmill {

// The document-wide drawing scale: what the plain text of the first 40
// selected pages states, read only once a page states no scale of its own.
// Every text read is kept, and a page's own reading hands its text in, so no
// page's text is read twice.
class DocumentScale {
 public:
  DocumentScale(const pdf::Document& doc, const std::vector<int>& selected);
  // The page's text when it has been read (nullopt inside: it could not be
  // read); null when it has not been read or does not count.
  const std::optional<std::string>* known(int index) const;
  // Keeps the text of a page that counts, read by its own conversion.
  void keep(int index, const std::optional<std::string>& text);
  // The scale, reading the texts still missing on first use. A text that
  // exhausts memory counts as unreadable here; its page's own conversion
  // then reports "MEMORY".
  std::optional<double> get();

 private:
  const pdf::Document& doc_;
  std::vector<int> counted_;                           // the first 40 selected pages
  std::map<int, std::optional<std::string>> texts_;    // read so far
  std::optional<std::optional<double>> scale_;         // once worked out
};

// Runs the per-page pipeline on page `index` of the open document and returns
// its PageResult record. `doc_scale` is null when the scale is the user's.
// Any failure passes to the caller.
Json convert_page(const pdf::Document& doc, const ConvertConfig& config, int index,
                  Progress& progress, const std::string& base,
                  const std::filesystem::path& outdir, DocumentScale* doc_scale);

// The file name stem of the job's files: `base` made safe, else the PDF's
// name without its extension made safe. A `base` longer than a file name can
// be is refused (Failure InvalidValue); a PDF's long name is shortened.
std::string file_stem(const ConvertConfig& config);

namespace detail {

// The path to write a DXF file meant for `target`: the target itself unless a
// file there refuses to be opened for writing for lack of permission (held
// locked or read-only); then "<stem> (2)<ext>", "<stem> (3)<ext>", ... the
// first that does not exist. Other failures to open the target are thrown.
std::filesystem::path unique_path(const std::filesystem::path& target);

}  // namespace detail
}  // namespace plotmill
