// The writer for releases R2000 to R2018: the page's tables, hatches and
// pictures in the document model, which writes the file and hands its
// ENTITIES section to the entity stream.
#include "core/failure.h"
#include "core/writer/internal.h"

#include "core/colour.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_set>

namespace plotmill {

namespace {

dxf::Release release_of(std::string_view name) {
  using dxf::Release;
  static constexpr std::pair<std::string_view, Release> RELEASES[] = {
      {"R2000", Release::R2000}, {"R2004", Release::R2004}, {"R2007", Release::R2007},
      {"R2010", Release::R2010}, {"R2013", Release::R2013}, {"R2018", Release::R2018}};
  for (const auto& [n, r] : RELEASES)
    if (n == name) return r;
  return Release::R2010;
}

// ASCII upper case, for comparing symbol names the way CAD programs do.
std::string fold_case(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Adds the plan's layers to the document, named as the file's encoding can
// hold them. Names that CAD programs cannot tell apart (equal but for ASCII
// case, or equal once encoded) are declared once; the entities that name a
// later one find the first.
void add_layers(dxf::Document& doc, const Plan& plan, Encoding enc, bool truecolor) {
  std::unordered_set<std::string> seen{"0"};
  for (const PlanLayer& pl : plan.layers) {
    std::string name = encodable_name(pl.name, enc);
    if (!seen.insert(fold_case(name)).second) continue;
    dxf::Layer l;
    l.name = std::move(name);
    l.colour = pl.aci;
    if (pl.tc && truecolor) l.true_colour = static_cast<uint32_t>(*pl.tc);
    if (pl.lw >= 0) l.lineweight = pl.lw;
    l.off = pl.off;
    doc.add_layer(l);
  }
}

// Header variables, text styles, linetypes, layers, extents, limits and the
// active viewport of the page's document.
void add_tables(dxf::Document& doc, const Plan& plan, const Extents& ext, Encoding enc, bool truecolor) {
  doc.set_header("$INSUNITS", 70, static_cast<int64_t>(*writer_detail::unit_value(INSUNITS, plan.units)));
  doc.set_header("$MEASUREMENT", 70, int64_t{1});
  doc.set_header("$LUNITS", 70, int64_t{2});
  doc.set_header("$LTSCALE", 40, 1.0);
  doc.set_header("$PSLTSCALE", 70, int64_t{0});
  doc.set_header("$LWDISPLAY", 290, int64_t{1});
  doc.set_header("$EXTMIN", dxf::Vec3{ext[0], ext[1], 0});
  doc.set_header("$EXTMAX", dxf::Vec3{ext[2], ext[3], 0});
  doc.set_header("$LIMMIN", dxf::Vec2{ext[0], ext[1]});
  doc.set_header("$LIMMAX", dxf::Vec2{ext[2], ext[3]});

  doc.add_text_style("PDF_ARIAL", "arial.ttf");
  doc.add_text_style("PDF_ARIAL_BOLD", "arialbd.ttf");

  for (const PlanLinetype& lt : plan.ltypes) {
    std::vector<double> elements;
    double total = 0;
    for (size_t i = 0; i < lt.pattern.size(); ++i) {
      elements.push_back(i % 2 ? -lt.pattern[i] : lt.pattern[i]);
      total += std::fabs(lt.pattern[i]);
    }
    // A pattern that vanished at 6 decimals is declared as a solid line, so
    // the entities that name it still find it.
    if (total == 0) elements.clear();
    try {
      doc.add_linetype(lt.name, "PDF dash pattern", elements);
    } catch (const dxf::Error&) {
      // Refused (a pattern that cannot be written): the file goes without it.
    }
  }

  add_layers(doc, plan, enc, truecolor);

  doc.set_modelspace_extents({ext[0], ext[1], 0}, {ext[2], ext[3], 0});
  doc.set_modelspace_limits({ext[0], ext[1]}, {ext[2], ext[3]});
  try {
    const double w = ext[2] - ext[0], h = ext[3] - ext[1];
    const double aspect = w > 0 && h > 0 ? w / h : 1.0;
    doc.set_active_viewport({(ext[0] + ext[2]) / 2, (ext[1] + ext[3]) / 2}, 1.04 * h, aspect);
  } catch (const dxf::Error&) {
    // An empty page has no view to set; CAD programs zoom on opening.
  }
}

// The name a picture file is referenced by: its file name alone. The
// pictures are saved beside the DXF file, and CAD programs look for a name
// without a folder in the drawing's own folder, so the references hold when
// the folder is moved or mailed. Both separators count, as on Windows.
std::string beside_name(const std::string& file) { return file.substr(file.find_last_of("/\\") + 1); }

// What add_fills_and_pictures added.
struct Added {
  int64_t hatches = 0, pictures = 0;
};

// The visible fills as solid hatches and the pictures as images, in paint
// order. Fills that lose every ring and pictures without pixels are left out.
Added add_fills_and_pictures(dxf::Document& doc, const Plan& plan, const std::vector<Fill>& fills,
                             const std::vector<ImageItem>& images, Encoding enc, bool truecolor) {
  const double k = plan.k;
  // Hatches and pictures in paint order; at equal paint order fills first.
  struct Item {
    int64_t seq;
    int kind;  // 0 fill, 1 picture
    size_t index;
    bool operator<(const Item& o) const {
      return std::tie(seq, kind, index) < std::tie(o.seq, o.kind, o.index);
    }
  };
  std::vector<Item> items;
  for (size_t i = 0; i < fills.size(); ++i) items.push_back({fills[i].seq, 0, i});
  for (size_t i = 0; i < images.size(); ++i) items.push_back({images[i].seq, 1, i});
  std::sort(items.begin(), items.end());
  Added n;
  std::map<std::string, size_t> defs;  // picture file -> image definition
  for (const Item& it : items) {
    if (it.kind == 0) {
      const Fill& f = fills[it.index];
      dxf::Hatch h;
      for (const auto ring : f.polys) {
        if (ring.size() < 3) continue;
        dxf::HatchPath boundary;
        boundary.reserve(ring.size());
        for (const PointD& p : ring) boundary.push_back({p.x * k, p.y * k});
        h.paths.push_back(std::move(boundary));
      }
      if (h.paths.empty()) continue;
      const auto [aci, exact] = rgb_to_aci(f.rgb);
      h.layer = encodable_name(plan.fill_layer[it.index], enc);
      h.colour = aci;
      if (!exact && truecolor) h.true_colour = static_cast<uint32_t>(rgb_int(f.rgb));
      h.style = 0;
      doc.add_hatch(h);
      ++n.hatches;
    } else {
      const ImageItem& im = images[it.index];
      // A picture without pixels cannot be placed.
      if (im.w < 1 || im.h < 1) continue;
      auto d = defs.find(im.file);
      if (d == defs.end()) d = defs.emplace(im.file, doc.add_image_def(beside_name(im.file), im.w, im.h)).first;
      dxf::Image img;
      img.layer = encodable_name(plan.image_layer[it.index], enc);
      img.def = d->second;
      img.insert = {im.bl.x * k, im.bl.y * k, 0};
      img.u = {(im.tr.x - im.tl.x) * k / im.w, (im.tr.y - im.tl.y) * k / im.w, 0};
      img.v = {(im.tl.x - im.bl.x) * k / im.h, (im.tl.y - im.bl.y) * k / im.h, 0};
      img.flags = 3;
      doc.add_image(img);
      ++n.pictures;
    }
  }
  if (!images.empty()) doc.set_raster_variables(0, 1, plan.units);
  return n;
}

}  // namespace

Json write_dxf(const std::string& path, const Plan& plan, const EntitySet& entities,
               const std::vector<int64_t>& dots, const std::vector<Fill>& fills,
               const std::vector<TextItem>& texts, const std::vector<ImageItem>& images,
               const Extents& ext, const std::string& version) {
  if (plan.fill_layer.size() != fills.size())
    throw Failure(INVALID_VALUE, "the plan was made for other fills");
  if (plan.image_layer.size() != images.size())
    throw Failure(INVALID_VALUE, "the plan was made for other pictures");
  std::string_view release_name = "R2010";
  for (const auto& v : VERSIONS)
    if (v.key == version) release_name = v.release;
  const dxf::Release release = release_of(release_name);
  const bool truecolor = dxf::has_true_colour(release);
  const bool unicode_text = dxf::is_unicode(release);
  const Encoding enc = dxf::encoding_of(release);

  dxf::Document doc(release);
  add_tables(doc, plan, ext, enc, truecolor);
  const Added added = add_fills_and_pictures(doc, plan, fills, images, enc, truecolor);

  // The geometry is streamed into the document's ENTITIES section, on
  // handles the document reserves for it before it writes $HANDSEED.
  doc.reserve_stream_handles(static_cast<dxf::Handle>(count_stream(entities, dots, texts)));
  const dxf::Handle owner = doc.modelspace_handle();
  writer_detail::PartFile part(path);
  dxf::TagSink out(part.output(), enc);
  StreamResult sr;
  dxf::serialise(doc, out, [&](dxf::TagSink& s, dxf::HandleBlock& handles) {
    sr = detail::stream_entities(s, plan, entities, dots, texts, handles, owner, false, truecolor,
                                 unicode_text);
  });
  out.flush();
  part.commit();

  Json counts = std::move(sr.counts);
  counts["hatch"] = added.hatches;
  counts["image"] = added.pictures;
  counts["layers"] = plan.layers.size();
  counts["dxf_version"] = dxf::release_name(release);
  return counts;
}

Json write_r2010(const std::string& path, const Plan& plan, const EntitySet& entities,
                 const std::vector<int64_t>& dots, const std::vector<Fill>& fills,
                 const std::vector<TextItem>& texts, const std::vector<ImageItem>& images,
                 const Extents& extents) {
  return write_dxf(path, plan, entities, dots, fills, texts, images, extents, "2010");
}

}  // namespace plotmill
