// Timing of wide recovery against path extraction of the same page, medians
// of several runs in processor time, with what recovery found.
//
//   bench_wide                   the densest corpus page (AutoCAD plot)
//   bench_wide FILE PAGE [RUNS]  one page (PAGE counts from 1)
//
// Each run extracts the page afresh and recovers on that copy, so both times
// come from the same runs. The page's extraction is timed two ways: the
// drawing walk alone (extract_vectors), and the one reading of the page the
// engine does before recovery (read_page: kind, plain text for the scale,
// drawing and texts from one interpretation).
#include "timing.h"
#include "core/extract.h"
#include "core/page_read.h"
#include "core/wide.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bench::median;
constexpr auto now = bench::process_seconds;

int bench_page(const std::string& file, int page_no, int runs) {
  pdf::Document doc = pdf::Document::open(file);
  const pdf::Page page = doc.load_page(page_no - 1);
  std::vector<double> t_ext, t_read, t_wide;
  plotmill::Json stats;
  size_t fills = 0, segs = 0, fills_after = 0, segs_after = 0;
  for (int i = 0; i < runs; ++i) {
    double t0 = now();
    plotmill::PagePrimitives prim = plotmill::extract_vectors(page, nullptr);
    t_ext.push_back(now() - t0);
    fills = prim.fills.size(), segs = prim.nseg();
    prim = {};
    t0 = now();
    plotmill::PageRead read = plotmill::read_page(page, nullptr, true, true, false);
    t_read.push_back(now() - t0);
    prim = std::move(read.prim);
    t0 = now();
    const plotmill::WideResult r = plotmill::recover_wide(prim);
    t_wide.push_back(now() - t0);
    stats = r.stats;
    fills_after = prim.fills.size(), segs_after = prim.nseg();
  }
  const double e = median(t_ext), rd = median(t_read), w = median(t_wide);
  std::printf("%s page %d, %d runs\n", file.c_str(), page_no, runs);
  std::printf("  extract_vectors  %8.1f ms  (%zu fills, %zu segments)\n", e * 1e3, fills, segs);
  std::printf("  read_page        %8.1f ms  (the page's extraction in the engine)\n", rd * 1e3);
  std::printf("  recover_wide     %8.1f ms  (%zu fills, %zu segments left; %s)\n", w * 1e3,
              fills_after, segs_after, stats.dump().c_str());
  std::printf("  ratio            %8.2f  of read_page (target <= 0.5); %.2f of extract_vectors\n", w / rd,
              w / e);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 3) return bench_page(argv[1], std::atoi(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 5);
    return bench_page(std::string(PLOTMILL_CORPUS) + "/acad16_esp32c5_devkitc1_dims_dense.pdf", 1, 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_wide: %s\n", e.what());
    return 1;
  }
}
