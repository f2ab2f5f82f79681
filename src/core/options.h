// Options of a conversion as the stages read them. The driver parses the
// configuration once into this record (parse_options) and fills in the
// page's drawing scale; stages only read it.
//
// Flags follow the configuration's rule: absent means on; false, 0, null and
// the empty text mean off; any other value means on.
#pragma once

#include "platform/jsonl.h"

#include <optional>
#include <string>
#include <string_view>

namespace plotmill {

enum class Units { Mm, Cm, M };

// Layer modes of the layer plan. Other: a value the plan does not know,
// handled like ColorWidth and reported as given.
enum class LayerMode { Auto, Pdf, Color, ColorWidth, Single, Other };

// Auto: scan vectorisation for pages classified as scans; Scan: for every
// page; Off: never (any other value of `scan`).
enum class ScanMode { Auto, Scan, Off };

// How the curve stage looks for arcs. Strict: an arc must turn the same way
// at every vertex and turn enough from its first four points on, so finely
// divided or grid-quantised arcs stay polylines. Tolerant: circular Béziers
// are flattened on their own circle and runs are segmented into lines and
// arcs by least-squares fits that allow for the noise of the PDF's
// coordinate grid.
enum class ArcFitMode { Strict, Tolerant };

// What the DXF is made to be. Faithful: the ink of the sheet as the
// conversion has always written it. Cad: every reconstruction that makes the
// result more like native CAD work is switched on (the tolerant arc fit,
// texts from drawn labels, left-aligned texts, the deskewing of scans). Each
// such capability keeps a key of its own, which wins over the profile when
// the configuration gives it.
enum class Profile { Faithful, Cad };

// What becomes of text a page draws as strokes. Keep: the strokes are
// written as they are drawn. Labels: where the page also paints each text
// invisibly, the strokes that draw it become a TEXT, and the strokes go to a
// layer of their own that is switched off.
enum class DrawnText { Keep, Labels };

// How texts are placed. Fit: between the two ends of their baseline, which
// squeezes a text when it is edited. Left: from the start of the baseline
// with their measured width factor; the lines of one paragraph are one
// multi-line text where the release has one.
enum class TextAlign { Fit, Left };

// How the fills a plotter prints in place of CAD objects come back.
// Faithful: wide pieces join only when painted within a few paint orders
// of each other, and every other fill stays a fill as painted. Objects: a
// wide polyline's pieces also join across the discs a plotter paints at its
// round joints, which go into it.
enum class PlotterMode { Faithful, Objects };

struct Options {
  bool text = true;
  bool images = true;
  bool wide = true;
  bool hidden = true;
  bool merge = true;
  bool fills = true;
  bool arcs = true;
  bool scan_skip_text = true;
  ScanMode scan = ScanMode::Auto;
  Profile profile = Profile::Faithful;
  ArcFitMode arc_fit = ArcFitMode::Strict;
  DrawnText drawn_text = DrawnText::Keep;
  TextAlign text_align = TextAlign::Fit;
  // A scan's tilt is measured and its vectors turned back by it.
  bool deskew = false;
  PlotterMode plotter = PlotterMode::Faithful;
  // Drawing units; absent when the configuration names others, which fails
  // every page. `units_text` is the value as given ("mm" when absent).
  std::optional<Units> units = Units::Mm;
  std::string units_text = "mm";
  // Layer mode and its text as given ("auto" when absent).
  LayerMode layers = LayerMode::Auto;
  std::string layers_text = "auto";
  // The page's drawing scale (100 for 1:100), set by the driver per page.
  double scale = 1.0;
};

// The stages' options of a configuration object (keys whose types the
// caller has checked: `units`, `layers` and `scan` texts or null, `deskew`
// a boolean or null). `scale`
// is left at 1. Never throws for such an object.
Options parse_options(const Json& config);

// Truth value of a configuration flag: absent is true; false, 0, null and the
// empty text are false; anything else is true.
bool flag(const Json& config, const char* key);

// The profile named by a `profile` text ("faithful", "cad"); nullopt for any
// other text.
std::optional<Profile> profile_mode(std::string_view text);

// The mode named by an `arc_fit` text ("strict", "tolerant"); nullopt for
// any other text.
std::optional<ArcFitMode> arc_fit_mode(std::string_view text);

// The handling named by a `drawn_text` text ("keep", "labels"); nullopt for
// any other text.
std::optional<DrawnText> drawn_text_mode(std::string_view text);

// The placement named by a `text_align` text ("fit", "left"); nullopt for
// any other text.
std::optional<TextAlign> text_align_mode(std::string_view text);

// The mode named by a `plotter` text ("faithful", "objects"); nullopt for
// any other text.
std::optional<PlotterMode> plotter_mode(std::string_view text);

// "mm", "cm", "m".
const char* units_name(Units u);

}  // namespace plotmill
