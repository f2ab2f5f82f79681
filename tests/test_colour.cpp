// Colour, name and lineweight mapping, and layer names.
#include "core/colour.h"
#include "core/writer.h"

#include <gtest/gtest.h>

#include <string>

namespace plotmill {
namespace {

using Rgb3 = std::array<int, 3>;

TEST(RgbToAci, NearBlackWhiteAndExactMatches) {
  struct Case {
    Rgb3 rgb;
    int aci;
    bool exact;
  };
  const Case cases[] = {
      {{0, 0, 0}, 7, true},         {{255, 255, 255}, 7, true},  {{10, 10, 10}, 7, false},
      {{250, 250, 250}, 7, false},  {{20, 20, 0}, 7, false},     {{245, 255, 250}, 7, false},
      {{255, 0, 0}, 1, true},       {{0, 0, 255}, 5, true},      {{255, 255, 0}, 2, true},
      {{128, 128, 128}, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.rgb));
    const auto [aci, exact] = rgb_to_aci(c.rgb);
    EXPECT_EQ(aci, c.aci);
    EXPECT_EQ(exact, c.exact);
  }
  // The sample's light-blue room fill: the nearest entry is the light grey
  // 254, so R12 and R2000 files show it light rather than black or white.
  EXPECT_EQ(rgb_to_aci({204, 224, 255}), std::make_pair(254, false));
  EXPECT_EQ(rgb_to_aci({165, 0, 0}), std::make_pair(12, true));
  // Just above the near-black bound: searched, so not index 7.
  const auto [aci, exact] = rgb_to_aci({21, 0, 0});
  EXPECT_NE(aci, 7);
  EXPECT_FALSE(exact);
}

// Every palette colour outside the near-black and near-white bands maps back
// to itself, exactly, at its lowest index.
TEST(RgbToAci, PaletteRoundTrip) {
  const auto& pal = detail::aci_palette_rgb();
  for (int i = 1; i < 256; ++i) {
    const Rgb3 c = pal[i];
    const int mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
    if (mx <= 20 || mn >= 245) continue;
    int first = i;
    for (int j = 1; j < i; ++j)
      if (pal[j] == c) { first = j; break; }
    const auto [aci, exact] = rgb_to_aci(c);
    EXPECT_EQ(aci, first) << "index " << i;
    EXPECT_TRUE(exact) << "index " << i;
  }
}

TEST(ColourName, NamedAndHueNames) {
  const std::pair<Rgb3, const char*> cases[] = {
      {{0, 100, 100}, "DarkCyan_006464"}, {{200, 100, 50}, "Orange_C86432"},
      {{10, 10, 10}, "Black_0A0A0A"},     {{120, 120, 130}, "Gray_787882"},
      {{255, 200, 200}, "LightRed_FFC8C8"}, {{255, 0, 10}, "Red_FF000A"},
      {{255, 128, 0}, "Orange"},          {{0, 0, 0}, "Black"},
      {{64, 64, 64}, "DarkGray"},         {{250, 250, 250}, "White_FAFAFA"},
      {{100, 100, 100}, "DarkGray_646464"}, {{200, 200, 200}, "LightGray_C8C8C8"},
      {{0, 0, 200}, "Blue_0000C8"},       {{150, 0, 150}, "DarkMagenta_960096"}, {{120, 0, 200}, "Purple_7800C8"},
  };
  for (const auto& [rgb, name] : cases) EXPECT_EQ(colour_name(rgb), name) << testing::PrintToString(rgb);
}

TEST(RgbInt, Packing) {
  EXPECT_EQ(rgb_int({200, 100, 50}), 13132850);
  EXPECT_EQ(rgb_int({255, 255, 255}), 0xFFFFFF);
  EXPECT_EQ(rgb_int({0, 0, 1}), 1);
}

TEST(Lineweight, NearestWithTiesToTheSmaller) {
  const std::pair<double, int> cases[] = {
      {0.0, 0},    {0.025, 0},  {0.165, 15}, {0.07, 9},  {0.25, 25},
      {0.35, 35},  {1.06, 106}, {2.11, 211}, {2.5, 211}, {0.5, 50},
  };
  for (const auto& [w, lw] : cases) EXPECT_EQ(lineweight(w), lw) << w;
}

TEST(LayerSafe, Names) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c", "a_b_c"},
      {"<>/\\\":;?*|=`,", "_____________"},
      {"   ", "0"},
      {"", "0"},
      {"  Walls  ", "Walls"},
      {"Mur \xC3\xA9tage", "Mur \xC3\xA9tage"},
      // A line feed inside a name would break the file's group structure.
      {"a\nb", "a_b"},
      {"\tlead", "lead"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(layer_safe(in), out) << in;
  EXPECT_EQ(layer_safe(std::string(300, 'x')), std::string(250, 'x'));
  // The cut counts characters, not bytes, and may leave a trailing blank.
  std::string accents;
  for (int i = 0; i < 260; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(layer_safe(accents).size(), 500u);
  EXPECT_EQ(layer_safe(std::string(249, 'x') + " y"), std::string(249, 'x') + " ");
}

}  // namespace
}  // namespace plotmill
