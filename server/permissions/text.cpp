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

}  // namespace quorbelin::permissions::text
