// Fonts: the advance width of a text in Helvetica or Helvetica-Bold, the two
// base-14 fonts loaded once per process and kept with the context.
#include "platform/pdf/pdf_imp.h"

#include <string>
#include <vector>

namespace pdf {

using namespace detail;

double helvetica_width(const std::string& text, double size, bool bold) {
  Mu& m = mu();
  if (!m.fonts_loaded) {
    m.fonts_loaded = true;  // one attempt per process
    m.helv = mu_call([&](fz_context* ctx) { return fz_new_base14_font(ctx, "Helvetica"); });
    m.hebo = mu_call([&](fz_context* ctx) { return fz_new_base14_font(ctx, "Helvetica-Bold"); });
  }
  fz_font* font = bold ? m.hebo : m.helv;
  if (!font) throw Error("Helvetica is not available");
  // UTF-8 to code points; a malformed byte counts as U+FFFD.
  std::vector<int> cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      cps.push_back(0xFFFD);
      ++i;
      continue;
    }
    int cp = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const unsigned char cb = static_cast<unsigned char>(text[i + size_t(k)]);
      ok = ok && (cb & 0xC0) == 0x80;
      cp = (cp << 6) | (cb & 0x3F);
    }
    cps.push_back(ok ? cp : 0xFFFD);
    i += ok ? size_t(len) : 1;
  }
  const double em = mu_call([&](fz_context* ctx) {
    double sum = 0;
    for (int cp : cps) sum += fz_advance_glyph(ctx, font, fz_encode_character(ctx, font, cp), 0);
    return sum;
  });
  return em * size;
}

}  // namespace pdf
