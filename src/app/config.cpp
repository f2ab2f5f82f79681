#include "app/config.h"

#include "core/failure.h"
#include "core/writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace plotmill {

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

// A text key's value, "" when absent or null (its type checked beforehand).
std::string text_or_empty(const Json& config, const char* key) {
  const Json* v = given(config, key);
  return v ? v->get<std::string>() : std::string();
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

// More pages than any drawing set holds; a longer list is a broken caller.
constexpr size_t MAX_PAGES_LISTED = 100000;

// Keys whose value is a text; null counts as absent for them.
constexpr const char* TEXT_KEYS[] = {"password", "outdir",  "base",    "scan",   "units",
                                     "layers",   "version", "arc_fit", "profile",
                                     "drawn_text", "text_align", "plotter"};

void check_types(const Json& config) {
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
    if (v->size() > MAX_PAGES_LISTED)
      throw Failure(INVALID_VALUE, "configuration key \"pages\" lists " + std::to_string(v->size()) +
                                       " pages, at most " + std::to_string(MAX_PAGES_LISTED));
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
  if (const Json* v = given(config, "version"); v && !v->is_string() && !v->is_number())
    wrong_type("version", "a text or a number", *v);
}

// `version` as text: "2010" when absent; numbers as their integer text.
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

// True when `scale` asks for automatic detection: absent, null, false,
// "auto", a number equal to 0 or a numeric text equal to 0.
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

// Reads the user's scale into `c`: the value, or the reason it is refused.
void read_user_scale(const Json& v, ConvertConfig& c) {
  double d;
  if (v.is_string()) {
    const auto parsed = parse_number(v.get<std::string>());
    if (!parsed) {
      c.scale_error = "scale is not a number: " + v.get<std::string>();
      return;
    }
    d = *parsed;
  } else {
    d = number_of(v);
  }
  // A negative, infinite or undefined scale would mirror or collapse the
  // drawing: refuse it rather than write a wrong file.
  if (!(std::isfinite(d) && d > 0)) {
    c.scale_error = "scale must be a positive number: " + dump_json(v);
    return;
  }
  c.scale = d;
}

// Bounds on the configuration's text besides its length (config.h). Its own
// keys nest two deep and hold paths and short words; the bounds keep a
// hostile or broken configuration from costing memory or stack before any
// key is looked at.
constexpr int MAX_CONFIG_DEPTH = 64;
constexpr size_t MAX_CONFIG_TEXT = size_t{64} << 10;  // per key or text value, bytes

[[noreturn]] void config_too_large(const std::string& what) {
  throw Failure(INVALID_VALUE, "the configuration is too large: " + what);
}

}  // namespace

Json parse_config_text(const std::string& text) {
  if (text.size() > MAX_CONFIG_BYTES)
    config_too_large(std::to_string(text.size()) + " bytes, at most " + std::to_string(MAX_CONFIG_BYTES));
  return Json::parse(text, [](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth >= MAX_CONFIG_DEPTH)  // depth counts from 0 at the outermost value
      config_too_large("nested more than " + std::to_string(MAX_CONFIG_DEPTH) + " levels deep");
    if ((event == Json::parse_event_t::key || event == Json::parse_event_t::value) && parsed.is_string() &&
        parsed.get_ref<const std::string&>().size() > MAX_CONFIG_TEXT)
      config_too_large("a text of more than " + std::to_string(MAX_CONFIG_TEXT) + " bytes");
    return true;
  });
}

std::string ConvertConfig::main_release() const {
  if (version == "both") return "2010";
  return is_release(version) ? version : std::string();
}

ConvertConfig parse_config(const Json& config) {
  check_types(config);
  ConvertConfig c;
  c.pdf = config["pdf"].get<std::string>();
  if (const Json* v = given(config, "password")) c.password = v->get<std::string>();
  if (const Json* v = given(config, "pages"))
    for (const Json& p : *v) c.pages.push_back(number_of(p));
  c.outdir = text_or_empty(config, "outdir");
  c.base = text_or_empty(config, "base");

  c.scale_auto = scale_is_auto(config);
  if (!c.scale_auto) read_user_scale(config.at("scale"), c);

  c.version = version_text(config);
  if (!is_release(c.version) && c.version != "R12" && c.version != "both") {
    std::string keys;
    for (const auto& r : VERSIONS) keys = std::string(r.key) + ", " + keys;
    throw Failure(INVALID_VALUE, "configuration key \"version\" must be one of " + keys +
                                     "R12 or both, not " + c.version);
  }
  if (const Json* v = given(config, "profile"); v && !profile_mode(v->get<std::string>()))
    throw Failure(INVALID_VALUE,
                  "configuration key \"profile\" must be faithful or cad, not " + v->get<std::string>());
  if (const Json* v = given(config, "arc_fit"); v && !arc_fit_mode(v->get<std::string>()))
    throw Failure(INVALID_VALUE,
                  "configuration key \"arc_fit\" must be strict or tolerant, not " + v->get<std::string>());
  if (const Json* v = given(config, "drawn_text"); v && !drawn_text_mode(v->get<std::string>()))
    throw Failure(INVALID_VALUE,
                  "configuration key \"drawn_text\" must be keep or labels, not " + v->get<std::string>());
  if (const Json* v = given(config, "text_align"); v && !text_align_mode(v->get<std::string>()))
    throw Failure(INVALID_VALUE,
                  "configuration key \"text_align\" must be fit or left, not " + v->get<std::string>());
  if (const Json* v = given(config, "deskew"); v && !v->is_boolean()) wrong_type("deskew", "true or false", *v);
  if (const Json* v = given(config, "plotter"); v && !plotter_mode(v->get<std::string>()))
    throw Failure(INVALID_VALUE,
                  "configuration key \"plotter\" must be faithful or objects, not " + v->get<std::string>());
  c.options = parse_options(config);
  return c;
}

double user_scale(const ConvertConfig& config) {
  if (!config.scale) throw Failure(INVALID_VALUE, config.scale_error);
  return *config.scale;
}

std::vector<int> select_pages(const ConvertConfig& config, int count) {
  std::vector<int> sel;
  if (config.pages.empty()) {
    for (int i = 0; i < count; ++i) sel.push_back(i);
    return sel;
  }
  for (const double d : config.pages)
    if (d >= 0 && d < count) sel.push_back(static_cast<int>(d));
  return sel;
}

}  // namespace plotmill
