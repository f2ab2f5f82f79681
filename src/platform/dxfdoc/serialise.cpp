// The document written section by section through the tag sink, the entity
// stream given its place in ENTITIES.
#include "platform/dxfdoc/internal.h"

#include <algorithm>

namespace dxf {

using detail::head;
using detail::head_reactors;
using detail::record_head;
using detail::table_head;

// Writes a whole document in one pass through run(). It holds references only, so document, sink
// and stream must outlive it. It assigns no handles itself: they are already in the document,
// which is why a record can name an object that is written in a later section.
struct Serialiser {
  const Document& d;
  TagSink& o;
  const EntityStream& stream;

  void section(std::string_view name) {
    o.tag(0, "SECTION");
    o.tag(2, name);
  }
  void endsec() { o.tag(0, "ENDSEC"); }

  void header() {
    section("HEADER");
    for (const HeaderVar& v : d.header_) {
      o.tag(9, v.name);
      // The seed comes from the document's current next handle, and tags stored with this variable
      // are skipped. A stored copy would go stale as soon as another handle was given out, and a
      // program could then reuse a handle already in the file.
      if (v.name == "$HANDSEED") {
        o.tag_handle(5, d.next_handle_);
        continue;
      }
      for (const auto& [code, value] : v.tags) o.tag(code, value);
    }
    endsec();
  }

  // `count` is the number of instances in the file and is written only from R2004 on. `entity`
  // tells classes that appear in ENTITIES from those that appear in OBJECTS.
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

  // The fixed counts mirror what objects() writes: one dictionary with default, one placeholder
  // and two layouts. Adding a layout there means changing the 2 here.
  void classes() {
    section("CLASSES");
    cls("ACDBDICTIONARYWDFLT", "AcDbDictionaryWithDefault", "ObjectDBX Classes", 0, 1, false);
    cls("ACDBPLACEHOLDER", "AcDbPlaceHolder", "ObjectDBX Classes", 0, 1, false);
    cls("LAYOUT", "AcDbLayout", "ObjectDBX Classes", 0, 2, false);
    // The same test guards the image part of objects(), so classes and objects appear together or
    // not at all. Reactors are counted by images, not definitions, because each image has its own.
    if (d.dict_image_) {
      cls("IMAGEDEF", "AcDbRasterImageDef", "ISM", 0, d.image_defs_.size(), false);
      cls("IMAGEDEF_REACTOR", "AcDbRasterImageDefReactor", "ISM", 1, d.images_.size(), false);
      cls("RASTERVARIABLES", "AcDbRasterVariables", "ISM", 0, 1, false);
      cls("IMAGE", "AcDbRasterImage", "ISM", 127, d.images_.size(), true);
    }
    endsec();
  }

  // The single record "*Active" sets the view in which the drawing opens. Only its centre, height
  // and aspect come from the document; the rest is fixed.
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
    // Width is not stored but follows from height times aspect: a height of 200 with an aspect of
    // 1.5 shows 300 units across.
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

  void tables() {
    section("TABLES");
    vport();

    table_head(o, "LTYPE", d.tbl_ltype_, d.linetypes_.size());
    for (const Linetype& lt : d.linetypes_) write_linetype(o, lt, d.tbl_ltype_);
    o.tag(0, "ENDTAB");

    table_head(o, "LAYER", d.tbl_layer_, d.layers_.size());
    // Each layer gets the same plot style handle, that of the placeholder which objects() lists as
    // "Normal".
    for (const Layer& l : d.layers_) write_layer(o, l, d.tbl_layer_, d.placeholder_normal_, d.release_);
    o.tag(0, "ENDTAB");

    table_head(o, "STYLE", d.tbl_style_, d.styles_.size());
    for (const TextStyle& s : d.styles_) write_text_style(o, s, d.tbl_style_);
    o.tag(0, "ENDTAB");

    // VIEW and UCS have no records but are still written as empty tables, with a count of 0 and
    // their own ENDTAB.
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

    // The count of 2 covers the two calls below. The same record handles own the BLOCK and ENDBLK
    // pairs in blocks(), and the model space record also owns the hatches and images in
    // entities().
    table_head(o, "BLOCK_RECORD", d.tbl_block_record_, 2);
    block_record("*Model_Space", d.ms_record_, d.layout_model_);
    block_record("*Paper_Space", d.ps_record_, d.layout_1_);
    o.tag(0, "ENDTAB");
    endsec();
  }

  void dimstyle() {
    table_head(o, "DIMSTYLE", d.tbl_dimstyle_, 1);
    // This table's head has a second subclass part, so these three tags must come after
    // table_head() and before the first record. Group 340 here lists the style itself; inside the
    // record below it names a text style.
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
    // Together with the zero suppression above, two decimals are an upper limit: 12.50 is shown as
    // 12.5.
    o.tag_int(271, 2);      // decimals
    o.tag_int(272, 2);
    // Dimension text uses the first text style, so `styles_` must not be empty: front() on an
    // empty vector is undefined.
    o.tag_handle(340, d.styles_.front().handle);
    o.tag(0, "ENDTAB");
  }

  // Group 340 ties the block to its layout, and layout() points back with its last group 330. The
  // two calls in tables() must therefore pair the same record and layout as the two layout() calls
  // in objects().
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

  // Writes an empty block: nothing stands between BLOCK and ENDBLK, as model space content goes
  // into ENTITIES instead. Both ends are owned by the block record, not by the table, and both
  // need group 67 when they lie in paper space.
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

  void blocks() {
    section("BLOCKS");
    block("*Model_Space", d.ms_record_, d.ms_block_, d.ms_endblk_, false);
    block("*Paper_Space", d.ps_record_, d.ps_block_, d.ps_endblk_, true);
    endsec();
  }

  void entities() {
    section("ENTITIES");
    // Hatches and images live in separate vectors, and this list of kind and index restores their
    // common order, which decides what is drawn over what. Any kind other than 'h' is taken as an
    // image, so a new kind needs its own branch here.
    for (auto [kind, i] : d.entity_order_) {
      if (kind == 'h') {
        write_hatch(o, d.hatches_[i], d.ms_record_, d.release_);
      } else {
        const Image& im = d.images_[i];
        write_image(o, im, d.image_defs_[im.def], d.ms_record_, d.release_);
      }
      // Between two entities the buffer holds only whole tags, so it may be handed on here. This
      // keeps memory bounded however many entities there are.
      o.flush_if_full();
    }
    if (stream) {
      // The document is const, so the stream is given a local copy of the handle block set aside
      // for it. Its entities follow the document's own and stay inside the same section.
      HandleBlock handles = d.stream_handles_;
      stream(o, handles);
    }
    endsec();
  }

  // A dictionary owned by `owner`; entries (name, handle) sorted by name.
  void dictionary(Handle h, Handle owner, std::vector<std::pair<std::string, Handle>> entries,
                  std::string_view type = "DICTIONARY") {
    // Owner 0 marks the root dictionary, which gets no reactor list. Any other dictionary names
    // its owner twice, as reactor and as owner.
    if (owner == 0) {
      head(o, type, h, 0);
    } else {
      const Handle r[] = {owner};
      head_reactors(o, type, h, owner, r);
    }
    o.tag(100, "AcDbDictionary");
    o.tag_int(281, 1);  // hard owner of its entries
    // The vector is a by-value parameter, so sorting leaves the caller's list alone. Order is by
    // bytes: objects() passes "Model" before "Layout1", and they are written the other way round.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, eh] : entries) {
      o.tag(3, name);
      o.tag_handle(350, eh);
    }
  }

  // Writes one layout as two subclass parts, plot settings and then the layout proper. `tab` is
  // its place among the tabs, 0 for the model, and `record` is the block record that holds its
  // content.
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
    // Several group codes, such as 70 and 76, occur on both sides of this marker with different
    // meanings. A tag moved across it would be read as another setting.
    o.tag(100, "AcDbLayout");
    o.tag(1, name);
    o.tag_int(70, 1);
    o.tag_int(71, tab);
    // Model space takes its limits from the document. Paper space has a fixed sheet of 420 by 297
    // millimetres, A3 landscape, and its extents below are left at zero.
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
    // This second group 330 is not the owner, which the head has already given, but the link back
    // to the block record.
    o.tag_handle(330, record);
  }

  void objects() {
    section("OBJECTS");
    std::vector<std::pair<std::string, Handle>> root = {
        {"ACAD_GROUP", d.dict_group_},
        {"ACAD_LAYOUT", d.dict_layout_},
        {"ACAD_MLINESTYLE", d.dict_mlinestyle_},
        {"ACAD_PLOTSETTINGS", d.dict_plotsettings_},
        {"ACAD_PLOTSTYLENAME", d.dict_plotstyle_}};
    // Added only when the document has an image dictionary; otherwise the root would name objects
    // that are not written.
    if (d.dict_image_) {
      root.emplace_back("ACAD_IMAGE_DICT", d.dict_image_);
      root.emplace_back("ACAD_IMAGE_VARS", d.raster_vars_handle_);
    }
    // The root dictionary has to be the first object in the section, as readers find it by that
    // place. The others name it as their owner and follow in any order.
    dictionary(d.root_dict_, 0, root);
    dictionary(d.dict_group_, d.root_dict_, {});
    dictionary(d.dict_layout_, d.root_dict_, {{"Model", d.layout_model_}, {"Layout1", d.layout_1_}});
    dictionary(d.dict_mlinestyle_, d.root_dict_, {{"Standard", d.mlinestyle_std_}});
    dictionary(d.dict_plotsettings_, d.root_dict_, {});
    dictionary(d.dict_plotstyle_, d.root_dict_, {{"Normal", d.placeholder_normal_}},
               "ACDBDICTIONARYWDFLT");
    // dictionary() leaves its record open, so these tags still belong to the plot style dictionary
    // and must follow it directly. They name the default entry, used when a plot style name is not
    // found.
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
    // The number of elements must agree with the offsets in the loop below.
    o.tag_int(71, 2);  // two lines, half a unit either side
    for (double offset : {0.5, -0.5}) {
      o.tag_real(49, offset);
      o.tag_int(62, 256);
      o.tag(6, "BYLAYER");
    }
  }

  void images() {
    std::vector<std::pair<std::string, Handle>> entries;
    // Keys and definitions are parallel vectors: key i names definition i, so they must have the
    // same length and order.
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
      // Scans all images for each definition. If images 0 and 2 show definition 0, its list is the
      // dictionary, the reactor of image 0 and the reactor of image 2; a definition that no image
      // shows lists the dictionary alone.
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
    // One reactor for each image, in the same order as the images. Its owner is the image itself,
    // which closes the ring: image to reactor by group 360, reactor to image here, and definition
    // to reactor through the list above.
    for (const Image& im : d.images_) {
      head(o, "IMAGEDEF_REACTOR", im.reactor, im.handle);
      o.tag(100, "AcDbRasterImageDefReactor");
      o.tag_int(90, 2);
      o.tag_handle(330, im.handle);
    }
  }

  // The sections must come in this order. Nothing here flushes the end of the text: up to a chunk
  // or more can still be in the sink, so the caller has to call flush() afterwards.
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

// Errors from the sink pass straight through, for example on a coordinate that is NaN. Earlier
// chunks may have reached the output by then, so after an exception the output must be taken as
// incomplete.
void serialise(const Document& doc, TagSink& out, const EntityStream& stream) {
  Serialiser{doc, out, stream}.run();
}

}  // namespace dxf
