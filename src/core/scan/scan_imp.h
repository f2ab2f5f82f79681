// What the files of the scan stage share: the ink steps on a rendered page,
// the padded layout thinning works in, and the conversion of traced paths to
// segments. Only the files of src/core/scan/ include this header; the
// stage's contract is core/scan.h.
//
// Units: pixels of the rendered page (layout as in core/scan.h); stroke
// radii in 1/RADIUS_ONE pixel; segments in grid units.
#pragma once

#include "core/page_geom.h"
#include "core/scan.h"
#include "platform/pdf.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace plotmill::scan_imp {

// Unit of the stroke radius map: a fifth of a pixel, the step of the 5 × 5
// chamfer weights 5 (straight), 7 (diagonal) and 11 (knight's move), whose
// distances stray from the Euclidean by at most about 2 %.
inline constexpr double RADIUS_ONE = 5.0;

// Two masks of a rendered page. `ink` says where ink is: what the
// threshold finds, cleaned; it is what gets thinned and traced. `dark` says
// where a stroke's width is measured: pixels darker than half their
// neighbourhood's paper level. The threshold catches the grey fringe a
// scanner's blur puts on both sides of a stroke (two pixels and more at 300
// dpi), so a width taken from `ink` would put every stroke a class too
// high; the half-intensity edge is where the stroke's edge was drawn.
struct Ink {
  Bitmap ink, dark;
};

// The masks of a rendered grey page (`grey`, one component) at `dpi`:
// 3 × 3 Gaussian blur, then ink where a pixel is not brighter than the
// Gaussian-weighted mean of its neighbourhood (about 8 mm) minus 14, paper
// wherever the blurred value exceeds 235; a 2 × 2 closing; 8-connected
// components removed when smaller than a speck or, with `skip_text`, when
// their bounding box's larger side is below 3.2 mm. Dark where twice the
// blurred value is below the mean. `grey` is released as soon as it has
// been blurred, to keep the peak memory down.
Ink ink_of(pdf::Pixmap&& grey, int dpi, bool skip_text);

// Distance from every pixel of a mask to the nearest pixel outside it
// (pixels beyond the image count as outside), in 1/RADIUS_ONE pixel: the
// 5 × 5 chamfer distance, two passes over the image in 16-bit integers. 0
// outside the mask; saturated at 65535 (13,107 pixels).
struct RadiusMap {
  int w = 0, h = 0;
  std::vector<uint16_t> d;  // (w + 4) × (h + 4): two rows and columns of margin
  uint16_t at(int row, int col) const { return d[size_t(row + 2) * size_t(w + 4) + size_t(col + 2)]; }
};
RadiusMap stroke_radius(const Bitmap& dark);

// `img` with one pixel of paper around it: rows of `w + 2` bytes, `h + 2`
// rows. unpadded() takes the interior back out.
std::vector<uint8_t> padded(const Bitmap& img);
Bitmap unpadded(const std::vector<uint8_t>& buf, int w, int h);

// Thins the interior w × h of `buf` in place: rows of `w + 2` bytes, one
// paper pixel of border on every side (kept paper). As thin().
void thin_padded(std::vector<uint8_t>& buf, int w, int h, int max_rounds);

// Stroke width in millimetres at a pixel of radius `radius` (1/RADIUS_ONE
// pixel; see stroke_radius) at `px_mm` pixels per millimetre: the run of
// pixels across the stroke, 2 × radius − 1 pixels, never below 0.
double stroke_width_mm(uint16_t radius, double px_mm);

// A junction dot: a filled blob where wires meet, drawn to mark that they
// connect. Centre and radius in pixels; `reach` is the radius of the disc
// its ink is taken from before thinning (the wires through it end there).
struct Dot {
  double col = 0, row = 0, r = 0, reach = 0;
};

// The junction dots of a page's ink: blobs of `ink` at least DOT_MIN_MM in
// radius and at most DOT_MAX_MM (`radius` measured on `dark`, `px_mm` pixels
// per millimetre) round which nothing of `dark` but wires narrower than the
// blob leaves (by its width and its ridge in `radius`), and at least one
// does. A thick line, a filled area or two wires crossing without a dot is
// none.
std::vector<Dot> find_dots(const Bitmap& ink, const Bitmap& dark, const RadiusMap& radius, double px_mm);
// Paper on the disc of every dot, so the wires through it thin and trace as
// wires rather than as the loops a blob thins into.
void erase_dots(Bitmap& ink, const std::vector<Dot>& dots);

// The traced paths that end at dots, joined through them. Each chain lists
// its steps in order: a path as 2 × its index, plus 1 when walked from its
// last pixel to its first; a dot's centre as -1 - the dot's index. Two ends
// meeting a dot from opposite sides (within 30°) are joined straight, the
// most nearly opposite first; an end left over runs on to the centre.
// `dots[k]` lists the dots chain k meets. `chain_of[i]` is the chain path i
// belongs to, -1 for a path no dot touches.
struct DotChains {
  std::vector<std::vector<int64_t>> chains;
  std::vector<std::vector<int32_t>> dots;
  std::vector<int32_t> chain_of;
};
DotChains chain_through_dots(const TracedPaths& paths, const std::vector<Dot>& dots);

// The tilt of a traced page: the dominant deviation from the nearest axis
// of its long straight runs (at least TILT_RUN_MM, within MAX_TILT_DEG),
// degrees in the raster (y down, positive turning from +x towards +y);
// nullopt when too few runs show it.
std::optional<double> measure_tilt(const TracedPaths& paths, double px_mm);

// Appends one segment per pair of consecutive points of every path of
// `paths`, in order, each path simplified at 0.9 pixels and classed by the
// median stroke width of its pixels (`radius`; rendered at `dpi`). `pix_x`, `pix_y`: position of pixel (0, 0) in the
// page's pixel grid. Fills prim.seg, sst and ssq. Wires that end at a dot
// of `dots` go on through it: two that meet it from opposite sides become
// one path through its centre, any other runs on to the centre; each dot
// goes into prim.junctions with the class most of its wires have.
void add_strokes(const TracedPaths& paths, const std::vector<Dot>& dots, const RadiusMap& radius, int dpi,
                 int pix_x, int pix_y, const PageGeom& geom, PagePrimitives& prim);

}  // namespace plotmill::scan_imp
