/*
 * Makes the text valid UTF-8, then copies it between quotes byte by byte, escaping where a TOML
 * basic string requires it.
 */
#include "provider/toml_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorbelin::provider::toml_text {

std::string basic_string(std::string_view text) {
  std::string valid = utf8::make_valid(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // TOML allows no control character in a basic string, DEL included.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorbelin::provider::toml_text
