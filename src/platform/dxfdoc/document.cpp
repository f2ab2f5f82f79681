// The document model: releases, the skeleton every file needs, header
// variables, symbol tables, hatches, pictures and the handle generator.
#include "platform/dxfdoc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace dxf {

namespace {

// Non-negative lineweights add_layer accepts, in hundredths of a millimetre. They are matched
// exactly and never rounded, so 25 passes and 26 is refused. The search is linear, so the order
// carries no meaning.
constexpr int STD_LINEWEIGHTS[] = {0,  5,  9,  13, 15, 18,  20,  25,  30,  35,  40,  50,
                                   53, 60, 70, 80, 90, 100, 106, 120, 140, 158, 200, 211};

// Raster units of RASTERVARIABLES (group 72) by name.
constexpr std::pair<std::string_view, int> RASTER_UNITS[] = {
    {"none", 0}, {"mm", 1}, {"cm", 2}, {"m", 3}, {"km", 4},
    {"in", 5},   {"ft", 6}, {"yd", 7}, {"mi", 8}};

// Folds only the letters a to z, independent of locale. Bytes of multi-byte UTF-8 characters must
// match exactly, so names that differ only in the case of an accented letter count as two names.
// This comparison decides uniqueness for symbol names, header variables and image keys alike.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

// Linear search giving the first match, or null. The pointer goes into the vector itself, so a
// later push_back on that vector can leave it dangling.
template <class T>
const T* find_named(const std::vector<T>& v, std::string_view name) {
  for (const T& e : v)
    if (iequal(e.name, name)) return &e;
  return nullptr;
}

// Symbol table names: not empty, no control character, none of the
// characters CAD programs reserve for wildcards and paths.
void check_name(std::string_view name, const char* what) {
  if (name.empty()) throw Error(std::string(what) + ": empty name");
  // Reading bytes as unsigned keeps UTF-8 bytes above 127 out of the control range, so non-ASCII
  // names pass. The c < 32 test has to come before strchr, which would otherwise match a zero byte
  // against the terminator of its own string.
  for (unsigned char c : name)
    if (c < 32 || std::strchr("<>/\\\":;?*|=`", c) != nullptr)
      throw Error(std::string(what) + ": invalid name '" + std::string(name) + "'");
}

// The layer that add_hatch and add_image create for an unknown layer name; apart from the name it
// keeps the defaults of the struct. Its handle stays 0 until add_layer gives it one.
Layer default_layer(const std::string& name) {
  Layer l;
  l.name = name;
  return l;
}

bool finite(Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool finite(Vec3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// The longest 64-bit value, the minimum with its sign, takes 20 characters, so 24 always suffice
// and the result of to_chars needs no error check. The text has no terminator; r.ptr marks its
// end.
std::string int_text(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

const char* acadver(Release r) {
  // Without a default label a compiler can warn when a new Release value has no case here.
  switch (r) {
    case Release::R2000: return "AC1015";
    case Release::R2004: return "AC1018";
    case Release::R2007: return "AC1021";
    case Release::R2010: return "AC1024";
    case Release::R2013: return "AC1027";
    case Release::R2018: return "AC1032";
  }
  // Reached only by a value outside the enumeration. release_name falls back to the same release,
  // so the two stay consistent.
  return "AC1024";
}

const char* release_name(Release r) {
  switch (r) {
    case Release::R2000: return "R2000";
    case Release::R2004: return "R2004";
    case Release::R2007: return "R2007";
    case Release::R2010: return "R2010";
    case Release::R2013: return "R2013";
    case Release::R2018: return "R2018";
  }
  return "R2010";
}

// ------------------------------------------------------------------- document

Document::Document(Release r) : release_(r) {
  // The symbol tables and the root dictionary get the low handles that CAD
  // programs give them; everything else follows from 0x10.
  tbl_block_record_ = 0x1;
  tbl_layer_ = 0x2;
  tbl_style_ = 0x3;
  tbl_ltype_ = 0x5;
  tbl_view_ = 0x6;
  tbl_ucs_ = 0x7;
  tbl_vport_ = 0x8;
  tbl_appid_ = 0x9;
  tbl_dimstyle_ = 0xA;
  root_dict_ = 0xC;
  dict_group_ = 0xD;
  // The fixed handles above all lie below 0x10, so the generator can never give one of them out
  // again.
  next_handle_ = 0x10;

  // The order of the new_handle() calls from here on fixes the skeleton's handles: the viewport
  // gets 0x10, the linetypes 0x11 to 0x13, layer "0" 0x16, the model space record 0x1A, and
  // dict_plotsettings_ comes last with 0x25. The first handle free for additions is 0x26.
  // Inserting or moving a call shifts all that follow.
  vport_active_ = new_handle();
  for (const char* name : {"ByBlock", "ByLayer", "Continuous"}) {
    Linetype lt{name, std::string_view(name) == "Continuous" ? "Solid line" : "", {}, new_handle()};
    linetypes_.push_back(std::move(lt));
  }
  dict_plotstyle_ = new_handle();
  placeholder_normal_ = new_handle();
  // Pushed directly, without the checks of add_layer. The values are positional, so they must
  // follow the field order of Layer; the same holds for TextStyle below.
  layers_.push_back(Layer{"0", 7, std::nullopt, LW_DEFAULT, "Continuous", new_handle()});
  styles_.push_back(TextStyle{"Standard", "txt", 0, 1, new_handle()});
  appid_acad_ = new_handle();
  dimstyle_std_ = new_handle();
  ms_record_ = new_handle();
  ps_record_ = new_handle();
  ms_block_ = new_handle();
  ms_endblk_ = new_handle();
  ps_block_ = new_handle();
  ps_endblk_ = new_handle();
  dict_layout_ = new_handle();
  layout_model_ = new_handle();
  layout_1_ = new_handle();
  dict_mlinestyle_ = new_handle();
  mlinestyle_std_ = new_handle();
  dict_plotsettings_ = new_handle();

  auto i = [](int64_t v) { return int_text(v); };
  auto d = [](double v) { return real_text(v); };
  // Header variables in the order they are stored. The extents and limits repeat the initial
  // values of ext_min_, ext_max_, lim_min_ and lim_max_, such as 420 by 297, so a change to one
  // side needs the same change to the other. $HANDSEED has no tags yet because its value is known
  // only when serialising; the entry holds its place.
  const std::vector<std::pair<const char*, std::vector<std::pair<int, std::string>>>> defaults = {
      {"$ACADVER", {{1, acadver(r)}}},
      {"$DWGCODEPAGE", {{3, "ANSI_1252"}}},
      {"$INSBASE", {{10, d(0)}, {20, d(0)}, {30, d(0)}}},
      {"$EXTMIN", {{10, d(0)}, {20, d(0)}, {30, d(0)}}},
      {"$EXTMAX", {{10, d(0)}, {20, d(0)}, {30, d(0)}}},
      {"$LIMMIN", {{10, d(0)}, {20, d(0)}}},
      {"$LIMMAX", {{10, d(420)}, {20, d(297)}}},
      {"$ORTHOMODE", {{70, i(0)}}},
      {"$REGENMODE", {{70, i(1)}}},
      {"$FILLMODE", {{70, i(1)}}},
      {"$QTEXTMODE", {{70, i(0)}}},
      {"$MIRRTEXT", {{70, i(0)}}},
      {"$LTSCALE", {{40, d(1)}}},
      {"$ATTMODE", {{70, i(1)}}},
      {"$TEXTSIZE", {{40, d(2.5)}}},
      {"$TRACEWID", {{40, d(1)}}},
      {"$TEXTSTYLE", {{7, "Standard"}}},
      {"$CLAYER", {{8, "0"}}},
      {"$CELTYPE", {{6, "ByLayer"}}},
      {"$CECOLOR", {{62, i(256)}}},
      {"$CELTSCALE", {{40, d(1)}}},
      {"$DIMSTYLE", {{2, "Standard"}}},
      {"$LUNITS", {{70, i(2)}}},
      {"$LUPREC", {{70, i(4)}}},
      {"$AUNITS", {{70, i(0)}}},
      {"$AUPREC", {{70, i(0)}}},
      {"$PDMODE", {{70, i(0)}}},
      {"$PDSIZE", {{40, d(0)}}},
      {"$PLINEWID", {{40, d(0)}}},
      {"$TILEMODE", {{70, i(1)}}},
      {"$HANDSEED", {}},
      {"$MEASUREMENT", {{70, i(1)}}},
      {"$CELWEIGHT", {{370, i(LW_BYLAYER)}}},
      {"$LWDISPLAY", {{290, i(0)}}},
      {"$INSUNITS", {{70, i(4)}}},
      {"$PSTYLEMODE", {{290, i(1)}}},
      {"$PSLTSCALE", {{70, i(1)}}},
      {"$EXTNAMES", {{290, i(1)}}},
  };
  // Fills header_ directly because set_var refuses the three variables the document keeps for
  // itself.
  for (const auto& [name, tags] : defaults) header_.push_back(HeaderVar{name, tags});
}

// Every set_header overload ends here. All checks run before header_ is touched, so a refused call
// changes nothing.
void Document::set_var(std::string_view name,
                       std::vector<std::pair<int, std::string>> tags) {
  // A lone "$" is refused too: the size test demands at least one character after it. The rest of
  // the name then goes through the symbol name rules.
  if (name.size() < 2 || name[0] != '$') throw Error("header variable without '$': " + std::string(name));
  check_name(name.substr(1), "header variable");
  if (iequal(name, "$ACADVER") || iequal(name, "$DWGCODEPAGE") || iequal(name, "$HANDSEED"))
    throw Error(std::string(name) + " is kept by the document");
  // Codes 0 and 9 start a new section entry or variable: a value under them
  // would break the header's structure.
  for (auto& [code, value] : tags)
    if (code <= 0 || code == 9 || code == 999 || code > 1071)
      throw Error("invalid group code " + std::to_string(code) + " for " + std::string(name));
  // Replacing keeps the position and the spelling first stored: setting "$ltscale" updates the
  // "$LTSCALE" entry. The new tags replace the old ones as a whole, so a point set over a single
  // value leaves nothing of it behind.
  for (HeaderVar& v : header_)
    if (iequal(v.name, name)) {
      v.tags = std::move(tags);
      return;
    }
  header_.push_back(HeaderVar{std::string(name), std::move(tags)});
}

void Document::set_header(std::string_view name, int code, int64_t value) {
  set_var(name, {{code, int_text(value)}});
}
void Document::set_header(std::string_view name, int code, double value) {
  set_var(name, {{code, real_text(value)}});
}
void Document::set_header(std::string_view name, int code, std::string_view value) {
  // DXF is read line by line in pairs of code and value, so a break inside a value would make its
  // remainder pass for a group code.
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw Error("line break in header variable " + std::string(name));
  set_var(name, {{code, std::string(value)}});
}
void Document::set_header(std::string_view name, Vec2 p) {
  set_var(name, {{10, real_text(p.x)}, {20, real_text(p.y)}});
}
void Document::set_header(std::string_view name, Vec3 p) {
  set_var(name, {{10, real_text(p.x)}, {20, real_text(p.y)}, {30, real_text(p.z)}});
}

const HeaderVar* Document::header(std::string_view name) const {
  return find_named(header_, name);
}

const TextStyle& Document::add_text_style(std::string_view name, std::string_view font) {
  check_name(name, "text style");
  // The handle is drawn only after the last check, so a refused style uses none. The other add
  // methods keep this order as well.
  if (text_style(name)) throw Error("text style exists: " + std::string(name));
  if (font.empty() || font.find_first_of("\r\n") != std::string_view::npos)
    throw Error("text style " + std::string(name) + ": invalid font file");
  styles_.push_back(TextStyle{std::string(name), std::string(font), 0, 1, new_handle()});
  return styles_.back();
}

const Linetype& Document::add_linetype(std::string_view name, std::string_view description,
                                       std::span<const double> elements) {
  check_name(name, "linetype");
  if (linetype(name)) throw Error("linetype exists: " + std::string(name));
  if (description.find_first_of("\r\n") != std::string_view::npos)
    throw Error("linetype " + std::string(name) + ": line break in description");
  // The sum uses absolute values because gaps are negative: 12, -6, 0, -6 gives 24, whereas a
  // plain sum would give 0.
  double total = 0;
  for (double e : elements) {
    if (!std::isfinite(e)) throw Error("linetype " + std::string(name) + ": non-finite element");
    total += std::fabs(e);
  }
  // Refuses a pattern made only of dots, such as 0, 0, which would have no length to repeat over.
  // An empty pattern skips the test and stands for a solid line.
  if (!elements.empty() && !(total > 0))
    throw Error("linetype " + std::string(name) + ": pattern of length 0");
  linetypes_.push_back(Linetype{std::string(name), std::string(description),
                                std::vector<double>(elements.begin(), elements.end()),
                                new_handle()});
  return linetypes_.back();
}

const Layer& Document::add_layer(const Layer& layer) {
  check_name(layer.name, "layer");
  // The parameter hides the lookup method of the same name, hence this->.
  if (this->layer(layer.name)) throw Error("layer exists: " + layer.name);
  if (layer.colour < 1 || layer.colour > 255)
    throw Error("layer " + layer.name + ": colour out of 1..255");
  if (layer.true_colour && *layer.true_colour > 0xFFFFFF)
    throw Error("layer " + layer.name + ": true colour above 0xFFFFFF");
  // Negative values are codes, of which LW_DEFAULT (-3) is the lowest, so -1 to -3 pass and -4 is
  // refused. Zero and above must be in the table of standard widths.
  if (layer.lineweight < 0 ? layer.lineweight < LW_DEFAULT
                           : std::find(std::begin(STD_LINEWEIGHTS), std::end(STD_LINEWEIGHTS),
                                       layer.lineweight) == std::end(STD_LINEWEIGHTS))
    throw Error("layer " + layer.name + ": not a standard lineweight");
  const Linetype* lt = linetype(layer.linetype);
  if (!lt) throw Error("layer " + layer.name + ": unknown linetype " + layer.linetype);
  Layer l = layer;
  // Takes the spelling from the linetype table, so "continuous" is stored as "Continuous".
  // Whatever handle the caller put in the layer is overwritten next.
  l.linetype = lt->name;
  l.handle = new_handle();
  layers_.push_back(std::move(l));
  return layers_.back();
}

const Layer* Document::layer(std::string_view name) const { return find_named(layers_, name); }
const Linetype* Document::linetype(std::string_view name) const {
  return find_named(linetypes_, name);
}
const TextStyle* Document::text_style(std::string_view name) const {
  return find_named(styles_, name);
}

// Keeps the stored extents and the header variables in step. Calling set_header with "$EXTMIN"
// changes the header entry alone.
void Document::set_modelspace_extents(Vec3 min, Vec3 max) {
  if (!finite(min) || !finite(max)) throw Error("non-finite model space extents");
  ext_min_ = min;
  ext_max_ = max;
  set_header("$EXTMIN", min);
  set_header("$EXTMAX", max);
}

void Document::set_modelspace_limits(Vec2 min, Vec2 max) {
  if (!finite(min) || !finite(max)) throw Error("non-finite model space limits");
  lim_min_ = min;
  lim_max_ = max;
  set_header("$LIMMIN", min);
  set_header("$LIMMAX", max);
}

void Document::set_active_viewport(Vec2 centre, double height, double aspect) {
  // The aspect must be positive and finite as well.
  if (!finite(centre) || !std::isfinite(height) || !(height > 0) || !std::isfinite(aspect) ||
      !(aspect > 0))
    throw Error("invalid active viewport");
  vp_centre_ = centre;
  vp_height_ = height;
  vp_aspect_ = aspect;
}

const Hatch& Document::add_hatch(const Hatch& hatch) {
  if (hatch.colour < 1 || hatch.colour > 255) throw Error("hatch colour out of 1..255");
  if (hatch.true_colour && *hatch.true_colour > 0xFFFFFF)
    throw Error("hatch true colour above 0xFFFFFF");
  if (hatch.style < 0 || hatch.style > 2) throw Error("hatch style out of 0..2");
  if (hatch.paths.empty()) throw Error("hatch without boundary path");
  for (const HatchPath& p : hatch.paths) {
    if (p.size() < 3) throw Error("hatch boundary path of fewer than 3 points");
    for (const Vec2& v : p)
      if (!finite(v)) throw Error("non-finite hatch boundary point");
  }
  // Comes after the hatch's own checks, so a refused hatch leaves no new layer behind. The layer
  // name is checked by add_layer, which throws before anything is stored.
  if (!layer(hatch.layer)) add_layer(default_layer(hatch.layer));
  Hatch h = hatch;
  // Looked up afresh because add_layer may have moved the layers in memory. The hatch takes the
  // table's spelling of the name.
  h.layer = layer(hatch.layer)->name;
  h.handle = new_handle();
  hatches_.push_back(std::move(h));
  // Records an index, not a pointer, because hatches_ may reallocate as it grows. The entry must
  // follow the push_back so that size() - 1 is the new hatch.
  entity_order_.emplace_back('h', hatches_.size() - 1);
  return hatches_.back();
}

// Safe to repeat: 0 means not made yet, and the generator, starting at 0x10, never gives 0. Both
// handles are therefore drawn once, on the first picture definition or raster setting.
void Document::make_raster_objects() {
  if (dict_image_ == 0) dict_image_ = new_handle();
  if (raster_vars_handle_ == 0) raster_vars_handle_ = new_handle();
}

std::size_t Document::add_image_def(std::string_view file, int width, int height) {
  if (file.empty() || file.find_first_of("\r\n") != std::string_view::npos)
    throw Error("image definition: invalid file name");
  if (width < 1 || height < 1) throw Error("image definition: size below 1 pixel");
  make_raster_objects();
  // Settings made earlier through set_raster_variables are kept; a later call there still replaces
  // these defaults.
  if (!raster_vars_) {
    // What CAD programs assume when a drawing has no raster settings yet.
    raster_vars_ = true;
    raster_frame_ = 1;
    raster_quality_ = 1;
    raster_units_ = 0;
  }
  // The dictionary key: the file's base name without extension, made unique.
  std::string_view base = file.substr(file.find_last_of("/\\") + 1);
  // Cuts at the last dot only: "scans/plan.v2.tif" gives "plan.v2". Without a dot rfind returns
  // npos and std::min keeps the whole name. A name such as ".tif" leaves nothing and becomes
  // "image" below.
  base = base.substr(0, std::min(base.size(), base.rfind('.')));
  std::string key;
  for (unsigned char c : base)
    key.push_back(c < 32 || std::strchr("<>/\\\":;?*|=`", c) ? '_' : static_cast<char>(c));
  if (key.empty()) key = "image";
  std::string unique = key;
  // Tries the plain key first, then adds _2, _3 and so on until no earlier key matches, ignoring
  // ASCII case. With "plan" and "plan_2" taken, the next one becomes "plan_3". The suffix is
  // always added to the original key, so suffixes do not pile up.
  for (int n = 2;; ++n) {
    bool taken = false;
    for (const std::string& k : image_keys_) taken = taken || iequal(k, unique);
    if (!taken) break;
    unique = key + "_" + std::to_string(n);
  }
  // image_keys_ and image_defs_ share their indices, so they must grow together. The same file
  // added twice makes two definitions with different keys.
  image_keys_.push_back(unique);
  image_defs_.push_back(ImageDef{std::string(file), width, height, new_handle()});
  return image_defs_.size() - 1;
}

const Image& Document::add_image(const Image& image) {
  // The definition must be added before the images that use it, since def is an index into the
  // definitions present now.
  if (image.def >= image_defs_.size()) throw Error("image of an unknown definition");
  if (!finite(image.insert) || !finite(image.u) || !finite(image.v))
    throw Error("non-finite image placement");
  if (image.flags < 0 || image.flags > 15) throw Error("image display flags out of 0..15");
  if (!layer(image.layer)) add_layer(default_layer(image.layer));
  Image im = image;
  im.layer = layer(image.layer)->name;
  im.handle = new_handle();
  // An image uses two consecutive handles, its own and that of its reactor: 0x30 is followed by
  // 0x31. A layer created for it above draws its handle before both.
  im.reactor = new_handle();
  images_.push_back(std::move(im));
  entity_order_.emplace_back('i', images_.size() - 1);
  return images_.back();
}

void Document::set_raster_variables(int frame, int quality, std::string_view units) {
  // Stays -1 when no unit matches, because 0 is a valid code ("none"). Unit names must match
  // exactly, in lower case.
  int code = -1;
  for (auto [name, c] : RASTER_UNITS)
    if (name == units) code = c;
  if (code < 0) throw Error("unknown raster units: " + std::string(units));
  // The frame value may be 0, 1 or 2. This is the last check before any handle is drawn or setting
  // changed.
  if (frame < 0 || frame > 2 || quality < 0 || quality > 1)
    throw Error("raster variables out of range");
  // Also draws the handle of the image dictionary, even when the document has no pictures.
  make_raster_objects();
  raster_vars_ = true;
  raster_frame_ = frame;
  raster_quality_ = quality;
  raster_units_ = code;
}

void Document::set_next_handle(Handle h) {
  // The current next handle itself is accepted, since it has not been given out yet; the call then
  // changes nothing.
  if (h < next_handle_)
    throw Error("handle generator cannot move back from " + hex(next_handle_) + " to " + hex(h));
  next_handle_ = h;
}

void Document::reserve_stream_handles(Handle n) {
  // new_handle() uses up one handle, which is the first of the 64 left unused below the block.
  // With the generator at 100 and n = 10, the block runs from 164 to 173, 174 to 237 stay unused,
  // and the next handle is 238.
  const Handle first = new_handle() + 64;
  set_next_handle(first + n + 64);
  stream_handles_ = HandleBlock(first, n);
}

}  // namespace dxf
