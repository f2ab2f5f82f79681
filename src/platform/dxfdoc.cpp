// DXF document model: skeleton, tables, hatches, images and serialisation.
#include "platform/dxfdoc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace dxf {

namespace {

// The AutoCAD Color Index palette as published: indices 1-9 are the named
// colours, 10-249 run through 24 hues in steps of 15 degrees with five
// brightness levels (255, 204, 153, 127, 76), each full and half saturated,
// and 250-255 are greys.
constexpr std::array<uint32_t, 256> ACI_PALETTE = {
    0x000000, 0xFF0000, 0xFFFF00, 0x00FF00, 0x00FFFF, 0x0000FF, 0xFF00FF, 0xFFFFFF,  // 0
    0x808080, 0xC0C0C0, 0xFF0000, 0xFF7F7F, 0xCC0000, 0xCC6666, 0x990000, 0x994C4C,  // 8
    0x7F0000, 0x7F3F3F, 0x4C0000, 0x4C2626, 0xFF3F00, 0xFF9F7F, 0xCC3300, 0xCC7F66,  // 16
    0x992600, 0x995F4C, 0x7F1F00, 0x7F4F3F, 0x4C1300, 0x4C2F26, 0xFF7F00, 0xFFBF7F,  // 24
    0xCC6600, 0xCC9966, 0x994C00, 0x99724C, 0x7F3F00, 0x7F5F3F, 0x4C2600, 0x4C3926,  // 32
    0xFFBF00, 0xFFDF7F, 0xCC9900, 0xCCB266, 0x997200, 0x99854C, 0x7F5F00, 0x7F6F3F,  // 40
    0x4C3900, 0x4C4226, 0xFFFF00, 0xFFFF7F, 0xCCCC00, 0xCCCC66, 0x999900, 0x99994C,  // 48
    0x7F7F00, 0x7F7F3F, 0x4C4C00, 0x4C4C26, 0xBFFF00, 0xDFFF7F, 0x99CC00, 0xB2CC66,  // 56
    0x729900, 0x85994C, 0x5F7F00, 0x6F7F3F, 0x394C00, 0x424C26, 0x7FFF00, 0xBFFF7F,  // 64
    0x66CC00, 0x99CC66, 0x4C9900, 0x72994C, 0x3F7F00, 0x5F7F3F, 0x264C00, 0x394C26,  // 72
    0x3FFF00, 0x9FFF7F, 0x33CC00, 0x7FCC66, 0x269900, 0x5F994C, 0x1F7F00, 0x4F7F3F,  // 80
    0x134C00, 0x2F4C26, 0x00FF00, 0x7FFF7F, 0x00CC00, 0x66CC66, 0x009900, 0x4C994C,  // 88
    0x007F00, 0x3F7F3F, 0x004C00, 0x264C26, 0x00FF3F, 0x7FFF9F, 0x00CC33, 0x66CC7F,  // 96
    0x009926, 0x4C995F, 0x007F1F, 0x3F7F4F, 0x004C13, 0x264C2F, 0x00FF7F, 0x7FFFBF,  // 104
    0x00CC66, 0x66CC99, 0x00994C, 0x4C9972, 0x007F3F, 0x3F7F5F, 0x004C26, 0x264C39,  // 112
    0x00FFBF, 0x7FFFDF, 0x00CC99, 0x66CCB2, 0x009972, 0x4C9985, 0x007F5F, 0x3F7F6F,  // 120
    0x004C39, 0x264C42, 0x00FFFF, 0x7FFFFF, 0x00CCCC, 0x66CCCC, 0x009999, 0x4C9999,  // 128
    0x007F7F, 0x3F7F7F, 0x004C4C, 0x264C4C, 0x00BFFF, 0x7FDFFF, 0x0099CC, 0x66B2CC,  // 136
    0x007299, 0x4C8599, 0x005F7F, 0x3F6F7F, 0x00394C, 0x26424C, 0x007FFF, 0x7FBFFF,  // 144
    0x0066CC, 0x6699CC, 0x004C99, 0x4C7299, 0x003F7F, 0x3F5F7F, 0x00264C, 0x26394C,  // 152
    0x003FFF, 0x7F9FFF, 0x0033CC, 0x667FCC, 0x002699, 0x4C5F99, 0x001F7F, 0x3F4F7F,  // 160
    0x00134C, 0x262F4C, 0x0000FF, 0x7F7FFF, 0x0000CC, 0x6666CC, 0x000099, 0x4C4C99,  // 168
    0x00007F, 0x3F3F7F, 0x00004C, 0x26264C, 0x3F00FF, 0x9F7FFF, 0x3300CC, 0x7F66CC,  // 176
    0x260099, 0x5F4C99, 0x1F007F, 0x4F3F7F, 0x13004C, 0x2F264C, 0x7F00FF, 0xBF7FFF,  // 184
    0x6600CC, 0x9966CC, 0x4C0099, 0x724C99, 0x3F007F, 0x5F3F7F, 0x26004C, 0x39264C,  // 192
    0xBF00FF, 0xDF7FFF, 0x9900CC, 0xB266CC, 0x720099, 0x854C99, 0x5F007F, 0x6F3F7F,  // 200
    0x39004C, 0x42264C, 0xFF00FF, 0xFF7FFF, 0xCC00CC, 0xCC66CC, 0x990099, 0x994C99,  // 208
    0x7F007F, 0x7F3F7F, 0x4C004C, 0x4C264C, 0xFF00BF, 0xFF7FDF, 0xCC0099, 0xCC66B2,  // 216
    0x990072, 0x994C85, 0x7F005F, 0x7F3F6F, 0x4C0039, 0x4C2642, 0xFF007F, 0xFF7FBF,  // 224
    0xCC0066, 0xCC6699, 0x99004C, 0x994C72, 0x7F003F, 0x7F3F5F, 0x4C0026, 0x4C2639,  // 232
    0xFF003F, 0xFF7F9F, 0xCC0033, 0xCC667F, 0x990026, 0x994C5F, 0x7F001F, 0x7F3F4F,  // 240
    0x4C0013, 0x4C262F, 0x333333, 0x505050, 0x696969, 0x828282, 0xBEBEBE, 0xFFFFFF,  // 248
};

// Lineweights in hundredths of a millimetre, so 25 is 0.25 mm. add_layer refuses a non-negative
// weight that is not in this list, 27 for example, rather than rounding it to a neighbour.
constexpr int STD_LINEWEIGHTS[] = {0,  5,  9,  13, 15, 18,  20,  25,  30,  35,  40,  50,
                                   53, 60, 70, 80, 90, 100, 106, 120, 140, 158, 200, 211};

// Raster units of RASTERVARIABLES (group 72) by name.
constexpr std::pair<std::string_view, int> RASTER_UNITS[] = {
    {"none", 0}, {"mm", 1}, {"cm", 2}, {"m", 3}, {"km", 4},
    {"in", 5},   {"ft", 6}, {"yd", 7}, {"mi", 8}};

// Equality that ignores ASCII case only: 'a' (97) less 32 is 'A' (65). Bytes above 127 must match
// exactly, so accented letters that differ in case count as different names. The bytes are held
// unsigned so that the range tests work the same where char is signed.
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

// Linear search by name, ignoring ASCII case, shared by the header variables, layers, linetypes
// and text styles. Gives null when nothing matches. The pointer goes into the vector, so a later
// insertion can leave it dangling; look the name up again after adding an entry.
template <class T>
const T* find_named(const std::vector<T>& v, std::string_view name) {
  for (const T& e : v)
    if (iequal(e.name, name)) return &e;
  return nullptr;
}

// Symbol table names: not empty, no control character, none of the
// characters CAD programs reserve for wildcards and paths.
void check_name(std::string_view name, const char* what) {
  // The text in what only labels the error, so one check serves header variables, styles,
  // linetypes and layers.
  if (name.empty()) throw Error(std::string(what) + ": empty name");
  // The control character test comes first for a reason beyond order: strchr also finds the
  // terminating zero of its list. Bytes above 127 pass, so encoded non-ASCII names are accepted.
  for (unsigned char c : name)
    if (c < 32 || std::strchr("<>/\\\":;?*|=`", c) != nullptr)
      throw Error(std::string(what) + ": invalid name '" + std::string(name) + "'");
}

// A layer made on demand for an entity that names an undeclared one. Fields other than the name
// keep the defaults of the struct, and the result still goes through the checks of add_layer,
// which also gives it its handle.
Layer default_layer(const std::string& name) {
  Layer l;
  l.name = name;
  return l;
}

// NaN and infinity have no form in a DXF real, so the setters below test points with these before
// they store anything.
bool finite(Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool finite(Vec3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
// run out of the 24 bytes and its error code needs no test. to_chars writes no terminating zero,
// hence the length taken from r.ptr.
std::string int_text(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

// The version string written as $ACADVER, by which a reader decides what tags to expect. There is
// no default label, so a compiler that warns about unhandled enumerators points here when a
// release is added. The return after the switch serves values outside the enumeration.
const char* acadver(Release r) {
  switch (r) {
    case Release::R2000: return "AC1015";
    case Release::R2004: return "AC1018";
    case Release::R2007: return "AC1021";
    case Release::R2010: return "AC1024";
    case Release::R2013: return "AC1027";
    case Release::R2018: return "AC1032";
  }
  return "AC1024";
}

// The counterpart of acadver with readable names. A new release has to be added to both, or one of
// them falls back to its R2010 value.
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

// The position in the array is the colour index and the value is 0xRRGGBB, so entry 1 is 0xFF0000,
// red. Several indices share a colour: 1 and 10 are both red, 7 and 255 both white. Entry 0 only
// fills the array's first place, as layers and hatches accept 1 to 255.
const std::array<uint32_t, 256>& aci_palette() { return ACI_PALETTE; }

// ------------------------------------------------------------------- document

Document::Document(Release r) : release_(r) {
  // The symbol tables and the root dictionary get the low handles that CAD
  // programs give them; everything else follows from 0x10.
  tbl_block_record_ = 0x1;
  // These numbers lie below the start of the generator, so they cannot collide with a handle it
  // gives out later.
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
  // Has to be set before the first new_handle call below.
  next_handle_ = 0x10;

  // From here on the order of the calls decides which object gets which handle. Every object of
  // the skeleton is numbered now, because sections refer to objects written later: a layer record,
  // for example, names the plot style placeholder that appears only in the OBJECTS section.
  vport_active_ = new_handle();
  // The three linetypes that the rest relies on: Continuous is given to layer "0" just below, and
  // add_layer refuses a layer whose linetype is not in this list. Their empty element lists make
  // write_linetype write them without a pattern.
  for (const char* name : {"ByBlock", "ByLayer", "Continuous"}) {
    Linetype lt{name, std::string_view(name) == "Continuous" ? "Solid line" : "", {}, new_handle()};
    linetypes_.push_back(std::move(lt));
  }
  dict_plotstyle_ = new_handle();
  placeholder_normal_ = new_handle();
  layers_.push_back(Layer{"0", 7, std::nullopt, LW_DEFAULT, "Continuous", new_handle()});
  // Standard must stay the first style, since the dimension style refers to styles_.front(). Its
  // height of 0 means that the height is not fixed by the style.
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
  // Starting values in the order in which the header is written. set_var replaces an entry in
  // place, so overriding a variable does not move it. $HANDSEED has no tags here because its value
  // is known only when the file is written; the entry just holds its position, and header() fills
  // it in.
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
  for (const auto& [name, tags] : defaults) header_.push_back(HeaderVar{name, tags});
}

// The one way into the header after construction. Everything is checked before the list is
// touched, so a refused call leaves the header as it was. A known name, in any ASCII case, keeps
// its place and spelling and gets new tags; an unknown one is appended at the end.
void Document::set_var(std::string_view name,
                       std::vector<std::pair<int, std::string>> tags) {
  if (name.size() < 2 || name[0] != '$') throw Error("header variable without '$': " + std::string(name));
  // The name is checked without its '$', and the length test before it guarantees that at least
  // one character is left.
  check_name(name.substr(1), "header variable");
  // These three follow from the document itself. A caller's $ACADVER could contradict the tags
  // that the release selects, and a caller's $HANDSEED could be lower than handles already in use.
  if (iequal(name, "$ACADVER") || iequal(name, "$DWGCODEPAGE") || iequal(name, "$HANDSEED"))
    throw Error(std::string(name) + " is kept by the document");
  // Codes 0 and 9 start a new section entry or variable: a value under them
  // would break the header's structure.
  for (auto& [code, value] : tags)
    if (code <= 0 || code == 9 || code == 999 || code > 1071)
      throw Error("invalid group code " + std::to_string(code) + " for " + std::string(name));
  for (HeaderVar& v : header_)
    if (iequal(v.name, name)) {
      // All old tags are replaced, not merged: setting a point variable through the Vec2 overload
      // after the Vec3 one leaves groups 10 and 20 and drops group 30.
      v.tags = std::move(tags);
      return;
    }
  header_.push_back(HeaderVar{std::string(name), std::move(tags)});
}

// A plain int argument is ambiguous between this overload and the double one, as both need a
// conversion. Callers therefore write int64_t{1} or 1.0, which also makes it visible whether the
// group is written as an integer or a real.
void Document::set_header(std::string_view name, int code, int64_t value) {
  set_var(name, {{code, int_text(value)}});
}
void Document::set_header(std::string_view name, int code, double value) {
  set_var(name, {{code, real_text(value)}});
}
// In an ASCII DXF file every value takes exactly one line. A line break inside one would make the
// reader take the rest of the text for the next group code, so it is refused.
void Document::set_header(std::string_view name, int code, std::string_view value) {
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

// Gives null for a variable that is not set. For $HANDSEED the entry exists but its tag list is
// empty, whatever handles have been used.
const HeaderVar* Document::header(std::string_view name) const {
  return find_named(header_, name);
}

// The font is a file name and is only checked for being one non-empty line, not for existing.
// Height 0 and width factor 1 are fixed here. The reference returned points into a vector, so it
// holds only until the next style is added.
const TextStyle& Document::add_text_style(std::string_view name, std::string_view font) {
  check_name(name, "text style");
  if (text_style(name)) throw Error("text style exists: " + std::string(name));
  if (font.empty() || font.find_first_of("\r\n") != std::string_view::npos)
    throw Error("text style " + std::string(name) + ": invalid font file");
  styles_.push_back(TextStyle{std::string(name), std::string(font), 0, 1, new_handle()});
  return styles_.back();
}

// Positive elements are dashes, negative ones gaps, so {3, -1.5} repeats every 4.5 units. No
// elements at all means a solid line. Elements that add up to 0 are refused, which is why
// write_dxf empties a pattern that vanished before it calls this.
const Linetype& Document::add_linetype(std::string_view name, std::string_view description,
                                       std::span<const double> elements) {
  check_name(name, "linetype");
  if (linetype(name)) throw Error("linetype exists: " + std::string(name));
  if (description.find_first_of("\r\n") != std::string_view::npos)
    throw Error("linetype " + std::string(name) + ": line break in description");
  double total = 0;
  for (double e : elements) {
    if (!std::isfinite(e)) throw Error("linetype " + std::string(name) + ": non-finite element");
    total += std::fabs(e);
  }
  if (!elements.empty() && !(total > 0))
    throw Error("linetype " + std::string(name) + ": pattern of length 0");
  linetypes_.push_back(Linetype{std::string(name), std::string(description),
                                std::vector<double>(elements.begin(), elements.end()),
                                new_handle()});
  return linetypes_.back();
}

// Checks a layer, then stores a copy with its own handle; a handle set by the caller is
// overwritten. A name that differs from an existing one only in ASCII case is refused, so callers
// with such names have to merge them first, as write_dxf does with its folded set.
const Layer& Document::add_layer(const Layer& layer) {
  check_name(layer.name, "layer");
  if (this->layer(layer.name)) throw Error("layer exists: " + layer.name);
  if (layer.colour < 1 || layer.colour > 255)
    throw Error("layer " + layer.name + ": colour out of 1..255");
  if (layer.true_colour && *layer.true_colour > 0xFFFFFF)
    throw Error("layer " + layer.name + ": true colour above 0xFFFFFF");
  // Two rules in one expression: a negative weight is a special value and may go down to
  // LW_DEFAULT, while a weight of 0 or more has to be in the standard list.
  if (layer.lineweight < 0 ? layer.lineweight < LW_DEFAULT
                           : std::find(std::begin(STD_LINEWEIGHTS), std::end(STD_LINEWEIGHTS),
                                       layer.lineweight) == std::end(STD_LINEWEIGHTS))
    throw Error("layer " + layer.name + ": not a standard lineweight");
  // The linetype must already be declared, so linetypes have to be added before the layers that
  // use them.
  const Linetype* lt = linetype(layer.linetype);
  if (!lt) throw Error("layer " + layer.name + ": unknown linetype " + layer.linetype);
  Layer l = layer;
  // The layer takes the spelling of the declaration: asked for "CONTINUOUS", it stores
  // "Continuous", and the LAYER and LTYPE tables name it alike.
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

// The extents are kept twice, as header variables and as members that layout() writes for the
// Model tab. Changing only $EXTMIN and $EXTMAX through set_header would leave the layout with the
// older values.
void Document::set_modelspace_extents(Vec3 min, Vec3 max) {
  if (!finite(min) || !finite(max)) throw Error("non-finite model space extents");
  ext_min_ = min;
  ext_max_ = max;
  set_header("$EXTMIN", min);
  set_header("$EXTMAX", max);
}

// Paired in the same way as the extents: the members go into the Model layout, the variables into
// the header.
void Document::set_modelspace_limits(Vec2 min, Vec2 max) {
  if (!finite(min) || !finite(max)) throw Error("non-finite model space limits");
  lim_min_ = min;
  lim_max_ = max;
  set_header("$LIMMIN", min);
  set_header("$LIMMAX", max);
}

// Sets the view the drawing opens with. A page of 420 by 297 gives write_dxf a centre of (210,
// 148.5), a height of 1.04 * 297 = 308.88 and an aspect of about 1.414. A page without height asks
// for a height of 0 and is refused; the caller catches that, and the previous view stays.
void Document::set_active_viewport(Vec2 centre, double height, double aspect) {
  if (!finite(centre) || !std::isfinite(height) || !(height > 0) || !std::isfinite(aspect) ||
      !(aspect > 0))
    throw Error("invalid active viewport");
  vp_centre_ = centre;
  vp_height_ = height;
  vp_aspect_ = aspect;
}

// Validates the whole hatch before changing the document, so a refused one leaves no layer or
// handle behind. Each path is a ring given without its closing point, because the writer marks it
// as closed.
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
  // An unknown layer is created with default settings. The name is looked up again afterwards, so
  // that the hatch carries the spelling under which the layer was declared.
  if (!layer(hatch.layer)) add_layer(default_layer(hatch.layer));
  Hatch h = hatch;
  h.layer = layer(hatch.layer)->name;
  h.handle = new_handle();
  hatches_.push_back(std::move(h));
  // Hatches and images live in separate lists; this shared list of kind and index keeps the order
  // in which they were added. The indices stay right only as long as entries are appended and not
  // removed or moved.
  entity_order_.emplace_back('h', hatches_.size() - 1);
  return hatches_.back();
}

// A drawing without pictures has none of these objects, and handle 0 marks that state. The
// serialiser tests dict_image_ to decide whether to write the picture classes and objects, so both
// handles are made together, once.
void Document::make_raster_objects() {
  if (dict_image_ == 0) dict_image_ = new_handle();
  if (raster_vars_handle_ == 0) raster_vars_handle_ = new_handle();
}

// Declares a picture file and returns its index, which add_image expects in Image::def. One
// definition can serve several images; the same file added twice becomes two definitions with
// different keys, so write_dxf remembers the index of each file.
std::size_t Document::add_image_def(std::string_view file, int width, int height) {
  if (file.empty() || file.find_first_of("\r\n") != std::string_view::npos)
    throw Error("image definition: invalid file name");
  if (width < 1 || height < 1) throw Error("image definition: size below 1 pixel");
  make_raster_objects();
  // Settings made earlier through set_raster_variables are kept; a call made after this one
  // replaces these defaults.
  if (!raster_vars_) {
    // What CAD programs assume when a drawing has no raster settings yet.
    raster_vars_ = true;
    raster_frame_ = 1;
    raster_quality_ = 1;
    raster_units_ = 0;
  }
  // The dictionary key: the file's base name without extension, made unique.
  std::string_view base = file.substr(file.find_last_of("/\\") + 1);
  // The smaller value also covers a name without a dot, where rfind gives npos, the largest size.
  // "scan.v2.png" becomes "scan.v2", and ".png" becomes empty and is then replaced by "image".
  base = base.substr(0, std::min(base.size(), base.rfind('.')));
  std::string key;
  // The key is an entry name in a dictionary, so the characters that check_name refuses are turned
  // into underscores here instead of failing on a file name that is valid elsewhere.
  for (unsigned char c : base)
    key.push_back(c < 32 || std::strchr("<>/\\\":;?*|=`", c) ? '_' : static_cast<char>(c));
  if (key.empty()) key = "image";
  std::string unique = key;
  // With "photo" taken, the next one is "photo_2", then "photo_3". Keys are compared without ASCII
  // case, so "Photo" also collides with "photo" and becomes "Photo_2".
  for (int n = 2;; ++n) {
    bool taken = false;
    for (const std::string& k : image_keys_) taken = taken || iequal(k, unique);
    if (!taken) break;
    unique = key + "_" + std::to_string(n);
  }
  // The keys run parallel to the definitions: images() pairs them by index, so both lists must
  // grow together.
  image_keys_.push_back(unique);
  image_defs_.push_back(ImageDef{std::string(file), width, height, new_handle()});
  return image_defs_.size() - 1;
}

// Places a defined picture: insert is its lower-left corner, u and v are the sides of a single
// pixel in drawing units. A picture 2100 pixels wide that covers 210 units has a u of length 0.1.
const Image& Document::add_image(const Image& image) {
  if (image.def >= image_defs_.size()) throw Error("image of an unknown definition");
  if (!finite(image.insert) || !finite(image.u) || !finite(image.v))
    throw Error("non-finite image placement");
  if (image.flags < 0 || image.flags > 15) throw Error("image display flags out of 0..15");
  if (!layer(image.layer)) add_layer(default_layer(image.layer));
  Image im = image;
  im.layer = layer(image.layer)->name;
  im.handle = new_handle();
  // Each image gets a second handle for its reactor object. It is needed this early because the
  // IMAGE entity names the reactor, which is written only later, in the OBJECTS section.
  im.reactor = new_handle();
  images_.push_back(std::move(im));
  entity_order_.emplace_back('i', images_.size() - 1);
  return images_.back();
}

// The unit name has to match the table exactly, so "mm" is accepted and "MM" is not. Calling this
// creates the raster objects even if the document has no picture, which is why write_dxf calls it
// only when the page has some.
void Document::set_raster_variables(int frame, int quality, std::string_view units) {
  int code = -1;
  for (auto [name, c] : RASTER_UNITS)
    if (name == units) code = c;
  if (code < 0) throw Error("unknown raster units: " + std::string(units));
  if (frame < 0 || frame > 2 || quality < 0 || quality > 1)
    throw Error("raster variables out of range");
  make_raster_objects();
  raster_vars_ = true;
  raster_frame_ = frame;
  raster_quality_ = quality;
  raster_units_ = code;
}

// Moving back would hand out numbers that are already in use, and handles must be unique in a
// file. Setting the current value again is allowed.
void Document::set_next_handle(Handle h) {
  if (h < next_handle_)
    throw Error("handle generator cannot move back from " + hex(next_handle_) + " to " + hex(h));
  next_handle_ = h;
}

// Sets aside n handles for entities that are written during serialisation and not stored here. If
// new_handle gives 200 and n is 1000, the block starts at 264 and the generator goes on from 264 +
// 1000 + 64 = 1328. This must happen before serialise, as the header with $HANDSEED comes out
// first, and n must cover every handle the stream takes.
void Document::reserve_stream_handles(Handle n) {
  const Handle first = new_handle() + 64;
  set_next_handle(first + n + 64);
  stream_handles_ = HandleBlock(first, n);
}

// ------------------------------------------------------ entity and record writers

namespace {

// "0 <type>", handle, owner: the start of every table record, entity and
// object. DIMSTYLE records carry their handle in group 105.
void head(TagSink& out, std::string_view type, Handle h, Handle owner, int hcode = 5) {
  // Type, handle, owner is a fixed order: group 0 ends the previous record, so whatever is written
  // next belongs to this one until another group 0 follows.
  out.tag(0, type);
  out.tag_handle(hcode, h);
  out.tag_handle(330, owner);
}

// Head of an object with a persistent reactor list.
void head_reactors(TagSink& out, std::string_view type, Handle h, Handle owner,
                   std::span<const Handle> reactors) {
  // The reactor list sits between the handle and the owner. Its entries use group 330 like the
  // owner itself, and only the braces of group 102 tell the two apart.
  out.tag(0, type);
  out.tag_handle(5, h);
  out.tag(102, "{ACAD_REACTORS");
  for (Handle r : reactors) out.tag_handle(330, r);
  out.tag(102, "}");
  out.tag_handle(330, owner);
}

void record_head(TagSink& out, std::string_view type, Handle h, Handle table,
                 std::string_view subclass, int hcode = 5) {
  // Both subclass markers are needed in this order: readers take the groups after a marker as
  // fields of that class, and the same group number means different things in different classes.
  head(out, type, h, table, hcode);
  out.tag(100, "AcDbSymbolTableRecord");
  out.tag(100, subclass);
}

// Opens a table; the caller writes the records and the closing ENDTAB. Owner 0 says that a table
// belongs to the drawing itself. The count has to fit the records that follow.
void table_head(TagSink& out, std::string_view name, Handle h, std::size_t count) {
  out.tag(0, "TABLE");
  out.tag(2, name);
  out.tag_handle(5, h);
  out.tag_handle(330, 0);
  out.tag(100, "AcDbSymbolTable");
  out.tag_int(70, static_cast<int64_t>(count));
}

// The common part of the entities the document stores. The layer is given by name, so it must be
// spelled as in the LAYER table.
void entity_head(TagSink& out, std::string_view type, Handle h, Handle owner,
                 std::string_view layer) {
  head(out, type, h, owner);
  out.tag(100, "AcDbEntity");
  out.tag(8, layer);
}

}  // namespace

void write_layer(TagSink& out, const Layer& l, Handle table, Handle plotstyle, Release r) {
  record_head(out, "LAYER", l.handle, table, "AcDbLayerTableRecord");
  out.tag(2, l.name);
  out.tag_int(70, 0);
  out.tag_int(62, l.colour);
  // The indexed colour is written in any case, as the fallback for a release that has no true
  // colour group.
  if (l.true_colour && has_true_colour(r)) out.tag_int(420, *l.true_colour);
  out.tag(6, l.linetype);
  out.tag_int(370, l.lineweight);
  out.tag_handle(390, plotstyle);
}

// Writes the pattern length and then one group 49 per element: {3, -1.5} gives a count of 2, a
// length of 4.5 and the two elements with their signs. A solid line has count 0 and length 0 and
// no elements.
void write_linetype(TagSink& out, const Linetype& lt, Handle table) {
  record_head(out, "LTYPE", lt.handle, table, "AcDbLinetypeTableRecord");
  out.tag(2, lt.name);
  out.tag_int(70, 0);
  out.tag(3, lt.description);
  out.tag_int(72, 65);  // 'A': the only alignment
  out.tag_int(73, static_cast<int64_t>(lt.elements.size()));
  double total = 0;
  for (double e : lt.elements) total += std::fabs(e);
  out.tag_real(40, total);
  for (double e : lt.elements) {
    out.tag_real(49, e);
    out.tag_int(74, 0);  // a plain dash, no shape or text
  }
}

void write_text_style(TagSink& out, const TextStyle& s, Handle table) {
  record_head(out, "STYLE", s.handle, table, "AcDbTextStyleTableRecord");
  out.tag(2, s.name);
  out.tag_int(70, 0);
  out.tag_real(40, s.height);
  out.tag_real(41, s.width);
  out.tag_real(50, 0);
  out.tag_int(71, 0);
  // A style without a fixed height still needs a positive last height, so 0 becomes 2.5, the same
  // value as the default of $TEXTSIZE.
  out.tag_real(42, s.height > 0 ? s.height : 2.5);  // last height used
  out.tag(3, s.font);
  out.tag(4, "");
}

// The tags follow the fixed sequence of the HATCH entity. Readers depend on it, because groups
// such as 10, 72 and 73 mean different things before, inside and after the boundary paths;
// reordering them breaks the file even though each tag is valid by itself.
void write_hatch(TagSink& out, const Hatch& h, Handle owner, Release r) {
  entity_head(out, "HATCH", h.handle, owner, h.layer);
  out.tag_int(62, h.colour);
  if (h.true_colour && has_true_colour(r)) out.tag_int(420, *h.true_colour);
  out.tag(100, "AcDbHatch");
  out.tag_point(10, Vec3{});             // elevation
  out.tag_point(210, Vec3{0, 0, 1});     // extrusion
  out.tag(2, "SOLID");
  out.tag_int(70, 1);  // solid fill
  out.tag_int(71, 0);  // not associative
  out.tag_int(91, static_cast<int64_t>(h.paths.size()));
  // The counts in groups 91 and 93 tell the reader how many paths and points to take, so they must
  // match what the loops write. With hatch style 0, nested rings alternate between filled and
  // empty, and a ring inside another is a hole.
  for (const HatchPath& p : h.paths) {
    out.tag_int(92, 2);  // polyline path
    out.tag_int(72, 0);  // no bulges
    out.tag_int(73, 1);  // closed
    out.tag_int(93, static_cast<int64_t>(p.size()));
    for (const Vec2& v : p) out.tag_point(10, v);
    out.tag_int(97, 0);  // no source boundary objects
  }
  out.tag_int(75, h.style);
  out.tag_int(76, 1);  // predefined pattern
  out.tag_int(98, 0);  // no seed points
}

// The caller passes the definition that im.def points to, since the pixel size comes from there.
// The reader multiplies it with u and v to get the picture's size in the drawing.
void write_image(TagSink& out, const Image& im, const ImageDef& def, Handle owner,
                 Release r) {
  entity_head(out, "IMAGE", im.handle, owner, im.layer);
  out.tag(100, "AcDbRasterImage");
  out.tag_int(90, 0);  // class version
  out.tag_point(10, im.insert);
  out.tag_point(11, im.u);
  out.tag_point(12, im.v);
  out.tag_point(13, Vec2{double(def.width), double(def.height)});
  out.tag_handle(340, def.handle);
  out.tag_int(70, im.flags);
  out.tag_int(280, 0);  // clipping off
  out.tag_int(281, 50);  // brightness
  out.tag_int(282, 50);  // contrast
  out.tag_int(283, 0);   // fade
  out.tag_handle(360, im.reactor);
  // Rectangular clip boundary around the whole picture, in pixel space where
  // pixel centres lie on integers.
  out.tag_int(71, 1);
  out.tag_int(91, 2);
  // For a picture of 640 by 480 pixels the corners are (-0.5, -0.5) and (639.5, 479.5), the outer
  // edges of the border pixels. Two points are enough for a rectangle.
  out.tag_point(14, Vec2{-0.5, -0.5});
  out.tag_point(14, Vec2{def.width - 0.5, def.height - 0.5});
  if (r >= Release::R2010) out.tag_int(290, 0);  // clip mode: outside
}

// ------------------------------------------------------------- serialisation

struct Serialiser {
  // The document and the sink are only borrowed and must outlive the run. The document is const
  // here, so no handle can be issued while it is written; every handle has to exist beforehand.
  const Document& d;
  TagSink& o;
  const EntityStream& stream;

  void section(std::string_view name) {
    o.tag(0, "SECTION");
    o.tag(2, name);
  }
  void endsec() { o.tag(0, "ENDSEC"); }

  // Writes the variables in list order. $HANDSEED gets the next free handle at this moment, which
  // is above those of the document and of the block reserved for the stream.
  void header() {
    section("HEADER");
    for (const HeaderVar& v : d.header_) {
      o.tag(9, v.name);
      if (v.name == "$HANDSEED") {
        o.tag_handle(5, d.next_handle_);
        continue;
      }
      for (const auto& [code, value] : v.tags) o.tag(code, value);
    }
    endsec();
  }

  // The instance count in group 91 exists from R2004 on, so it is left out for R2000. The last
  // flag tells entities, which appear in ENTITIES, from objects, which appear in OBJECTS.
  void cls(std::string_view dxfname, std::string_view cppname, std::string_view app, int flags,
           std::size_t count, bool entity) {
    o.tag(0, "CLASS");
    o.tag(1, dxfname);
    o.tag(2, cppname);
    o.tag(3, app);
    o.tag_int(90, flags);
    if (d.release_ >= Release::R2004) o.tag_int(91, static_cast<int64_t>(count));
    o.tag_int(280, 0);
    o.tag_int(281, entity ? 1 : 0);
  }

  // Declares the types that are not built into the format, so that readers accept their records
  // further down. Count 2 for LAYOUT stands for the Model and Layout1 tabs; adding a layout means
  // changing it too.
  void classes() {
    section("CLASSES");
    cls("ACDBDICTIONARYWDFLT", "AcDbDictionaryWithDefault", "ObjectDBX Classes", 0, 1, false);
    cls("ACDBPLACEHOLDER", "AcDbPlaceHolder", "ObjectDBX Classes", 0, 1, false);
    cls("LAYOUT", "AcDbLayout", "ObjectDBX Classes", 0, 2, false);
    if (d.dict_image_) {
      cls("IMAGEDEF", "AcDbRasterImageDef", "ISM", 0, d.image_defs_.size(), false);
      cls("IMAGEDEF_REACTOR", "AcDbRasterImageDefReactor", "ISM", 1, d.images_.size(), false);
      cls("RASTERVARIABLES", "AcDbRasterVariables", "ISM", 0, 1, false);
      cls("IMAGE", "AcDbRasterImage", "ISM", 127, d.images_.size(), true);
    }
    endsec();
  }

  // The table holds a single record named "*Active", which readers use as the view on opening.
  // Only the centre, height and aspect come from set_active_viewport; the rest is fixed.
  void vport() {
    table_head(o, "VPORT", d.tbl_vport_, 1);
    record_head(o, "VPORT", d.vport_active_, d.tbl_vport_, "AcDbViewportTableRecord");
    o.tag(2, "*Active");
    o.tag_int(70, 0);
    o.tag_point(10, Vec2{0, 0});  // lower-left and upper-right corner on screen
    o.tag_point(11, Vec2{1, 1});
    o.tag_point(12, d.vp_centre_);
    o.tag_point(13, Vec2{0, 0});  // snap base
    o.tag_point(14, Vec2{10, 10});  // snap spacing
    o.tag_point(15, Vec2{10, 10});  // grid spacing
    o.tag_point(16, Vec3{0, 0, 1});  // view direction
    o.tag_point(17, Vec3{0, 0, 0});  // view target
    o.tag_real(40, d.vp_height_);
    o.tag_real(41, d.vp_aspect_);
    o.tag_real(42, 50);  // lens length
    o.tag_real(43, 0);
    o.tag_real(44, 0);
    o.tag_real(50, 0);
    o.tag_real(51, 0);
    o.tag_int(71, 0);
    o.tag_int(72, 1000);  // circle zoom percent
    o.tag_int(73, 1);
    o.tag_int(74, 3);  // UCS icon on, at origin
    o.tag_int(75, 0);
    o.tag_int(76, 0);
    o.tag_int(77, 0);
    o.tag_int(78, 0);
    o.tag_int(281, 0);  // render mode
    o.tag_int(65, 1);
    o.tag_point(110, Vec3{0, 0, 0});  // UCS origin and axes
    o.tag_point(111, Vec3{1, 0, 0});
    o.tag_point(112, Vec3{0, 1, 0});
    o.tag_int(79, 0);
    o.tag_real(146, 0);
    o.tag(0, "ENDTAB");
  }

  // VIEW and UCS have no records but are still written, each with a count of 0. Layers refer to
  // linetypes by name and to their plot style by handle, and block records refer to layouts that
  // come later in the file.
  void tables() {
    section("TABLES");
    vport();

    table_head(o, "LTYPE", d.tbl_ltype_, d.linetypes_.size());
    for (const Linetype& lt : d.linetypes_) write_linetype(o, lt, d.tbl_ltype_);
    o.tag(0, "ENDTAB");

    table_head(o, "LAYER", d.tbl_layer_, d.layers_.size());
    for (const Layer& l : d.layers_) write_layer(o, l, d.tbl_layer_, d.placeholder_normal_, d.release_);
    o.tag(0, "ENDTAB");

    table_head(o, "STYLE", d.tbl_style_, d.styles_.size());
    for (const TextStyle& s : d.styles_) write_text_style(o, s, d.tbl_style_);
    o.tag(0, "ENDTAB");

    table_head(o, "VIEW", d.tbl_view_, 0);
    o.tag(0, "ENDTAB");
    table_head(o, "UCS", d.tbl_ucs_, 0);
    o.tag(0, "ENDTAB");

    table_head(o, "APPID", d.tbl_appid_, 1);
    record_head(o, "APPID", d.appid_acad_, d.tbl_appid_, "AcDbRegAppTableRecord");
    o.tag(2, "ACAD");
    o.tag_int(70, 0);
    o.tag(0, "ENDTAB");

    dimstyle();

    table_head(o, "BLOCK_RECORD", d.tbl_block_record_, 2);
    block_record("*Model_Space", d.ms_record_, d.layout_model_);
    block_record("*Paper_Space", d.ps_record_, d.layout_1_);
    o.tag(0, "ENDTAB");
    endsec();
  }

  void dimstyle() {
    // This table differs from the others: its head carries an additional subclass with the list of
    // its styles, and its record has the handle in group 105, because group 5 has an older meaning
    // in DIMSTYLE.
    table_head(o, "DIMSTYLE", d.tbl_dimstyle_, 1);
    o.tag(100, "AcDbDimStyleTable");
    o.tag_int(71, 1);
    o.tag_handle(340, d.dimstyle_std_);
    record_head(o, "DIMSTYLE", d.dimstyle_std_, d.tbl_dimstyle_, "AcDbDimStyleTableRecord", 105);
    o.tag(2, "Standard");
    o.tag_int(70, 0);
    // Metric (ISO) sizes in millimetres, so dimensions drawn later look right.
    o.tag_real(41, 2.5);    // arrow size
    o.tag_real(42, 0.625);  // extension line offset
    o.tag_real(43, 3.75);   // baseline spacing
    o.tag_real(44, 1.25);   // extension line extension
    o.tag_real(140, 2.5);   // text height
    o.tag_real(141, 2.5);   // centre mark
    o.tag_real(147, 0.625); // text gap
    o.tag_int(73, 0);       // text aligned with the line, inside and outside
    o.tag_int(74, 0);
    o.tag_int(77, 1);       // text above the line
    o.tag_int(78, 8);       // suppress trailing zeros
    o.tag_int(172, 1);      // line between extension lines
    o.tag_int(271, 2);      // decimals
    o.tag_int(272, 2);
    o.tag_handle(340, d.styles_.front().handle);
    o.tag(0, "ENDTAB");
  }

  // The record is the owner that entities name in group 330, and group 340 links it to its layout;
  // layout() writes the link back. Both directions have to agree.
  void block_record(std::string_view name, Handle h, Handle layout) {
    record_head(o, "BLOCK_RECORD", h, d.tbl_block_record_, "AcDbBlockTableRecord");
    o.tag(2, name);
    o.tag_handle(340, layout);
    if (d.release_ >= Release::R2007) {
      o.tag_int(70, 0);   // insert units: none
      o.tag_int(280, 1);  // explodable
      o.tag_int(281, 0);  // not scaled uniformly only
    }
  }

  // Writes an empty block: BLOCK and ENDBLK are entities with handles of their own, both owned by
  // the block record. Group 67 marks those that belong to paper space.
  void block(std::string_view name, Handle rec, Handle begin, Handle end, bool paper) {
    head(o, "BLOCK", begin, rec);
    o.tag(100, "AcDbEntity");
    if (paper) o.tag_int(67, 1);
    o.tag(8, "0");
    o.tag(100, "AcDbBlockBegin");
    o.tag(2, name);
    o.tag_int(70, 0);
    o.tag_point(10, Vec3{});
    o.tag(3, name);
    o.tag(1, "");
    head(o, "ENDBLK", end, rec);
    o.tag(100, "AcDbEntity");
    if (paper) o.tag_int(67, 1);
    o.tag(8, "0");
    o.tag(100, "AcDbBlockEnd");
  }

  // Model space is empty here because its contents stand in the ENTITIES section, tied to it by
  // the owner handle.
  void blocks() {
    section("BLOCKS");
    block("*Model_Space", d.ms_record_, d.ms_block_, d.ms_endblk_, false);
    block("*Paper_Space", d.ps_record_, d.ps_block_, d.ps_endblk_, true);
    endsec();
  }

  // Stored hatches and images come first, in the order they were added, and the streamed geometry
  // after them. Readers draw in file order by default, so lines and text end up on top of fills
  // and pictures.
  void entities() {
    section("ENTITIES");
    for (auto [kind, i] : d.entity_order_) {
      if (kind == 'h') {
        write_hatch(o, d.hatches_[i], d.ms_record_, d.release_);
      } else {
        const Image& im = d.images_[i];
        write_image(o, im, d.image_defs_[im.def], d.ms_record_, d.release_);
      }
      o.flush_if_full();
    }
    // Without a callback the section holds just the stored entities. The callback must write
    // complete entities and leave the closing ENDSEC to this method.
    if (stream) {
      // A copy, since the document is const; the handles the stream uses up are not recorded in
      // the document.
      HandleBlock handles = d.stream_handles_;
      stream(o, handles);
    }
    endsec();
  }

  // A dictionary owned by `owner`; entries (name, handle) sorted by name.
  void dictionary(Handle h, Handle owner, std::vector<std::pair<std::string, Handle>> entries,
                  std::string_view type = "DICTIONARY") {
    // Only the root dictionary has no owner, and so no reactor either. The others list their owner
    // twice, as reactor and as owner.
    if (owner == 0) {
      head(o, type, h, 0);
    } else {
      const Handle r[] = {owner};
      head_reactors(o, type, h, owner, r);
    }
    o.tag(100, "AcDbDictionary");
    o.tag_int(281, 1);  // hard owner of its entries
    // The list was taken by value, so sorting does not disturb the caller's. Names compare byte by
    // byte, upper case before lower case.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, eh] : entries) {
      o.tag(3, name);
      o.tag_handle(350, eh);
    }
  }

  // Writes one tab as two parts, the plot settings and the layout proper. Group numbers such as 1,
  // 70, 76 and 147 are reused between the parts, so a tag must stay behind its own subclass
  // marker.
  void layout(Handle h, std::string_view name, int tab, Handle record, bool model) {
    const Handle r[] = {d.dict_layout_};
    head_reactors(o, "LAYOUT", h, d.dict_layout_, r);
    o.tag(100, "AcDbPlotSettings");
    o.tag(1, "");
    o.tag(2, "none_device");
    o.tag(4, "");
    o.tag(6, "");
    for (int code : {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 140, 141}) o.tag_real(code, 0);
    o.tag_real(142, 1);  // scale numerator and denominator
    o.tag_real(143, 1);
    // Plot flags: plot viewport borders off, lineweights printed, standard
    // scale, plot styles applied, viewports first; 1024 marks model space.
    o.tag_int(70, model ? 1712 : 688);
    o.tag_int(72, 1);  // paper units: millimetres
    o.tag_int(73, 0);
    o.tag_int(74, model ? 1 : 5);  // model: extents; paper: the layout
    o.tag(7, "");
    o.tag_int(75, 0);
    o.tag_real(147, 1);
    o.tag_real(148, 0);
    o.tag_real(149, 0);
    if (d.release_ >= Release::R2004) {
      o.tag_int(76, 0);    // shade plot: as displayed
      o.tag_int(77, 2);    // resolution: normal
      o.tag_int(78, 300);  // dpi
    }
    o.tag(100, "AcDbLayout");
    o.tag(1, name);
    o.tag_int(70, 1);
    o.tag_int(71, tab);
    // The Model tab repeats the limits set on the document, while the paper tab gets a fixed A4
    // landscape area doubled in size, 420 by 297, that is A3.
    if (model) {
      o.tag_point(10, d.lim_min_);
      o.tag_point(11, d.lim_max_);
    } else {
      o.tag_point(10, Vec2{0, 0});
      o.tag_point(11, Vec2{420, 297});
    }
    o.tag_point(12, Vec3{});
    o.tag_point(14, model ? d.ext_min_ : Vec3{});
    o.tag_point(15, model ? d.ext_max_ : Vec3{});
    o.tag_real(146, 0);
    o.tag_point(13, Vec3{0, 0, 0});
    o.tag_point(16, Vec3{1, 0, 0});
    o.tag_point(17, Vec3{0, 1, 0});
    o.tag_int(76, 0);
    o.tag_handle(330, record);
  }

  // Every handle listed in the root dictionary has its object written below; a new entry needs its
  // object here as well, or the file refers to something that does not exist.
  void objects() {
    section("OBJECTS");
    std::vector<std::pair<std::string, Handle>> root = {
        {"ACAD_GROUP", d.dict_group_},
        {"ACAD_LAYOUT", d.dict_layout_},
        {"ACAD_MLINESTYLE", d.dict_mlinestyle_},
        {"ACAD_PLOTSETTINGS", d.dict_plotsettings_},
        {"ACAD_PLOTSTYLENAME", d.dict_plotstyle_}};
    if (d.dict_image_) {
      root.emplace_back("ACAD_IMAGE_DICT", d.dict_image_);
      root.emplace_back("ACAD_IMAGE_VARS", d.raster_vars_handle_);
    }
    dictionary(d.root_dict_, 0, root);
    dictionary(d.dict_group_, d.root_dict_, {});
    dictionary(d.dict_layout_, d.root_dict_, {{"Model", d.layout_model_}, {"Layout1", d.layout_1_}});
    dictionary(d.dict_mlinestyle_, d.root_dict_, {{"Standard", d.mlinestyle_std_}});
    dictionary(d.dict_plotsettings_, d.root_dict_, {});
    dictionary(d.dict_plotstyle_, d.root_dict_, {{"Normal", d.placeholder_normal_}},
               "ACDBDICTIONARYWDFLT");
    // These two tags continue the dictionary just written, adding the default entry that its type
    // requires. They must follow the call directly, before another record starts.
    o.tag(100, "AcDbDictionaryWithDefault");
    o.tag_handle(340, d.placeholder_normal_);
    {
      const Handle r[] = {d.dict_plotstyle_};
      head_reactors(o, "ACDBPLACEHOLDER", d.placeholder_normal_, d.dict_plotstyle_, r);
    }
    layout(d.layout_model_, "Model", 0, d.ms_record_, true);
    layout(d.layout_1_, "Layout1", 1, d.ps_record_, false);
    mlinestyle();
    if (d.dict_image_) images();
    endsec();
  }

  // Only the Standard style exists. The count in group 71 must equal the number of offsets in the
  // loop.
  void mlinestyle() {
    const Handle r[] = {d.dict_mlinestyle_};
    head_reactors(o, "MLINESTYLE", d.mlinestyle_std_, d.dict_mlinestyle_, r);
    o.tag(100, "AcDbMlineStyle");
    o.tag(2, "Standard");
    o.tag_int(70, 0);
    o.tag(3, "");
    o.tag_int(62, 256);
    o.tag_real(51, 90);
    o.tag_real(52, 90);
    o.tag_int(71, 2);  // two lines, half a unit either side
    for (double offset : {0.5, -0.5}) {
      o.tag_real(49, offset);
      o.tag_int(62, 256);
      o.tag(6, "BYLAYER");
    }
  }

  void images() {
    // Gives the dictionary the unique keys from add_image_def; the readable file name itself is
    // stored in the definition.
    std::vector<std::pair<std::string, Handle>> entries;
    for (std::size_t i = 0; i < d.image_defs_.size(); ++i)
      entries.emplace_back(d.image_keys_[i], d.image_defs_[i].handle);
    dictionary(d.dict_image_, d.root_dict_, entries);

    const Handle rv[] = {d.root_dict_};
    head_reactors(o, "RASTERVARIABLES", d.raster_vars_handle_, d.root_dict_, rv);
    o.tag(100, "AcDbRasterVariables");
    o.tag_int(90, 0);
    o.tag_int(70, d.raster_frame_);
    o.tag_int(71, d.raster_quality_);
    o.tag_int(72, d.raster_units_);

    for (std::size_t i = 0; i < d.image_defs_.size(); ++i) {
      const ImageDef& def = d.image_defs_[i];
      // Reactors: the image dictionary and the reactor of every image that
      // shows this definition.
      std::vector<Handle> reactors = {d.dict_image_};
      // The links run both ways: the image names its reactor, the reactor names the image, and the
      // definition lists the reactors. If images 0 and 2 show definition 0, its list is the
      // dictionary and their two reactors. The scan covers all images for each definition.
      for (const Image& im : d.images_)
        if (im.def == i) reactors.push_back(im.reactor);
      head_reactors(o, "IMAGEDEF", def.handle, d.dict_image_, reactors);
      o.tag(100, "AcDbRasterImageDef");
      o.tag_int(90, 0);
      o.tag(1, def.file);
      o.tag_point(10, Vec2{double(def.width), double(def.height)});
      o.tag_point(11, Vec2{1, 1});  // size of one pixel in drawing units
      o.tag_int(280, 1);  // loaded
      o.tag_int(281, 0);  // no resolution unit
    }
    for (const Image& im : d.images_) {
      // The image owns its reactor, so the image's handle is written both as the owner and as the
      // object watched.
      head(o, "IMAGEDEF_REACTOR", im.reactor, im.handle);
      o.tag(100, "AcDbRasterImageDefReactor");
      o.tag_int(90, 2);
      o.tag_handle(330, im.handle);
    }
  }

  // The order of the sections is set by the format. It also means that the header goes out before
  // the entities exist, so the stream's handles must have been reserved by then.
  void run() {
    header();
    classes();
    tables();
    blocks();
    entities();
    objects();
    o.tag(0, "EOF");
  }
};

// Does not flush the sink or complete the file; the caller does both after this returns, as
// write_dxf shows. An exception thrown by the stream passes through and leaves the output cut off
// at that point.
void serialise(const Document& doc, TagSink& out, const EntityStream& stream) {
  Serialiser{doc, out, stream}.run();
}

}  // namespace dxf
