#include "core/util.h"

#include "platform/dxfdoc.h"
#include "platform/pdf.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <system_error>

namespace plotmill {

// ------------------------------------------------------------------ failures

Failure::Failure(std::string kind, const std::string& text, std::source_location where)
    : std::runtime_error(text), kind_(std::move(kind)), where_(where) {}

bool is_needs_password(const std::exception& e) {
  const auto* f = dynamic_cast<const Failure*>(&e);
  return f && f->kind() == ACCESS_DENIED && std::string_view(f->what()) == "NEEDS_PASSWORD";
}

std::string failure_kind(const std::exception& e) {
  if (const auto* f = dynamic_cast<const Failure*>(&e)) return f->kind();
  if (dynamic_cast<const pdf::Error*>(&e)) return "PdfError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "JSONError";
  // filesystem_error and the stream and system failures are all system_error.
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return INVALID_VALUE;
  if (dynamic_cast<const std::out_of_range*>(&e)) return INVALID_VALUE;
  return "Error";
}

std::string failure_message(const std::exception& e) {
  return failure_kind(e) + ": " + e.what();
}

namespace {
// Scopes entered and not yet left, outermost first.
thread_local std::vector<std::string> g_active;
// Scopes left by unwinding since the last normal entry, innermost first.
thread_local std::vector<std::string> g_unwound;
}  // namespace

TraceScope::TraceScope(std::string what) : uncaught_(std::uncaught_exceptions()) {
  // Entering a scope normally means any earlier unwinding was handled.
  if (uncaught_ == 0) g_unwound.clear();
  g_active.push_back(std::move(what));
}

TraceScope::~TraceScope() {
  if (std::uncaught_exceptions() > uncaught_) g_unwound.push_back(g_active.back());
  g_active.pop_back();
}

std::string take_trace(const std::exception& e) {
  std::string t = "Trace (outermost first):\n";
  for (const auto& s : g_active) t += "  in " + s + "\n";
  for (auto it = g_unwound.rbegin(); it != g_unwound.rend(); ++it) t += "  in " + *it + "\n";
  if (const auto* f = dynamic_cast<const Failure*>(&e)) {
    t += "  raised at " + std::string(f->where().file_name()) + ":" +
         std::to_string(f->where().line()) + " in " + f->where().function_name() + "\n";
  }
  t += failure_message(e);
  g_unwound.clear();
  if (t.size() > 2000) t.erase(0, t.size() - 2000);
  return t;
}

void clear_trace() { g_unwound.clear(); }

// ----------------------------------------------------------------- rounding

double round_to(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  // printf rounds the exact binary value, halves to even: the same rule as
  // rounding the decimal expansion of the double.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  double r = std::strtod(buf, nullptr);
  return r == 0.0 ? 0.0 : r;  // no negative zero in reports
}

// ----------------------------------------------------------- units and page

PageGeom::PageGeom(const pdf::Matrix& m, double w_, double h_)
    : a(m.a), b(m.b), c(m.c), d(m.d), e(m.e), f(m.f), w(w_), h(h_),
      w_mm(w_ * PT2MM), h_mm(h_ * PT2MM) {}

PageGeom::PageGeom(const pdf::Page& page)
    : PageGeom(page.rotation_matrix(), page.rect().width(), page.rect().height()) {}

std::pair<std::vector<double>, std::vector<double>> PageGeom::arr(
    std::span<const double> x, std::span<const double> y) const {
  std::vector<double> X(x.size()), Y(x.size());
  for (size_t i = 0; i < x.size(); ++i) std::tie(X[i], Y[i]) = pt(x[i], y[i]);
  return {std::move(X), std::move(Y)};
}

namespace {
struct Paper {
  const char* name;
  double short_side, long_side;
};
constexpr Paper PAPER[] = {
    {"A0", 841, 1189},       {"A1", 594, 841},          {"A2", 420, 594},
    {"A3", 297, 420},        {"A4", 210, 297},          {"A5", 148, 210},
    {"Letter", 215.9, 279.4}, {"Legal", 215.9, 355.6},  {"Tabloid", 279.4, 431.8},
    {"ANSI D", 558.8, 863.6}, {"ANSI E", 863.6, 1117.6},
};
}  // namespace

std::string paper_name(double w_mm, double h_mm) {
  const double s = std::min(w_mm, h_mm), l = std::max(w_mm, h_mm);
  for (const auto& p : PAPER)
    if (std::abs(s - p.short_side) < 4 && std::abs(l - p.long_side) < 4) return p.name;
  return std::to_string(round_even(w_mm)) + "\u00d7" + std::to_string(round_even(h_mm)) + " mm";
}

std::string safe_name(std::string_view text, std::string_view fallback) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool keep = false;
    if (c >= 0) {
      const int8_t cat = u_charType(c);
      keep = u_isalpha(c) || cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER ||
             cat == U_OTHER_NUMBER || c == '-' || c == '_' || c == ' ';
    }
    if (keep)
      out.append(text.substr(start, i - start));
    else
      out.push_back('_');
  }
  const size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return std::string(fallback);
  const size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

std::string fmt_time(double seconds) {
  char buf[64];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.1fs", seconds);
  } else {
    const auto m = static_cast<long long>(std::floor(seconds / 60));
    const auto s = static_cast<long long>(seconds - 60.0 * static_cast<double>(m));
    std::snprintf(buf, sizeof buf, "%lldm%02llds", m, s);
  }
  return buf;
}

bool flag(const Json& config, const char* key) {
  if (!config.is_object()) return true;
  const auto it = config.find(key);
  if (it == config.end()) return true;
  const Json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Only false, 0, null and "" switch a step off; an array or object, even an
  // empty one, is a value given and counts as on.
  return true;
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double mono_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ----------------------------------------------------------------- messages

void emit(std::string_view kind, const Json& record) { write_message(stdout, kind, record); }

void log(std::string_view text) { emit("LOG", Json{{"msg", std::string(text)}}); }

namespace {
struct StageWeight {
  std::string_view name;
  double weight, offset;
};
// Weights of one page's stages; offsets are their running sums.
constexpr StageWeight STAGES[] = {
    {"extract", 0.28, 0.0}, {"images", 0.06, 0.28}, {"clean", 0.30, 0.34},
    {"curves", 0.14, 0.64}, {"write", 0.22, 0.78},
};
}  // namespace

Progress::Progress(int npages_, std::function<double()> clock)
    : npages(std::max(1, npages_)), clock_(std::move(clock)) {}

void Progress::operator()(std::string_view stage, double frac, bool force) {
  double offset = 0.0, weight = 0.0;
  for (const auto& s : STAGES)
    if (s.name == stage) { offset = s.offset; weight = s.weight; }
  frac = std::clamp(std::isnan(frac) ? 0.0 : frac, 0.0, 1.0);
  const double percent = 100.0 * (page_i + offset + weight * frac) / npages;
  const double now = clock_();
  if (!(force || percent - last >= 0.4 || now - t_last > 1.0)) return;
  last = percent;
  t_last = now;
  emit("PROGRESS", Json{{"stage", std::string(stage)},
                        {"percent", round_to(percent, 1)},
                        {"page", page_i + 1},
                        {"pages", npages}});
}

// ---------------------------------------- colour, name and lineweight mapping

namespace detail {

const std::array<std::array<int, 3>, 256>& aci_palette_rgb() {
  static const std::array<std::array<int, 3>, 256> palette = [] {
    std::array<std::array<int, 3>, 256> p{};
    try {
      const auto& table = dxf::aci_palette();
      for (size_t i = 0; i < p.size(); ++i)
        p[i] = {int((table[i] >> 16) & 0xFF), int((table[i] >> 8) & 0xFF), int(table[i] & 0xFF)};
      return p;
    } catch (...) {
    }
    // Without the standard table: the nine basic indices, black elsewhere.
    p = {};
    p[1] = {255, 0, 0};
    p[2] = {255, 255, 0};
    p[3] = {0, 255, 0};
    p[4] = {0, 255, 255};
    p[5] = {0, 0, 255};
    p[6] = {255, 0, 255};
    p[7] = {255, 255, 255};
    p[8] = {128, 128, 128};
    p[9] = {192, 192, 192};
    return p;
  }();
  return palette;
}

std::string hue_name(const std::array<int, 3>& rgb) {
  const double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double l = (mx + mn) / 2.0;
  double h = 0.0, s = 0.0;
  if (mx != mn) {
    const double range = mx - mn;
    s = l <= 0.5 ? range / (mx + mn) : range / (2.0 - mx - mn);
    const double rc = (mx - r) / range, gc = (mx - g) / range, bc = (mx - b) / range;
    if (r == mx) h = bc - gc;
    else if (g == mx) h = 2.0 + rc - bc;
    else h = 4.0 + gc - rc;
    h = h / 6.0 - std::floor(h / 6.0);
  }
  const int spread = std::max({rgb[0], rgb[1], rgb[2]}) - std::min({rgb[0], rgb[1], rgb[2]});
  if (s < 0.15 || spread < 24) {
    if (l < 0.12) return "Black";
    if (l > 0.92) return "White";
    if (l < 0.4) return "DarkGray";
    if (l > 0.7) return "LightGray";
    return "Gray";
  }
  struct HueRow {
    double limit;  // degrees, exclusive
    const char* name;
  };
  static constexpr HueRow HUES[] = {{15, "Red"},    {40, "Orange"},  {65, "Yellow"},
                                    {90, "Lime"},   {150, "Green"},  {175, "Teal"},
                                    {200, "Cyan"},  {245, "Blue"},   {285, "Purple"},
                                    {330, "Magenta"}, {350, "Pink"}, {361, "Red"}};
  const double deg = h * 360.0;
  std::string name = "Red";
  for (const auto& row : HUES)
    if (row.limit > deg) { name = row.name; break; }
  if (l < 0.3) return "Dark" + name;
  if (l > 0.75) return "Light" + name;
  return name;
}

}  // namespace detail

namespace {

struct NamedColour {
  const char* name;
  std::array<int, 3> rgb;
};
constexpr NamedColour NAMED[] = {
    {"Black", {0, 0, 0}},         {"White", {255, 255, 255}},     {"Red", {255, 0, 0}},
    {"Yellow", {255, 255, 0}},    {"Green", {0, 255, 0}},         {"Cyan", {0, 255, 255}},
    {"Blue", {0, 0, 255}},        {"Magenta", {255, 0, 255}},     {"Orange", {255, 128, 0}},
    {"Purple", {128, 0, 128}},    {"DarkGreen", {0, 128, 0}},     {"Navy", {0, 0, 128}},
    {"Maroon", {128, 0, 0}},      {"Olive", {128, 128, 0}},       {"Teal", {0, 128, 128}},
    {"Gray", {128, 128, 128}},    {"LightGray", {192, 192, 192}}, {"DarkGray", {64, 64, 64}},
    {"Brown", {150, 75, 0}},      {"Pink", {255, 160, 200}},      {"SkyBlue", {90, 170, 255}},
    {"Lime", {160, 255, 0}},
};

}  // namespace

std::pair<int, bool> rgb_to_aci(const std::array<int, 3>& rgb) {
  // The process-wide cache: one palette search per distinct colour.
  static std::map<std::array<int, 3>, std::pair<int, bool>> cache;
  if (auto it = cache.find(rgb); it != cache.end()) return it->second;
  std::pair<int, bool> res;
  const int mx = std::max({rgb[0], rgb[1], rgb[2]}), mn = std::min({rgb[0], rgb[1], rgb[2]});
  if (mx <= 20 || mn >= 245) {
    const bool exact = (mx == 0) || (mn == 255 && mx == 255);
    res = {7, exact};
  } else {
    const auto& pal = detail::aci_palette_rgb();
    int best = 7;
    int64_t best_d = 1000000000;
    for (int i = 1; i < 256; ++i) {
      int64_t d = 0;
      for (int c = 0; c < 3; ++c) {
        const int64_t e = int64_t(rgb[c]) - pal[i][c];
        d += e * e;
      }
      if (d < best_d) { best_d = d; best = i; }
    }
    res = {best, best_d == 0};
  }
  cache.emplace(rgb, res);
  return res;
}

std::string colour_name(const std::array<int, 3>& rgb) {
  for (const auto& n : NAMED)
    if (n.rgb == rgb) return n.name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "_%02X%02X%02X", rgb[0] & 0xFF, rgb[1] & 0xFF, rgb[2] & 0xFF);
  return detail::hue_name(rgb) + hex;
}

int lineweight(double width_mm) {
  const double v = width_mm * 100.0;
  int best = LINEWEIGHTS[0];
  double best_d = std::abs(v - best);
  for (int w : LINEWEIGHTS) {
    const double d = std::abs(v - w);
    if (d < best_d) { best_d = d; best = w; }
  }
  return best;
}

}  // namespace plotmill
