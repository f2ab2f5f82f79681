// The stages of one page's conversion as the convert driver runs them. Each
// marks itself for a failure's trace, says in LOG lines what the user should
// know, reports its progress and hands its counters back with its result;
// convert_page (app/convert.cpp) chains them. Which stages may fail without
// failing the page is decided here: pictures and preview may, the rest may not.
#pragma once

#include "app/config.h"
#include "app/doc_scale.h"
#include "core/page_geom.h"
#include "core/labels.h"
#include "core/page_read.h"
#include "core/progress.h"
#include "core/records.h"
#include "core/wide.h"
#include "core/writer.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plotmill::page {

// A converted page as the layer plan, the DXF writers and the preview read
// it: its stroke looks and entities, and what cleaning left of its fills.
struct PageRecord {
  PageGeom geom;
  std::vector<Style> styles;      // a style id is a position; wide styles appended
  EntitySet entities;             // by style id
  std::vector<int64_t> dots;      // 4 per row: x, y, style id, paint order
  std::vector<Fill> fills;        // visible fills, input order
  std::vector<TextItem> texts;    // reading order
  std::vector<ImageItem> images;  // pictures saved beside the files
};

// Appends every key of `from` to `to`, in order; a key `to` holds already
// keeps its place and takes the new value.
void add_stats(Json& to, const Json& from);

// Reads `page` once for its kind, paths, texts and, while the scale is to be
// found, its plain text: the text the document scale holds already, else
// read now and handed to it. `doc_scale` is null when the scale is the
// user's.
PageRead read(const pdf::Page& page, const ConvertConfig& config, int index, DocumentScale* doc_scale,
              Progress& progress);

// Whether the page is vectorised as a scan: as the option says, or when it
// reads as one.
bool scanned(const ConvertConfig& config, const PageKind& kind);

// The options of a page drawn at `scale`. Fails when the units are unknown.
Options options(const ConvertConfig& config, double scale);

// The page's primitives: `read` (its paths as read), or for a scan its
// vectorised ink. A drawing that lies wholly outside the range that can be
// converted is logged, and so is a scan's tilt when it was measured.
PagePrimitives primitives(PagePrimitives&& read, bool scan, const ConvertConfig& config, int index,
                          const PageGeom& geom, const Options& opts, Progress& progress);

// The texts of the page's drawn labels, when the option asks for them and
// the page is no scan; their strokes leave `prim` for a glyph layer. A page
// whose invisible texts are no labels is logged.
std::optional<LabelResult> labels(const std::vector<pdf::HiddenText>& hidden, PagePrimitives& prim,
                                  const Options& opts, bool scan, int index);

// The wide polylines and donuts recovered from a vector page's fills, when
// the option is on; their fills and hairlines leave `prim`. For a scan, its
// junction dots as donuts.
std::optional<WideResult> wide(PagePrimitives& prim, const Options& opts, bool scan, Progress& progress);

// The page's pictures, saved under `base`, a scan's own on a layer of its
// own; none when the option is off or their extraction fails (running out of
// memory included), which is logged and lets the page go on.
std::vector<ImageItem> pictures(const ConvertConfig& config, int index, const PageGeom& geom,
                                const std::filesystem::path& outdir, const std::string& base,
                                const PagePrimitives& prim, bool scan, Progress& progress);

// Hidden lines, overpaint and merging (core/clean.h); a hidden-line test
// that stopped at its work limit is logged.
CleanResult clean(PagePrimitives& prim, const Options& opts, int index, Progress& progress);

// The counters of the entity stage.
struct EntityCounts {
  Json curves = Json::object();  // of curve fitting, reported as "curves"
  Json wide = Json::object();    // of wide recovery and its output, reported at the top
};

// The page's entities into `rec`: the cleaned polylines as lines, polylines,
// arcs and circles (`circles` as extraction found them), then the wide
// polylines and donuts under styles appended to rec.styles, then the
// strokes of drawn labels.
EntityCounts entities(const CleanResult& cleaned, const std::vector<double>& circles,
                      const std::optional<WideResult>& wide, std::optional<LabelResult>& labels,
                      const Options& opts, PageRecord& rec, Progress& progress);

// The lines of the page's paragraphs marked to be written as one text each,
// when texts are placed from the left; the count of paragraphs marked.
Json paragraphs(PageRecord& rec, const Options& opts);

// The page's layers, linetypes and units.
Plan plan(const PageRecord& rec, const Options& opts, Progress& progress);

// The DXF files of a page and the counts of the main one.
struct PageFiles {
  Json files = Json::object();   // "dxf" and/or "dxf_r12": paths written
  Json counts = Json::object();  // the main file's counts (the R12 file's alone)
};

// Writes the page's DXF file or files: the file named "<base>.dxf" to
// `path` (see dxf_path), an R12 file beside a main file to "<base>_R12.dxf".
PageFiles write(const ConvertConfig& config, const Plan& plan, const PageRecord& rec, const std::string& base,
                const std::filesystem::path& outdir, const std::optional<std::filesystem::path>& path,
                Progress& progress);

// The page's preview as a PNG data URL; null when it fails (running out of
// memory included), which is logged and lets the page go on.
Json preview(const PageRecord& rec, Progress& progress);

}  // namespace plotmill::page
