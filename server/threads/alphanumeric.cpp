// Apart from the rest of the text rules: the helper executable links those but never this, and
// keeping ICU's character classes in a file of their own keeps libicuuc (and its 30 MB of data)
// out of every helper start.
#include <unicode/uchar.h>

#include "base/unicode.h"
#include "base/utf8.h"
#include "threads/text.h"

namespace quorbelin::threads::text {

using unicode::decode;

bool has_alphanumeric(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8::sequence_length(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    auto c = static_cast<UChar32>(decode(text, i, n));
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return true;
    i += n;
  }
  return false;
}

}  // namespace quorbelin::threads::text
