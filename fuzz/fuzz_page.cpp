// Fuzz target: a whole conversion of the first page of a PDF given as bytes,
// both DXF releases written. The engine's messages go to /dev/null; any
// input must end in DONE or ERROR, never a crash, a hang or a sanitizer
// report.
#include "app/commands.h"
#include "core/failure.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fs::temp_directory_path() / ("plotmill-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path pdf = g_dir / "input.pdf", out = g_dir / "out";
  {
    std::ofstream f(pdf, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const plotmill::Json config{{"pdf", pdf.string()}, {"outdir", out.string()}, {"pages", {0}}, {"version", "both"}};
  try {
    (void)plotmill::cmd_convert(config);
  } catch (const std::exception&) {
    plotmill::clear_trace();
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  return 0;
}
