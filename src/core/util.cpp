/*
 * Turns caught exceptions into kind names and diagnostic texts, maps page points to paper
 * millimetres, and formats names, times and progress for the front-end. TraceScope objects keep
 * two per-thread lists, one of scopes still open and one of scopes an exception has left.
 * take_trace joins the two and empties the second, so it must run in the thread that caught the
 * failure, before another scope is entered normally. Progress reports and log texts both leave
 * through emit, which writes to standard output.
 */
#include "core/util.h"

#include "platform/dxftags.h"
#include "platform/geos.h"
#include "platform/pdf.h"
#include "platform/utf8.h"

#include <opencv2/core.hpp>
#include <unicode/uchar.h>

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

Failure::Failure(std::string kind, const std::string& text, SourceLocation where)
    : std::runtime_error(text), kind_(std::move(kind)), where_(where) {}

bool is_needs_password(const std::exception& e) {
  const auto* f = dynamic_cast<const Failure*>(&e);
  // The string_view makes this a comparison of characters; two plain char pointers would compare
  // addresses.
  return f && f->kind() == ACCESS_DENIED && std::string_view(f->what()) == "NEEDS_PASSWORD";
}

bool is_out_of_memory(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return true;
  const auto* cv_error = dynamic_cast<const cv::Exception*>(&e);
  return cv_error && cv_error->code == cv::Error::StsNoMem;
}

std::string failure_kind(const std::exception& e) {
  // The order of the tests matters: a Failure names its own kind, and exhausted memory is asked
  // about before cv::Exception, or OpenCV's out-of-memory error would come out as "OpenCVError".
  if (const auto* f = dynamic_cast<const Failure*>(&e)) return f->kind();
  if (is_out_of_memory(e)) return "MemoryError";
  if (dynamic_cast<const pdf::Error*>(&e)) return "PdfError";
  if (dynamic_cast<const geos::Error*>(&e)) return "GeometryError";
  if (dynamic_cast<const dxf::Error*>(&e)) return "DxfError";
  if (dynamic_cast<const cv::Exception*>(&e)) return "OpenCVError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "JSONError";
  // filesystem_error and the stream and system failures are all system_error.
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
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
  // The count is compared with the one at entry, not with zero: a scope opened by a destructor
  // during unwinding starts at 1 and may still end normally. The last entry of g_active is this
  // scope's own only while scopes end in the reverse order of their entry, as local variables do.
  if (std::uncaught_exceptions() > uncaught_) g_unwound.push_back(g_active.back());
  g_active.pop_back();
}

namespace {

// A source file's path from the source tree's top ("src/app/config.cpp"),
// not the building machine's absolute path.
std::string_view source_file(std::string_view path) {
  const size_t at = path.rfind("/src/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// A function's short name: its signature without return type, scopes and
// parameters ("check_types" for "void plotmill::{anonymous}::check_types(const Json&)").
std::string_view short_function(std::string_view sig) {
  // The parameters go first, so that a "::" inside their types is not taken for the function's
  // scope. The blank matters for a function without scope: "int main()" becomes "int main", then
  // "main".
  sig = sig.substr(0, sig.find('('));
  const size_t scope = sig.rfind("::");
  if (scope != std::string_view::npos) sig.remove_prefix(scope + 2);
  const size_t blank = sig.rfind(' ');
  if (blank != std::string_view::npos) sig.remove_prefix(blank + 1);
  return sig;
}

}  // namespace

std::string take_trace(const std::exception& e) {
  std::string t = "Trace (outermost first):\n";
  // With scopes A, B and C entered and the catch inside A, g_active holds A and g_unwound holds C,
  // B; reading the second backwards gives A, B, C.
  for (const auto& s : g_active) t += "  in " + s + "\n";
  for (auto it = g_unwound.rbegin(); it != g_unwound.rend(); ++it) t += "  in " + *it + "\n";
  if (const auto* f = dynamic_cast<const Failure*>(&e)) {
    t += "  raised at " + std::string(source_file(f->where().file_name())) + ":" +
         std::to_string(f->where().line()) + " in " + std::string(short_function(f->where().function_name())) +
         "\n";
  }
  t += failure_message(e);
  g_unwound.clear();
  // The cut is made at the front because the failure message stands last; the outermost scopes are
  // lost first.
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
  // The largest double has 309 digits before the point, so with sign, point and terminator the
  // buffer holds up to 200 decimals.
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
  // Both results take their length from `x`, so `y` must be at least as long.
  std::vector<double> X(x.size()), Y(x.size());
  for (size_t i = 0; i < x.size(); ++i) std::tie(X[i], Y[i]) = pt(x[i], y[i]);
  return {std::move(X), std::move(Y)};
}

namespace {
struct Paper {
  const char* name;
  double short_side, long_side;
};
// No two entries are within 8 mm of each other on both sides, so with the 4 mm tolerance at most
// one can match and their order is free.
constexpr Paper PAPER[] = {
    {"A0", 841, 1189},       {"A1", 594, 841},          {"A2", 420, 594},
    {"A3", 297, 420},        {"A4", 210, 297},          {"A5", 148, 210},
    {"Letter", 215.9, 279.4}, {"Legal", 215.9, 355.6},  {"Tabloid", 279.4, 431.8},
    {"ANSI D", 558.8, 863.6}, {"ANSI E", 863.6, 1117.6},
};
}  // namespace

std::string paper_name(double w_mm, double h_mm) {
  // Sorting the sides makes the match independent of orientation: 420 by 297 is found as A3. The
  // fallback text keeps width before height.
  const double s = std::min(w_mm, h_mm), l = std::max(w_mm, h_mm);
  for (const auto& p : PAPER)
    if (std::abs(s - p.short_side) < 4 && std::abs(l - p.long_side) < 4) return p.name;
  return std::to_string(round_even(w_mm)) + "\u00d7" + std::to_string(round_even(h_mm)) + " mm";
}

std::string safe_name(std::string_view text, std::string_view fallback) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A byte that is no UTF-8 is a character that cannot be kept.
    const utf8::Decoded d = utf8::decode(text, i);
    const auto c = static_cast<UChar32>(d.cp);
    bool keep = false;
    if (d.len > 0) {
      const int8_t cat = u_charType(c);
      keep = u_isalpha(c) || cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER ||
             cat == U_OTHER_NUMBER || c == '-' || c == '_' || c == ' ';
    }
    if (keep)
      out.append(text.substr(i, d.len));
    else
      out.push_back('_');
    // An undecodable byte advances by one, so the loop always ends and each such byte gives its
    // own "_".
    i += d.len > 0 ? d.len : 1;
  }
  const size_t b = out.find_first_not_of(' ');
  // Only blanks lead to the fallback; "//" becomes "__" and is kept.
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
    // Whole seconds are cut off, not rounded: 125.7 gives m = 2 and s = 5, hence "2m05s".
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
  // Any text but the empty one is on, even "false" or "0".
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
  // The clock's starting point is unspecified, so only the difference of two readings has a
  // meaning.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ----------------------------------------------------------------- messages

void emit(std::string_view kind, const Json& record) { write_message(stdout, kind, record); }

void log(std::string_view text) { emit("LOG", Json{{"msg", std::string(text)}}); }

namespace {
// The weights add up to 1, so a page's last stage ends where the next page begins. Changing one
// weight means changing every later offset too.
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

// At least one page is assumed, which keeps the division in operator() from dividing by zero.
Progress::Progress(int npages_, std::function<double()> clock)
    : npages(std::max(1, npages_)), clock_(std::move(clock)) {}

void Progress::operator()(std::string_view stage, double frac, bool force) {
  // A stage not in the table keeps both zeros and reports the start of the current page.
  double offset = 0.0, weight = 0.0;
  for (const auto& s : STAGES)
    if (s.name == stage) { offset = s.offset; weight = s.weight; }
  // NaN is replaced first because clamp would let it through.
  frac = std::clamp(std::isnan(frac) ? 0.0 : frac, 0.0, 1.0);
  // On the second of two pages, "clean" half done gives 100 * (1 + 0.34 + 0.15) / 2 = 74.5.
  const double percent = 100.0 * (page_i + offset + weight * frac) / npages;
  const double now = clock_();
  // A percentage that has not risen by 0.4 goes out only when forced or after more than a second.
  if (!(force || percent - last >= 0.4 || now - t_last > 1.0)) return;
  last = percent;
  t_last = now;
  emit("PROGRESS", Json{{"stage", std::string(stage)},
                        {"percent", round_to(percent, 1)},
                        {"page", page_i + 1},
                        {"pages", npages}});
}

}  // namespace plotmill
