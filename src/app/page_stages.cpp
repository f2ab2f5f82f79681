/*
 * Carries out the stages that turn one PDF page into primitives, entities, pictures, DXF files and
 * a preview. The caller passes each stage's result to the next, and a PageRecord gathers what the
 * layer plan, the writers and the preview read. Order matters: labels and wide work on the
 * primitives before clean, and entities needs the record's styles and dots already filled.
 * Failures in pictures and preview are logged and the page goes on; an exception from another
 * stage reaches the caller.
 */
#include "app/page_stages.h"

#include "app/file_names.h"
#include "core/failure.h"
#include "core/messages.h"
#include "core/page_geom.h"
#include "core/progress.h"

#include "core/clean.h"
#include "core/curves.h"
#include "core/images.h"
#include "core/paragraphs.h"
#include "core/preview.h"
#include "core/scan.h"
#include "core/wide.h"

#include <cstdio>

namespace plotmill::page {

namespace fs = std::filesystem;

namespace {

// Pictures of a scanned page covering more than this share of it are the
// scan itself, on a layer of their own.
constexpr double SCAN_IMAGE_COVER = 0.4;

std::string page_name(int index) { return "page " + std::to_string(index + 1); }

// The junction dots of a scanned page as filled discs on the layers of their
// wires, painted after the wires; nullopt when it has none.
std::optional<WideResult> junction_dots(const PagePrimitives& prim) {
  // Junctions lie flat in groups of four: x, y, outer radius and style index. The loop bound
  // passes over an incomplete last group, and at() throws on a style index outside the table.
  // Sequence numbers start at the segment count: with 500 segments, the dot at i = 4 gets 501, so
  // it comes after every segment.
  if (prim.junctions.empty()) return std::nullopt;
  WideResult dots;
  const auto after = static_cast<int64_t>(prim.nseg());
  for (size_t i = 0; i + 3 < prim.junctions.size(); i += 4) {
    const Style& s = prim.styles.at(static_cast<size_t>(prim.junctions[i + 3]));
    DonutItem d;
    d.c = {prim.junctions[i], prim.junctions[i + 1]};
    d.ro = prim.junctions[i + 2];
    d.rgb = s.rgb;
    d.layer = s.layer;
    d.seq = after + static_cast<int64_t>(i / 4);
    dots.donuts.push_back(std::move(d));
  }
  return dots;
}

}  // namespace

// A `from` that is no object, such as null, adds nothing. A key present in both takes the later
// value, so the order of calls decides which one is reported.
void add_stats(Json& to, const Json& from) {
  if (!from.is_object()) return;
  for (const auto& [key, value] : from.items()) to[key] = value;
}

PageRead read(const pdf::Page& page, const ConvertConfig& config, int index, DocumentScale* doc_scale,
              Progress& progress) {
  // A non-null pointer to an empty optional means the text was tried and could not be read; it
  // counts as known, so the page is not asked for it again. With the user's own scale no text is
  // wanted at all.
  const std::optional<std::string>* known = doc_scale ? doc_scale->known(index) : nullptr;
  const bool want_text = config.scale_auto && !known;
  PageRead r;
  {
    TraceScope s("extracting paths");
    r = read_page(page, &progress, want_text, config.options.text,
                  config.options.arc_fit == ArcFitMode::Tolerant,
                  config.options.drawn_text == DrawnText::Labels);
  }
  // The text is handed to the document scale before the page's scale is resolved, so a page that
  // then needs the document scale does not have its own text read a second time.
  if (known)
    r.text = *known;
  else if (want_text && doc_scale)
    doc_scale->keep(index, r.text);
  return r;
}

bool scanned(const ConvertConfig& config, const PageKind& kind) {
  const ScanMode mode = config.options.scan;
  // A forced Scan wins over the detected kind; Auto follows it, and any other mode treats the page
  // as a drawing.
  return mode == ScanMode::Scan || (mode == ScanMode::Auto && kind.kind == "scan");
}

Options options(const ConvertConfig& config, double scale) {
  Options opts = config.options;
  opts.scale = scale;
  // Checked per page rather than while parsing, so unknown units are recorded as an error of each
  // page instead of ending the command at once.
  if (!opts.units) throw Failure(INVALID_VALUE, "units must be mm, cm or m, not " + opts.units_text);
  return opts;
}

PagePrimitives primitives(PagePrimitives&& read, bool scan, const ConvertConfig& config, int index,
                          const PageGeom& geom, const Options& opts, Progress& progress) {
  PagePrimitives prim = std::move(read);
  if (scan) {
    log(page_name(index) + ": scanned drawing -> raster vectorisation");
    TraceScope s("vectorising the scan");
    // The vectorised result replaces everything read from the page, styles and statistics
    // included.
    prim = vectorize_scan(config.pdf, index, geom, opts, &progress, config.password);
  }
  // An absent key means no tilt was reported and nothing is logged; a null value means it could
  // not be measured. The buffer is filled only for a number, and only that branch of the message
  // reads it.
  if (const auto tilt = prim.stat.find("scan_tilt"); tilt != prim.stat.end()) {
    char angle[32];
    if (!tilt->is_null()) std::snprintf(angle, sizeof angle, "%.2f", tilt->get<double>());
    log(page_name(index) + (tilt->is_null() ? ": scan tilt not measured: too few long straight lines"
                                            : ": scan tilted " + std::string(angle) +
                                                  "° (counter-clockwise); vectors turned back about the page centre"));
  }
  // Logged only when no segments and no fills remain; a page that lost just some of its
  // coordinates gets no message here.
  if (const int64_t dropped = prim.stat.value("out_of_range", int64_t{0});
      dropped > 0 && prim.nseg() == 0 && prim.fills.empty())
    log(page_name(index) + ": the drawing lies outside the range of coordinates that can be converted (" +
        std::to_string(dropped) + " dropped)");
  return prim;
}

std::optional<LabelResult> labels(const std::vector<pdf::HiddenText>& hidden, PagePrimitives& prim,
                                  const Options& opts, bool scan, int index) {
  // Labels are sought only when texts are wanted as well, and never on a scan. A refusal is
  // logged, but the result still goes back, so its statistics are counted.
  if (opts.drawn_text != DrawnText::Labels || !opts.text || scan) return std::nullopt;
  TraceScope s("reading drawn labels");
  LabelResult found = find_labels(hidden, prim);
  if (found.refused) log(page_name(index) + ": " + *found.refused);
  return found;
}

std::optional<WideResult> wide(PagePrimitives& prim, const Options& opts, bool scan, Progress& progress) {
  // A scan yields its junction dots whatever `wide` says, since that option governs only stroke
  // recovery on drawn pages.
  if (scan) return junction_dots(prim);
  if (!opts.wide) return std::nullopt;
  TraceScope s("recovering wide polylines");
  return recover_wide(prim, MAX_DONUT_RADIUS, &progress, opts.plotter);
}

std::vector<ImageItem> pictures(const ConvertConfig& config, int index, const PageGeom& geom,
                                const fs::path& outdir, const std::string& base,
                                const PagePrimitives& prim, bool scan, Progress& progress) {
  std::vector<ImageItem> images;
  if (config.options.images) {
    try {
      TraceScope s("extracting pictures");
      // A scanned page has no fills to paint back: the scan is the picture.
      const std::vector<Fill> none;
      images = extract_images(config.pdf, index, geom, outdir, base, scan ? none : prim.fills,
                              config.password, &progress);
      if (scan)
        for (ImageItem& im : images)
          if (im.cover > SCAN_IMAGE_COVER) im.layer = "SCAN_IMAGE";
    } catch (const std::exception& e) {
      // The error ends here, so its trace is dropped and the page carries on with an empty picture
      // list, even if the failure came after some pictures were found. Progress still reaches 1.0.
      clear_trace();
      log("images skipped: " + failure_message(e));
      images.clear();
    }
  }
  progress("images", 1.0);
  return images;
}

CleanResult clean(PagePrimitives& prim, const Options& opts, int index, Progress& progress) {
  CleanResult cleaned;
  {
    TraceScope s("cleaning");
    cleaned = plotmill::clean(prim, opts, &progress);
  }
  if (const int64_t kept = cleaned.stats.value("hidden_unsettled", int64_t{0}); kept > 0)
    log(page_name(index) + ": hidden-line test stopped at its work limit; " + std::to_string(kept) +
        " lines kept whole");
  return cleaned;
}

EntityCounts entities(const CleanResult& cleaned, const std::vector<double>& circles,
                      const std::optional<WideResult>& wide, std::optional<LabelResult>& labels,
                      const Options& opts, PageRecord& rec, Progress& progress) {
  EntityCounts counts;
  {
    TraceScope s("building entities");
    std::tie(rec.entities, counts.curves) = build_entities(cleaned.polylines, opts, &progress, 1.5, 120.0, circles);
  }
  // Strokes are widened before the recovered wide polylines and label glyphs are stored, so this
  // step sees only the entities built from the cleaned polylines.
  size_t wide_strokes = 0;
  {
    TraceScope s("widening strokes");
    wide_strokes = widen_strokes(rec.entities, rec.dots, rec.styles);
  }
  if (wide) {
    TraceScope s("writing wide polylines");
    auto [records, output] = wide_entities(*wide, rec.styles, opts);
    // Assignment replaces whatever list the style already had, rather than appending to it. Label
    // glyphs are stored last and so win if a style appears in both.
    for (auto& [sid, recs] : records) rec.entities[sid] = std::move(recs);
    add_stats(counts.wide, wide->stats);
    add_stats(counts.wide, output);
  }
  if (wide_strokes > 0) counts.wide["wide_strokes"] = wide_strokes;
  if (labels)
    for (auto& [sid, recs] : labels->glyphs) rec.entities[sid] = std::move(recs);
  return counts;
}

Json paragraphs(PageRecord& rec, const Options& opts) {
  // The empty object adds no key, so the page's statistics lack "paragraphs" when the search was
  // not run, as opposed to reporting zero.
  if (opts.text_align != TextAlign::Left) return Json::object();
  TraceScope s("finding paragraphs");
  return Json{{"paragraphs", mark_paragraphs(rec.texts, rec.entities, rec.styles)}};
}

Plan plan(const PageRecord& rec, const Options& opts, Progress& progress) {
  progress("write", 0.02, true);
  TraceScope s("planning layers");
  return Plan(rec.styles, opts, rec.fills, rec.texts, rec.images);
}

PageFiles write(const ConvertConfig& config, const Plan& plan, const PageRecord& rec, const std::string& base,
                const fs::path& outdir, const std::optional<fs::path>& path, Progress& progress) {
  PageFiles out;
  // The page size in millimetres times the plan's factor: with k = 0.1, a 420 x 297 mm page spans
  // 42 x 29.7.
  const Extents ext{0, 0, rec.geom.w_mm * plan.k, rec.geom.h_mm * plan.k};
  const std::string main_release = config.main_release();
  if (!main_release.empty()) {
    TraceScope s("writing the DXF file");
    // `path` holds a value here and in the R12 branch, because dxf_path returns nothing only when
    // neither file is wanted.
    out.counts = write_dxf(path->string(), plan, rec.entities, rec.dots, rec.fills, rec.texts, rec.images, ext,
                           main_release);
    out.files["dxf"] = path->string();
  }
  progress("write", 0.75, true);
  if (config.wants_r12()) {
    TraceScope s("writing the R12 file");
    const bool wrote_main = !main_release.empty();
    // With "both" the R12 file gets a name of its own, and the reported counts stay those of the
    // main file. With "R12" alone it takes the path chosen earlier, which the pictures are named
    // after, and supplies the counts itself.
    const fs::path r12 = wrote_main ? r12_path(base, outdir) : *path;
    Json counts = write_r12(r12.string(), plan, rec.entities, rec.dots, rec.fills, rec.texts, ext);
    out.files["dxf_r12"] = r12.string();
    if (!wrote_main) out.counts = std::move(counts);
  }
  progress("write", 0.9, true);
  return out;
}

Json preview(const PageRecord& rec, Progress& progress) {
  Json url;
  try {
    TraceScope s("drawing the preview");
    url = render(rec.entities, rec.styles, rec.fills, rec.images, rec.geom.w_mm, rec.geom.h_mm);
  } catch (const std::exception& e) {
    clear_trace();
    log("preview failed: " + failure_message(e));
    url = nullptr;
  }
  progress("write", 1.0, true);
  return url;
}

}  // namespace plotmill::page
