// Full Unicode case mappings and UTF-8 encoding, the part of the text module (base/unicode.cpp)
// that few callers need. A character may map to several: the German sharp s upper-cases to "SS".
#pragma once

#include <string>
#include <string_view>

namespace quorbelin::unicode {

// `c` as UTF-8 at the end of `out`.
void append(std::string& out, char32_t c);

// The whole text lower-cased, a capital sigma that ends a word becoming the final small sigma.
// Invalid bytes are kept as they are.
std::string lower(std::string_view text);

// The text with its first character upper-cased and the rest as it is.
std::string upper_first(std::string_view text);

}  // namespace quorbelin::unicode
