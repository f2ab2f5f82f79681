// Curve fitting on real drawings: extraction, cleaning and entity building
// over PDF pages, with the entity counts and the fitting time per page.
// With --png FOLDER it also writes, per page, the page render and a drawing of
// the fitted entities (circles, arcs and bulged segments in red, straight
// geometry in grey) for a comparison by eye.
//
//   bench_corpus_curves [--pages N] [--png FOLDER] [--dpi D] [file.pdf ...]
// Without files it runs over every PDF of the corpus folder.
#include "core/clean.h"
#include "core/clock.h"
#include "core/curves.h"
#include "core/extract.h"
#include "core/page_geom.h"
#include "platform/pdf.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace plotmill;

namespace {

struct Canvas {
  cv::Mat img;
  double h_mm = 0;
  double dpi = 150.0;
  cv::Point2d px(double gx, double gy) const {
    const double s = dpi / 25.4 / static_cast<double>(Q);
    return {gx * s, (h_mm * static_cast<double>(Q) - gy) * s};
  }
  void poly(const std::vector<cv::Point2d>& p, const cv::Scalar& c) {
    std::vector<cv::Point> q;
    for (const auto& v : p) q.emplace_back(static_cast<int>(v.x * 4), static_cast<int>(v.y * 4));
    cv::polylines(img, q, false, c, 1, cv::LINE_AA, 2);
  }
  // The arc from angle a0 over sweep (radians) around (cx, cy), grid units.
  void arc(double cx, double cy, double r, double a0, double sweep, const cv::Scalar& c) {
    std::vector<cv::Point2d> p;
    const int n = std::max(8, static_cast<int>(std::abs(sweep) * 24));
    for (int k = 0; k <= n; ++k) {
      const double a = a0 + sweep * k / n;
      p.push_back(px(cx + r * std::cos(a), cy + r * std::sin(a)));
    }
    poly(p, c);
  }
};

void draw(Canvas& cv_, const Entity& e) {
  const cv::Scalar grey(150, 150, 150), red(0, 0, 230);
  switch (e.kind) {
    case EntityKind::Line: cv_.poly({cv_.px(e.x1, e.y1), cv_.px(e.x2, e.y2)}, grey); break;
    case EntityKind::Circle: cv_.arc(e.cx, e.cy, e.r, 0, 2 * M_PI, red); break;
    case EntityKind::Arc: {
      double sw = std::fmod(e.end - e.start + 720.0, 360.0);
      cv_.arc(e.cx, e.cy, e.r, e.start * M_PI / 180, sw * M_PI / 180, red);
      break;
    }
    default: {
      const size_t k = e.pts.size() / 2;
      const size_t nseg = e.closed ? k : k - 1;
      for (size_t i = 0; i < nseg; ++i) {
        const size_t j = (i + 1) % k;
        const double x0 = e.pts[2 * i], y0 = e.pts[2 * i + 1];
        const double x1 = e.pts[2 * j], y1 = e.pts[2 * j + 1];
        const double b = e.bulges.empty() ? 0.0 : e.bulges[i];
        if (b == 0.0) {
          cv_.poly({cv_.px(x0, y0), cv_.px(x1, y1)}, grey);
          continue;
        }
        // Centre from the chord and the sagitta: the arc point halfway lies
        // to the right of the chord for a positive (counter-clockwise) bulge.
        const double dx = x1 - x0, dy = y1 - y0, c = std::sqrt(dx * dx + dy * dy);
        const double s = b * c / 2;
        const double mx = (x0 + x1) / 2 + dy / c * s, my = (y0 + y1) / 2 - dx / c * s;
        const auto cc = detail::circle3(x0, y0, mx, my, x1, y1);
        if (!cc) continue;
        cv_.arc(cc->cx, cc->cy, cc->r, std::atan2(y0 - cc->cy, x0 - cc->cx), 4 * std::atan(b), red);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int max_pages = 3;
  double dpi = 150.0;
  fs::path png_dir;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pages" && i + 1 < argc) max_pages = std::atoi(argv[++i]);
    else if (a == "--png" && i + 1 < argc) png_dir = argv[++i];
    else if (a == "--dpi" && i + 1 < argc) dpi = std::atof(argv[++i]);
    else files.emplace_back(a);
  }
  if (files.empty()) {
    for (const auto& d : fs::directory_iterator(PLOTMILL_CORPUS))
      if (d.path().extension() == ".pdf") files.push_back(d.path());
    std::sort(files.begin(), files.end());
  }
  if (!png_dir.empty()) fs::create_directories(png_dir);

  std::printf("%-42s %4s %8s %7s %7s %6s %6s %8s %7s %6s\n", "file", "page", "polyl", "line",
              "pl", "circle", "arc", "bulge_pl", "t_fit", "ms/1k");
  for (const fs::path& f : files) {
    try {
      pdf::Document doc = pdf::Document::open(f.string());
      if (doc.needs_password() && !doc.authenticate("")) continue;
      const int np = std::min(doc.page_count(), max_pages);
      for (int p = 0; p < np; ++p) {
        const pdf::Page page = doc.load_page(p);
        PagePrimitives prim = extract_vectors(page, nullptr);
        const Options opts;
        CleanResult cr = clean(prim, opts, nullptr);
        const double t0 = mono_seconds();
        auto [set, counts] = build_entities(cr.polylines, opts, nullptr);
        const double dt = mono_seconds() - t0;
        size_t npl = 0;
        for (const auto& [sid, v] : cr.polylines) npl += v.size();
        std::printf("%-42s %4d %8zu %7lld %7lld %6lld %6lld %8lld %6.1fs %6.2f\n",
                    f.filename().string().substr(0, 42).c_str(), p + 1, npl,
                    counts["line"].get<long long>(), counts["pl"].get<long long>(),
                    counts["circle"].get<long long>(), counts["arc"].get<long long>(),
                    counts["bulge_pl"].get<long long>(), dt,
                    npl ? dt * 1e6 / static_cast<double>(npl) : 0.0);
        std::fflush(stdout);
        if (png_dir.empty()) continue;
        const std::string stem = f.stem().string() + "_p" + std::to_string(p + 1);
        const pdf::Pixmap pm = page.render_rgb_dpi(dpi);
        const std::vector<unsigned char> bytes = pm.png();
        std::ofstream(png_dir / (stem + "_page.png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        Canvas c;
        c.h_mm = prim.geom.h_mm;
        c.dpi = dpi;
        c.img = cv::Mat(pm.height(), pm.width(), CV_8UC3, cv::Scalar(255, 255, 255));
        for (const auto& [sid, v] : set)
          for (const Entity& e : v) draw(c, e);
        cv::imwrite((png_dir / (stem + "_fit.png")).string(), c.img);
      }
    } catch (const std::exception& e) {
      std::printf("%-42s failed: %s\n", f.filename().string().c_str(), e.what());
    }
  }
  return 0;
}
