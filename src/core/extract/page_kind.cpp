#include "core/page_kind.h"

#include "core/rounding.h"

#include <algorithm>

namespace plotmill {
namespace {

// Classification thresholds (picture cover is a share of the page area).
constexpr double SCAN_COVER = 0.45;     // pictures over this share: a scan ...
constexpr int64_t SCAN_MAX_PATHS = 400; // ... unless it holds this many paths
constexpr int64_t MIXED_PATHS = 40;     // a scan with this many paths is mixed
constexpr int64_t VECTOR_PATHS = 20;    // this many paths make a vector page
constexpr double PICTURE_COVER = 0.05;  // pictures over this share, few paths

const char* decide(double cover, int64_t paths, int64_t texts) {
  if (cover >= SCAN_COVER && paths < SCAN_MAX_PATHS) return paths < MIXED_PATHS ? "scan" : "mixed";
  if (paths >= VECTOR_PATHS) return "vector";
  if (cover > PICTURE_COVER) return "scan";
  if (texts >= 1) return "vector";
  return "empty";
}

}  // namespace

PageKind page_kind(const pdf::PaintTally& tally, const pdf::Rect& area_in) {
  const pdf::Rect area = pdf::normalize(area_in);
  const double page_area = std::max(1.0, area.width() * area.height());
  PageKind k;
  k.paths = tally.paths;
  k.texts = tally.texts;
  double picture_area = 0.0;
  for (const pdf::Rect& box : tally.pictures) {
    const pdf::Rect r = pdf::intersect(pdf::normalize(box), area);
    if (r.width() > 0 && r.height() > 0) picture_area += r.width() * r.height();
  }
  const double cover = std::min(1.0, picture_area / page_area);
  k.kind = decide(cover, k.paths, k.texts);
  k.image_cover = round_to(cover, 3);
  return k;
}

PageKind page_kind(const pdf::Page& page) {
  pdf::PaintTally tally;
  pdf::Rect area;
  try {
    tally = page.tally();
    area = page.rotation() != 0 ? page.cropbox() : page.page_rect();
  } catch (const pdf::Error&) {
    return PageKind{};
  }
  return page_kind(tally, area);
}

}  // namespace plotmill
