// Messages to the front-end: one JSON line each on standard output, flushed
// as soon as it is written.
#pragma once

#include "platform/jsonl.h"

#include <string_view>

namespace plotmill {

// Writes one message line to standard output and flushes it.
void emit(std::string_view kind, const Json& record);
// Sends `text` as a LOG message.
void log(std::string_view text);

}  // namespace plotmill
