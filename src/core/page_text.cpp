// Any failure of the text reader but exhausted memory means no text; its
// trace is dropped because the page goes on without it.
#include "core/page_text.h"

#include "core/failure.h"

namespace plotmill {

namespace detail {

std::optional<std::string> text_or_nothing(const std::function<std::string()>& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    if (is_out_of_memory(e)) throw;
    clear_trace();
    return std::nullopt;
  }
}

}  // namespace detail

std::optional<std::string> page_text(const pdf::Page& page) {
  return detail::text_or_nothing([&page] { return page.text(); });
}

std::optional<std::string> page_text(const pdf::Document& doc, int index) {
  return detail::text_or_nothing([&doc, index] { return doc.load_page(index).text(); });
}

}  // namespace plotmill
