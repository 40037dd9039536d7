/*
 * Makes random UUIDs with libuuid and tests text character by character against the lower-case
 * hyphenated form. is_v4 calls is_uuid first, and its length check is what makes the fixed indexes
 * 14 and 19 valid.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

namespace quorbelin::uuid {

std::string v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  // The unparse call writes 36 characters and a terminating NUL, so the buffer needs 37; the
  // returned string leaves the NUL out.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_v4(std::string_view text) {
  // Version nibble 4, variant bits 10xx.
  return is_uuid(text) && text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace quorbelin::uuid
