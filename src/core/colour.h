// Colour, name and lineweight mapping: how a PDF colour becomes an AutoCAD
// Color Index, a readable name and a DXF lineweight.
//
// Colours are RGB triples of integers 0..255. ACI is the AutoCAD Color Index
// (1..255 here; 7 draws black on light and white on dark backgrounds).
#pragma once

#include <array>
#include <string>
#include <utility>

namespace plotmill {

// The 24 standard DXF lineweights, hundredths of a millimetre, ascending.
inline constexpr int LINEWEIGHTS[24] = {0,  5,  9,  13, 15, 18,  20,  25,  30,  35,  40,  50,
                                        53, 60, 70, 80, 90, 100, 106, 120, 140, 158, 200, 211};

// Nearest ACI of a colour and whether it reproduces the colour exactly.
// Near-black (max <= 20) and near-white (min >= 245) give 7, exact only for
// pure black and white; otherwise the nearest palette entry by squared
// distance, the lowest index on ties. Results are cached for the process.
std::pair<int, bool> rgb_to_aci(const std::array<int, 3>& rgb);
// Readable name: a plain name for the 22 named colours ("Orange"), else the
// hue name, "_" and the hexadecimal triple ("DarkCyan_006464"). Only letters,
// digits and at most one underscore.
std::string colour_name(const std::array<int, 3>& rgb);
// Red in bits 16..23, green in 8..15, blue in 0..7.
inline int rgb_int(const std::array<int, 3>& rgb) { return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]; }
// The LINEWEIGHTS entry nearest to a stroke width in millimetres (>= 0); the
// smaller entry on ties.
int lineweight(double width_mm);
// The largest lineweight in millimetres: strokes wider than this cannot be
// drawn by a lineweight and are written as polylines of their width.
inline constexpr double MAX_LINEWEIGHT_MM = LINEWEIGHTS[23] / 100.0;

namespace detail {
// The standard 256-entry ACI palette as RGB triples (built once).
const std::array<std::array<int, 3>, 256>& aci_palette_rgb();
// Name from hue and lightness by the HLS model: "Gray", "DarkCyan",
// "LightRed", ...
std::string hue_name(const std::array<int, 3>& rgb);
}  // namespace detail

}  // namespace plotmill
