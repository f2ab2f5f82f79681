// Timing of the preview against the whole conversion of the same page, both
// taken from one call of the per-page pipeline: the pipeline reports progress
// ("write", 0.9) just before the preview and ("write", 1.0) just after it,
// so the progress object's clock, read at each report, brackets the preview.
// Processor time of this process (the machine may be shared).
//
//   bench_preview                 every page of every corpus drawing, then the
//                                 densest page (most PDF paths) RUNS times
//   bench_preview FILE PAGE       one page (PAGE counts from 1), RUNS times, for
//                                 instance the dense A0 sheet that
//                                 scripts/dense_sheet.js tiles from the corpus
//   --runs N                      RUNS (default 5); medians are reported
//
// Prints per page the PDF paths, the raw segments, the entities drawn, the
// conversion and the preview times, and the preview's share; exits 1 when a
// page has no preview or the densest page's preview takes more than a tenth
// of its conversion. Files go to a fresh
// temporary folder, removed at the end; the pipeline's messages go nowhere.
#include "timing.h"
#include "app/config.h"
#include "app/convert.h"
#include "core/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace plotmill;

// Largest share of a page's conversion its preview may take.
constexpr double MAX_SHARE = 0.1;

// One conversion of a page.
struct Timing {
  double total = 0, preview = 0;  // seconds
  int64_t paths = 0, segments = 0, entities = 0;
  bool has_preview = false;
};

Timing convert_once(const pdf::Document& doc, const std::string& file, int index,
                    const fs::path& outdir) {
  const ConvertConfig config = parse_config(Json{{"pdf", file}, {"outdir", outdir.string()}});
  // The clock of every progress report, in order.
  std::vector<double> reports;
  Progress progress(1, [&] {
    reports.push_back(bench::process_seconds());
    return reports.back();
  });
  const double t0 = bench::process_seconds();
  const Json res = convert_page(doc, config, index, progress, "page", outdir, nullptr);
  Timing t;
  t.total = bench::process_seconds() - t0;
  // The last two reports are ("write", 0.9) and ("write", 1.0).
  if (reports.size() >= 2) t.preview = reports.back() - reports[reports.size() - 2];
  t.paths = res["stats"].value("paths", int64_t{0});
  t.segments = res["stats"].value("raw_segments", int64_t{0});
  for (const char* k : {"line", "pl", "wpl", "donut", "circle", "arc"})
    t.entities += res["stats"]["entities"].value(k, int64_t{0});
  t.has_preview = res["preview"].is_string();
  return t;
}

void print_row(std::FILE* out, const std::string& label, const Timing& t) {
  std::fprintf(out, "%-44s %8lld %9lld %9lld %9.3f %10.1f %6.1f%%%s\n", label.c_str(),
               static_cast<long long>(t.paths), static_cast<long long>(t.segments),
               static_cast<long long>(t.entities), t.total,
               t.preview * 1e3, 100.0 * t.preview / t.total, t.has_preview ? "" : "  NO PREVIEW");
}

// The page converted `runs` times; medians of both times.
Timing median_of(const std::string& file, int index, int runs, const fs::path& outdir) {
  const pdf::Document doc = pdf::Document::open(file);
  std::vector<double> total, preview;
  Timing t;
  for (int i = 0; i < runs; ++i) {
    t = convert_once(doc, file, index, outdir);
    total.push_back(t.total);
    preview.push_back(t.preview);
  }
  t.total = bench::median(total);
  t.preview = bench::median(preview);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      args.emplace_back(argv[i]);
  }
  // The pipeline writes its messages to standard output: send them away and
  // report on a copy of the original.
  std::fflush(stdout);
  const int report_fd = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (report_fd < 0 || null_fd < 0 || ::dup2(null_fd, 1) < 0) {
    std::perror("bench_preview");
    return 1;
  }
  std::FILE* out = ::fdopen(report_fd, "w");
  const fs::path outdir = fs::temp_directory_path() / ("bench_preview_" + std::to_string(::getpid()));
  fs::create_directories(outdir);
  int rc = 0;
  try {
    std::string file;
    int index = 0;
    std::fprintf(out, "%-44s %8s %9s %9s %9s %10s %7s\n", "page", "paths", "segments", "entities",
                 "convert s", "preview ms", "share");
    if (args.size() >= 2) {
      file = args[0], index = std::atoi(args[1].c_str()) - 1;
    } else {
      std::vector<fs::path> files;
      for (const auto& d : fs::directory_iterator(PLOTMILL_CORPUS))
        if (d.path().extension() == ".pdf") files.push_back(d.path());
      std::sort(files.begin(), files.end());
      int64_t densest = -1;
      int pages = 0, with_preview = 0;
      for (const fs::path& f : files) {
        const pdf::Document doc = pdf::Document::open(f.string());
        if (doc.needs_password()) continue;
        for (int p = 0; p < doc.page_count(); ++p) {
          const Timing t = convert_once(doc, f.string(), p, outdir);
          print_row(out, f.stem().string() + " p" + std::to_string(p + 1), t);
          std::fflush(out);
          ++pages, with_preview += t.has_preview;
          if (t.paths > densest) densest = t.paths, file = f.string(), index = p;
        }
      }
      std::fprintf(out, "%d pages, %d with a preview\n\n", pages, with_preview);
      if (with_preview < pages) rc = 1;
    }
    const Timing t = median_of(file, index, runs, outdir);
    const std::string label = fs::path(file).stem().string() + " p" + std::to_string(index + 1);
    std::fprintf(out, "densest page, medians of %d runs:\n", runs);
    print_row(out, label, t);
    const bool ok = t.preview <= MAX_SHARE * t.total;
    std::fprintf(out, "preview / conversion = %.3f (target <= %.1f): %s\n", t.preview / t.total,
                 MAX_SHARE, ok ? "ok" : "TOO SLOW");
    if (!ok) rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(out, "bench_preview: %s\n", e.what());
    rc = 1;
  }
  std::fclose(out);
  fs::remove_all(outdir);
  return rc;
}
