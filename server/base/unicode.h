// Character classes of the secret scrubber: Unicode word characters and white space on UTF-8
// text. Invalid bytes count as one character each that is neither.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorbelin::logging::unicode {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The character starting at text[i] and its length in bytes (at least 1).
char32_t decode(std::string_view text, size_t i, size_t& length);

// The character that ends just before text[i] (i > 0).
char32_t decode_before(std::string_view text, size_t i);

// Letters, marks, digits and connector punctuation such as "_".
bool is_word(char32_t c);

inline bool is_word_ascii(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The Unicode White_Space property.
bool is_space(char32_t c);

inline bool is_space_ascii(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Whether a word boundary lies before text[i], given that text[i] is ASCII.
inline bool boundary_before_ascii(std::string_view text, size_t i) {
  bool here = is_word_ascii(static_cast<unsigned char>(text[i]));
  bool before = false;
  if (i > 0) {
    unsigned char p = static_cast<unsigned char>(text[i - 1]);
    before = p < 0x80 ? is_word_ascii(p) : is_word(decode_before(text, i));
  }
  return here != before;
}

// The end of the white space that starts at text[i].
inline size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!is_space_ascii(c)) break;
      ++i;
      continue;
    }
    size_t n;
    if (!is_space(decode(text, i, n))) break;
    i += n;
  }
  return i;
}

}  // namespace quorbelin::logging::unicode
