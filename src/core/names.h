// Names made from the drawing's own text: which characters a file-name stem
// keeps.
#pragma once

#include <string>
#include <string_view>

namespace plotmill {

// A file-name stem: Unicode letters and digits, "-", "_" and blank kept,
// every other character and every byte that is no UTF-8 "_", trimmed; empty
// gives `fallback`.
std::string safe_name(std::string_view text, std::string_view fallback = "drawing");

}  // namespace plotmill
