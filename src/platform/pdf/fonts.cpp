// Fonts: the advance width of a text in Helvetica or Helvetica-Bold, the two
// base-14 fonts loaded once per process and kept with the context.
#include "platform/pdf/pdf_imp.h"
#include "platform/utf8.h"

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
  // UTF-8 to code points; a byte that starts no valid sequence counts as
  // U+FFFD. The texts measured are built from valid code points.
  std::vector<int> cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const plotmill::utf8::Decoded d = plotmill::utf8::decode(text, i);
    cps.push_back(d.len ? int(d.cp) : 0xFFFD);
    i += d.len ? d.len : 1;
  }
  const double em = mu_call([&](fz_context* ctx) {
    double sum = 0;
    for (int cp : cps) sum += fz_advance_glyph(ctx, font, fz_encode_character(ctx, font, cp), 0);
    return sum;
  });
  return em * size;
}

}  // namespace pdf
