// The two arc fits side by side on real drawings: per page the circles, arcs
// and bulged polylines that "strict" and "tolerant" make, the curve stage's
// time in each mode (the best of 5 runs), and the tolerant curve stage's
// share of the page's extraction, wide recovery, cleaning and curve time (the
// writers' time left out, so the share is an upper bound). The pages go
// through the stages as in a conversion with default options. The summary
// line gives the total curve times, the tolerant/strict ratio on the page
// with the most segments, and the largest share.
//
//   bench_arcfit [--pages N] [--near X Y R] [file.pdf ...]
// Without files it runs over every PDF of the corpus folder. --near prints,
// for the first page, the chained polylines that pass within R millimetres
// of (X, Y) and what the tolerant fit makes of each.
#include "core/clean.h"
#include "core/clock.h"
#include "core/curves.h"
#include "core/extract.h"
#include "core/page_geom.h"
#include "core/wide.h"
#include "platform/pdf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace plotmill;

namespace {

struct ModeRun {
  Json counts;
  size_t segments = 0;  // after wide recovery
  double t_extract = 0, t_clean = 0, t_curves = 0;  // extraction includes wide recovery
};

ModeRun run_mode(const pdf::Page& page, ArcFitMode mode) {
  ModeRun m;
  Options opts;
  opts.arc_fit = mode;
  const double t0 = mono_seconds();
  PagePrimitives prim = extract_vectors(page, nullptr, mode == ArcFitMode::Tolerant);
  recover_wide(prim);
  m.segments = prim.nseg();
  const double t1 = mono_seconds();
  CleanResult cr = clean(prim, opts, nullptr);
  const double t2 = mono_seconds();
  m.t_curves = HUGE_VAL;
  for (int rep = 0; rep < 5; ++rep) {
    const double a = mono_seconds();
    m.counts = build_entities(cr.polylines, opts, nullptr, 1.5, 120.0, prim.circles).second;
    m.t_curves = std::min(m.t_curves, mono_seconds() - a);
  }
  m.t_extract = t1 - t0;
  m.t_clean = t2 - t1;
  return m;
}

void print_entity(const Entity& e) {
  switch (e.kind) {
    case EntityKind::Line:
      std::printf("  line (%.2f %.2f) (%.2f %.2f)\n", e.x1 / Q, e.y1 / Q, e.x2 / Q, e.y2 / Q);
      break;
    case EntityKind::Circle: std::printf("  circle c (%.4f %.4f) r %.4f\n", e.cx / Q, e.cy / Q, e.r / Q); break;
    case EntityKind::Arc:
      std::printf("  arc c (%.4f %.4f) r %.4f %.3f..%.3f\n", e.cx / Q, e.cy / Q, e.r / Q, e.start, e.end);
      break;
    default:
      std::printf("  pl %zu vertices%s:", e.pts.size() / 2, e.closed ? " closed" : "");
      for (size_t k = 0; k < e.pts.size() / 2 && k < 40; ++k)
        std::printf(" (%.2f %.2f %.3f)", e.pts[2 * k] / Q, e.pts[2 * k + 1] / Q,
                    e.bulges.empty() ? 0.0 : e.bulges[k]);
      std::printf("\n");
  }
}

void print_near(const pdf::Page& page, double x, double y, double r) {
  PagePrimitives prim = extract_vectors(page, nullptr, true);
  recover_wide(prim);
  CleanResult cr = clean(prim, Options{}, nullptr);
  for (const auto& [sid, pls] : cr.polylines)
    for (const ChainedPolyline& pl : pls) {
      bool near = false;
      for (size_t k = 0; k + 1 < pl.pts.size() && !near; k += 2)
        near = std::hypot(pl.pts[k] / Q - x, pl.pts[k + 1] / Q - y) <= r;
      if (!near) continue;
      const std::vector<double> F(pl.pts.begin(), pl.pts.end());
      std::printf("run of %zu points%s, noise %.2f:", F.size() / 2, pl.closed ? " closed" : "",
                  detail::grid_noise(F, pl.closed));
      for (size_t k = 0; k < F.size() / 2 && k < 60; ++k) std::printf(" %g,%g", F[2 * k], F[2 * k + 1]);
      std::printf("\n");
      print_entity(fit_polyline_tolerant(F, pl.closed, 1.5));  // without the Béziers' circles
    }
}

}  // namespace

int main(int argc, char** argv) {
  int max_pages = 3;
  bool near = false;
  double nx = 0, ny = 0, nr = 0;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pages" && i + 1 < argc) {
      max_pages = std::atoi(argv[++i]);
    } else if (a == "--near" && i + 3 < argc) {
      near = true;
      nx = std::atof(argv[++i]);
      ny = std::atof(argv[++i]);
      nr = std::atof(argv[++i]);
    } else {
      files.emplace_back(a);
    }
  }
  if (files.empty()) {
    for (const auto& d : fs::directory_iterator(PLOTMILL_CORPUS))
      if (d.path().extension() == ".pdf") files.push_back(d.path());
    std::sort(files.begin(), files.end());
  }
  if (near) {
    pdf::Document doc = pdf::Document::open(files.at(0).string());
    print_near(doc.load_page(0), nx, ny, nr);
    return 0;
  }

  std::printf("%-34s %4s | %14s %14s %14s | %8s %8s %6s %7s\n", "file", "page", "circle s/t", "arc s/t",
              "bulge_pl s/t", "t_strict", "t_toler", "ratio", "share");
  double sum_s = 0, sum_t = 0, densest_ratio = 0, worst_share = 0;
  size_t densest = 0;
  for (const fs::path& f : files) {
    try {
      pdf::Document doc = pdf::Document::open(f.string());
      if (doc.needs_password() && !doc.authenticate("")) continue;
      const int np = std::min(doc.page_count(), max_pages);
      for (int p = 0; p < np; ++p) {
        const pdf::Page page = doc.load_page(p);
        const ModeRun s = run_mode(page, ArcFitMode::Strict);
        const ModeRun t = run_mode(page, ArcFitMode::Tolerant);
        auto pair = [](const ModeRun& a, const ModeRun& b, const char* k) {
          return std::to_string(a.counts[k].get<long long>()) + "/" + std::to_string(b.counts[k].get<long long>());
        };
        const double ratio = s.t_curves > 0 ? t.t_curves / s.t_curves : 0.0;
        const double share = t.t_curves / std::max(1e-9, t.t_extract + t.t_clean + t.t_curves);
        std::printf("%-34s %4d | %14s %14s %14s | %7.3fs %7.3fs %6.2f %6.1f%%\n",
                    f.filename().string().substr(0, 34).c_str(), p + 1, pair(s, t, "circle").c_str(),
                    pair(s, t, "arc").c_str(), pair(s, t, "bulge_pl").c_str(), s.t_curves, t.t_curves, ratio,
                    100 * share);
        std::fflush(stdout);
        sum_s += s.t_curves;
        sum_t += t.t_curves;
        if (s.segments > densest) {
          densest = s.segments;
          densest_ratio = ratio;
        }
        worst_share = std::max(worst_share, share);
      }
    } catch (const std::exception& e) {
      std::printf("%-34s failed: %s\n", f.filename().string().c_str(), e.what());
    }
  }
  std::printf("curve stage: strict %.3fs, tolerant %.3fs; densest page (%zu segments) %.2f times strict; "
              "largest share %.1f%%\n",
              sum_s, sum_t, densest, densest_ratio, 100 * worst_share);
  return 0;
}
