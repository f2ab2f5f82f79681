// A small DXF document model for releases R2000 to R2018 (ASCII DXF).
//
// A Document holds the skeleton that every file of its release needs (header,
// classes, the nine symbol tables, the model and paper space blocks, the
// root dictionary with groups, layouts, multiline and plot styles) plus the
// few things the writer adds: header variables, linetypes, text styles,
// layers, model-space extents and limits, the active viewport, solid hatches
// and raster images. It never holds bulk geometry: serialise() hands the
// ENTITIES section to a stream that writes it, after the document's own
// entities, with handles the document reserved for it.
//
// Units: coordinates are drawing units, written as they are given; lineweights
// are hundredths of a millimetre; colours are ACI indices 1..255 and true
// colours 0xRRGGBB. Handles are positive integers written as upper-case hex.
//
// Invariants: every handle the document hands out or uses is below the
// generator's next handle, which is written as $HANDSEED; the generator never
// moves backwards. Symbol names are unique without regard to ASCII case.
// Text is UTF-8 in memory; the tag sink it is written to encodes it for the
// file (encoding_of gives the release's encoding).
//
// Errors: invalid arguments (a bad name, a duplicate, a colour out of range, a
// non-finite number) throw dxf::Error and leave the document unchanged.
//
// Files in src/platform/dxfdoc/: the document, its records, its serialisation
// and the ACI palette.
#pragma once

#include "platform/dxftags.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dxf {

// ------------------------------------------------------------------ releases

enum class Release { R2000, R2004, R2007, R2010, R2013, R2018 };

// "AC1015", "AC1018", "AC1021", "AC1024", "AC1027", "AC1032".
const char* acadver(Release r);
// "R2000" ... "R2018".
const char* release_name(Release r);
// Group 420 (24-bit colour) exists from R2004 on.
inline bool has_true_colour(Release r) { return r >= Release::R2004; }
// Files are UTF-8 from R2007 on; before that they are in the drawing code page
// (ANSI_1252 here) and text contents escape other characters as \U+XXXX.
inline bool is_unicode(Release r) { return r >= Release::R2007; }

// The encoding of a file of release `r`: UTF-8 from R2007, Windows code page
// 1252 before (declared as $DWGCODEPAGE ANSI_1252).
inline Encoding encoding_of(Release r) { return is_unicode(r) ? Encoding::Utf8 : Encoding::Cp1252; }

// ---------------------------------------------------------------- ACI palette

// The standard AutoCAD Color Index palette: entry i is the colour of index i
// as 0xRRGGBB. Entry 0 (ByBlock) holds black, entry 7 (black or white by
// background) white.
// Compiled in; never throws.
const std::array<uint32_t, 256>& aci_palette();


// -------------------------------------------------------------------- records

// Lineweight codes besides the standard widths (hundredths of a millimetre).
inline constexpr int LW_BYLAYER = -1;
inline constexpr int LW_BYBLOCK = -2;
inline constexpr int LW_DEFAULT = -3;

struct Layer {
  std::string name{};
  int colour = 7;                       // ACI 1..255
  std::optional<uint32_t> true_colour{};  // 0xRRGGBB; written from R2004 on only
  int lineweight = LW_DEFAULT;          // a standard width, or LW_DEFAULT
  std::string linetype = "Continuous";  // must name a linetype of the document
  Handle handle = 0;                    // given by the document
  bool off = false;                     // switched off: written with its colour negated
};

// Elements: dash lengths positive, gap lengths negative, 0 for a dot.
// The total length (group 40) is the sum of their absolute values.
struct Linetype {
  std::string name{};
  std::string description{};
  std::vector<double> elements{};
  Handle handle = 0;
};

struct TextStyle {
  std::string name{};
  std::string font{};  // font file: "txt", "arial.ttf"
  double height = 0;  // 0: height asked for by each text
  double width = 1;   // width factor
  Handle handle = 0;
};

// One closed polyline boundary path; the closing point need not be repeated.
using HatchPath = std::vector<Vec2>;

// A solid-filled HATCH in model space. Hatch style 0 (normal) fills by odd
// parity, so nested paths alternate between filled and empty.
struct Hatch {
  std::string layer = "0";
  int colour = 7;                       // ACI 1..255 of the fill
  std::optional<uint32_t> true_colour{};  // 0xRRGGBB; written from R2004 on only
  int style = 0;                        // 0 normal, 1 outermost, 2 ignore
  std::vector<HatchPath> paths{};       // each of at least 3 points
  Handle handle = 0;
};

// An IMAGEDEF: one picture file, shared by any number of IMAGEs.
struct ImageDef {
  std::string file{};  // path as written into the DXF
  int width = 0;     // pixels
  int height = 0;
  Handle handle = 0;
};

// An IMAGE in model space. `u` is one pixel along the image's bottom edge
// (left to right), `v` one pixel up its left edge; `insert` is the outer
// bottom-left corner of the bottom-left pixel.
struct Image {
  std::string layer = "0";
  std::size_t def = 0;  // index into Document::image_defs()
  Vec3 insert{}, u{}, v{};
  int flags = 3;        // 1 show image, 2 show when not aligned with screen
  Handle handle = 0;
  Handle reactor = 0;   // its IMAGEDEF_REACTOR
};

// One header variable: its name and its group-code/value pairs, the values
// already in DXF text form.
struct HeaderVar {
  std::string name{};
  std::vector<std::pair<int, std::string>> tags{};
};

// Consecutive handles reserved for the entities streamed into ENTITIES (see
// Document::reserve_stream_handles), taken one by one in order.
class HandleBlock {
 public:
  HandleBlock() = default;
  HandleBlock(Handle first, Handle count) : next_(first), end_(first + count) {}
  // The next handle of the block. Throws Error when it is used up: the
  // stream wrote more entities than it reserved handles for.
  Handle take() {
    if (next_ == end_) throw Error("more streamed entities than reserved handles");
    return next_++;
  }
  Handle next() const { return next_; }
  Handle left() const { return end_ - next_; }

 private:
  Handle next_ = 0, end_ = 0;
};

// ------------------------------------------------------------------- document

class Document {
 public:
  // A new document of release `r` with only what every file of it needs:
  // linetypes ByBlock, ByLayer, Continuous; layer "0"; style "Standard";
  // APPID "ACAD"; DIMSTYLE "Standard"; VPORT "*Active"; model and paper space
  // with the layouts "Model" and "Layout1"; metric header defaults
  // ($MEASUREMENT 1, $INSUNITS 4).
  explicit Document(Release r);

  Release release() const { return release_; }

  // Header variables, by name with the leading "$". Setting a variable that
  // exists replaces its value in place; a new one is appended. $ACADVER,
  // $DWGCODEPAGE and $HANDSEED belong to the document: setting them throws,
  // and so does group code 0 or 9, or a line break in a text value.
  void set_header(std::string_view name, int code, int64_t value);
  void set_header(std::string_view name, int code, int value) {
    set_header(name, code, static_cast<int64_t>(value));
  }
  void set_header(std::string_view name, int code, double value);
  void set_header(std::string_view name, int code, std::string_view value);
  void set_header(std::string_view name, Vec2 p);  // groups 10, 20
  void set_header(std::string_view name, Vec3 p);  // groups 10, 20, 30
  // The variable, or null. $HANDSEED is filled in only when serialising.
  const HeaderVar* header(std::string_view name) const;
  const std::vector<HeaderVar>& header_vars() const { return header_; }

  // Symbol tables. Each add throws Error on an empty name, a name with a
  // control character or one of <>/\":;?*|=`, or a name already taken, and
  // gives back the new record (valid until the next add of the same kind).
  const TextStyle& add_text_style(std::string_view name, std::string_view font);
  // Throws too on a non-finite element, or elements that sum to 0 in absolute
  // value (an empty pattern is a solid line and is accepted).
  const Linetype& add_linetype(std::string_view name, std::string_view description,
                               std::span<const double> elements);
  // Throws too on an ACI outside 1..255, a true colour above 0xFFFFFF, a
  // lineweight that is neither standard nor -1/-2/-3, an unknown linetype.
  const Layer& add_layer(const Layer& layer);
  // Lookups ignoring ASCII case; null when absent.
  const Layer* layer(std::string_view name) const;
  const Linetype* linetype(std::string_view name) const;
  const TextStyle* text_style(std::string_view name) const;
  const std::vector<Layer>& layers() const { return layers_; }
  const std::vector<Linetype>& linetypes() const { return linetypes_; }
  const std::vector<TextStyle>& text_styles() const { return styles_; }

  // Model space extents ($EXTMIN/$EXTMAX and the "Model" layout) and limits
  // ($LIMMIN/$LIMMAX and the layout). Throws on non-finite values.
  void set_modelspace_extents(Vec3 min, Vec3 max);
  void set_modelspace_limits(Vec2 min, Vec2 max);
  // The "*Active" viewport shows a view of `height` drawing units centred on
  // `centre`; `aspect` is its width over height. Throws on a height that is
  // not positive and finite, or a non-finite centre.
  void set_active_viewport(Vec2 centre, double height, double aspect = 1.0);

  // Entities, written in the order added, all owned by model space. A layer
  // not in the table is added with the defaults (as CAD programs do on load).
  // Hatch: throws on a path of fewer than 3 points, no path, bad colour or a
  // non-finite coordinate.
  const Hatch& add_hatch(const Hatch& hatch);
  // Image definitions: throws on an empty file name or a size below 1 pixel.
  // Gives back the index to put into Image::def. The first one also makes the
  // image dictionary and the raster variables (frame shown, high quality, no
  // units) unless set_raster_variables() came first.
  std::size_t add_image_def(std::string_view file, int width, int height);
  // Throws on an unknown definition or a non-finite vector.
  const Image& add_image(const Image& image);
  const std::vector<Hatch>& hatches() const { return hatches_; }
  const std::vector<ImageDef>& image_defs() const { return image_defs_; }
  const std::vector<Image>& images() const { return images_; }

  // The RASTERVARIABLES object: frame shown (0/1), quality (0 draft, 1 high)
  // and units: "none", "mm", "cm", "m", "km", "in", "ft", "yd", "mi".
  // Throws on unknown units.
  void set_raster_variables(int frame, int quality, std::string_view units);

  // Handle generator. next_handle() reads without using; new_handle() uses
  // it. set_next_handle() moves it forward and throws when `h` is not above
  // every handle given.
  Handle next_handle() const { return next_handle_; }
  Handle new_handle() { return next_handle_++; }
  void set_next_handle(Handle h);

  // Reserves `n` handles for the entities streamed into ENTITIES when
  // serialising, with 64 unused handles on either side: the block starts 64
  // above the generator's next handle, which then stands 64 above the
  // block's last. Whatever the document gives later lies above the block, and
  // $HANDSEED above everything. A later call reserves a new block; the
  // handles of the earlier one stay unused.
  void reserve_stream_handles(Handle n);
  // The reserved block, whole (empty when none was reserved).
  const HandleBlock& stream_handles() const { return stream_handles_; }

  // The *Model_Space block record: the owner (group 330) of model space
  // entities.
  Handle modelspace_handle() const { return ms_record_; }

 private:
  friend struct Serialiser;
  Release release_;
  Handle next_handle_;
  HandleBlock stream_handles_;

  std::vector<HeaderVar> header_;
  std::vector<Layer> layers_;
  std::vector<Linetype> linetypes_;
  std::vector<TextStyle> styles_;
  std::vector<Hatch> hatches_;
  std::vector<ImageDef> image_defs_;
  std::vector<Image> images_;
  // Hatches ('h') and images ('i') in the order added, by index.
  std::vector<std::pair<char, std::size_t>> entity_order_;
  std::vector<std::string> image_keys_;  // ACAD_IMAGE_DICT names per definition

  // Viewport "*Active".
  Vec2 vp_centre_{210, 148.5};
  double vp_height_ = 297, vp_aspect_ = 1.0;
  // Model layout extents and limits.
  Vec3 ext_min_{}, ext_max_{};
  Vec2 lim_min_{}, lim_max_{420, 297};
  // Raster variables, when set.
  bool raster_vars_ = false;
  int raster_frame_ = 0, raster_quality_ = 1, raster_units_ = 0;

  // Handles of the skeleton, fixed when the document is made.
  Handle tbl_vport_, tbl_ltype_, tbl_layer_, tbl_style_, tbl_view_, tbl_ucs_,
      tbl_appid_, tbl_dimstyle_, tbl_block_record_;
  Handle vport_active_, appid_acad_, dimstyle_std_;
  Handle ms_record_, ps_record_, ms_block_, ms_endblk_, ps_block_, ps_endblk_;
  Handle root_dict_, dict_group_, dict_layout_, dict_mlinestyle_, dict_plotsettings_,
      dict_plotstyle_, placeholder_normal_, mlinestyle_std_, layout_model_, layout_1_;
  Handle dict_image_ = 0, raster_vars_handle_ = 0;  // made on first use

  void set_var(std::string_view name, std::vector<std::pair<int, std::string>> tags);
  void make_raster_objects();
};

// ------------------------------------------------------------- serialisation

// Writes the entities streamed into ENTITIES: called once, after the
// document's own entities, with the sink the file goes to and a copy of the
// reserved handle block. Each entity takes its handle from the block and
// names Document::modelspace_handle() as its owner.
using EntityStream = std::function<void(TagSink& out, HandleBlock& handles)>;

// Writes the whole document into `out` as ASCII DXF: header, classes, tables,
// blocks, entities (the document's own, then those of `stream` when given),
// objects and the end of file. $HANDSEED is the generator's next handle. The
// caller flushes `out`. Throws Error on a value that cannot be written, and
// what the stream or the sink throws.
void serialise(const Document& doc, TagSink& out, const EntityStream& stream = {});

// Entity and object writers, on the tag sink (exposed for tests). `owner` is
// the model-space block record.
void write_layer(TagSink& out, const Layer& l, Handle table, Handle plotstyle, Release r);
void write_linetype(TagSink& out, const Linetype& lt, Handle table);
void write_text_style(TagSink& out, const TextStyle& s, Handle table);
void write_hatch(TagSink& out, const Hatch& h, Handle owner, Release r);
void write_image(TagSink& out, const Image& im, const ImageDef& def, Handle owner, Release r);

}  // namespace dxf
