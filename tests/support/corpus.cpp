/*
 * Opens the corpus drawings one at a time, hands their pages to the callback under a trace naming
 * file and page, and counts the calls that return.
 */
#include "support/corpus.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testsupport {

int for_each_corpus_page(const std::function<void(const pdf::Page&, const std::string&)>& fn,
                          int max_pages) {
  int visited = 0;
  for (const auto& file : corpus_pdfs()) {
    pdf::Document doc = pdf::Document::open(file.string());
    if (doc.needs_password() && !doc.authenticate("")) continue;
    const int n = std::min(doc.page_count(), max_pages);
    for (int i = 0; i < n; ++i) {
      const std::string label = file.filename().string() + " page " + std::to_string(i + 1);
      SCOPED_TRACE(label);
      fn(doc.load_page(i), label);
      // A fatal assertion inside fn merely returns from it, so that page still counts.
      ++visited;
    }
  }
  return visited;
}

}  // namespace testsupport
