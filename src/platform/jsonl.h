// JSON line writer: the exact form of the engine's messages on standard output.
//
// A message is one line: KIND, one blank, a JSON object on one line with ", "
// between items and ": " between key and value, UTF-8 written as itself (no
// \u escapes beyond the control characters JSON requires), then a line feed.
// Integers are written as integers; doubles in their shortest round-trip form
// and always with a fraction or exponent (100.0, 37.2, 1e+20), NaN and
// infinities as null.
//
// Records are nlohmann::ordered_json values, so keys keep insertion order and
// integer and floating values stay distinct.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <string_view>

namespace plotmill {

using Json = nlohmann::ordered_json;

// Appends the one-line JSON text of `value` to `out`. Invalid UTF-8 bytes in
// strings are replaced by U+FFFD. Never throws but for allocation failure.
void dump_json(const Json& value, std::string& out);

// The one-line JSON text of `value`.
std::string dump_json(const Json& value);

// Shortest round-trip text of a double, always with a fraction or exponent.
std::string format_double(double v);

// Writes "KIND {json}\n" to `out` in one write and flushes it.
void write_message(std::FILE* out, std::string_view kind, const Json& record);

}  // namespace plotmill
