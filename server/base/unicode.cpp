#include "base/unicode.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace quorbelin::unicode {

namespace {
struct Range {
  char32_t first, last;
};
constexpr Range kWord[] = {
#include "base/word_ranges.inc"
};
}  // namespace

char32_t decode(std::string_view s, size_t i, size_t& length) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  size_t n = utf8::sequence_length(s, i);
  length = n ? n : 1;
  switch (n) {
    case 1:
      return b(i);
    case 2:
      return (b(i) & 0x1F) << 6 | (b(i + 1) & 0x3F);
    case 3:
      return (b(i) & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    case 4:
      return (b(i) & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    default:
      return kInvalid;
  }
}

char32_t decode_before(std::string_view s, size_t i) {
  for (size_t back = 1; back <= 4 && back <= i; ++back) {
    unsigned char c = static_cast<unsigned char>(s[i - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t n;
    char32_t cp = decode(s, i - back, n);
    return n == back ? cp : kInvalid;
  }
  return kInvalid;
}

bool is_word(char32_t c) {
  if (c < 0x80) return is_word_ascii(static_cast<unsigned char>(c));
  auto it = std::upper_bound(std::begin(kWord), std::end(kWord), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kWord) && c <= std::prev(it)->last;
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t n;
    char32_t c = decode(text, start, n);
    if (start + n != end || !is_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (; i < text.size() && count > 0; --count) {
    size_t n = utf8::sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equals_lower_ascii(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (lower_ascii(text[i]) != lower[i]) return false;
  return true;
}

}  // namespace quorbelin::unicode
