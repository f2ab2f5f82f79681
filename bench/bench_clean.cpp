// Timing of the whole cleaning of one dense synthetic A0 page: one million
// unique segments in 50 styles (short polylines, axis-aligned and oblique),
// a thousand dots, and optionally 10,000 opaque fills painted over part of
// them. The reference is a plain sort of the same segment rows in the same
// run. Times are CPU seconds of this process. Also reports the peak memory
// of the cleaning itself.
//
// Usage: bench_clean [repeats=3]
// BENCH_STAGES, BENCH_CORPUS and BENCH_POUR select other timings (see main).

#include "core/clean.h"
#include "core/extract.h"
#include "core/page_geom.h"
#include "core/rounding.h"
#include "platform/pdf.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <sys/resource.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace plotmill;

namespace {

constexpr double W_MM = 841, H_MM = 1189;  // A0
constexpr size_t N_SEG = 1'000'000;
constexpr int N_STYLE = 50;
constexpr size_t N_FILL = 10'000;
constexpr size_t N_DOT = 1'000;

PagePrimitives make_page(bool with_fills, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> U(0, 1);
  PagePrimitives p;
  p.geom.w_mm = W_MM;
  p.geom.h_mm = H_MM;
  for (int s = 0; s < N_STYLE; ++s) {
    Style st;
    st.width_mm = std::vector<double>{0, 0.13, 0.18, 0.25, 0.35, 0.5, 0.7}[s % 7];
    st.rgb = {s * 5 % 256, s * 37 % 256, s * 91 % 256};
    p.styles.push_back(st);
  }
  p.seg.reserve(4 * (N_SEG + N_DOT));
  int64_t seq = 0;
  // Short polylines of 1 … 12 segments, as CAD pages are mostly made of.
  while (p.sst.size() < N_SEG) {
    const int64_t style = static_cast<int64_t>(U(rng) * N_STYLE);
    const int nseg = 1 + static_cast<int>(U(rng) * 12);
    const int kind = static_cast<int>(U(rng) * 10);  // 0-3 horizontal/vertical walk, else oblique
    int64_t x = static_cast<int64_t>(U(rng) * W_MM * Q), y = static_cast<int64_t>(U(rng) * H_MM * Q);
    ++seq;
    for (int k = 0; k < nseg && p.sst.size() < N_SEG; ++k) {
      const double len = 50 + U(rng) * 950;  // 0.5 … 10 mm
      int64_t nx, ny;
      if (kind < 7) {
        const bool horiz = (k + kind) % 2 == 0;
        const double sgn = U(rng) < 0.5 ? -1 : 1;
        nx = x + (horiz ? static_cast<int64_t>(sgn * len) : 0);
        ny = y + (horiz ? 0 : static_cast<int64_t>(sgn * len));
      } else {
        const double a = U(rng) * 2 * M_PI;
        nx = x + static_cast<int64_t>(std::round(len * std::cos(a)));
        ny = y + static_cast<int64_t>(std::round(len * std::sin(a)));
      }
      p.seg.insert(p.seg.end(), {x, y, nx, ny});
      p.sst.push_back(style);
      p.ssq.push_back(seq);
      x = nx;
      y = ny;
    }
  }
  for (size_t d = 0; d < N_DOT; ++d) {
    const int64_t x = static_cast<int64_t>(U(rng) * W_MM * Q), y = static_cast<int64_t>(U(rng) * H_MM * Q);
    p.seg.insert(p.seg.end(), {x, y, x, y});
    p.sst.push_back(static_cast<int64_t>(U(rng) * N_STYLE));
    p.ssq.push_back(++seq);
  }
  if (with_fills) {
    // Masks painted after all strokes: mostly white wipeouts under labels,
    // some coloured, a tenth rotated, a twentieth L-shaped.
    for (size_t i = 0; i < N_FILL; ++i) {
      Fill f;
      f.seq = ++seq;
      f.rgb = U(rng) < 0.8 ? Rgb{255, 255, 255} : Rgb{200, 30, 30};
      const double cx = U(rng) * W_MM, cy = U(rng) * H_MM;
      const double w = 2 + U(rng) * 12, h = 1 + U(rng) * 4;
      const double r = U(rng);
      if (r < 0.1) {
        const double a = U(rng) * M_PI, c = std::cos(a), s = std::sin(a);
        Ring ring;
        for (auto [u, v] : {std::pair{-w, -h}, {w, -h}, {w, h}, {-w, h}})
          ring.push_back({cx + (u * c - v * s) / 2, cy + (u * s + v * c) / 2});
        f.polys.push_back(ring);
      } else if (r < 0.15) {
        f.polys.push_back({{cx, cy}, {cx + w, cy}, {cx + w, cy + h / 2}, {cx + w / 2, cy + h / 2},
                           {cx + w / 2, cy + h}, {cx, cy + h}});
      } else {
        f.polys.push_back({{cx, cy}, {cx + w, cy}, {cx + w, cy + h}, {cx, cy + h}});
      }
      p.fills.push_back(std::move(f));
    }
  }
  return p;
}

// Process CPU seconds: the machine is shared, so wall time mostly measures
// the other processes.
double now() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Resident-set figures of this process in MiB ("VmRSS", "VmHWM").
double status_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size() + 1) / 1024.0;
  return -1;
}

// Restarts the peak-RSS counter.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double plain_sort(const PagePrimitives& p) {
  std::vector<std::array<int64_t, 4>> rows(p.nseg());
  for (size_t i = 0; i < rows.size(); ++i)
    rows[i] = {p.seg[4 * i], p.seg[4 * i + 1], p.seg[4 * i + 2], p.seg[4 * i + 3]};
  const double t = now();
  std::sort(rows.begin(), rows.end());
  return now() - t;
}

// The pipeline's stages one by one, timed (the same calls clean makes).
void stage_times(bool with_fills) {
  PagePrimitives p = make_page(with_fills, 7);
  double t = now();
  auto lap = [&](const char* what) {
    const double t2 = now();
    std::printf("  %-20s %.3f s\n", what, t2 - t);
    t = t2;
  };
  std::printf("stages, %s fills (plain sort %.3f s):\n", with_fills ? "with" : "without",
              plain_sort(p));
  t = now();
  bigmem::Scope keep_blocks;
  Segments s = detail::canon_dedupe(Segments{std::move(p.seg), std::move(p.sst), std::move(p.ssq)});
  lap("dedupe");
  std::optional<FillMap> fm;
  if (with_fills) {
    fm = build_fill_map(p.fills, W_MM, H_MM);
    lap("build_fill_map");
    HiddenResult h = remove_hidden(std::move(s), *fm, {}, p.styles);
    s = std::move(h.segs);
    lap("remove_hidden");
  }
  std::vector<int64_t> wid;
  for (const Style& st : p.styles) wid.push_back(round_even(st.width_mm * 100));
  OverpaintResult o = detail::overpaint_merge(std::move(s), wid);
  s = std::move(o.segs);
  lap("overpaint + merge");
  std::vector<int64_t> dots;
  for (size_t i = 0; i < N_DOT; ++i) dots.insert(dots.end(), {int64_t(i) * 7919 % 84100, int64_t(i) * 104729 % 118900, 0, 1});
  drop_dots_on_lines(s.seg, dots, W_MM, H_MM);
  lap("drop_dots_on_lines");
  PolylineMap m = chain(s);
  lap("chain");
  if (with_fills) {
    visible_fills(p.fills, &*fm);
    lap("visible_fills");
  }
}

// Cleaning of every page of the corpus drawings, timed per page.
void corpus_times(const std::string& only) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  if (fs::is_directory(PLOTMILL_CORPUS))
    for (const auto& e : fs::directory_iterator(PLOTMILL_CORPUS))
      if ((e.path().extension() == ".pdf" || e.path().extension() == ".PDF") &&
          e.path().filename().string().find(only) != std::string::npos)
        files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    pdf::Document doc = pdf::Document::open(f.string());
    if (doc.needs_password() && !doc.authenticate("")) continue;
    for (int i = 0; i < doc.page_count(); ++i) {
      double t = now();
      PagePrimitives p = extract_vectors(doc.load_page(i), nullptr);
      const double te = now() - t;
      const size_t nf = p.fills.size();
      t = now();
      CleanResult r = clean(p, Options{}, nullptr);
      std::printf("%-48s p%-2d extract %6.2f s  clean %6.2f s  fills %6zu  %s\n",
                  f.filename().string().c_str(), i + 1, te, now() - t, nf, r.stats.dump().c_str());
      std::fflush(stdout);
    }
  }
}

// Long oblique lines across one large non-convex pour (a comb of `teeth`
// teeth over most of an A1 sheet, 4 vertices a tooth), the hidden-line
// stage alone: the exact test of every line goes through GEOS.
void pour_times(int teeth, int lines) {
  Fill f;
  f.seq = 1'000'000;
  f.rgb = {200, 30, 30};
  Ring r;
  const double x0 = 20, x1 = 820, y0 = 20, y1 = 570, pitch = (x1 - x0) / teeth;
  r.push_back({x0, y0});
  r.push_back({x1, y0});
  for (int t = teeth - 1; t >= 0; --t) {
    const double a = x0 + t * pitch;
    r.insert(r.end(), {{a + pitch, y1}, {a + pitch * 0.5, y1}, {a + pitch * 0.5, y0 + 20}, {a, y0 + 20}});
  }
  f.polys.push_back(r);
  const std::vector<Fill> fills{f};
  Segments s;
  for (int i = 0; i < lines; ++i) {
    const double a = 0.3 + 0.9 * i / lines;
    const int64_t y = 1000 + int64_t{i} * 50;
    s.seg.insert(s.seg.end(), {1000, y, 1000 + static_cast<int64_t>(80000 * std::cos(a)),
                               y + static_cast<int64_t>(50000 * std::sin(a))});
    s.sst.push_back(0);
    s.ssq.push_back(i);
  }
  std::vector<Style> styles(1);
  styles[0].width_mm = 0.25;
  const double t = now();
  std::optional<FillMap> fm = build_fill_map(fills, 841, 594);
  HiddenResult h = remove_hidden(std::move(s), *fm, {}, styles);
  std::printf("pour of %d teeth, %d lines of 500-800 mm: %.2f s, %lld checked, %lld cut\n", teeth,
              lines, now() - t, static_cast<long long>(h.checked_exactly),
              static_cast<long long>(h.partial));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_POUR")) {
    // BENCH_POUR=<teeth>: the pour case with that many teeth and 50 lines.
    pour_times(std::max(1, std::atoi(std::getenv("BENCH_POUR"))), 50);
    return 0;
  }
  if (std::getenv("BENCH_CORPUS")) {
    // BENCH_CORPUS=1 times every drawing; any other value picks the files whose name holds it.
    const std::string only = std::getenv("BENCH_CORPUS");
    corpus_times(only == "1" ? std::string() : only);
    return 0;
  }
  if (std::getenv("BENCH_STAGES")) {
    stage_times(false);
    if (std::string(std::getenv("BENCH_STAGES")) != "nofills") stage_times(true);
    return 0;
  }
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const char* only = std::getenv("BENCH_ONLY");
  for (bool with_fills : {false, true}) {
    if (only && (std::string(only) == "fills") != with_fills) continue;
    double best_sort = 1e9, best_clean = 1e9, peak = 0, before = 0;
    CleanResult r;
    for (int k = 0; k < repeats; ++k) {
      PagePrimitives p = make_page(with_fills, 7);
      best_sort = std::min(best_sort, plain_sort(p));
      before = status_mib("VmRSS:");
      reset_peak();
      rusage u0, u1;
      getrusage(RUSAGE_SELF, &u0);
      const double t = now();
      r = clean(p, Options{}, nullptr);
      best_clean = std::min(best_clean, now() - t);
      getrusage(RUSAGE_SELF, &u1);
      auto secs = [](const timeval& a, const timeval& b) {
        return static_cast<double>(b.tv_sec - a.tv_sec) + 1e-6 * static_cast<double>(b.tv_usec - a.tv_usec);
      };
      std::printf("  run %d: clean user %.3f s, system %.3f s, page faults %ld\n", k + 1,
                  secs(u0.ru_utime, u1.ru_utime), secs(u0.ru_stime, u1.ru_stime), u1.ru_minflt - u0.ru_minflt);
      peak = std::max(peak, status_mib("VmHWM:") - before);
    }
    std::printf("%s fills: %zu segments in, %s unique; sort %.3f s, clean %.3f s, ratio %.2f\n",
                with_fills ? "with" : "without", N_SEG + N_DOT,
                r.stats["unique_segments"].dump().c_str(), best_sort, best_clean,
                best_clean / best_sort);
    std::printf("  stats %s\n", r.stats.dump().c_str());
    std::printf("  memory: %.0f MiB resident before clean, peak %.0f MiB above that\n", before, peak);
  }
  return 0;
}
