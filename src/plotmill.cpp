// plotmill: the entry point. Dispatches `version`, `info` and `convert` and
// guards them: every failure ends as one ERROR message and an exit code.
//
// Exit codes: 0 success, 1 failure, 2 usage (no or unknown command), 3 the PDF
// needs a password that was not given or not accepted. Standard input is
// never read; everything goes to standard output as message lines.
#include "app/commands.h"
#include "app/config.h"
#include "core/util.h"
#include "platform/pdf.h"

#include <unistd.h>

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
// quarter of the conversion's processor time. glibc backs its heap with
// transparent huge pages when a tunable says so, and reads tunables only at
// start-up, so a conversion restarts itself once with it set. The heap also
// keeps what is freed (no trimming below 1 GiB) and serves blocks up to
// 32 MiB itself rather than mapping each afresh: the stages free and ask
// again for blocks of that size (a dense sheet converts in about 5 % less
// processor time). Small blocks skip the fast bins: wide recovery frees a
// million small blocks between large requests, and merging fast-bin
// chunks back in bulk before each large request cost more than merging
// them as they are freed (a dense sheet: about 2 % less processor time).
// Tunables the caller set are kept. Nothing else changes; when the restart
// cannot be made, it goes on as it is.
void restart_with_huge_pages(char** argv) {
  const char* old = std::getenv("GLIBC_TUNABLES");
  if (old && std::strstr(old, "glibc.malloc.hugetlb")) return;
  std::string tunables = old && *old ? std::string(old) + ":" : std::string();
  tunables += "glibc.malloc.hugetlb=1";
  if (!old || !std::strstr(old, "glibc.malloc.mmap_threshold")) tunables += ":glibc.malloc.mmap_threshold=33554432";
  if (!old || !std::strstr(old, "glibc.malloc.trim_threshold")) tunables += ":glibc.malloc.trim_threshold=1073741824";
  if (!old || !std::strstr(old, "glibc.malloc.mxfast")) tunables += ":glibc.malloc.mxfast=0";
  if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "convert") == 0) restart_with_huge_pages(argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return plotmill::guarded_main(args);
}
