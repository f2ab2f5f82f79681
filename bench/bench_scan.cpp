// Timing of scan vectorisation against OpenCV's adaptive threshold of the
// same page (the Gaussian one the stage itself runs, 95-pixel block at 300
// dpi), measured in the same run, in processor seconds; and the peak
// resident memory of the vectorisation per pixel of the page.
//
//   bench_scan make FILE          writes a synthetic A1 sheet (lines, circles,
//                                 text and speckle drawn at 300 dpi) to FILE
//   bench_scan FILE [PAGE [RUNS]] times page PAGE (from 1, default 1)
//
// The vectorisation runs first, so the peak memory is its own (the process
// holds little else then); the threshold is timed afterwards on a grey render
// of the page at the same resolution.
#include "timing.h"
#include "core/page_geom.h"
#include "core/scan.h"
#include "platform/pdf.h"

#include <opencv2/imgproc.hpp>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A synthetic A1 sheet at 300 dpi as a one-page PDF: one deflated grey
// image filling the page, written with a minimal cross-reference table (the
// tests' PDF writer is not linked into benchmarks).
void make_sheet(const std::string& path) {
  const int w = 7016, h = 9933;  // A1 at 300 dpi
  cv::Mat grey(h, w, CV_8U, cv::Scalar(255));
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> x(100, w - 100), y(100, h - 100), t(3, 9), run(-1800, 1800);
  // Lines up to about 150 mm long in both directions, as on a drawing.
  for (int i = 0; i < 3000; ++i) {
    const cv::Point a{x(rng), y(rng)};
    cv::line(grey, a, a + cv::Point(run(rng), i % 3 ? 0 : run(rng)), 0, t(rng), cv::LINE_AA);
  }
  for (int i = 0; i < 300; ++i) cv::circle(grey, {x(rng), y(rng)}, t(rng) * 20, 0, t(rng), cv::LINE_AA);
  for (int i = 0; i < 2000; ++i) {
    char label[16];
    std::snprintf(label, sizeof label, "R%d", i);
    cv::putText(grey, label, {x(rng), y(rng)}, cv::FONT_HERSHEY_SIMPLEX, 1.2, 0, 2, cv::LINE_AA);
  }
  for (int i = 0; i < 20000; ++i) grey.at<uint8_t>(y(rng), x(rng)) = 0;

  uLongf len = compressBound(uLong(grey.total()));
  std::vector<unsigned char> z(len);
  if (compress2(z.data(), &len, grey.data, uLong(grey.total()), 6) != Z_OK) throw std::runtime_error("deflate");
  z.resize(len);
  const double w_pt = w * 72.0 / 300, h_pt = h * 72.0 / 300;
  char content[128];
  std::snprintf(content, sizeof content, "q %.3f 0 0 %.3f 0 0 cm /Im Do Q", w_pt, h_pt);
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w_pt) + " " + std::to_string(h_pt) +
          "] /Resources << /XObject << /Im 5 0 R >> >> /Contents 4 0 R >>",
  };
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  std::vector<long> offsets;
  std::fputs("%PDF-1.7\n", f);
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(std::ftell(f));
    std::fprintf(f, "%zu 0 obj\n%s\nendobj\n", i + 1, objs[i].c_str());
  }
  offsets.push_back(std::ftell(f));
  std::fprintf(f, "4 0 obj\n<< /Length %zu >>\nstream\n%s\nendstream\nendobj\n", std::strlen(content), content);
  offsets.push_back(std::ftell(f));
  std::fprintf(f,
               "5 0 obj\n<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
               "/BitsPerComponent 8 /Filter /FlateDecode /Length %zu >>\nstream\n",
               w, h, z.size());
  std::fwrite(z.data(), 1, z.size(), f);
  std::fputs("\nendstream\nendobj\n", f);
  const long xref = std::ftell(f);
  std::fprintf(f, "xref\n0 %zu\n0000000000 65535 f \n", offsets.size() + 1);
  for (const long o : offsets) std::fprintf(f, "%010ld 00000 n \n", o);
  std::fprintf(f, "trailer\n<< /Size %zu /Root 1 0 R >>\nstartxref\n%ld\n%%%%EOF\n", offsets.size() + 1, xref);
  std::fclose(f);
}

int bench_page(const std::string& file, int page, int runs) {
  const pdf::Document doc = pdf::Document::open(file);
  const plotmill::PageGeom geom(doc.load_page(page - 1));
  // The peak is taken over the first run alone: later runs would add what
  // the earlier ones left in the allocator and the library's caches.
  const long rss0 = bench::peak_rss_kb();
  const auto scan = [&] {
    return plotmill::vectorize_scan(file, page - 1, geom, plotmill::Options{}, nullptr, std::nullopt);
  };
  plotmill::PagePrimitives prim = scan();
  const long rss1 = bench::peak_rss_kb();
  const double t_scan = bench::median_seconds(runs, [&] { prim = scan(); });

  const int dpi = prim.stat["scan_dpi"].get<int>();
  pdf::Page p = doc.load_page(page - 1);
  p.set_rotation(0);
  const pdf::Pixmap grey = p.render_gray_dpi(dpi);
  const cv::Mat in(grey.height(), grey.width(), CV_8U, const_cast<unsigned char*>(grey.samples()),
                   size_t(grey.stride()));
  const int block = std::max(31, int(dpi / 25.4 * 8) | 1);
  cv::Mat out;
  const double t_thr = bench::median_seconds(runs, [&] {
    cv::adaptiveThreshold(in, out, 1, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY_INV, block, 14);
  });
  const double pixels = double(grey.width()) * grey.height();
  std::printf("%s page %d: %d x %d pixels at %d dpi, %zu paths, %zu segments\n", file.c_str(), page,
              grey.width(), grey.height(), dpi, prim.stat["scan_paths"].get<size_t>(), prim.nseg());
  std::printf("vectorize_scan %.2f s, adaptive threshold %.2f s: ratio %.2f (at most 4)\n", t_scan, t_thr,
              t_scan / t_thr);
  std::printf("peak memory %.0f MB before, %.0f MB after: %.2f bytes per pixel (at most 12)\n", rss0 / 1024.0,
              rss1 / 1024.0, rss1 * 1024.0 / pixels);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "make") {
      make_sheet(argv[2]);
      return 0;
    }
    if (argc >= 2)
      return bench_page(argv[1], argc >= 3 ? std::atoi(argv[2]) : 1, argc >= 4 ? std::atoi(argv[3]) : 3);
    std::fprintf(stderr, "usage: bench_scan make FILE | bench_scan FILE [PAGE [RUNS]]\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scan: %s\n", e.what());
    return 1;
  }
}
