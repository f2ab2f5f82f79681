// The ACI of a colour is the nearest palette entry by squared RGB distance
// (near-black and near-white are 7), cached per colour for the process; a
// lineweight is the nearest of the standard ones.
#include "core/colour.h"

#include "platform/dxfdoc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace plotmill {

namespace detail {

const std::array<std::array<int, 3>, 256>& aci_palette_rgb() {
  static const std::array<std::array<int, 3>, 256> palette = [] {
    std::array<std::array<int, 3>, 256> p{};
    // The table packs red, green and blue into bits 16..23, 8..15 and 0..7. A throw may leave p
    // half filled, which is why it is cleared before the fallback entries are set.
    try {
      const auto& table = dxf::aci_palette();
      for (size_t i = 0; i < p.size(); ++i)
        p[i] = {int((table[i] >> 16) & 0xFF), int((table[i] >> 8) & 0xFF), int(table[i] & 0xFF)};
      return p;
    } catch (...) {
    }
    // Without the standard table: the nine basic indices, black elsewhere.
    p = {};
    p[1] = {255, 0, 0};
    p[2] = {255, 255, 0};
    p[3] = {0, 255, 0};
    p[4] = {0, 255, 255};
    p[5] = {0, 0, 255};
    p[6] = {255, 0, 255};
    p[7] = {255, 255, 255};
    p[8] = {128, 128, 128};
    p[9] = {192, 192, 192};
    return p;
  }();
  return palette;
}

// Takes hue, lightness and saturation from the triple, settles the greys first, then looks the hue
// up by degrees and prefixes Dark or Light. For {0, 100, 100} the hue is 180 degrees and the
// lightness 0.196, giving "DarkCyan".
std::string hue_name(const std::array<int, 3>& rgb) {
  const double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double l = (mx + mn) / 2.0;
  double h = 0.0, s = 0.0;
  // Equal channels would make the divisors below zero; they keep h = s = 0 and end among the
  // greys.
  if (mx != mn) {
    const double range = mx - mn;
    s = l <= 0.5 ? range / (mx + mn) : range / (2.0 - mx - mn);
    const double rc = (mx - r) / range, gc = (mx - g) / range, bc = (mx - b) / range;
    if (r == mx) h = bc - gc;
    else if (g == mx) h = 2.0 + rc - bc;
    else h = 4.0 + gc - rc;
    // Hues between magenta and red come out negative; subtracting the floor wraps them into 0..1.
    // {255, 0, 128} gives -0.083, then 0.917, or 330.1 degrees: "Pink".
    h = h / 6.0 - std::floor(h / 6.0);
  }
  const int spread = std::max({rgb[0], rgb[1], rgb[2]}) - std::min({rgb[0], rgb[1], rgb[2]});
  // Saturation alone misleads near black and white: {10, 0, 0} has s = 1, yet its channel spread
  // of 10 makes it "Black".
  if (s < 0.15 || spread < 24) {
    if (l < 0.12) return "Black";
    if (l > 0.92) return "White";
    if (l < 0.4) return "DarkGray";
    if (l > 0.7) return "LightGray";
    return "Gray";
  }
  struct HueRow {
    double limit;  // degrees, exclusive
    const char* name;
  };
  // The first limit above the hue wins, so the rows must stay ascending. Red appears twice because
  // it spans the wrap at 360 degrees.
  static constexpr HueRow HUES[] = {{15, "Red"},    {40, "Orange"},  {65, "Yellow"},
                                    {90, "Lime"},   {150, "Green"},  {175, "Teal"},
                                    {200, "Cyan"},  {245, "Blue"},   {285, "Purple"},
                                    {330, "Magenta"}, {350, "Pink"}, {361, "Red"}};
  const double deg = h * 360.0;
  std::string name = "Red";
  for (const auto& row : HUES)
    if (row.limit > deg) { name = row.name; break; }
  if (l < 0.3) return "Dark" + name;
  if (l > 0.75) return "Light" + name;
  return name;
}

}  // namespace detail

namespace {

struct NamedColour {
  const char* name;
  std::array<int, 3> rgb;
};
// Matched on the exact triple only; a colour one step away gets a hue name with its hexadecimal
// suffix.
constexpr NamedColour NAMED[] = {
    {"Black", {0, 0, 0}},         {"White", {255, 255, 255}},     {"Red", {255, 0, 0}},
    {"Yellow", {255, 255, 0}},    {"Green", {0, 255, 0}},         {"Cyan", {0, 255, 255}},
    {"Blue", {0, 0, 255}},        {"Magenta", {255, 0, 255}},     {"Orange", {255, 128, 0}},
    {"Purple", {128, 0, 128}},    {"DarkGreen", {0, 128, 0}},     {"Navy", {0, 0, 128}},
    {"Maroon", {128, 0, 0}},      {"Olive", {128, 128, 0}},       {"Teal", {0, 128, 128}},
    {"Gray", {128, 128, 128}},    {"LightGray", {192, 192, 192}}, {"DarkGray", {64, 64, 64}},
    {"Brown", {150, 75, 0}},      {"Pink", {255, 160, 200}},      {"SkyBlue", {90, 170, 255}},
    {"Lime", {160, 255, 0}},
};

}  // namespace

std::pair<int, bool> rgb_to_aci(const std::array<int, 3>& rgb) {
  // The process-wide cache: one palette search per distinct colour.
  static std::map<std::array<int, 3>, std::pair<int, bool>> cache;
  if (auto it = cache.find(rgb); it != cache.end()) return it->second;
  std::pair<int, bool> res;
  const int mx = std::max({rgb[0], rgb[1], rgb[2]}), mn = std::min({rgb[0], rgb[1], rgb[2]});
  if (mx <= 20 || mn >= 245) {
    const bool exact = (mx == 0) || (mn == 255 && mx == 255);
    res = {7, exact};
  } else {
    const auto& pal = detail::aci_palette_rgb();
    int best = 7;
    // Starts above the largest possible distance, 3 * 255 * 255 = 195075, so the first entry tried
    // always replaces it. Index 0 is left out of the search.
    int64_t best_d = 1000000000;
    for (int i = 1; i < 256; ++i) {
      int64_t d = 0;
      for (int c = 0; c < 3; ++c) {
        const int64_t e = int64_t(rgb[c]) - pal[i][c];
        d += e * e;
      }
      // The strict comparison keeps the lowest index when distances are equal.
      if (d < best_d) { best_d = d; best = i; }
    }
    res = {best, best_d == 0};
  }
  cache.emplace(rgb, res);
  return res;
}

std::string colour_name(const std::array<int, 3>& rgb) {
  for (const auto& n : NAMED)
    if (n.rgb == rgb) return n.name;
  char hex[16];
  // The suffix keeps different colours apart when they share a hue name; the masks hold each
  // channel to two digits.
  std::snprintf(hex, sizeof hex, "_%02X%02X%02X", rgb[0] & 0xFF, rgb[1] & 0xFF, rgb[2] & 0xFF);
  return detail::hue_name(rgb) + hex;
}

// Compares in hundredths of a millimetre: 0.28 mm becomes 28, which is 3 from 25 and 2 from 30, so
// 30 is returned. Widths beyond the table give its last entry, 211.
int lineweight(double width_mm) {
  const double v = width_mm * 100.0;
  int best = LINEWEIGHTS[0];
  double best_d = std::abs(v - best);
  for (int w : LINEWEIGHTS) {
    const double d = std::abs(v - w);
    if (d < best_d) { best_d = d; best = w; }
  }
  return best;
}

}  // namespace plotmill
