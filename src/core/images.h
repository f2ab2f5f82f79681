// Pictures: a page's pictures as upright PNG files, one per picture, to be
// placed in the DXF as raster images beside the vectors.
//
// The embedded image streams are not copied: the page's picture content
// alone (vectors and text left out) is rendered region by region, so a file
// shows the picture as the page shows it: tiles and strips that belong
// together become one picture, pictures of a rotated page come out upright,
// and the opaque shapes the PDF paints over a picture later (masks,
// wipeouts) are painted back into it. Pictures that are blank or hold no
// ink are dropped.
//
// Units: inventory boxes and groups are in page space (PDF points,
// unrotated, y down); group rectangles in displayed-page points (y down);
// fills and the results in paper millimetres (displayed page, origin at its
// bottom-left corner, y up). A picture's `seq` is the box-log position of its
// first part, comparable with the paint order of fills.
//
// Files: "<base>_image_NN.png" in the output folder, NN counting the saved
// pictures of the page from 01; an existing file of that name is replaced.
#pragma once

#include "core/page_geom.h"
#include "core/progress.h"
#include "core/records.h"
#include "platform/pdf.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plotmill {

// The pictures of page `page_index` of the PDF at `pdf_path` (opened here
// with `password` when it needs one; the caller's document is not used),
// saved into `outdir` and returned in the order they were saved. Only
// `geom.w_mm` and `geom.h_mm` are read. `fills`: the page's fills; the
// opaque ones painted after a picture are painted back into it (none on a
// scanned page). Reports stage "images" after each saved picture.
// Throws when the PDF or the page cannot be read, a render fails or a file
// cannot be written (PNG files already written stay); std::bad_alloc when
// memory runs out.
std::vector<ImageItem> extract_images(const std::string& pdf_path, int page_index,
                                      const PageGeom& geom, const std::filesystem::path& outdir,
                                      const std::string& base, const std::vector<Fill>& fills,
                                      const std::optional<std::string>& password,
                                      Progress* progress);

namespace detail {

// Groups boxes that touch or come within `tol` of each other horizontally
// and vertically, directly or through other boxes: a union-find swept over
// the boxes in ascending order of their left edge, each box compared only
// with the boxes still reaching its left edge. Groups come in the order of
// their lowest member, members ascending. Boxes are normalised (x0 <= x1,
// y0 <= y1).
std::vector<std::vector<size_t>> group_boxes(const std::vector<pdf::Rect>& boxes, double tol);

// Dots per inch at which a group is rendered: its members' largest native
// resolution `native_dpi` (0 when none is known) held to 150 .. 300 (300
// when unknown), then lowered so the rectangle `rect` (points) takes at most
// 40,000,000 pixels, raised to 72 where that still fits, and cut to a whole
// number (at least 1).
int picture_dpi(double native_dpi, const pdf::Rect& rect);

}  // namespace detail
}  // namespace plotmill
