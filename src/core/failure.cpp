// Kind names of foreign exceptions and the trace text of a failure.
#include "core/failure.h"

#include "platform/dxftags.h"
#include "platform/geos.h"
#include "platform/jsonl.h"
#include "platform/pdf.h"

#include <opencv2/core.hpp>

#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace plotmill {

Failure::Failure(std::string kind, const std::string& text, SourceLocation where)
    : std::runtime_error(text), kind_(std::move(kind)), where_(where) {}

bool is_needs_password(const std::exception& e) {
  const auto* f = dynamic_cast<const Failure*>(&e);
  return f && f->kind() == ACCESS_DENIED && std::string_view(f->what()) == "NEEDS_PASSWORD";
}

bool is_out_of_memory(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return true;
  const auto* cv_error = dynamic_cast<const cv::Exception*>(&e);
  return cv_error && cv_error->code == cv::Error::StsNoMem;
}

std::string failure_kind(const std::exception& e) {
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
  for (const auto& s : g_active) t += "  in " + s + "\n";
  for (auto it = g_unwound.rbegin(); it != g_unwound.rend(); ++it) t += "  in " + *it + "\n";
  if (const auto* f = dynamic_cast<const Failure*>(&e)) {
    t += "  raised at " + std::string(source_file(f->where().file_name())) + ":" +
         std::to_string(f->where().line()) + " in " + std::string(short_function(f->where().function_name())) +
         "\n";
  }
  t += failure_message(e);
  g_unwound.clear();
  if (t.size() > 2000) t.erase(0, t.size() - 2000);
  return t;
}

void clear_trace() { g_unwound.clear(); }

}  // namespace plotmill
