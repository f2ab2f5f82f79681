// Whole conversions of a dense sheet against MuPDF's bare interpretation of
// the same page (a device that does nothing), in one run.
//   bench_sheet PLOTMILL SHEET.pdf [runs] [outdir]
// Make the sheet with scripts/dense_sheet.js. Each round converts page 1
// with the default configuration and `images` off in a child process, then
// interprets the page once in this process; the figures are medians over
// `runs` rounds (default 3): wall and processor seconds of the conversion,
// its peak resident memory, the stage times of its page stats, and the
// processor seconds of the bare interpretation, with the ratios the speed
// targets are set in. The kernel's share of the conversion's processor time
// is shown apart. The machine's speed drifts from minute to minute, so the
// ratios are also taken round by round (each conversion against the bare
// interpretation that follows it) and their median shown beside. Segments
// are counted as extracted (wide recovery's hairlines included), with the
// processor time per million of them, to compare sheets of different sizes.
#include "timing.h"
#include "core/clock.h"
#include "platform/pdf.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Child {
  double wall = 0, cpu = 0, sys = 0;  // seconds; sys is the kernel's share of cpu
  long peak_kb = 0;
  std::string out;           // standard output
  int status = 0;
};

// Runs argv with its standard output captured; processor time and peak
// memory from the kernel's accounting of the child alone.
Child run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  const double t0 = bench::wall_seconds();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  char buf[65536];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) c.out.append(buf, size_t(n));
  close(pipefd[0]);
  rusage u{};
  wait4(pid, &c.status, 0, &u);
  c.wall = bench::wall_seconds() - t0;
  c.cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
          1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  c.sys = double(u.ru_stime.tv_sec) + 1e-6 * double(u.ru_stime.tv_usec);
  c.peak_kb = u.ru_maxrss;
  return c;
}

// The page stats of the run's DONE message; empty when there is none.
nlohmann::json page_stats(const std::string& out) {
  size_t at = out.rfind("DONE ");
  if (at == std::string::npos) return {};
  const size_t end = out.find('\n', at);
  const nlohmann::json done = nlohmann::json::parse(out.substr(at + 5, end - at - 5));
  if (done["results"].empty()) return {};
  return done["results"][0]["stats"];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_sheet PLOTMILL SHEET.pdf [runs] [outdir]\n");
    return 2;
  }
  const std::string exe = std::filesystem::absolute(argv[1]).string();
  const std::string sheet = std::filesystem::absolute(argv[2]).string();
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string outdir = argc > 4 ? argv[4] : "/tmp/bench_sheet_out";
  std::filesystem::create_directories(outdir);
  const nlohmann::json config = {{"pdf", sheet}, {"outdir", outdir}, {"images", false}, {"pages", {0}}};

  const char* STAGES[] = {"t_extract", "t_clean", "t_curves", "t_write", "time"};
  std::vector<double> wall, cpu, sys, peak, bare, cpu_ratio, extract_ratio;
  std::map<std::string, std::vector<double>> stage;
  nlohmann::json stats;
  try {
    for (int i = 0; i < runs; ++i) {
      const Child c = run({exe, "convert", config.dump()});
      if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
        std::fprintf(stderr, "conversion failed:\n%s\n", c.out.c_str());
        return 1;
      }
      stats = page_stats(c.out);
      wall.push_back(c.wall);
      cpu.push_back(c.cpu);
      sys.push_back(c.sys);
      peak.push_back(double(c.peak_kb) / 1024.0);
      for (const char* k : STAGES) stage[k].push_back(stats.value(k, 0.0));
      const pdf::Document doc = pdf::Document::open(sheet);
      const pdf::Page page = doc.load_page(0);
      bare.push_back(bench::median_seconds(1, [&] { page.run_null_device(); }));
      cpu_ratio.push_back(c.cpu / bare.back());
      extract_ratio.push_back(stats.value("t_extract", 0.0) / bare.back());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const double b = bench::median(bare);
  // The page's counters are taken after wide recovery, which removes the
  // hairlines: the segments as extracted are both together.
  const int64_t after_wide = stats.value("raw_segments", int64_t{0});
  const int64_t hairlines = stats.value("hairlines_removed", int64_t{0});
  std::printf("sheet %s: %lld segments as extracted (%lld after wide recovery), %s paths, %s fills kept; %d rounds\n",
              sheet.c_str(), static_cast<long long>(after_wide + hairlines), static_cast<long long>(after_wide),
              stats.value("paths", nlohmann::json()).dump().c_str(),
              stats.value("fills", nlohmann::json()).dump().c_str(), runs);
  std::printf("bare interpretation   %8.2f s cpu\n", b);
  std::printf("convert               %8.2f s wall  %8.2f s cpu  (cpu %.2f x bare; paired %.2f x)\n",
              bench::median(wall), bench::median(cpu), bench::median(cpu) / b, bench::median(cpu_ratio));
  if (after_wide + hairlines > 0)
    std::printf("  per million segments  %6.2f s cpu\n",
                bench::median(cpu) / (static_cast<double>(after_wide + hairlines) / 1e6));
  // Mostly first touches of fresh memory, whose cost varies with the
  // machine's state: it tells memory from work when two runs differ.
  std::printf("  of which kernel     %8.2f s cpu\n", bench::median(sys));
  for (const char* k : STAGES) {
    const double m = bench::median(stage[k]);
    std::printf("  %-19s %8.2f s wall", k, m);
    if (std::string(k) == "t_extract")
      std::printf(" (%.2f x bare; paired %.2f x)", m / b, bench::median(extract_ratio));
    std::printf("\n");
  }
  std::printf("peak resident memory  %8.0f MiB\n", bench::median(peak));
  return 0;
}
