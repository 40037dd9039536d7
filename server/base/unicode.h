// The engine's one text module: decoding UTF-8 one character at a time, the Unicode character
// classes the engine tests (White_Space, word characters), trimming white space, and ASCII case
// folding. Invalid bytes count as one character each that is neither a word character nor space.
//
//   std::string_view name = unicode::trim(typed);              // Unicode white space at both ends
//   size_t n; char32_t c = unicode::decode(text, i, n);        // kInvalid and n == 1 on a bad byte
//   if (unicode::lower_ascii(ext) == "png") ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorbelin::unicode {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The character starting at text[i] and its length in bytes (at least 1); kInvalid when the bytes
// there do not start a valid sequence.
char32_t decode(std::string_view text, size_t i, size_t& length);

// The character that ends just before text[i] (i > 0), or kInvalid.
char32_t decode_before(std::string_view text, size_t i);

// Letters, marks, digits and connector punctuation such as "_".
bool is_word(char32_t c);

constexpr bool is_word_ascii(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

constexpr bool is_space_ascii(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The Unicode White_Space property.
constexpr bool is_space(char32_t c) {
  if (c < 0x80) return is_space_ascii(static_cast<unsigned char>(c));
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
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

// `text` without Unicode white space at its start, its end, or both.
inline std::string_view trim_start(std::string_view text) {
  return text.substr(skip_space(text, 0));
}
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

// The first `count` characters of `text` (all of it when it has fewer); an invalid byte counts as
// one character.
std::string_view first_chars(std::string_view text, size_t count);

// ASCII letters lower-cased, every other byte kept.
constexpr char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lower_ascii(std::string_view text);

// Whether `text` equals `lower` (already lower case) when ASCII case is ignored.
bool equals_lower_ascii(std::string_view text, std::string_view lower);

}  // namespace quorbelin::unicode
