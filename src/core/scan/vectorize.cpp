// The scan stage as one pipeline: a private copy of the PDF rendered grey
// and unrotated, its ink, the stroke radius map, the junction dots, the
// skeleton, the traced paths and their segments under the three
// width-class styles. With `deskew`, the traced page's tilt is measured and
// the page traced once more from its render turned back by it.
#include "core/page_geom.h"
#include "core/progress.h"
#include "core/scan/scan_imp.h"

#include "core/open_pdf.h"
#include "core/rounding.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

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

// A tilt smaller than this (degrees) moves the far end of an A0 sheet's
// longest line by less than a tenth of a pixel: not worth a second trace.
constexpr double MIN_TILT_DEG = 0.005;

// What tracing a render leaves: the paths, the dots they run through and the
// radius map their widths come from.
struct Traced {
  RadiusMap radius;
  std::vector<Dot> dots;
  TracedPaths paths;
};

Traced trace_render(pdf::Pixmap&& grey, int dpi, bool skip_text, Progress* progress) {
  Ink masks = ink_of(std::move(grey), dpi, skip_text);
  const int w = masks.ink.w, h = masks.ink.h;
  report(progress, 0.3);

  Traced t;
  t.radius = stroke_radius(masks.dark);
  t.dots = find_dots(masks.ink, masks.dark, t.radius, dpi / 25.4);
  masks.dark.px = {};
  erase_dots(masks.ink, t.dots);
  std::vector<uint8_t> buf = padded(masks.ink);
  masks.ink.px = {};
  thin_padded(buf, w, h, THIN_ROUNDS);
  const Bitmap skeleton = unpadded(buf, w, h);
  buf = {};
  report(progress, 0.6);

  t.paths = trace(skeleton);
  report(progress, 0.8);
  return t;
}

// Turns the render by `deg` (degrees, raster frame: positive from +x towards
// +y) about its centre, in place; what comes in from beyond its edges is
// paper.
void turn(pdf::Pixmap& grey, double deg) {
  cv::Mat img(grey.height(), grey.width(), CV_8UC1, grey.samples(), size_t(grey.stride()));
  const cv::Point2f centre(float(grey.width()) / 2, float(grey.height()) / 2);
  // OpenCV turns by a positive angle from +x towards -y of the raster.
  const cv::Mat m = cv::getRotationMatrix2D(centre, -deg, 1.0);
  cv::Mat out;
  cv::warpAffine(img, out, m, img.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255));
  out.copyTo(img);
}

}  // namespace

PagePrimitives vectorize_scan(const std::string& pdf_path, int page_index, const PageGeom& geom,
                              const Options& opts, Progress* progress,
                              const std::optional<std::string>& password) {
  Render page = render_page(pdf_path, page_index, password);
  const int dpi = page.dpi, pix_x = page.grey.x(), pix_y = page.grey.y();
  report(progress, 0.15);

  Traced t = trace_render(std::move(page.grey), dpi, opts.scan_skip_text, progress);
  std::optional<double> tilt;
  if (opts.deskew) {
    tilt = measure_tilt(t.paths, dpi / 25.4);
    if (tilt && std::abs(*tilt) >= MIN_TILT_DEG) {
      // The page traced again from its render turned back: lines that were
      // drawn straight come out along the pixel rows and columns.
      t = {};
      Render again = render_page(pdf_path, page_index, password);
      turn(again.grey, -*tilt);
      t = trace_render(std::move(again.grey), dpi, opts.scan_skip_text, nullptr);
    }
  }

  PagePrimitives prim;
  prim.styles = class_styles();
  prim.geom = geom;
  add_strokes(t.paths, t.dots, t.radius, dpi, pix_x, pix_y, geom, prim);
  prim.stat["scan_dpi"] = dpi;
  prim.stat["scan_paths"] = t.paths.size();
  if (!t.dots.empty()) prim.stat["scan_junctions"] = t.dots.size();
  // The tilt as the sheet shows it: degrees counter-clockwise (the raster's
  // y runs down), to two decimals; null when no tilt could be measured.
  if (opts.deskew) prim.stat["scan_tilt"] = tilt ? Json(round_to(-*tilt, 2)) : Json(nullptr);
  report(progress, 1.0);
  return prim;
}

}  // namespace plotmill
