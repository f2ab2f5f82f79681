// Timing of path extraction against MuPDF's bare interpretation of the same
// page (a device that does nothing), medians of several runs, in processor
// time.
//
//   bench_extract                      both reference pages, both measures
//   bench_extract FILE PAGE [RUNS]     one page (PAGE counts from 1)
//   bench_extract --only null|walk|step|extract FILE PAGE [RUNS]
//                                      one measure, for peak-memory readings
//                                      with /usr/bin/time -v
//   bench_extract --synthetic N        N stroked records, all but one in a
//                                      thousand hidden by a clip: the peak
//                                      memory must not follow N
#include "timing.h"
#include "core/extract.h"
#include "core/page_geom.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using plotmill::PagePrimitives;

using bench::median_seconds;
using bench::peak_rss_kb;

int bench_page(const std::string& file, int page_no, int runs, const char* only) {
  pdf::Document doc = pdf::Document::open(file);
  const pdf::Page page = doc.load_page(page_no - 1);
  std::printf("%s page %d\n", file.c_str(), page_no);
  double t_null = 0, t_ext = 0;
  if (!only || !std::strcmp(only, "null")) {
    t_null = median_seconds(runs, [&] { page.run_null_device(); });
    std::printf("  bare interpretation  %8.1f ms\n", t_null * 1e3);
  }
  if (!only || !std::strcmp(only, "walk")) {
    size_t bytes = 0;
    const double tc = median_seconds(runs, [&] { bytes = page.content_length(); });
    std::printf("  content length       %8.1f ms  (%zu bytes)\n", tc * 1e3, bytes);

    size_t n = 0;
    const double t = median_seconds(runs, [&] { page.walk_drawings([&n](const pdf::DrawRecord&) { ++n; }); });
    std::printf("  drawing walk alone   %8.1f ms  (%zu records)\n", t * 1e3, n / runs);
  }
  if (!only || !std::strcmp(only, "step")) {
    // The extractor's own share: the page's records recorded once, then fed
    // to a fresh extractor per run.
    std::vector<pdf::DrawRecord> recs;
    page.walk_drawings([&recs](const pdf::DrawRecord& r) { recs.push_back(r); });
    const plotmill::PageGeom geom(page);
    const size_t content = page.content_length();
    const double t = median_seconds(runs, [&] {
      plotmill::VectorExtractor ex(geom, nullptr, static_cast<int64_t>(recs.size()));
      ex.reserve(std::min<size_t>(content / 12, size_t(1) << 21));
      for (const auto& r : recs) ex.step(r);
      const PagePrimitives p = ex.finish();
    });
    std::printf("  records to result    %8.1f ms\n", t * 1e3);
  }
  if (!only || !std::strcmp(only, "extract")) {
    size_t nseg = 0, nfill = 0, nstyle = 0;
    plotmill::Json stat;
    t_ext = median_seconds(runs, [&] {
      const PagePrimitives p = plotmill::extract_vectors(page, nullptr);
      nseg = p.nseg();
      nfill = p.fills.size();
      nstyle = p.styles.size();
      stat = p.stat;
    });
    std::printf("  extract_vectors      %8.1f ms  (%zu segments, %zu fills, %zu styles; %s)\n",
                t_ext * 1e3, nseg, nfill, nstyle, stat.dump().c_str());
  }
  if (!only) std::printf("  ratio                %8.2f  (target <= 1.5)\n", t_ext / t_null);
  std::printf("  peak RSS             %8ld kB\n", peak_rss_kb());
  return 0;
}

int bench_synthetic(long n) {
  plotmill::VectorExtractor ex(plotmill::PageGeom(pdf::Matrix{}, 595, 842));
  pdf::DrawRecord clip;
  clip.type = pdf::DrawType::Clip;
  clip.items = {{'r', {{100, 100}, {200, 200}, {}, {}}}};
  ex.step(clip);
  pdf::DrawRecord r;
  r.type = pdf::DrawType::Stroke;
  r.level = 1;
  r.color = {3, {0, 0, 0, 0}};
  r.items = {{'l', {{0, 0}, {0, 0}, {}, {}}}, {'l', {{0, 0}, {0, 0}, {}, {}}}};
  const double t0 = bench::process_seconds();
  for (long i = 0; i < n; ++i) {
    // One record in a thousand lies inside the clip.
    const double x = i % 1000 == 0 ? 150 : 300, y = 150;
    r.items[0].p[0] = {x, y};
    r.items[0].p[1] = {x + 10, y};
    r.items[1].p[0] = {x + 10, y};
    r.items[1].p[1] = {x + 10, y + 10};
    r.rect = pdf::Rect{x, y, x + 10, y + 10};
    r.seqno = i;
    ex.step(r);
  }
  const PagePrimitives p = ex.finish();
  std::printf("synthetic: %ld records, %zu segments kept, %lld hidden, %.1f ms, peak RSS %ld kB\n", n,
              p.nseg(), static_cast<long long>(p.stat["clipped_out"].get<int64_t>()), (bench::process_seconds() - t0) * 1e3,
              peak_rss_kb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const char* only = nullptr;
    int a = 1;
    if (argc > 2 && !std::strcmp(argv[1], "--synthetic")) return bench_synthetic(std::atol(argv[2]));
    if (argc > 2 && !std::strcmp(argv[1], "--only")) {
      only = argv[2];
      a = 3;
    }
    if (argc - a >= 2) {
      const int runs = argc - a >= 3 ? std::atoi(argv[a + 2]) : 7;
      return bench_page(argv[a], std::atoi(argv[a + 1]), runs, only);
    }
    const std::string dir = PLOTMILL_CORPUS;
    bench_page(dir + "/acad16_esp32c5_devkitc1_dims_dense.pdf", 1, 7, only);
    bench_page(dir + "/kicad_trs80_mc10_sch_a2.pdf", 1, 7, only);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_extract: %s\n", e.what());
    return 1;
  }
}
