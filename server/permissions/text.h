// Text helpers shared by the permission modules: reading UTF-8 one character at a time, Unicode
// whitespace, and trimming it.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/unicode.h"

namespace quorbelin::permissions::text {

// One character of a UTF-8 text: its code point and its bytes. A byte that does not start a valid
// sequence is a character of its own (code point 0xFFFD), so that no input is ever skipped.
struct Char {
  char32_t code = 0;
  std::string_view bytes;
};

Char char_at_multibyte(std::string_view text, size_t i);

// The character that starts at text[i]. Precondition: i < text.size().
inline Char char_at(std::string_view text, size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, text.substr(i, 1)};
  return char_at_multibyte(text, i);
}

// Whether `c` has the Unicode White_Space property.
using unicode::is_space;

// `text` without Unicode whitespace at either end. Patterns and resources seldom have any, and a
// decision trims every pattern it tests, so the common case is answered without decoding.
inline std::string_view trim(std::string_view text) {
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
  return unicode::trim(text);
}

// Splits `text` at runs of whitespace, calling `word` for each word in order; stops early when
// `word` returns false.
template <class F>
void for_each_word(std::string_view text, F&& word) {
  size_t start = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    Char c = char_at(text, i);
    if (is_space(c.code)) {
      if (in_word && !word(text.substr(start, i - start))) return;
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += c.bytes.size();
  }
  if (in_word) word(text.substr(start));
}

}  // namespace quorbelin::permissions::text
