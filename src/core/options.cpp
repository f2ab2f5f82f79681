// Reading the options from the configuration: the flag rule, and the texts
// of the modes with their defaults when absent or null.
#include "core/options.h"

#include <cstdint>
#include <string>

namespace plotmill {
namespace {

// A text key's value, `fallback` when absent or null.
std::string text_of(const Json& config, const char* key, const char* fallback) {
  const auto it = config.find(key);
  // Null counts as absent here and yields the default, whereas flag() reads null as off.
  if (it == config.end() || it->is_null()) return fallback;
  // A value that is not text is turned into its JSON text, so 5 becomes "5"; it then matches no
  // mode name and takes the caller's branch for unknown texts.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

bool flag(const Json& config, const char* key) {
  // With no object to look in, every key counts as absent, hence on.
  if (!config.is_object()) return true;
  const auto it = config.find(key);
  if (it == config.end()) return true;
  const Json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Negative numbers are on too. An unsigned value beyond int64_t changes in the conversion but
  // cannot become 0, so the test still holds.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Only the length counts: the texts "0" and "false" are on.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Only false, 0, null and "" switch a step off; an array or object, even an
  // empty one, is a value given and counts as on.
  return true;
}

Options parse_options(const Json& config) {
  Options o;
  o.text = flag(config, "text");
  o.images = flag(config, "images");
  o.wide = flag(config, "wide");
  o.hidden = flag(config, "hidden");
  o.merge = flag(config, "merge");
  o.fills = flag(config, "fills");
  o.arcs = flag(config, "arcs");
  o.scan_skip_text = flag(config, "scan_skip_text");

  const std::string scan = text_of(config, "scan", "auto");
  // Only an absent or null key gives Auto; an unknown text such as "on" ends as Off.
  o.scan = scan == "auto" ? ScanMode::Auto : scan == "scan" ? ScanMode::Scan : ScanMode::Off;

  // A capability's own key wins over the profile; absent or null, the
  // profile decides.
  o.profile = profile_mode(text_of(config, "profile", "faithful")).value_or(Profile::Faithful);
  // Must follow the profile's parsing, since it picks the defaults of the capability keys below.
  const bool cad = o.profile == Profile::Cad;
  // The profile fills in for a missing key only. With profile "cad", no arc_fit gives Tolerant,
  // but an unknown arc_fit text gives Strict, the faithful value; the next two keys and plotter
  // work alike.
  o.arc_fit = arc_fit_mode(text_of(config, "arc_fit", cad ? "tolerant" : "strict")).value_or(ArcFitMode::Strict);
  o.drawn_text = drawn_text_mode(text_of(config, "drawn_text", cad ? "labels" : "keep")).value_or(DrawnText::Keep);
  o.text_align = text_align_mode(text_of(config, "text_align", cad ? "left" : "fit")).value_or(TextAlign::Fit);
  const auto deskew = config.find("deskew");
  // Read without flag(), because null must leave the choice to the profile instead of switching
  // deskewing off.
  o.deskew = deskew != config.end() && deskew->is_boolean() ? deskew->get<bool>() : cad;
  o.plotter = plotter_mode(text_of(config, "plotter", cad ? "objects" : "faithful")).value_or(PlotterMode::Faithful);

  o.units_text = text_of(config, "units", "mm");
  // An unknown unit does not fall back to millimetres: units becomes empty while units_text keeps
  // the text as given.
  if (o.units_text == "mm") o.units = Units::Mm;
  else if (o.units_text == "cm") o.units = Units::Cm;
  else if (o.units_text == "m") o.units = Units::M;
  else o.units = std::nullopt;

  o.layers_text = text_of(config, "layers", "auto");
  const std::string& l = o.layers_text;
  // An unknown text becomes Other rather than Auto, and layers_text still holds it for reporting.
  o.layers = l == "auto"          ? LayerMode::Auto
             : l == "pdf"         ? LayerMode::Pdf
             : l == "color"       ? LayerMode::Color
             : l == "color_width" ? LayerMode::ColorWidth
             : l == "single"      ? LayerMode::Single
                                  : LayerMode::Other;
  return o;
}

// Like the parsers below, matches exactly, case included, and leaves the fallback for nullopt to
// the caller.
std::optional<Profile> profile_mode(std::string_view text) {
  if (text == "faithful") return Profile::Faithful;
  if (text == "cad") return Profile::Cad;
  return std::nullopt;
}

std::optional<ArcFitMode> arc_fit_mode(std::string_view text) {
  if (text == "strict") return ArcFitMode::Strict;
  if (text == "tolerant") return ArcFitMode::Tolerant;
  return std::nullopt;
}

std::optional<DrawnText> drawn_text_mode(std::string_view text) {
  if (text == "keep") return DrawnText::Keep;
  if (text == "labels") return DrawnText::Labels;
  return std::nullopt;
}

std::optional<TextAlign> text_align_mode(std::string_view text) {
  if (text == "fit") return TextAlign::Fit;
  if (text == "left") return TextAlign::Left;
  return std::nullopt;
}

std::optional<PlotterMode> plotter_mode(std::string_view text) {
  if (text == "faithful") return PlotterMode::Faithful;
  if (text == "objects") return PlotterMode::Objects;
  return std::nullopt;
}

const char* units_name(Units u) {
  switch (u) {
    case Units::Mm: return "mm";
    case Units::Cm: return "cm";
    case Units::M: return "m";
  }
  // Reached only by a value outside the enumerators.
  return "mm";
}

}  // namespace plotmill
