// The cleaning of one page as the pipeline of its steps (see core/clean.h):
// de-duplication (dedupe.cpp), hidden geometry (hidden.cpp, exact.cpp),
// dots taken out, overpaint removal with the collinear merge
// (overpaint.cpp, merge.cpp), dots near lines dropped (dots.cpp), chaining
// (chain.cpp) and the visible fills (fill_map.cpp).
#include "core/clean/clean_imp.h"
#include "core/failure.h"
#include "core/laid_segments.h"
#include "core/page_geom.h"
#include "core/progress.h"
#include "core/rounding.h"

#include <opencv2/core.hpp>

#include <new>
#include <string>

namespace plotmill {
namespace {

using namespace clean_imp;

// Fails the page on segment arrays of unequal length or style ids out of
// range, before anything is touched.
void check_segments(const PagePrimitives& prim) {
  const size_t n = prim.sst.size();
  if (prim.seg.size() != 4 * n || prim.ssq.size() != n)
    throw Failure(INVALID_VALUE, "segment arrays of unequal length");
  for (int64_t s : prim.sst)
    if (s < 0 || static_cast<size_t>(s) >= prim.styles.size())
      throw Failure(INVALID_VALUE, "style id " + std::to_string(s) + " out of range");
}

// Hidden geometry, when some opaque fill is painted after some segment:
// removes or cuts the hidden segments of `s` and returns the fill map it
// built for that (absent when none was needed). `report` gets the stage's
// fractions 0.15 … 0.45.
std::optional<FillMap> hide(Segments& s, const PagePrimitives& prim, Json& stats,
                            const std::function<void(double)>& report) {
  std::optional<FillMap> fm;
  if (prim.fills.empty() || s.size() == 0) return fm;
  int64_t last_fill = -1;
  for (const Fill& f : prim.fills)
    if (f.opaque) last_fill = std::max(last_fill, f.seq);
  const int64_t first_seg = *std::min_element(s.ssq.begin(), s.ssq.end());
  if (last_fill <= first_seg) return fm;
  fm = build_fill_map(prim.fills, prim.geom.w_mm, prim.geom.h_mm);
  if (!fm) return fm;
  report(0.15);
  HiddenResult h = remove_hidden(
      std::move(s), *fm, [&](double f) { report(0.15 + 0.3 * f); }, prim.styles);
  s = std::move(h.segs);
  stats["hidden_removed"] = h.hidden;
  stats["hidden_cut"] = h.partial;
  stats["hidden_checked"] = h.checked_exactly;
  if (h.unsettled > 0) stats["hidden_unsettled"] = h.unsettled;
  return fm;
}

// Line widths per style id in grid units.
std::vector<int64_t> width_units(const std::vector<Style>& styles) {
  std::vector<int64_t> wid(styles.size());
  for (size_t i = 0; i < wid.size(); ++i)
    wid[i] = round_even(styles[i].width_mm * static_cast<double>(Q));
  return wid;
}

size_t count_polylines(const PolylineMap& polylines) {
  size_t npl = 0;
  for (const auto& [st, pls] : polylines) npl += pls.size();
  return npl;
}

}  // namespace

CleanResult clean(PagePrimitives& prim, const Options& opts, Progress* progress) {
  TraceScope scope("clean");
  bigmem::Scope keep_blocks;  // recycle big temporaries between the stages
  const std::function<void(double)> report = [&](double f) {
    if (progress) (*progress)("clean", f);
  };
  settle_segments(prim);  // laid ones, when no wide recovery ran
  const size_t n = prim.sst.size();
  check_segments(prim);
  const bool o_hidden = opts.hidden, o_merge = opts.merge, o_fills = opts.fills;

  CleanResult res;
  try {
    res.stats["raw_segments"] = n;
    Segments s = detail::canon_dedupe(
        Segments{std::move(prim.seg), std::move(prim.sst), std::move(prim.ssq)});
    prim.seg.clear();
    prim.sst.clear();
    prim.ssq.clear();
    res.stats["unique_segments"] = s.size();
    report(0.08);

    std::optional<FillMap> fm;
    if (o_hidden) fm = hide(s, prim, res.stats, report);
    report(0.45);

    // Zero-length segments become dots.
    std::vector<int64_t> dots = take_dots(s);

    if (o_merge) {
      // Overpaint removal and the collinear merge share one sort by line.
      OverpaintResult o = detail::overpaint_merge(std::move(s), width_units(prim.styles));
      s = std::move(o.segs);
      res.stats["overpainted_removed"] = o.removed;
      report(0.6);
      res.stats["merged_segments"] = s.size();
    }
    report(0.7);

    if (!dots.empty()) {
      dots = unique_dots(dots);
      dots = drop_dots_on_lines(s.seg, std::move(dots), prim.geom.w_mm, prim.geom.h_mm);
      report(0.78);
    }
    res.stats["dots"] = dots.size() / 4;
    res.dots = std::move(dots);

    res.polylines = chain(s);
    res.stats["polylines"] = count_polylines(res.polylines);
    report(0.95);

    if (o_fills) {
      res.fills = visible_fills(prim.fills, fm ? &*fm : nullptr);
      res.stats["fills"] = res.fills.size();
    }
    fm.reset();
    report(1.0);
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
    throw;
  }
  return res;
}

}  // namespace plotmill
