// Failures and their trace: the kind names the front-end sees, the kind and
// "<kind>: <text>" message of any exception, and the chain of scopes a
// failure unwound through.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace plotmill {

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

}  // namespace plotmill
