#include "permissions/text.h"

#include "base/utf8.h"

namespace quorbelin::permissions::text {

Char char_at_multibyte(std::string_view text, size_t i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  size_t n = utf8::sequence_length(text, i);
  if (n == 0) return {0xFFFD, text.substr(i, 1)};
  char32_t code = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {code, text.substr(i, n)};
}

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    Char c = char_at(text, start);
    if (!is_space(c.code)) break;
    start += c.bytes.size();
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    size_t first = end - 1;
    while (first > start && end - first < 4 && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80)
      --first;
    Char c = char_at(text, first);
    if (first + c.bytes.size() != end || !is_space(c.code)) break;
    end = first;
  }
  return text.substr(start, end - start);
}

}  // namespace quorbelin::permissions::text
