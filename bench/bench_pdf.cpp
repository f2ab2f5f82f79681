// Timing of the PDF layer against MuPDF's own interpretation cost.
//   bench_pdf [file.pdf] [page]
// Default: the densest drawing of the corpus. Each figure is the best of
// three runs, in milliseconds.
#include "platform/pdf.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// Calls f three times and keeps the shortest wall-clock time, so a slow first pass or a passing
// load on the machine drops out. Whatever f writes must be assigned or reset on each call, or it
// adds up over the three.
double best_ms(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path =
      argc > 1 ? argv[1] : std::string(PLOTMILL_CORPUS) + "/acad16_esp32c5_devkitc1_dims_dense.pdf";
  // Counts from 0, unlike the page number printed: argument 2 loads the third page and is reported
  // as page 3.
  const int index = argc > 2 ? std::stoi(argv[2]) : 0;
  try {
    const pdf::Document doc = pdf::Document::open(path);
    const pdf::Page page = doc.load_page(index);
    size_t records = 0, items = 0, entries = 0, images = 0, blocks = 0;
    const double null_ms = best_ms([&] { page.run_null_device(); });
    const double log_ms = best_ms([&] { entries = page.box_log().size(); });
    const double walk_ms = best_ms([&] {
      // Without this reset the counts would cover all three passes, three times the page's real
      // figures.
      records = items = 0;
      page.walk_drawings([&](const pdf::DrawRecord& r) {
        ++records;
        items += r.items.size();
      });
    });
    size_t inline_images = 0;
    const double img_ms = best_ms([&] {
      const auto list = page.images();
      images = list.size();
      // An xref of 0 marks an image without an object of its own, reported apart from the total.
      inline_images = size_t(std::count_if(list.begin(), list.end(), [](const pdf::ImageInfo& i) { return i.xref == 0; }));
    });
    const double text_ms = best_ms([&] { blocks = page.stext(1 | 2 | 64).size(); });
    const double thumb_ms = best_ms([&] {
      const pdf::Rect r = page.rect();
      // Scales the longer side to 300 pixels: a 1200 x 600 page gives z = 0.25, hence about 300 x
      // 150.
      const double z = 300.0 / std::max(r.width(), r.height());
      page.render_rgb(pdf::Matrix{z, 0, 0, z, 0, 0}).png();
    });
    std::printf("%s page %d: %zu records, %zu items, %zu log entries, %zu images (%zu without object), "
                "%zu text blocks\n",
                path.c_str(), index + 1, records, items, entries, images, inline_images, blocks);
    std::printf("null device %.1f ms | box log %.1f ms | drawing walk %.1f ms | images %.1f ms | "
                "stext %.1f ms | thumbnail+png %.1f ms\n",
                null_ms, log_ms, walk_ms, img_ms, text_ms, thumb_ms);
    // The ratio is of whole times, not the excess: 50 ms against 20 ms prints 2.50x. The floor
    // avoids dividing by zero.
    std::printf("walk overhead over interpretation: %.2fx\n", walk_ms / std::max(null_ms, 1e-9));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pdf: %s\n", e.what());
    return 1;
  }
  return 0;
}
