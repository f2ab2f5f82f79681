// Timing of curve fitting over a synthetic page of 100,000 chained polylines
// in a drawing-like mix, and the number of arc probes the arc search spends
// per arc run.
//
//   bench_curves [count]
#include "core/curves.h"
#include "core/rounding.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <numbers>
#include <random>
#include <vector>

using namespace plotmill;

namespace {

constexpr double PI = std::numbers::pi;

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void push(std::vector<int64_t>& pts, double x, double y) {
  const int64_t ix = round_even(x), iy = round_even(y);
  // Chained polylines never repeat a point.
  const size_t n = pts.size();
  if (n >= 2 && pts[n - 2] == ix && pts[n - 1] == iy) return;
  pts.push_back(ix);
  pts.push_back(iy);
}

// A flattened arc of L points, sweep in radians (signed), appended to pts.
void arc(std::vector<int64_t>& pts, double cx, double cy, double r, double a0, double sweep,
         int L) {
  for (int k = 0; k < L; ++k) {
    const double a = a0 + sweep * k / (L - 1);
    push(pts, cx + r * std::cos(a), cy + r * std::sin(a));
  }
}

struct Page {
  std::map<int64_t, std::vector<ChainedPolyline>> polylines;
  std::vector<ChainedPolyline> arcs;  // the open arc runs alone, for probe counting
};

// Shares of the mix: 2-point lines 45 %, straight runs with corners 20 %,
// flattened open arcs 20 % (half of them divided coarsely enough to be found,
// half so finely that they stay straight), line-arc-line runs 8 %, full
// circles 7 %. Coordinates on an A0 sheet in grid units.
Page make_page(size_t count) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> ux(0, 118900), uy(0, 84100), u01(0, 1);
  std::uniform_int_distribution<int> npts(3, 20), larc(8, 64), lcirc(16, 72);
  Page page;
  for (size_t i = 0; i < count; ++i) {
    ChainedPolyline pl;
    pl.seq = static_cast<int64_t>(i);
    const double x = ux(rng), y = uy(rng), kind = u01(rng);
    if (kind < 0.45) {
      const double a = u01(rng) < 0.7 ? PI / 2 * std::floor(u01(rng) * 4) : u01(rng) * 2 * PI;
      const double len = 50 + u01(rng) * 5000;
      push(pl.pts, x, y);
      push(pl.pts, x + len * std::cos(a), y + len * std::sin(a));
    } else if (kind < 0.65) {
      double a = u01(rng) * 2 * PI, px = x, py = y;
      const int n = npts(rng);
      for (int k = 0; k < n; ++k) {
        push(pl.pts, px, py);
        const double len = 100 + u01(rng) * 3000;
        px += len * std::cos(a);
        py += len * std::sin(a);
        a += (u01(rng) < 0.5 ? 1 : -1) * (0.8 + u01(rng) * 1.5);
      }
    } else if (kind < 0.85) {
      const int L = larc(rng);
      const double r = 100 + u01(rng) * 20000;
      // Coarse: 6°..25° per vertex; fine: 1°..5° per vertex.
      const double step = (u01(rng) < 0.5 ? 6 + u01(rng) * 19 : 1 + u01(rng) * 4) * PI / 180;
      const double sweep = std::min(step * (L - 1), 1.9 * PI) * (u01(rng) < 0.5 ? 1 : -1);
      arc(pl.pts, x, y, r, u01(rng) * 2 * PI, sweep, L);
      if (pl.size() >= 2) page.arcs.push_back(pl);
    } else if (kind < 0.93) {
      // A door swing drawn in one stroke: jamb line, quarter arc, leaf line.
      const double r = 800 + u01(rng) * 600, a0 = PI / 2 * std::floor(u01(rng) * 4);
      const int L = larc(rng) / 4 + 6;
      push(pl.pts, x + 2 * r * std::cos(a0), y + 2 * r * std::sin(a0));
      arc(pl.pts, x, y, r, a0, PI / 2, L);
      push(pl.pts, x, y);
    } else {
      const int L = lcirc(rng);
      const double r = 50 + u01(rng) * 3000;
      arc(pl.pts, x, y, r, 0, 2 * PI * (L - 1) / L, L);
      pl.closed = true;
    }
    if (pl.size() < 2) continue;
    page.polylines[static_cast<int64_t>(i % 24)].push_back(std::move(pl));
  }
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const Page page = make_page(count);
  size_t total = 0, points = 0;
  for (const auto& [sid, pls] : page.polylines) {
    total += pls.size();
    for (const auto& pl : pls) points += pl.size();
  }
  std::printf("polylines %zu, points %zu\n", total, points);

  for (bool arcs : {true, false}) {
    Options opts;
    opts.arcs = arcs;
    double best = 1e30, best_cpu = 1e30;
    Json counts;
    for (int rep = 0; rep < 3; ++rep) {
      const double t0 = now();
      const std::clock_t c0 = std::clock();
      auto res = build_entities(page.polylines, opts, nullptr);
      best = std::min(best, now() - t0);
      best_cpu = std::min(best_cpu, static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
      counts = std::move(res.second);
    }
    // CPU time next to wall-clock time: on a shared machine the two differ.
    std::printf("build_entities arcs=%-5s wall %7.1f ms %5.2f us/polyline, cpu %7.1f ms %5.2f us/polyline  %s\n",
                arcs ? "true" : "false", best * 1e3, best * 1e6 / static_cast<double>(total),
                best_cpu * 1e3, best_cpu * 1e6 / static_cast<double>(total), counts.dump().c_str());
  }

  // Probes per open arc run, by run length: the search needs about 2·log2(L)
  // probes per arc it grows, not L.
  struct Bucket {
    uint64_t runs = 0, found = 0, calls = 0;
    double log2sum = 0, lsum = 0;
  };
  std::map<int, Bucket> by_len;  // by L rounded down to 8
  FitStats all;
  for (const ChainedPolyline& pl : page.arcs) {
    FitStats st;
    const Entity e = fit_polyline(std::span<const int64_t>(pl.pts), false, 1.5, true, 0.0, &st);
    if (e.kind != EntityKind::Arc) continue;  // finely divided: stays straight
    const int L = static_cast<int>(pl.size());
    Bucket& b = by_len[L / 8 * 8];
    ++b.runs;
    b.calls += st.fits_calls;
    b.log2sum += 2 * std::log2(static_cast<double>(L));
    b.lsum += L;
    all.fits_calls += st.fits_calls;
    all.arc_pieces += st.arc_pieces;
  }
  std::printf("\nopen arc runs found as one arc: probes per run\n");
  std::printf("%8s %8s %12s %12s %8s\n", "L", "runs", "probes/run", "2*log2(L)", "L");
  for (const auto& [l, b] : by_len) {
    const double n = static_cast<double>(b.runs);
    std::printf("%3d-%-4d %8llu %12.2f %12.2f %8.1f\n", l, l + 7, static_cast<unsigned long long>(b.runs),
                static_cast<double>(b.calls) / n, b.log2sum / n, b.lsum / n);
  }
  return 0;
}
