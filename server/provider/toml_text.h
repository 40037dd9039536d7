// Text written into TOML for Codex: its custom agent files and its "-c" overrides take every value
// as TOML, so every text from the person or the project goes through this one writer.
#pragma once

#include <string>
#include <string_view>

namespace quorbelin::provider::toml_text {

// The TOML basic string (quotes included) that a TOML reader reads back as `text`: quotation mark,
// backslash and every control character (U+0000 to U+001F and DEL) escaped, everything else as it
// is. Invalid UTF-8 is replaced by U+FFFD first, since a TOML document is UTF-8 throughout.
// The escapes are those JSON uses too, so a string without DEL reads the same as JSON.
std::string basic_string(std::string_view text);

}  // namespace quorbelin::provider::toml_text
