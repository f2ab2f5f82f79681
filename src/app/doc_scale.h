// The drawing scale of a page: the user's, else what the page's own text
// states, else what the document's first pages state, else 1. The document
// scale reads each counted page's text at most once.
#pragma once

#include "app/config.h"
#include "platform/pdf.h"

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
  // Keeps the text of a page that counts, read by its own conversion; a
  // text kept already stays.
  void keep(int index, const std::optional<std::string>& text);
  // The scale, reading the texts still missing on first use. Running out of
  // memory while reading one passes on (the page asking fails as "MEMORY");
  // the text is not kept, so a later page asking reads it again.
  std::optional<double> get();

 private:
  const pdf::Document& doc_;
  std::vector<int> counted_;                           // the first 40 selected pages
  std::map<int, std::optional<std::string>> texts_;    // read so far
  std::optional<std::optional<double>> scale_;         // once worked out
};

// The drawing scale of a page and where it came from.
struct PageScale {
  double scale = 1.0;
  const char* source = "none";  // "user", "page", "document" or "none"
};

// The scale of a page whose plain text is `text` (nullopt: none could be
// read). `doc_scale` is null when the scale is the user's.
PageScale page_scale(const ConvertConfig& config, const std::optional<std::string>& text,
                     DocumentScale* doc_scale);

}  // namespace plotmill
