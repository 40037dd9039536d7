#include "permissions/text.h"

#include "base/unicode.h"

namespace quorbelin::permissions::text {

Char char_at_multibyte(std::string_view text, size_t i) {
  size_t n;
  char32_t code = unicode::decode(text, i, n);
  return {code == unicode::kInvalid ? 0xFFFD : code, text.substr(i, n)};
}

}  // namespace quorbelin::permissions::text
