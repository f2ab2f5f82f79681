/*
 * Turns a JSON value into one line of text by recursion, appending to a single string. dump_json
 * picks the form by value type and hands strings and object keys to dump_string and doubles to
 * format_double. write_message puts the kind in front; line feeds inside strings are escaped, so
 * the final one is the only one as long as the kind holds none.
 */
#include "platform/jsonl.h"

#include "platform/utf8.h"

#include <charconv>
#include <cmath>

namespace plotmill {
namespace {

void dump_string(std::string_view s, std::string& out) {
  static const char* HEX = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // As a signed char, a byte from 0x80 up would be negative and miss the test below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8::decode(s, i).len;
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

std::string format_double(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero, so res.ptr marks the end.
  std::string s(buf, res.ptr);
  // 100 comes out as "100" and gets ".0", which keeps it from reading as an integer; 1e+20 has an
  // exponent and stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void dump_json(const Json& value, std::string& out) {
  using T = Json::value_t;
  switch (value.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(value.get<int64_t>()); break;
    // Kept apart from the signed case, where values above the int64 maximum would not fit.
    case T::number_unsigned: out += std::to_string(value.get<uint64_t>()); break;
    case T::number_float: out += format_double(value.get<double>()); break;
    case T::string: dump_string(value.get_ref<const std::string&>(), out); break;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        dump_json(item, out);
      }
      out.push_back(']');
      break;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        dump_string(key, out);
        out += ": ";
        dump_json(item, out);
      }
      out.push_back('}');
      break;
    }
    case T::binary:
    case T::discarded: out += "null"; break;
  }
}

std::string dump_json(const Json& value) {
  std::string out;
  dump_json(value, out);
  return out;
}

void write_message(std::FILE* out, std::string_view kind, const Json& record) {
  std::string line(kind);
  line.push_back(' ');
  dump_json(record, line);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  // Without the flush a message could sit in the stream's buffer while the reader waits for it.
  std::fflush(out);
}

}  // namespace plotmill
