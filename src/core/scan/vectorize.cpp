// The scan stage as one pipeline: a private copy of the PDF rendered grey
// and unrotated, its ink, the stroke radius map, the skeleton, the traced
// paths and their segments under the three width-class styles.
#include "core/page_geom.h"
#include "core/progress.h"
#include "core/scan/scan_imp.h"

#include "core/open_pdf.h"

namespace plotmill {
namespace {

using namespace scan_imp;

// The styles of the width classes, in class order.
std::vector<Style> class_styles() {
  std::vector<Style> styles;
  for (const auto& [name, width] : {std::pair{"thin", 0.18}, {"medium", 0.35}, {"thick", 0.7}}) {
    Style s;
    s.width_mm = width;
    s.layer = std::string("SCAN_") + name;
    styles.push_back(std::move(s));
  }
  return styles;
}

// The page rendered grey at its scan resolution, unrotated; the document is
// closed again before the pixels are worked on.
struct Render {
  pdf::Pixmap grey;
  int dpi;
};

Render render_page(const std::string& pdf_path, int page_index, const std::optional<std::string>& password) {
  const pdf::Document doc = open_pdf(pdf_path, password);
  pdf::Page page = doc.load_page(page_index);
  page.set_rotation(0);
  const pdf::Rect r = page.page_rect();
  const int dpi = scan_dpi(r.width(), r.height());
  return Render{page.render_gray_dpi(dpi), dpi};
}

void report(Progress* progress, double frac) {
  if (progress) (*progress)("extract", frac);
}

}  // namespace

PagePrimitives vectorize_scan(const std::string& pdf_path, int page_index, const PageGeom& geom,
                              const Options& opts, Progress* progress,
                              const std::optional<std::string>& password) {
  Render page = render_page(pdf_path, page_index, password);
  const int dpi = page.dpi, pix_x = page.grey.x(), pix_y = page.grey.y();
  report(progress, 0.15);

  Ink masks = ink_of(std::move(page.grey), dpi, opts.scan_skip_text);
  const int w = masks.ink.w, h = masks.ink.h;
  report(progress, 0.3);

  const RadiusMap radius = stroke_radius(masks.dark);
  masks.dark.px = {};
  std::vector<uint8_t> buf = padded(masks.ink);
  masks.ink.px = {};
  thin_padded(buf, w, h, THIN_ROUNDS);
  const Bitmap skeleton = unpadded(buf, w, h);
  buf = {};
  report(progress, 0.6);

  const TracedPaths paths = trace(skeleton);
  report(progress, 0.8);

  PagePrimitives prim;
  prim.styles = class_styles();
  prim.geom = geom;
  add_strokes(paths, radius, dpi, pix_x, pix_y, geom, prim);
  prim.stat["scan_dpi"] = dpi;
  prim.stat["scan_paths"] = paths.size();
  report(progress, 1.0);
  return prim;
}

}  // namespace plotmill
