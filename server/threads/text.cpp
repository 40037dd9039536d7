/*
 * Splits text into words and checks typed names, moving by whole UTF-8 characters: space_at
 * reports each character's size with its answer, and words steps by that size.
 */
#include "threads/text.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace quorbelin::threads::text {

using unicode::decode;
using unicode::is_space;

bool space_at(std::string_view text, size_t i, size_t& length) {
  length = utf8::sequence_length(text, i);
  if (length == 0) {
    // A byte that starts no sequence counts as one non-space character, so a caller that adds
    // length still moves forward.
    length = 1;
    return false;
  }
  return is_space(decode(text, i, length));
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, n = 0;
  while (i < text.size()) {
    while (i < text.size() && space_at(text, i, n)) i += n;
    size_t start = i;
    while (i < text.size() && !space_at(text, i, n)) i += n;
    // After trailing white space, as in "a ", the last round starts at the end and has no word to
    // add. The views point into the caller's text, which must outlive them.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

Result<std::string> typed_name(std::string_view name) {
  std::string_view trimmed = trim(name);
  if (trimmed.empty()) return fail("Name can't be empty");
  return std::string(first_chars(trimmed, 120));
}

}  // namespace quorbelin::threads::text
