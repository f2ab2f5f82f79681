/*
 * Settles a page's drawing scale and works out the document-wide one lazily. page_scale tries each
 * source in turn and asks DocumentScale only when the page's own text states nothing. The texts
 * that conversions hand to keep are reused by get, which reads just the missing ones.
 */
#include "app/doc_scale.h"

#include "core/failure.h"
#include "core/page_text.h"
#include "core/scale.h"

#include <algorithm>

namespace plotmill {
namespace {

// The scale a text states, or nothing.
std::optional<double> scale_in(const std::vector<std::string>& texts) {
  const ScaleGuess g = detect_scale(texts);
  if (g.scale) return static_cast<double>(*g.scale);
  return std::nullopt;
}

}  // namespace

DocumentScale::DocumentScale(const pdf::Document& doc, const std::vector<int>& selected)
    : doc_(doc), counted_(selected.begin(), selected.begin() + std::min<size_t>(selected.size(), 40)) {}

const std::optional<std::string>* DocumentScale::known(int index) const {
  const auto it = texts_.find(index);
  return it == texts_.end() ? nullptr : &it->second;
}

void DocumentScale::keep(int index, const std::optional<std::string>& text) {
  // emplace leaves an existing entry alone, so a later nullopt cannot erase a text already read.
  if (std::find(counted_.begin(), counted_.end(), index) != counted_.end()) texts_.emplace(index, text);
}

std::optional<double> DocumentScale::get() {
  if (scale_) return *scale_;
  TraceScope s("reading the document scale");
  std::vector<std::string> texts;
  for (int index : counted_) {
    auto it = texts_.find(index);
    if (it == texts_.end()) it = texts_.emplace(index, page_text(doc_, index)).first;
    if (it->second) texts.push_back(*it->second);
  }
  // The outer optional marks the search as done, so a document that states no scale is not
  // searched again for each page.
  scale_ = scale_in(texts);
  return *scale_;
}

PageScale page_scale(const ConvertConfig& config, const std::optional<std::string>& text,
                     DocumentScale* doc_scale) {
  TraceScope scope("resolving the drawing scale");
  if (!config.scale_auto) return {user_scale(config), "user"};
  if (text) {
    if (auto s = scale_in({*text})) return {*s, "page"};
  }
  if (doc_scale) {
    if (auto s = doc_scale->get()) return {*s, "document"};
  }
  return {1.0, "none"};
}

}  // namespace plotmill
