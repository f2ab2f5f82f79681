// Engine-wide helpers: failures and their trace, rounding, units and page
// geometry, paper names, file-name and time texts, messages and progress.
//
// Units: PDF points exist only in pdf:: records. Paper millimetres are the page
// as displayed, origin bottom-left, y up. Grid units are millimetres × Q held
// as int64_t. Rounding to integers is to the nearest, halves to even.
#pragma once

#include "platform/jsonl.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pdf {
class Page;
struct Matrix;
}

namespace plotmill {

// ------------------------------------------------------------------ failures

// Where a failure was raised: std::source_location where the standard
// library provides it. Clang before 15 lacks the builtin the library needs
// (the fuzzing build uses clang), so there the compiler's own builtins stand in.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation s;
    s.file_ = file, s.line_ = line, s.function_ = function;
    return s;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};
#endif

// A failure with a kind name. Its message for the front-end is
// "<kind>: <text>" (failure_message). The throw site is kept for the trace.
class Failure : public std::runtime_error {
 public:
  Failure(std::string kind, const std::string& text, SourceLocation where = SourceLocation::current());
  const std::string& kind() const { return kind_; }
  const SourceLocation& where() const { return where_; }

 private:
  std::string kind_;
  SourceLocation where_;
};

// Kind names used across the engine.
inline constexpr const char* FILE_NOT_FOUND = "FileNotFound";
inline constexpr const char* INVALID_VALUE = "InvalidValue";
inline constexpr const char* ACCESS_DENIED = "AccessDenied";
inline constexpr const char* IO_ERROR = "IOError";
inline constexpr const char* USAGE_ERROR = "UsageError";
inline constexpr const char* IS_A_DIRECTORY = "IsADirectory";
inline constexpr const char* PDF_ERROR = "PdfError";  // also the kind of pdf::Error

// The needs-password failure: kind AccessDenied, text "NEEDS_PASSWORD".
bool is_needs_password(const std::exception& e);

// True for exhausted memory: std::bad_alloc (our own allocations, MuPDF's
// and GEOS's, which their layers turn into it) and OpenCV's out-of-memory
// error.
bool is_out_of_memory(const std::exception& e);

// Kind name of any exception (Failure kinds, MemoryError, PdfError,
// GeometryError, DxfError, OpenCVError, JSONError, OSError, Error).
std::string failure_kind(const std::exception& e);
// "<kind>: <text>".
std::string failure_message(const std::exception& e);

// Marks what the engine is doing, for the trace of a failure. While an
// exception unwinds through a scope, the scope records itself; the catching
// site then reads the whole chain with take_trace.
class TraceScope {
 public:
  explicit TraceScope(std::string what);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  int uncaught_;
};

// The diagnostic text of a caught failure: the chain of scopes from outermost
// to innermost, the throw site when known, and the failure message; cut to
// its last 2000 characters. Resets the recorded chain.
std::string take_trace(const std::exception& e);
// Forgets the recorded chain, for a site that handles a failure and goes on.
void clear_trace();

// ----------------------------------------------------------------- rounding

// Nearest integer, halves to even. Below 2^51 in magnitude, adding and
// taking away 1.5 * 2^52 leaves the double rounded in the default rounding
// mode, which is to nearest, halves to even: a few instructions instead of
// a library call, and this runs for every coordinate of a page.
inline int64_t round_even(double v) {
  constexpr double MAGIC = 6755399441055744.0;  // 1.5 * 2^52
  if (std::fabs(v) < 2251799813685248.0)        // 2^51
    return static_cast<int64_t>((v + MAGIC) - MAGIC);
  return static_cast<int64_t>(std::nearbyint(v));
}
// `v` rounded to `decimals` decimals, halves to even on the exact decimal
// value of the double (1.005 is just below the half and gives 1.0).
double round_to(double v, int decimals);

// ----------------------------------------------------------- units and page

inline constexpr double PT2MM = 25.4 / 72.0;  // millimetres per PDF point
inline constexpr int64_t Q = 100;              // grid units per millimetre

// The mapping from page space (points, unrotated, y down) to paper
// millimetres (displayed page, origin bottom-left, y up).
class PageGeom {
 public:
  PageGeom() = default;
  // m: the page's rotation matrix; w, h: displayed width and height in points.
  PageGeom(const pdf::Matrix& m, double w, double h);
  explicit PageGeom(const pdf::Page& page);

  std::pair<double, double> pt(double x, double y) const {
    const double xr = a * x + c * y + e;
    const double yr = b * x + d * y + f;
    return {xr * PT2MM, (h - yr) * PT2MM};
  }
  // Element-wise pt over two equally long arrays.
  std::pair<std::vector<double>, std::vector<double>> arr(std::span<const double> x,
                                                          std::span<const double> y) const;
  // A page-space direction on the displayed page, y up (not scaled).
  std::pair<double, double> vec(double dx, double dy) const {
    return {a * dx + c * dy, -(b * dx + d * dy)};
  }

  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  double w = 0, h = 0;        // points
  double w_mm = 0, h_mm = 0;  // millimetres
};

// Paper format name of a page (millimetres), e.g. "A3", or "500×700 mm".
std::string paper_name(double w_mm, double h_mm);
// A file-name stem: Unicode letters and digits, "-", "_" and blank kept,
// every other character and every byte that is no UTF-8 "_", trimmed; empty
// gives `fallback`.
std::string safe_name(std::string_view text, std::string_view fallback = "drawing");
// "12.3s" below a minute, "2m05s" from a minute on.
std::string fmt_time(double seconds);

// Truth value of a configuration flag: absent is true; false, 0, null and the
// empty text are false; anything else is true.
bool flag(const Json& config, const char* key);

// Seconds of wall-clock time (since the epoch) and of a monotonic clock.
double wall_seconds();
double mono_seconds();

// ----------------------------------------------------------------- messages

// Writes one message line to standard output and flushes it.
void emit(std::string_view kind, const Json& record);
// Sends `text` as a LOG message.
void log(std::string_view text);

// Overall progress of a convert run, throttled.
class Progress {
 public:
  explicit Progress(int npages, std::function<double()> clock = wall_seconds);
  void set_page(int i) { page_i = i; }
  void operator()(std::string_view stage, double frac, bool force = false);

  int npages;
  int page_i = 0;
  double last = 0.0;
  double t_last = 0.0;

 private:
  std::function<double()> clock_;
};

// A stage's progress reporter: the Progress object or nothing.
using ProgressFn = Progress*;

}  // namespace plotmill
