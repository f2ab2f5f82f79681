// The convert command: configuration, page selection and output folder, and
// the per-page pipeline that turns one page into its DXF file or files.
//
// Pages run one after another. A page that fails is recorded as a PageError
// and the next page goes on; the command ends with PROGRESS "done" and one
// DONE (at least one page converted) or ERROR (none).
#include "app/convert.h"

#include "app/commands.h"
#include "app/config.h"
#include "app/page_stages.h"
#include "core/clock.h"
#include "core/failure.h"
#include "core/messages.h"
#include "core/page_geom.h"
#include "core/progress.h"
#include "core/rounding.h"
#include "platform/os.h"

#include <initializer_list>
#include <iterator>
#include <utility>

namespace plotmill {

namespace fs = std::filesystem;

namespace {

// Seconds spent in a page's phases: each lap ends the phase running since
// the last and names its time key.
class PageClock {
 public:
  PageClock() : start_(mono_seconds()), last_(start_) {}
  void lap(const char* key) {
    const double now = mono_seconds();
    laps_.emplace_back(key, now - last_);
    last_ = now;
  }
  // "time" (start to last lap), then each phase's key, in tenths of seconds.
  void report(Json& stats) const {
    stats["time"] = round_to(last_ - start_, 1);
    for (const auto& [key, seconds] : laps_) stats[key] = round_to(seconds, 1);
  }

 private:
  double start_, last_;
  std::vector<std::pair<const char*, double>> laps_;
};

// The page's counters: its kind, then what each stage handed back, in
// pipeline order.
Json page_stats(const std::string& kind, std::initializer_list<const Json*> stages) {
  Json stats = Json::object();
  stats["kind"] = kind;
  for (const Json* s : stages) page::add_stats(stats, *s);
  return stats;
}

// The PageResult record of a converted page.
Json page_result(int index, const page::PageRecord& rec, page::PageFiles&& files, Json&& preview,
                 const PageScale& ps, const Plan& plan, Json&& stats, Json&& curves, const PageClock& clock) {
  stats["entities"] = std::move(files.counts);
  stats["curves"] = std::move(curves);
  stats["layers"] = plan.layers.size();
  stats["layer_mode"] = plan.mode;
  clock.report(stats);

  Json image_files = Json::array();
  for (const auto& im : rec.images) image_files.push_back(im.file);
  Json result = Json::object();
  result["page"] = index + 1;
  result["files"] = std::move(files.files);
  result["images"] = std::move(image_files);
  result["preview"] = std::move(preview);
  result["scale"] = ps.scale;
  result["scale_source"] = ps.source;
  result["units"] = plan.units;
  result["stats"] = std::move(stats);
  result["size_mm"] = Json::array({round_to(rec.geom.w_mm, 1), round_to(rec.geom.h_mm, 1)});
  return result;
}

}  // namespace

Json convert_page(const pdf::Document& doc, const ConvertConfig& config, int index,
                  Progress& progress, const std::string& base, const fs::path& outdir,
                  DocumentScale* doc_scale) {
  TraceScope scope("page " + std::to_string(index + 1));
  PageClock clock;
  const pdf::Page pdf_page = doc.load_page(index);
  page::PageRecord rec;
  rec.geom = PageGeom(pdf_page);

  // The page's kind, text, paths and texts come from one reading of it; the
  // kind is read whatever `scan` says, as it is reported.
  PageRead read = page::read(pdf_page, config, index, doc_scale, progress);
  const bool scan = page::scanned(config, read.kind);
  const PageScale ps = page_scale(config, read.text, doc_scale);
  const Options opts = page::options(config, ps.scale);
  PagePrimitives prim = page::primitives(std::move(read.prim), scan, config, index, rec.geom, opts, progress);
  std::optional<LabelResult> labels = page::labels(read.hidden, prim, opts, scan, index);
  const std::optional<WideResult> wide = page::wide(prim, opts, scan, progress);
  rec.texts = std::move(read.texts.items);
  if (labels) std::move(labels->texts.begin(), labels->texts.end(), std::back_inserter(rec.texts));
  Json texts{{"texts", rec.texts.size()}, {"texts_unreadable", read.texts.unreadable}};
  if (labels) page::add_stats(texts, labels->stats);
  clock.lap("t_extract");

  const std::optional<fs::path> path = dxf_path(config, base, outdir);
  rec.images = page::pictures(config, index, rec.geom, outdir, picture_base(path, base), prim, scan, progress);
  CleanResult cleaned = page::clean(prim, opts, index, progress);
  clock.lap("t_clean");

  rec.styles = std::move(prim.styles);
  rec.fills = std::move(cleaned.fills);
  rec.dots = std::move(cleaned.dots);
  page::EntityCounts counts = page::entities(cleaned, prim.circles, wide, labels, opts, rec, progress);
  page::add_stats(texts, page::paragraphs(rec, opts));
  clock.lap("t_curves");

  const Plan plan = page::plan(rec, opts, progress);
  page::PageFiles files = page::write(config, plan, rec, base, outdir, path, progress);
  Json preview = page::preview(rec, progress);
  clock.lap("t_write");

  Json stats = page_stats(scan ? std::string("scan") : read.kind.kind,
                          {&prim.stat, &texts, &cleaned.stats, &counts.wide});
  return page_result(index, rec, std::move(files), std::move(preview), ps, plan, std::move(stats),
                     std::move(counts.curves), clock);
}

// ------------------------------------------------------------ the command

int cmd_convert(const Json& json) {
  const double start = mono_seconds();
  const ConvertConfig config = parse_config(json);
  const std::string stem = file_stem(config);
  const pdf::Document doc = open_doc(config.pdf, config.password);

  const std::vector<int> sel = select_pages(config, doc.page_count());
  if (sel.empty()) throw Failure(INVALID_VALUE, "NO_PAGES");

  fs::path outdir = os::path(config.outdir);
  if (outdir.empty()) outdir = fs::absolute(os::path(config.pdf)).parent_path();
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
    try {
      results.push_back(convert_page(doc, config, p, progress, page_base(stem, p, single), outdir,
                                     doc_scale ? &*doc_scale : nullptr));
    } catch (const std::exception& e) {
      if (is_out_of_memory(e)) {
        clear_trace();
        // Its text, unless read already, counts as unreadable for the
        // document scale: reading it again would likely run out of memory
        // again, and fail the page asking for the scale.
        if (doc_scale) doc_scale->keep(p, std::nullopt);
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
