// File-name stems by Unicode character class (ICU), byte by byte where the
// text is no UTF-8.
#include "core/names.h"

#include "platform/utf8.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace plotmill {

std::string safe_name(std::string_view text, std::string_view fallback) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A byte that is no UTF-8 is a character that cannot be kept.
    const utf8::Decoded d = utf8::decode(text, i);
    const auto c = static_cast<UChar32>(d.cp);
    bool keep = false;
    if (d.len > 0) {
      const int8_t cat = u_charType(c);
      keep = u_isalpha(c) || cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER ||
             cat == U_OTHER_NUMBER || c == '-' || c == '_' || c == ' ';
    }
    if (keep)
      out.append(text.substr(i, d.len));
    else
      out.push_back('_');
    i += d.len > 0 ? d.len : 1;
  }
  const size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return std::string(fallback);
  const size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

}  // namespace plotmill
