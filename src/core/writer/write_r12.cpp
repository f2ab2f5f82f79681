// The R12 writer: an ASCII file of header, tables and entities written by
// hand, fills as SOLID triangles or closed outlines, then the entity stream.
#include "core/failure.h"
#include "core/writer/internal.h"

#include "core/colour.h"

#include <algorithm>
#include <cmath>

namespace plotmill {

namespace {

using writer_detail::PartFile;
using writer_detail::tag_xy;

// The header and tables of an R12 file.
void r12_tables(dxf::TagSink& t, const Plan& plan, const Extents& ext) {
  const int prec = plan.prec;
  t.tag(0, "SECTION").tag(2, "HEADER");
  t.tag(9, "$ACADVER").tag(1, "AC1009");
  t.tag(9, "$INSBASE").tag(10, "0.0").tag(20, "0.0").tag(30, "0.0");
  tag_xy(t.tag(9, "$EXTMIN"), 10, ext[0], ext[1], prec);
  tag_xy(t.tag(9, "$EXTMAX"), 10, ext[2], ext[3], prec);
  t.tag(9, "$LTSCALE").tag(40, "1.0");
  t.tag(0, "ENDSEC");

  t.tag(0, "SECTION").tag(2, "TABLES");
  t.tag(0, "TABLE").tag(2, "LTYPE").tag_int(70, static_cast<int64_t>(plan.ltypes.size()) + 1);
  t.tag(0, "LTYPE").tag(2, "CONTINUOUS").tag_int(70, 0).tag(3, "Solid line").tag_int(72, 65).tag_int(73, 0)
      .tag(40, "0.0");
  for (const PlanLinetype& lt : plan.ltypes) {
    double total = 0;
    for (double d : lt.pattern) total += std::fabs(d);
    t.tag(0, "LTYPE").tag(2, lt.name).tag_int(70, 0).tag(3, "PDF dash").tag_int(72, 65);
    if (total == 0) {  // vanished at 6 decimals: declared as a solid line
      t.tag_int(73, 0).tag(40, "0.0");
      continue;
    }
    t.tag_int(73, static_cast<int64_t>(lt.pattern.size())).tag_fixed(40, total, prec);
    for (size_t i = 0; i < lt.pattern.size(); ++i)
      t.tag_fixed(49, i % 2 ? -lt.pattern[i] : lt.pattern[i], prec);
  }
  t.tag(0, "ENDTAB");

  // Layers by name after "0". Characters ASCII cannot hold become "_" (a
  // "?" would make the name invalid); names that become equal are declared
  // once.
  std::vector<std::string> names;
  for (const PlanLayer& l : plan.layers)
    if (l.name != "0") names.push_back(l.name);
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, int>> decl;
  std::vector<std::string> seen{"0"};
  for (const std::string& n : names) {
    std::string a = encodable_name(n, Encoding::Ascii);
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    const PlanLayer* pl = plan.find_layer(n);
    // A layer switched off has its colour negated.
    decl.emplace_back(a, pl->off ? -pl->aci : pl->aci);
  }
  t.tag(0, "TABLE").tag(2, "LAYER").tag_int(70, static_cast<int64_t>(decl.size()) + 1);
  t.tag(0, "LAYER").tag(2, "0").tag_int(70, 0).tag_int(62, 7).tag(6, "CONTINUOUS");
  for (const auto& [n, aci] : decl)
    t.tag(0, "LAYER").tag(2, n).tag_int(70, 0).tag_int(62, aci).tag(6, "CONTINUOUS");
  t.tag(0, "ENDTAB");

  t.tag(0, "TABLE").tag(2, "STYLE").tag_int(70, 3);
  static constexpr std::pair<const char*, const char*> STYLES[] = {
      {"STANDARD", "txt"}, {"PDF_ARIAL", "arial.ttf"}, {"PDF_ARIAL_BOLD", "arialbd.ttf"}};
  for (const auto& [name, font] : STYLES)
    t.tag(0, "STYLE").tag(2, name).tag_int(70, 0).tag(40, "0.0").tag(41, "1.0").tag(50, "0.0").tag_int(71, 0)
        .tag(42, "2.5").tag(3, font).tag(4, "");
  t.tag(0, "ENDTAB").tag(0, "ENDSEC");
}

// Fills, whatever their paint order: SOLID triangles for a single ring that
// can be clipped, closed outlines otherwise. Gives the number of SOLIDs.
int64_t r12_fills(dxf::TagSink& t, const Plan& plan, const std::vector<Fill>& fills) {
  int64_t solids = 0;
  const double k = plan.k;
  const int prec = plan.prec;
  for (size_t fi = 0; fi < fills.size(); ++fi) {
    const Fill& f = fills[fi];
    const std::string layer = encodable_name(plan.fill_layer[fi], Encoding::Ascii);
    const int aci = rgb_to_aci(f.rgb).first;
    for (const auto ring : f.polys) {
      if (ring.size() < 3) continue;
      if (f.polys.size() == 1) {
        const auto tris = detail::triangulate(ring);
        if (!tris.empty()) {
          for (const auto& tri : tris) {
            t.tag(0, "SOLID").tag(8, layer).tag_int(62, aci);
            tag_xy(t, 10, tri[0].x * k, tri[0].y * k, prec);
            tag_xy(t, 11, tri[1].x * k, tri[1].y * k, prec);
            tag_xy(t, 12, tri[2].x * k, tri[2].y * k, prec);
            tag_xy(t, 13, tri[2].x * k, tri[2].y * k, prec);
            ++solids;
          }
          continue;
        }
      }
      t.tag(0, "POLYLINE").tag(8, layer).tag_int(62, aci).tag_int(66, 1).tag_int(70, 1);
      t.tag(10, "0.0").tag(20, "0.0").tag(30, "0.0");
      for (const PointD& p : ring) tag_xy(t.tag(0, "VERTEX").tag(8, layer), 10, p.x * k, p.y * k, prec);
      t.tag(0, "SEQEND").tag(8, layer);
    }
    t.flush_if_full();
  }
  return solids;
}

}  // namespace

Json write_r12(const std::string& path, const Plan& plan, const EntitySet& entities,
               const std::vector<int64_t>& dots, const std::vector<Fill>& fills,
               const std::vector<TextItem>& texts, const Extents& ext) {
  if (plan.fill_layer.size() != fills.size())
    throw Failure(INVALID_VALUE, "the plan was made for other fills");
  PartFile part(path);
  dxf::TagSink t(part.output(), Encoding::Ascii);
  r12_tables(t, plan, ext);
  t.tag(0, "SECTION").tag(2, "ENTITIES");
  const int64_t solids = r12_fills(t, plan, fills);
  dxf::HandleBlock no_handles;  // R12 entities have none
  StreamResult sr = detail::stream_entities(t, plan, entities, dots, texts, no_handles, 0, true, false, false);
  t.tag(0, "ENDSEC").tag(0, "EOF");
  t.flush();
  part.commit();
  Json counts = std::move(sr.counts);
  counts["solid"] = solids;
  return counts;
}

}  // namespace plotmill
