// The convert command: configuration, page selection, output folder and
// names, the document-wide scale, and the per-page pipeline that turns one
// page into its DXF file or files.
//
// Pages run one after another. A page that fails is recorded as a PageError
// and the next page goes on; the command ends with PROGRESS "done" and one
// DONE (at least one page converted) or ERROR (none).
//
// Wide recovery, pictures, scan vectorisation and the preview are still to
// come; the page runs without them (README.md).
#include "app/convert.h"

#include "app/commands.h"

#include "core/clean.h"
#include "core/curves.h"
#include "core/extract.h"
#include "core/raster.h"
#include "core/scale.h"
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

// True when the main DXF writer can produce release `v` (a VERSIONS key).
bool is_release(const std::string& v) {
  return std::any_of(std::begin(VERSIONS), std::end(VERSIONS),
                     [&](const VersionRow& r) { return r.key == v; });
}

// The JSON type of a value in the words of an error message.
std::string type_words(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a text";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a number";
  }
}

[[noreturn]] void wrong_type(const char* key, const char* wanted, const Json& got) {
  throw Failure(INVALID_VALUE, std::string("configuration key \"") + key + "\" must be " + wanted +
                                   ", not " + type_words(got));
}

// The value of `key`, or nullptr when it is absent or null.
const Json* given(const Json& config, const char* key) {
  const auto it = config.find(key);
  return it == config.end() || it->is_null() ? nullptr : &*it;
}

// A text option, `fallback` when absent or null (types checked beforehand).
std::string text_or(const Json& config, const char* key, const std::string& fallback) {
  const Json* v = given(config, key);
  return v ? v->get<std::string>() : fallback;
}

bool is_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// A double holding a whole number that fits an int64.
bool is_whole(double d) { return std::isfinite(d) && std::trunc(d) == d && std::abs(d) < 9.0e18; }

// Parses a whole text as a number (blanks around it allowed).
std::optional<double> parse_number(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  const size_t e = s.find_last_not_of(" \t\r\n");
  const std::string t = s.substr(b, e - b + 1);
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  // strtod also reads hexadecimal numbers; a scale is written in decimal.
  if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
  return d;
}

// A JSON number as a double.
double number_of(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

// Keys whose value is a text; null counts as absent for them.
constexpr const char* TEXT_KEYS[] = {"password", "outdir", "base", "scan", "units", "layers", "version"};

// The options record the stages read: the configuration with null text keys
// dropped (a stage reads them as absent; a null flag stays, as off) and
// `scale` set to the page's scale.
Options options_for(const Json& config, double scale) {
  Options opts = Json::object();
  for (const auto& [key, value] : config.items()) {
    const bool text_key = std::any_of(std::begin(TEXT_KEYS), std::end(TEXT_KEYS),
                                      [&](const char* k) { return key == k; });
    if (value.is_null() && text_key) continue;
    opts[key] = value;
  }
  opts["scale"] = scale;
  return opts;
}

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

PageScale page_scale(const Json& config, const pdf::Page& page, std::optional<double> doc_scale,
                     const std::optional<std::string>* known_text) {
  TraceScope scope("resolving the drawing scale");
  if (!detail::scale_is_auto(config)) return {detail::user_scale(config), "user"};
  if (auto text = known_text ? *known_text : page_text(page)) {
    if (auto s = scale_in({*text})) return {*s, "page"};
  }
  if (doc_scale) return {*doc_scale, "document"};
  return {1.0, "none"};
}

// Appends every key of `from` to `to`, in order.
void add_stats(Json& to, const Json& from) {
  if (!from.is_object()) return;
  for (const auto& [key, value] : from.items()) to[key] = value;
}

}  // namespace

// ------------------------------------------------------------ configuration

namespace detail {

void check_config(const Json& config) {
  if (!config.is_object())
    throw Failure(INVALID_VALUE, "the configuration must be a JSON object, not " + type_words(config));
  const auto pdf_it = config.find("pdf");
  if (pdf_it == config.end()) throw Failure(INVALID_VALUE, "configuration key \"pdf\" is missing");
  if (!pdf_it->is_string()) wrong_type("pdf", "a text", *pdf_it);
  if (pdf_it->get_ref<const std::string&>().empty())
    throw Failure(INVALID_VALUE, "configuration key \"pdf\" is empty");

  for (const char* key : TEXT_KEYS) {
    if (std::string_view(key) == "version") continue;  // a number is fine there
    if (const Json* v = given(config, key); v && !v->is_string()) wrong_type(key, "a text", *v);
  }
  if (const Json* v = given(config, "pages")) {
    if (!v->is_array()) wrong_type("pages", "an array of page indices", *v);
    for (const Json& p : *v) {
      if (is_integer(p) || (p.is_number_float() && is_whole(p.get<double>()))) continue;
      throw Failure(INVALID_VALUE, "configuration key \"pages\" must hold whole page indices, not " +
                                       type_words(p));
    }
  }
  if (const Json* v = given(config, "scale")) {
    const bool ok = v->is_number() || v->is_string() || (v->is_boolean() && !v->get<bool>());
    if (!ok) wrong_type("scale", "a number, a text or false", *v);
  }
  if (const Json* v = given(config, "version")) {
    if (!v->is_string() && !v->is_number()) wrong_type("version", "a text or a number", *v);
    const std::string vt = version_text(config);
    if (!is_release(vt) && vt != "R12" && vt != "both") {
      std::string keys;
      for (const auto& r : VERSIONS) keys = std::string(r.key) + ", " + keys;
      throw Failure(INVALID_VALUE, "configuration key \"version\" must be one of " + keys +
                                       "R12 or both, not " + vt);
    }
  }
}

std::string version_text(const Json& config) {
  const Json* v = given(config, "version");
  if (!v) return "2010";
  if (v->is_string()) return v->get<std::string>();
  if (is_integer(*v)) return v->dump();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 2013.0 means release 2013.
    return is_whole(d) ? std::to_string(static_cast<int64_t>(d)) : v->dump();
  }
  return v->dump();
}

bool scale_is_auto(const Json& config) {
  const Json* v = given(config, "scale");
  if (!v) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return number_of(*v) == 0.0;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (s == "auto") return true;
    const auto d = parse_number(s);
    return d && *d == 0.0;
  }
  return false;
}

double user_scale(const Json& config) {
  const Json& v = config.at("scale");
  double d;
  if (v.is_string()) {
    const auto parsed = parse_number(v.get<std::string>());
    if (!parsed) throw Failure(INVALID_VALUE, "scale is not a number: " + v.get<std::string>());
    d = *parsed;
  } else {
    d = number_of(v);
  }
  // A negative, infinite or undefined scale would mirror or collapse the
  // drawing: refuse it rather than write a wrong file.
  if (!(std::isfinite(d) && d > 0))
    throw Failure(INVALID_VALUE, "scale must be a positive number: " + dump_json(v));
  return d;
}

std::vector<int> select_pages(const Json& config, int count) {
  std::vector<int> sel;
  const Json* v = given(config, "pages");
  if (!v || v->empty()) {
    for (int i = 0; i < count; ++i) sel.push_back(i);
    return sel;
  }
  for (const Json& p : *v) {
    const double d = number_of(p);
    if (d >= 0 && d < count) sel.push_back(static_cast<int>(d));
  }
  return sel;
}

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

Json convert_page(const pdf::Document& doc, const Json& config, int index, Progress& progress,
                  const std::string& base, const fs::path& outdir, std::optional<double> doc_scale,
                  const std::optional<std::string>* known_text) {
  TraceScope scope("page " + std::to_string(index + 1));
  const double t0 = mono_seconds();
  const pdf::Page page = doc.load_page(index);
  const PageGeom geom(page);

  // The page kind is read always, whatever `scan` says: it is reported.
  const std::string kind = page_kind(page).kind;
  const std::string scan_mode = text_or(config, "scan", "auto");
  const bool scan = scan_mode == "scan" || (scan_mode == "auto" && kind == "scan");
  (void)scan;  // the scan path is wired with scan vectorisation

  const PageScale ps = page_scale(config, page, doc_scale, known_text);
  const Options opts = options_for(config, ps.scale);
  const std::string units = text_or(opts, "units", "mm");
  if (units != "mm" && units != "cm" && units != "m")
    throw Failure(INVALID_VALUE, "units must be mm, cm or m, not " + units);

  Json stats = Json::object();
  stats["kind"] = kind;

  // Primitives.
  PagePrimitives prim;
  {
    TraceScope s("extracting paths");
    prim = extract_vectors(page, &progress);
  }
  add_stats(stats, prim.stat);

  // Texts.
  std::vector<TextItem> texts;
  int64_t unreadable = 0;
  if (flag(opts, "text")) {
    TraceScope s("extracting texts");
    auto [items, bad] = extract_text(page, geom);
    texts = std::move(items);
    unreadable = bad;
  }
  stats["texts"] = texts.size();
  stats["texts_unreadable"] = unreadable;
  const double t_ex = mono_seconds();

  // Pictures are written by picture extraction; none until it lands.
  std::vector<ImageItem> images;
  progress("images", 1.0);

  // Cleaning.
  CleanResult cleaned;
  {
    TraceScope s("cleaning");
    cleaned = clean(prim, opts, &progress);
  }
  add_stats(stats, cleaned.stats);
  const double t_cl = mono_seconds();

  // Entities.
  EntitySet entities;
  Json curves = Json::object();
  {
    TraceScope s("building entities");
    std::tie(entities, curves) = build_entities(cleaned.polylines, opts, &progress);
  }
  const double t_cu = mono_seconds();
  progress("write", 0.02, true);

  // Files.
  Json files = Json::object();
  Json counts = Json::object();
  const Plan plan = [&] {
    TraceScope s("planning layers");
    return Plan(prim.styles, opts, cleaned.fills, texts, images);
  }();
  const Extents ext{0, 0, geom.w_mm * plan.k, geom.h_mm * plan.k};
  const std::string vt = detail::version_text(config);
  const std::string main_release = vt == "both" ? "2010" : vt;
  bool wrote_main = false;
  if (is_release(main_release)) {
    TraceScope s("writing the DXF file");
    const fs::path path = detail::unique_path(outdir / (base + ".dxf"));
    counts = write_dxf(path, plan, entities, cleaned.dots, cleaned.fills, texts, images, ext,
                       main_release);
    files["dxf"] = path.string();
    wrote_main = true;
  }
  progress("write", 0.75, true);
  if (vt == "R12" || vt == "both") {
    TraceScope s("writing the R12 file");
    const fs::path path = detail::unique_path(outdir / (base + (wrote_main ? "_R12.dxf" : ".dxf")));
    Json r12 = write_r12(path, plan, entities, cleaned.dots, cleaned.fills, texts, ext);
    files["dxf_r12"] = path.string();
    if (!wrote_main) counts = std::move(r12);
  }
  progress("write", 0.9, true);
  const Json preview = nullptr;  // the preview renderer is still to come
  progress("write", 1.0, true);

  const double now = mono_seconds();
  stats["entities"] = counts;
  stats["curves"] = curves;
  stats["layers"] = plan.layers.size();
  stats["layer_mode"] = plan.mode;
  stats["time"] = round_to(now - t0, 1);
  stats["t_extract"] = round_to(t_ex - t0, 1);
  stats["t_clean"] = round_to(t_cl - t_ex, 1);
  stats["t_curves"] = round_to(t_cu - t_cl, 1);
  stats["t_write"] = round_to(now - t_cu, 1);

  Json image_files = Json::array();
  for (const auto& im : images) image_files.push_back(im.file);
  Json result = Json::object();
  result["page"] = index + 1;
  result["files"] = std::move(files);
  result["images"] = std::move(image_files);
  result["preview"] = preview;
  result["scale"] = ps.scale;
  result["scale_source"] = ps.source;
  result["units"] = units;
  result["stats"] = std::move(stats);
  result["size_mm"] = Json::array({round_to(geom.w_mm, 1), round_to(geom.h_mm, 1)});
  return result;
}

// ------------------------------------------------------------ the command

int cmd_convert(const Json& config) {
  const double start = mono_seconds();
  detail::check_config(config);

  const std::string pdf_path = config["pdf"].get<std::string>();
  std::optional<std::string> password;
  if (const Json* v = given(config, "password")) password = v->get<std::string>();
  const pdf::Document doc = open_doc(pdf_path, password);

  const std::vector<int> sel = detail::select_pages(config, doc.page_count());
  if (sel.empty()) throw Failure(INVALID_VALUE, "NO_PAGES");

  fs::path outdir = text_or(config, "outdir", "");
  if (outdir.empty()) outdir = fs::absolute(pdf_path).parent_path();
  {
    TraceScope s("creating the output folder " + outdir.string());
    std::error_code ec;
    const fs::file_status st = fs::status(outdir, ec);
    if (fs::exists(st) && !fs::is_directory(st))
      throw Failure(IO_ERROR, "the output folder is a file: " + outdir.string());
    if (!fs::exists(st)) fs::create_directories(outdir);
  }

  std::string stem = text_or(config, "base", "");
  stem = safe_name(stem.empty() ? fs::path(pdf_path).stem().string() : stem);

  // The document-wide scale, from the text of the first 40 selected pages.
  // Their texts are kept for the pages' own scales, so no page is read twice.
  std::optional<double> doc_scale;
  std::map<int, std::optional<std::string>> known_texts;
  if (detail::scale_is_auto(config)) {
    TraceScope s("reading the document scale");
    std::vector<std::string> texts;
    for (size_t n = 0; n < sel.size() && n < 40; ++n) {
      auto [it, fresh] = known_texts.try_emplace(sel[n]);
      if (fresh) it->second = page_text(doc, sel[n]);
      if (it->second) texts.push_back(*it->second);
    }
    doc_scale = scale_in(texts);
  }

  Progress progress(static_cast<int>(sel.size()));
  const bool single = sel.size() == 1 && doc.page_count() == 1;
  Json results = Json::array(), errors = Json::array();
  for (size_t n = 0; n < sel.size(); ++n) {
    const int p = sel[n];
    progress.set_page(static_cast<int>(n));
    progress("extract", 0.0, true);
    const std::string base = single ? stem : stem + "_p" + std::to_string(p + 1);
    try {
      const auto known = known_texts.find(p);
      results.push_back(convert_page(doc, config, p, progress, base, outdir, doc_scale,
                                     known == known_texts.end() ? nullptr : &known->second));
    } catch (const std::bad_alloc&) {
      clear_trace();
      errors.push_back(Json{{"page", p + 1}, {"message", "MEMORY"}});
    } catch (const std::exception& e) {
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
