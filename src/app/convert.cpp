// The convert command: configuration, page selection, output folder and
// names, the document-wide scale, and the per-page pipeline that turns one
// page into its DXF file or files.
//
// Pages run one after another. A page that fails is recorded as a PageError
// and the next page goes on; the command ends with PROGRESS "done" and one
// DONE (at least one page converted) or ERROR (none).
#include "app/convert.h"

#include "app/config.h"
#include "app/commands.h"

#include "core/clean.h"
#include "core/curves.h"
#include "core/extract.h"
#include "core/images.h"
#include "core/page_read.h"
#include "core/preview.h"
#include "core/page_kind.h"
#include "core/scale.h"
#include "core/scan.h"
#include "core/wide.h"
#include "core/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <string_view>
#include <system_error>

namespace plotmill {

namespace fs = std::filesystem;

namespace {

// The drawing scale of a page and where it came from.
struct PageScale {
  double scale = 1.0;
  const char* source = "none";
};

// A page's plain text, or nothing when it cannot be read. Running out of
// memory is not "cannot be read" and passes on.
std::optional<std::string> page_text(const pdf::Page& page) {
  try {
    return page.text();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    clear_trace();
    return std::nullopt;
  }
}

std::optional<std::string> page_text(const pdf::Document& doc, int index) {
  try {
    return page_text(doc.load_page(index));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    clear_trace();
    return std::nullopt;
  }
}

// The scale a text states, or nothing.
std::optional<double> scale_in(const std::vector<std::string>& texts) {
  const ScaleGuess g = detect_scale(texts);
  if (g.scale) return static_cast<double>(*g.scale);
  return std::nullopt;
}

PageScale page_scale(const ConvertConfig& config, const std::optional<std::string>& text,
                     DocumentScale* doc_scale) {
  TraceScope scope("resolving the drawing scale");
  if (!config.scale_auto) return {user_scale(config), "user"};
  if (text) {
    if (auto s = scale_in({*text})) return {*s, "page"};
  }
  if (doc_scale) {
    if (auto s = doc_scale->get()) return {*s, "document"};
  }
  return {1.0, "none"};
}

// Appends every key of `from` to `to`, in order.
void add_stats(Json& to, const Json& from) {
  if (!from.is_object()) return;
  for (const auto& [key, value] : from.items()) to[key] = value;
}

// The page's wide polylines and donuts as entities under styles appended to
// `styles`, merged into `entities`; the recovery's and the output's counters
// go to `stats`.
void add_wide_entities(const WideResult& wide, std::vector<Style>& styles, const Options& opts,
                       EntitySet& entities, Json& stats) {
  TraceScope s("writing wide polylines");
  auto [records, counts] = wide_entities(wide, styles, opts);
  for (auto& [sid, recs] : records) entities[sid] = std::move(recs);
  add_stats(stats, wide.stats);
  add_stats(stats, counts);
}

}  // namespace

// ------------------------------------------------------------ document scale

DocumentScale::DocumentScale(const pdf::Document& doc, const std::vector<int>& selected)
    : doc_(doc), counted_(selected.begin(), selected.begin() + std::min<size_t>(selected.size(), 40)) {}

const std::optional<std::string>* DocumentScale::known(int index) const {
  const auto it = texts_.find(index);
  return it == texts_.end() ? nullptr : &it->second;
}

void DocumentScale::keep(int index, const std::optional<std::string>& text) {
  if (std::find(counted_.begin(), counted_.end(), index) != counted_.end()) texts_.emplace(index, text);
}

std::optional<double> DocumentScale::get() {
  if (scale_) return *scale_;
  TraceScope s("reading the document scale");
  std::vector<std::string> texts;
  for (int index : counted_) {
    auto [it, fresh] = texts_.try_emplace(index);
    if (fresh) {
      try {
        it->second = page_text(doc_, index);
      } catch (const std::bad_alloc&) {
        clear_trace();
      }
    }
    if (it->second) texts.push_back(*it->second);
  }
  scale_ = scale_in(texts);
  return *scale_;
}

// ------------------------------------------------------------ file names

namespace {

// Longest file name stem, in bytes: file systems take names of 255 bytes,
// and a page's files add "_p<page>", "_R12", " (<n>)", ".dxf", ".part" or a
// picture's suffix to it.
constexpr size_t MAX_STEM_BYTES = 200;

}  // namespace

std::string file_stem(const ConvertConfig& config) {
  if (!config.base.empty()) {
    std::string stem = safe_name(config.base);
    if (stem.size() > MAX_STEM_BYTES)
      throw Failure(INVALID_VALUE, "configuration key \"base\" is too long for a file name: " +
                                       std::to_string(stem.size()) + " bytes, at most " +
                                       std::to_string(MAX_STEM_BYTES));
    return stem;
  }
  // A PDF's own long name is shortened, at a character's start, rather than
  // refused: the user did not choose it for this job.
  std::string stem = safe_name(fs::path(config.pdf).stem().string());
  if (stem.size() > MAX_STEM_BYTES) {
    size_t cut = MAX_STEM_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem;
}

namespace detail {

fs::path unique_path(const fs::path& target) {
  std::error_code ec;
  const bool exists = fs::exists(target, ec);
  if (ec) throw fs::filesystem_error("cannot check the output file", target, ec);
  if (!exists) return target;
  // Opening for appending writes nothing and tells whether the file can be
  // replaced; a refusal for lack of permission means it is held or locked.
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return target;
  }
  const int err = errno;
  if (err != EACCES && err != EPERM)
    throw fs::filesystem_error("cannot open the output file", target,
                               std::error_code(err, std::generic_category()));
  const std::string stem = (target.parent_path() / target.stem()).string();
  const std::string ext = target.extension().string();
  for (int i = 2; i < 100000; ++i) {
    fs::path candidate = stem + " (" + std::to_string(i) + ")" + ext;
    if (!fs::exists(candidate, ec) && !ec) return candidate;
    if (ec) throw fs::filesystem_error("cannot check the output file", candidate, ec);
  }
  throw Failure(IO_ERROR, "no free file name beside " + target.string());
}

}  // namespace detail

// ------------------------------------------------------------ one page

namespace {

// The DXF files of a page and the counts of the main one.
struct PageFiles {
  Json files = Json::object();   // "dxf" and/or "dxf_r12": paths written
  Json counts = Json::object();  // the main file's counts (the R12 file's alone)
};

// The path of the page's file named "<base>.dxf" (the main file, or the R12
// file when it is the only one), sidestepping a locked file; nothing when no
// file is written. Chosen before the pictures are saved, which are named
// after it.
std::optional<fs::path> dxf_path(const ConvertConfig& config, const std::string& base,
                                 const fs::path& outdir) {
  if (config.main_release().empty() && !config.wants_r12()) return std::nullopt;
  TraceScope s("choosing the DXF file name");
  return detail::unique_path(outdir / (base + ".dxf"));
}

// Writes the page's DXF file or files: the file named "<base>.dxf" to
// `path` (see dxf_path), an R12 file beside a main file to "<base>_R12.dxf".
PageFiles write_files(const ConvertConfig& config, const Plan& plan, const PageGeom& geom,
                      const EntitySet& entities, const CleanResult& cleaned,
                      const std::vector<TextItem>& texts, const std::vector<ImageItem>& images,
                      const std::string& base, const fs::path& outdir,
                      const std::optional<fs::path>& path, Progress& progress) {
  PageFiles out;
  const Extents ext{0, 0, geom.w_mm * plan.k, geom.h_mm * plan.k};
  const std::string main_release = config.main_release();
  if (!main_release.empty()) {
    TraceScope s("writing the DXF file");
    out.counts = write_dxf(*path, plan, entities, cleaned.dots, cleaned.fills, texts, images, ext,
                           main_release);
    out.files["dxf"] = path->string();
  }
  progress("write", 0.75, true);
  if (config.wants_r12()) {
    TraceScope s("writing the R12 file");
    const bool wrote_main = !main_release.empty();
    const fs::path r12_path = wrote_main ? detail::unique_path(outdir / (base + "_R12.dxf")) : *path;
    Json r12 = write_r12(r12_path, plan, entities, cleaned.dots, cleaned.fills, texts, ext);
    out.files["dxf_r12"] = r12_path.string();
    if (!wrote_main) out.counts = std::move(r12);
  }
  return out;
}

// Pictures of a scanned page covering more than this share of it are the
// scan itself, on a layer of their own.
constexpr double SCAN_IMAGE_COVER = 0.4;

// The page's pictures, saved under `base`; none when their extraction fails
// (running out of memory included), which is logged and lets the page go on.
std::vector<ImageItem> page_pictures(const ConvertConfig& config, int index, const PageGeom& geom,
                                     const fs::path& outdir, const std::string& base,
                                     const std::vector<Fill>& fills, bool scan, Progress& progress) {
  try {
    TraceScope s("extracting pictures");
    std::vector<ImageItem> images = extract_images(config.pdf, index, geom, outdir, base, fills,
                                                   config.password, &progress);
    if (scan)
      for (ImageItem& im : images)
        if (im.cover > SCAN_IMAGE_COVER) im.layer = "SCAN_IMAGE";
    return images;
  } catch (const std::exception& e) {
    clear_trace();
    log("images skipped: " + failure_message(e));
    return {};
  }
}

// The page's preview as a PNG data URL, drawn from the records the files were
// written from; null when it fails (running out of memory included), which is
// logged and lets the page go on.
Json page_preview(const EntitySet& entities, const std::vector<Style>& styles,
                  const std::vector<Fill>& fills, const std::vector<ImageItem>& images,
                  const PageGeom& geom) {
  try {
    TraceScope s("drawing the preview");
    return render(entities, styles, fills, images, geom.w_mm, geom.h_mm);
  } catch (const std::exception& e) {
    clear_trace();
    log("preview failed: " + failure_message(e));
    return nullptr;
  }
}

// Seconds at the pipeline's milestones.
struct PageTimes {
  double t0 = 0, extracted = 0, cleaned = 0, curves = 0, end = 0;
};

// The PageResult record of a converted page.
Json page_result(int index, PageFiles&& files, const std::vector<ImageItem>& images,
                 const Json& preview, const PageScale& ps, const Plan& plan, const PageGeom& geom,
                 Json&& stats, Json&& curves, const PageTimes& t) {
  stats["entities"] = std::move(files.counts);
  stats["curves"] = std::move(curves);
  stats["layers"] = plan.layers.size();
  stats["layer_mode"] = plan.mode;
  stats["time"] = round_to(t.end - t.t0, 1);
  stats["t_extract"] = round_to(t.extracted - t.t0, 1);
  stats["t_clean"] = round_to(t.cleaned - t.extracted, 1);
  stats["t_curves"] = round_to(t.curves - t.cleaned, 1);
  stats["t_write"] = round_to(t.end - t.curves, 1);

  Json image_files = Json::array();
  for (const auto& im : images) image_files.push_back(im.file);
  Json result = Json::object();
  result["page"] = index + 1;
  result["files"] = std::move(files.files);
  result["images"] = std::move(image_files);
  result["preview"] = preview;
  result["scale"] = ps.scale;
  result["scale_source"] = ps.source;
  result["units"] = plan.units;
  result["stats"] = std::move(stats);
  result["size_mm"] = Json::array({round_to(geom.w_mm, 1), round_to(geom.h_mm, 1)});
  return result;
}

}  // namespace

Json convert_page(const pdf::Document& doc, const ConvertConfig& config, int index,
                  Progress& progress, const std::string& base, const fs::path& outdir,
                  DocumentScale* doc_scale) {
  TraceScope scope("page " + std::to_string(index + 1));
  PageTimes t;
  t.t0 = mono_seconds();
  const pdf::Page page = doc.load_page(index);
  const PageGeom geom(page);
  Options opts = config.options;

  // The page's kind, text, paths and texts come from one reading of it. The
  // kind is read always, whatever `scan` says: it is reported.
  const std::optional<std::string>* known = doc_scale ? doc_scale->known(index) : nullptr;
  const bool want_text = config.scale_auto && !known;
  PageRead read;
  {
    TraceScope s("extracting paths");
    // Wide recovery settles the segments once it has taken the hairlines away.
    read = read_page(page, &progress, want_text, opts.text, opts.arc_fit == ArcFitMode::Tolerant,
                     opts.wide ? SegmentForm::Laid : SegmentForm::Settled);
  }
  if (want_text && doc_scale) doc_scale->keep(index, read.text);
  const std::string kind = read.kind.kind;
  const ScanMode scan_mode = config.options.scan;
  const bool scan = scan_mode == ScanMode::Scan || (scan_mode == ScanMode::Auto && kind == "scan");

  const PageScale ps = page_scale(config, known ? *known : read.text, doc_scale);
  opts.scale = ps.scale;
  if (!opts.units) throw Failure(INVALID_VALUE, "units must be mm, cm or m, not " + opts.units_text);
  Json stats = Json::object();
  // A page vectorised as a scan is reported as one, whatever its content.
  stats["kind"] = scan ? std::string("scan") : kind;

  PagePrimitives& prim = read.prim;
  if (scan) {
    log("page " + std::to_string(index + 1) + ": scanned drawing -> raster vectorisation");
    TraceScope s("vectorising the scan");
    prim = vectorize_scan(config.pdf, index, geom, opts, &progress, config.password);
  }
  if (const int64_t dropped = prim.stat.value("out_of_range", int64_t{0});
      dropped > 0 && prim.nseg() == 0 && prim.fills.empty())
    log("page " + std::to_string(index + 1) +
        ": the drawing lies outside the range of coordinates that can be converted (" + std::to_string(dropped) +
        " dropped)");
  std::optional<WideResult> wide;
  if (opts.wide && !scan) {
    TraceScope s("recovering wide polylines");
    wide = recover_wide(prim, MAX_DONUT_RADIUS, &progress);
  }
  add_stats(stats, prim.stat);

  std::vector<TextItem> texts = std::move(read.texts.items);
  stats["texts"] = texts.size();
  stats["texts_unreadable"] = read.texts.unreadable;
  t.extracted = mono_seconds();

  // Pictures are named after the DXF file that shows them, so a DXF that
  // sidesteps a locked one gets pictures of its own.
  const std::optional<fs::path> path = dxf_path(config, base, outdir);
  std::vector<ImageItem> images;
  if (opts.images) {
    // A scanned page has no fills to paint back: the scan is the picture.
    const std::vector<Fill> none;
    images = page_pictures(config, index, geom, outdir, path ? path->stem().string() : base,
                           scan ? none : prim.fills, scan, progress);
  }
  progress("images", 1.0);

  CleanResult cleaned;
  {
    TraceScope s("cleaning");
    cleaned = clean(prim, opts, &progress);
  }
  add_stats(stats, cleaned.stats);
  if (const int64_t kept = cleaned.stats.value("hidden_unsettled", int64_t{0}); kept > 0)
    log("page " + std::to_string(index + 1) + ": hidden-line test stopped at its work limit; " +
        std::to_string(kept) + " lines kept whole");
  t.cleaned = mono_seconds();

  EntitySet entities;
  Json curves = Json::object();
  {
    TraceScope s("building entities");
    std::tie(entities, curves) =
        build_entities(cleaned.polylines, opts, &progress, 1.5, 120.0, prim.circles);
  }
  if (wide) add_wide_entities(*wide, prim.styles, opts, entities, stats);
  t.curves = mono_seconds();
  progress("write", 0.02, true);

  const Plan plan = [&] {
    TraceScope s("planning layers");
    return Plan(prim.styles, opts, cleaned.fills, texts, images);
  }();
  PageFiles files =
      write_files(config, plan, geom, entities, cleaned, texts, images, base, outdir, path, progress);
  progress("write", 0.9, true);
  const Json preview = page_preview(entities, prim.styles, cleaned.fills, images, geom);
  progress("write", 1.0, true);
  t.end = mono_seconds();
  return page_result(index, std::move(files), images, preview, ps, plan, geom, std::move(stats),
                     std::move(curves), t);
}

// ------------------------------------------------------------ the command

int cmd_convert(const Json& json) {
  const double start = mono_seconds();
  const ConvertConfig config = parse_config(json);
  const std::string stem = file_stem(config);
  const pdf::Document doc = open_doc(config.pdf, config.password);

  const std::vector<int> sel = select_pages(config, doc.page_count());
  if (sel.empty()) throw Failure(INVALID_VALUE, "NO_PAGES");

  fs::path outdir = config.outdir;
  if (outdir.empty()) outdir = fs::absolute(config.pdf).parent_path();
  {
    TraceScope s("creating the output folder " + outdir.string());
    std::error_code ec;
    const fs::file_status st = fs::status(outdir, ec);
    if (fs::exists(st) && !fs::is_directory(st))
      throw Failure(IO_ERROR, "the output folder is a file: " + outdir.string());
    if (!fs::exists(st)) fs::create_directories(outdir);
  }

  std::optional<DocumentScale> doc_scale;
  if (config.scale_auto) doc_scale.emplace(doc, sel);

  Progress progress(static_cast<int>(sel.size()));
  const bool single = sel.size() == 1 && doc.page_count() == 1;
  Json results = Json::array(), errors = Json::array();
  for (size_t n = 0; n < sel.size(); ++n) {
    const int p = sel[n];
    progress.set_page(static_cast<int>(n));
    progress("extract", 0.0, true);
    const std::string base = single ? stem : stem + "_p" + std::to_string(p + 1);
    try {
      results.push_back(convert_page(doc, config, p, progress, base, outdir,
                                     doc_scale ? &*doc_scale : nullptr));
    } catch (const std::exception& e) {
      if (is_out_of_memory(e)) {
        clear_trace();
        errors.push_back(Json{{"page", p + 1}, {"message", "MEMORY"}});
        continue;
      }
      const std::string message = failure_message(e);
      errors.push_back(Json{{"page", p + 1}, {"message", message}, {"trace", take_trace(e)}});
    } catch (...) {
      errors.push_back(Json{{"page", p + 1}, {"message", "Error: unknown failure"},
                            {"trace", "no diagnostic available"}});
    }
  }

  const int npages = static_cast<int>(sel.size());
  emit("PROGRESS", Json{{"stage", "done"}, {"percent", 100.0}, {"page", npages}, {"pages", npages}});
  if (results.empty()) {
    emit("ERROR", Json{{"message", errors[0]["message"]}, {"errors", errors}});
    return 1;
  }
  const double elapsed = mono_seconds() - start;
  emit("DONE", Json{{"outdir", outdir.string()},
                    {"results", results},
                    {"errors", errors},
                    {"elapsed", round_to(elapsed, 1)},
                    {"elapsed_text", fmt_time(elapsed)}});
  return 0;
}

}  // namespace plotmill
