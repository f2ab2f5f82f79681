// A page's plain text or nothing: what counts as a text that cannot be read.
// Every reader of plain text (the scale of a page and of the document, the
// page's one reading, `info`) goes through here, so they share one policy:
// a failure of the PDF library or of the text itself gives nothing, while
// running out of memory passes on, to fail the page as "MEMORY".
#pragma once

#include "platform/pdf.h"

#include <functional>
#include <optional>
#include <string>

namespace plotmill {

// The plain text of `page`; nothing when it cannot be read.
std::optional<std::string> page_text(const pdf::Page& page);
// The same of page `index` of `doc`; a page that cannot be loaded has none.
std::optional<std::string> page_text(const pdf::Document& doc, int index);

namespace detail {

// What `read` returns; nothing when it throws, unless what it throws is
// exhausted memory (is_out_of_memory), which passes on. The trace recorded
// by a failure that gives nothing is cleared.
std::optional<std::string> text_or_nothing(const std::function<std::string()>& read);

}  // namespace detail
}  // namespace plotmill
