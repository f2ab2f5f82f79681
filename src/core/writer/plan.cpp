// The layer plan of a page: layers, linetypes, colours and units, and the
// attribute tags each style's entities carry.
#include "core/failure.h"
#include "core/page_geom.h"
#include "core/rounding.h"
#include "core/writer/internal.h"

#include "core/colour.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace plotmill {

using writer_detail::unit_value;

// Settles units and scale first, as dash lengths need `k`, then walks styles, fills, texts and
// images, registering layers on the way. `style_attr`, `fill_layer` and `image_layer` each get one
// entry per input item in input order, so an item's index finds its entry.
Plan::Plan(const std::vector<Style>& styles, const Options& opts, const std::vector<Fill>& fills,
           const std::vector<TextItem>& texts, const std::vector<ImageItem>& images) {
  if (!opts.units) throw Failure(INVALID_VALUE, "units: " + opts.units_text);
  units = units_name(*opts.units);
  const double* div = unit_value(UNIT_DIV, units);
  const double scale = opts.scale;
  // A zero, negative or infinite scale would write a collapsed, mirrored or
  // unreadable drawing.
  if (!std::isfinite(scale) || scale <= 0) throw Failure(INVALID_VALUE, "scale: " + Json(scale).dump());
  k = scale / *div;
  // Takes grid units straight to drawing units: v * ku is (v / Q) * k.
  ku = k / static_cast<double>(Q);
  prec = *unit_value(PREC, units);
  text_left = opts.text_align == TextAlign::Left;

  // An unknown mode is handled as colour and width but reported as given.
  LayerMode lm = opts.layers;
  mode = opts.layers_text;
  // Auto picks the document's own layers as soon as one style names one; `mode` then reports the
  // choice made.
  if (lm == LayerMode::Auto) {
    const bool any = std::any_of(styles.begin(), styles.end(), [](const Style& s) { return !s.layer.empty(); });
    lm = any ? LayerMode::Pdf : LayerMode::ColorWidth;
    mode = any ? "pdf" : "color_width";
  }
  const bool pdf = lm == LayerMode::Pdf, color = lm == LayerMode::Color, single = lm == LayerMode::Single;

  style_attr.reserve(styles.size());
  for (const Style& s : styles) {
    StyleAttr a;
    const auto [aci, exact] = rgb_to_aci(s.rgb);
    a.aci = aci;
    // The RGB value is kept only where the ACI is not an exact match.
    if (!exact) a.tc = rgb_int(s.rgb);
    a.lw = lineweight(s.width_mm);
    if (s.dash_mm && !s.dash_mm->empty()) {
      std::vector<double> pat;
      pat.reserve(s.dash_mm->size());
      // Rounded after scaling, so that patterns equal to 6 decimals meet under one key and share a
      // linetype.
      for (double d : *s.dash_mm) pat.push_back(round_to(d * k, 6));
      auto it = ltype_of.find(pat);
      if (it == ltype_of.end()) {
        std::string name = "PDF_DASH_" + std::to_string(ltypes.size() + 1);
        // Copies `pat` and `name`, so it must come before the `emplace` that moves them away.
        ltypes.push_back({name, pat});
        it = ltype_of.emplace(std::move(pat), std::move(name)).first;
      }
      a.ltype = it->second;
    }
    const std::string cname = colour_name(s.rgb);
    // Tested before the modes, so glyph strokes go to their own layer in every mode.
    if (s.glyphs) {
      // The strokes of drawn labels, kept to compare with their texts: on a
      // layer of their own, switched off.
      a.layer = "PDF_GLYPHS";
      // Colour 7 and lineweight -3 (the default) are neutral layer settings; the style's own
      // values go on its entities, hence `is_explicit`.
      layer(a.layer, 7, std::nullopt, -3, true);
      a.is_explicit = true;
    } else if (pdf) {
      a.layer = s.layer.empty() ? "PDF_" + cname : layer_safe(s.layer);
      layer(a.layer, 7, std::nullopt, -3);
      a.is_explicit = true;
    } else if (color) {
      a.layer = layer_safe(cname);
      // The layer holds the colour here, so the style stays non-explicit and its entities inherit
      // it.
      layer(a.layer, a.aci, a.tc, -3);
    } else if (single) {
      a.layer = "PDF_GEOMETRY";
      layer(a.layer, 7, std::nullopt, -3);
      a.is_explicit = true;
    } else if (s.wide) {
      // The width lives on the entities: one layer per colour.
      a.layer = layer_safe(cname);
      layer(a.layer, a.aci, a.tc, -3);
      a.lw = -3;
    } else {
      char buf[32];
      // `a.lw` is in hundredths of a millimetre: 25 gives the suffix "_0.25".
      std::snprintf(buf, sizeof buf, "_%.2f", a.lw / 100.0);
      a.layer = layer_safe(cname + buf);
      layer(a.layer, a.aci, a.tc, a.lw);
    }
    style_attr.push_back(std::move(a));
  }

  fill_layer.reserve(fills.size());
  for (const Fill& f : fills) {
    std::string name;
    // In Pdf mode a fill without a layer still falls through to a HATCH_ name made from its
    // colour.
    if (pdf && !f.layer.empty()) name = layer_safe(f.layer.str());
    else if (single) name = "PDF_HATCH";
    else name = layer_safe("HATCH_" + colour_name(f.rgb));
    const auto [aci, exact] = rgb_to_aci(f.rgb);
    if (pdf) layer(name, 7, std::nullopt, -3);
    else layer(name, aci, exact ? std::nullopt : std::optional<int>(rgb_int(f.rgb)), -3);
    fill_layer.push_back(std::move(name));
  }

  // Made whenever there is text, as `EntityWriter::text_head` falls back to this name.
  if (!texts.empty()) layer("PDF_TEXT", 7, std::nullopt, -3);
  image_layer.reserve(images.size());
  for (const ImageItem& im : images) {
    std::string name = layer_safe(im.layer.value_or("PDF_IMAGES"));
    layer(name, 7, std::nullopt, -3);
    image_layer.push_back(std::move(name));
  }
}

// The first call for a name wins: later ones with another colour, lineweight or `off` change
// nothing. The index stores positions, which stay valid as `layers` grows.
void Plan::layer(const std::string& name, int aci, std::optional<int> tc, int lw, bool off) {
  if (layer_index_.count(name)) return;
  layer_index_.emplace(name, layers.size());
  layers.push_back({name, aci, tc, lw, off});
}

// Gives null for an unknown name. The pointer leads into `layers` and holds only until that vector
// grows.
const PlanLayer* Plan::find_layer(std::string_view name) const {
  auto it = layer_index_.find(std::string(name));
  return it == layer_index_.end() ? nullptr : &layers[it->second];
}

// Uses the layer name as planned, whereas `EntityWriter` passes one fitted to the file's encoding.
// Throws for an id outside `style_attr`.
std::string Plan::ent_attrs(int64_t style_id, bool truecolor, bool lw) const {
  if (style_id < 0 || static_cast<size_t>(style_id) >= style_attr.size())
    throw Failure(INVALID_VALUE, "unknown style id " + std::to_string(style_id));
  const StyleAttr& a = style_attr[static_cast<size_t>(style_id)];
  dxf::TagCollector out;
  writer_detail::style_tags(out, a, a.layer, truecolor, lw);
  return out.text();
}

}  // namespace plotmill
