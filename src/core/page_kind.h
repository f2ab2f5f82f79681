// Page kind: classification of a page's content (vector drawing, scanned
// sheet, both, or nothing). Scanned sheets are vectorised by
// core/scan.h; the page's pictures are saved by core/images.h.
//
// Classification counts the painting operations of the page's box log and
// never renders, walks path geometry or reads text. Boxes are in page space
// (points, unrotated page, y down); the picture cover is the share of the
// page area painted by pictures, each picture cut to the page and counted as
// often as it is painted, capped at 1.0.
#pragma once

#include "platform/pdf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plotmill {

struct PageKind {
  std::string kind = "vector";  // "vector", "scan", "mixed" or "empty"
  int64_t paths = 0;            // path painting operations (fill or stroke)
  int64_t texts = 0;            // text painting operations (fill or stroke)
  double image_cover = 0.0;     // 0.0 .. 1.0, three decimals
};

// Classifies a page from its box log. A page whose box log the library
// cannot give is "vector" with zero counts. Throws only on allocation failure.
PageKind page_kind(const pdf::Page& page);

// The same from the tally of a box log already read; `area` is the page area
// in page space (the crop box of a rotated page, else the page rectangle).
PageKind page_kind(const pdf::PaintTally& tally, const pdf::Rect& area);

}  // namespace plotmill
