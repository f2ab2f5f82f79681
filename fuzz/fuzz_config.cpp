// Fuzz target: the configuration of `convert`, from its JSON text to the
// parsed record and the page selection. Any input must end in a parsed
// configuration or an exception, never a crash, a hang or a sanitizer report.
#include "app/config.h"
#include "core/failure.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const plotmill::Json json = plotmill::parse_config_text(std::string(reinterpret_cast<const char*>(data), size));
    const plotmill::ConvertConfig config = plotmill::parse_config(json);
    (void)plotmill::select_pages(config, 7);
    if (!config.scale_auto) (void)plotmill::user_scale(config);
  } catch (const std::exception&) {
    plotmill::clear_trace();
  }
  return 0;
}
