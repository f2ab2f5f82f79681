// The shared corpus of real drawings, page by page.
#pragma once

#include "platform/pdf.h"

#include <functional>
#include <limits>
#include <string>

namespace testsupport {

// Calls fn(page, label) for the first max_pages pages of every corpus
// drawing that opens without a password; label reads "<file> page <n>". A
// fatal assertion inside fn ends that page only. Returns the number of pages
// visited.
int for_each_corpus_page(const std::function<void(const pdf::Page&, const std::string&)>& fn,
                          int max_pages = std::numeric_limits<int>::max());

}  // namespace testsupport
