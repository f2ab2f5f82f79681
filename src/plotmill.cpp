// plotmill: the entry point. Dispatches `version`, `info` and `convert` and
// guards them: every failure ends as one ERROR message and an exit code.
//
// Exit codes: 0 success, 1 failure, 2 usage (no or unknown command), 3 the PDF
// needs a password that was not given or not accepted. Standard input is
// never read; everything goes to standard output as message lines.
#include "app/commands.h"
#include "app/config.h"
#include "core/failure.h"
#include "core/messages.h"
#include "platform/pdf.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace plotmill {
namespace {

constexpr const char* USAGE = "usage: plotmill info <pdf> | convert <config.json>";

// The argument at `i`, or a usage failure naming what is missing.
const std::string& arg_at(const std::vector<std::string>& args, size_t i, const char* what) {
  if (i >= args.size()) throw Failure(USAGE_ERROR, std::string("missing ") + what);
  return args[i];
}

int run_info(const std::vector<std::string>& args) {
  const std::string& path = arg_at(args, 1, "PDF path after info");
  std::optional<std::string> password;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--password") {
      password = arg_at(args, i + 1, "password after --password");
      break;
    }
  }
  return cmd_info(path, password);
}

// The configuration of `convert`: the named regular file's text, else the
// argument itself, parsed as JSON. A byte-order mark is not JSON.
Json read_config(const std::string& arg) {
  TraceScope scope("reading the configuration");
  std::string text = arg;
  std::error_code ec;
  if (std::filesystem::is_regular_file(arg, ec)) {
    if (const auto size = std::filesystem::file_size(arg, ec); !ec && size > MAX_CONFIG_BYTES)
      throw Failure(INVALID_VALUE, "the configuration is too large: " + std::to_string(size) +
                                       " bytes, at most " + std::to_string(MAX_CONFIG_BYTES));
    std::ifstream in(arg, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in.good() && !in.eof())
      throw Failure(IO_ERROR, "cannot read the configuration file " + arg);
    text = s.str();
  }
  if (text.starts_with("\xEF\xBB\xBF"))
    throw Failure("JSONError", "the configuration begins with a byte-order mark");
  return parse_config_text(text);  // throws on anything that is not one JSON text
}

int dispatch(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  if (cmd == "version") {
    emit("INFO", Json{{"version", PLOTMILL_VERSION}, {"mupdf", pdf::library_version()}});
    return 0;
  }
  if (cmd == "info") return run_info(args);
  if (cmd == "convert") return cmd_convert(read_config(arg_at(args, 1, "configuration after convert")));
  emit("ERROR", Json{{"message", "unknown command " + cmd}});
  return 2;
}

int guarded_main(const std::vector<std::string>& args) {
  if (args.empty()) {
    emit("ERROR", Json{{"message", USAGE}});
    return 2;
  }
  try {
    TraceScope scope("command " + args[0]);
    return dispatch(args);
  } catch (const std::exception& e) {
    if (is_needs_password(e)) {
      take_trace(e);
      emit("ERROR", Json{{"message", "NEEDS_PASSWORD"}, {"code", "NEEDS_PASSWORD"}});
      return 3;
    }
    // Building the message may itself run out of memory: say so plainly.
    try {
      const std::string message = failure_message(e);
      emit("ERROR", Json{{"message", message}, {"trace", take_trace(e)}});
    } catch (const std::bad_alloc&) {
      std::fputs("ERROR {\"message\": \"MemoryError: out of memory\"}\n", stdout);
      std::fflush(stdout);
    }
    return 1;
  } catch (...) {
    emit("ERROR", Json{{"message", "Error: unknown failure"}, {"trace", "no diagnostic available"}});
    return 1;
  }
}

}  // namespace
}  // namespace plotmill

namespace {

// A conversion's working arrays (segments, fills, areas) grow by doubling,
// and on a dense sheet the kernel's page faults on their fresh pages cost a
// quarter of the conversion's processor time. So before a conversion the
// heap is set up once:
// - It grows once by a large block that goes straight back to it, and that
//   range is marked for transparent huge pages, so first touching it costs
//   one fault per 2 MiB rather than one per 4 KiB. Growing takes address
//   space (and commit charge, where the system keeps count) but no memory:
//   nothing is touched until the heap hands it out. What a page needs
//   beyond it is served as usual.
// - Every block comes from the heap, none is mapped on its own (which
//   would get small pages, and fresh ones on each request), and what is
//   freed is kept (no trimming), for the later stages and pages to reuse.
// - Small blocks skip the fast bins: wide recovery frees a million small
//   blocks between large requests, and merging fast-bin chunks back in bulk
//   before each large request cost more than merging them as they are freed
//   (a dense sheet: about 2 % less processor time).
// When any step is refused the heap works as it would anyway. (The same
// could be had from glibc's tunables, but those are read at start only and
// would take a second start of the process: 30 ms, a third of a small job.)
void set_up_heap() {
  constexpr std::size_t RESERVE = std::size_t{1} << 30;
  constexpr std::uintptr_t HUGE = std::uintptr_t{2} << 20;
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_MXFAST, 0);
  mallopt(M_MMAP_MAX, 0);
  if (void* p = std::malloc(RESERVE)) {
    const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(p) + HUGE - 1) / HUGE * HUGE;
    const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(sbrk(0)) / HUGE * HUGE;
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);  // advice only
    std::free(p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "convert") == 0) set_up_heap();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return plotmill::guarded_main(args);
}
