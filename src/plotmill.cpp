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
#include "platform/os.h"
#include "platform/pdf.h"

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
  const std::filesystem::path file = os::path(arg);
  if (std::filesystem::is_regular_file(file, ec)) {
    if (const auto size = std::filesystem::file_size(file, ec); !ec && size > MAX_CONFIG_BYTES)
      throw Failure(INVALID_VALUE, "the configuration is too large: " + std::to_string(size) +
                                       " bytes, at most " + std::to_string(MAX_CONFIG_BYTES));
    std::ifstream in(file, std::ios::binary);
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

int main(int argc, char** argv) {
  os::set_up_process();
  const std::vector<std::string> args = os::arguments(argc, argv);
  if (!args.empty() && args[0] == "convert") os::set_up_heap();
  return plotmill::guarded_main(args);
}
