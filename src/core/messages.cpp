// Messages go to standard output through the one message writer.
#include "core/messages.h"

#include <cstdio>
#include <string>

namespace plotmill {

void emit(std::string_view kind, const Json& record) { write_message(stdout, kind, record); }

void log(std::string_view text) { emit("LOG", Json{{"msg", std::string(text)}}); }

}  // namespace plotmill
