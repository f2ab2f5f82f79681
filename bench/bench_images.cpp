// Timing of picture extraction against rendering and saving the whole page
// once at 300 dpi as PNG with `mutool draw`, measured in the same run;
// medians of several runs, in wall-clock seconds (mutool's include starting
// its process).
//
//   bench_images                      the corpus page with the most pictures
//   bench_images FILE PAGE [RUNS]     one page (PAGE counts from 1)
//
// Pictures go to a fresh temporary folder, removed at the end. Also prints
// the pictures saved and the peak resident memory of this process.
#include "timing.h"
#include "core/clock.h"
#include "core/extract.h"
#include "core/images.h"
#include "core/page_geom.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

using bench::peak_rss_kb;

// Wall time: the yardstick runs in a process of its own.
template <class F>
double median_seconds(int runs, F&& f) {
  return bench::median_seconds(runs, f, bench::wall_seconds);
}

// Runs argv to its end; its exit status, or -1 when it cannot start.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The corpus page with the most pictures painted: file and 1-based page.
std::pair<std::string, int> busiest_page() {
  std::pair<std::string, int> best{"", 0};
  size_t most = 0;
  for (const auto& e : fs::directory_iterator(PLOTMILL_CORPUS)) {
    if (e.path().extension() != ".pdf") continue;
    try {
      const pdf::Document doc = pdf::Document::open(e.path().string());
      if (doc.needs_password()) continue;
      for (int i = 0; i < doc.page_count(); ++i) {
        const size_t n = doc.load_page(i).images().size();
        if (n > most) {
          most = n;
          best = {e.path().string(), i + 1};
        }
      }
    } catch (const std::exception&) {
      // A drawing the library cannot read is no candidate.
    }
  }
  return best;
}

int bench_page(const std::string& file, int page_no, int runs) {
  const fs::path dir = fs::temp_directory_path() / ("bench_images_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const pdf::Document doc = pdf::Document::open(file);
  const pdf::Page page = doc.load_page(page_no - 1);
  const plotmill::PageGeom geom(page);
  const plotmill::PagePrimitives prim = plotmill::extract_vectors(page, nullptr);
  const size_t places = page.images().size();
  const long rss_before = peak_rss_kb();

  size_t saved = 0;
  int64_t pixels = 0;
  const double t_ours = median_seconds(runs, [&] {
    const auto items = plotmill::extract_images(file, page_no - 1, geom, dir, "bench", prim.fills,
                                                std::nullopt, nullptr);
    saved = items.size();
    pixels = 0;
    for (const auto& im : items) pixels = std::max<int64_t>(pixels, int64_t(im.w) * im.h);
  });
  std::printf("%s page %d: %zu pictures painted, %zu saved (largest %lld pixels)\n", file.c_str(), page_no,
              places, saved, static_cast<long long>(pixels));
  std::printf("  extract_images        %8.3f s (median of %d)\n", t_ours, runs);
  std::printf("  peak RSS              %8ld kB (%ld kB before the stage)\n", peak_rss_kb(), rss_before);

  const std::string png = (dir / "page.png").string();
  const std::vector<std::string> mutool{"mutool", "draw", "-r", "300", "-o", png, file, std::to_string(page_no)};
  if (run(mutool) != 0) {
    std::printf("  mutool draw -r 300    not run (mutool missing or failing; package mupdf-tools)\n");
  } else {
    const double t_mutool = median_seconds(runs, [&] { run(mutool); });
    std::printf("  mutool draw -r 300    %8.3f s (median of %d)\n", t_mutool, runs);
    std::printf("  ratio                 %8.2f  (target <= 1)\n", t_ours / t_mutool);
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 3) return bench_page(argv[1], std::atoi(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 7);
    const auto [file, page] = busiest_page();
    if (file.empty()) {
      std::fprintf(stderr, "bench_images: no corpus page with pictures in %s\n", PLOTMILL_CORPUS);
      return 1;
    }
    return bench_page(file, page, 7);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_images: %s\n", e.what());
    return 1;
  }
}
