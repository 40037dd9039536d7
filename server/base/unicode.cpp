/*
 * Decodes UTF-8 and uses the result to classify, trim and change the case of text. Character walks
 * step by a sequence length in which a bad byte counts as one, so they move forward on any input
 * and keep invalid bytes as they are. ASCII is settled by direct comparison; other characters are
 * looked up in constant tables by binary search.
 */
#include "base/unicode.h"

#include <algorithm>
#include <iterator>

#include "base/case.h"
#include "base/utf8.h"

namespace quorbelin::unicode {

namespace {
// Both ends are included. The ranges must be sorted and must not overlap, or the search in is_word
// misses characters.
struct Range {
  char32_t first, last;
};
constexpr Range kWord[] = {
#include "base/word_ranges.inc"
};

// The target is UTF-8 text rather than one character because a mapping may grow: the sharp s
// becomes "SS".
struct Mapping {
  char32_t from;
  const char* to;
};
constexpr Mapping kLower[] = {
#include "base/case_lower.inc"
};
constexpr Mapping kUpper[] = {
#include "base/case_upper.inc"
};

// The mapping of `c` in a table sorted by character, or none.
template <size_t N>
const char* mapped(const Mapping (&table)[N], char32_t c) {
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const Mapping& m, char32_t x) { return m.from < x; });
  // lower_bound stops at the first entry not below c, which may belong to a later character, hence
  // the equality test.
  return it != std::end(table) && it->from == c ? it->to : nullptr;
}

// A letter with case: one that another case maps to or from (close enough for the final sigma).
bool cased(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c != kInvalid && (mapped(kLower, c) || mapped(kUpper, c));
}
}  // namespace

// Expects a real code point: kInvalid and surrogates are not filtered out. U+00E9 is written as C3
// A9.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Counts as a character without case, so a sigma at the very start is never final.
  char32_t previous = kInvalid;
  for (size_t i = 0; i < text.size();) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(lower_ascii(static_cast<char>(byte)));
      previous = byte;
      ++i;
      continue;
    }
    size_t n;
    char32_t c = decode(text, i, n);
    if (c == 0x3A3) {
      // Sigma ends a word: after a letter with case and not before one.
      size_t next_length;
      // The end of the text is tested first, so that decode never reads past it. In "ΟΔΟΣ ΣΑ" the
      // first sigma has a letter before it and a space after it, so it is final; the second
      // follows a space and is not.
      bool final = cased(previous) && (i + n >= text.size() || !cased(decode(text, i + n, next_length)));
      out.append(final ? "\xcf\x82" : "\xcf\x83");
    } else if (const char* to = c == kInvalid ? nullptr : mapped(kLower, c)) {
      out.append(to);
    } else {
      // Characters without a mapping and invalid bytes are both copied unchanged.
      out.append(text.substr(i, n));
    }
    previous = c;
    i += n;
  }
  return out;
}

std::string upper_first(std::string_view text) {
  // decode reads the byte at its index, so empty text must not reach it.
  if (text.empty()) return {};
  size_t n;
  char32_t c = decode(text, 0, n);
  std::string out;
  if (c < 0x80) {
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : text[0]);
  } else if (const char* to = c == kInvalid ? nullptr : mapped(kUpper, c)) {
    out.append(to);
  } else {
    out.append(text.substr(0, n));
  }
  out.append(text.substr(n));
  return out;
}

// Requires i < s.size(). sequence_length has already checked the continuation bytes, so masking
// and shifting is enough: C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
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
    // The sequence must end exactly at i. In "x\xA9" the search passes the stray byte and finds x,
    // but x is one byte long and not two, so the result is kInvalid.
    return n == back ? cp : kInvalid;
  }
  return kInvalid;
}

bool is_word(char32_t c) {
  if (c < 0x80) return is_word_ascii(static_cast<unsigned char>(c));
  auto it = std::upper_bound(std::begin(kWord), std::end(kWord), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  // The range before the first one starting after c is the only one that can hold it; at the
  // table's start there is none.
  return it != std::begin(kWord) && c <= std::prev(it)->last;
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t n;
    char32_t c = decode(text, start, n);
    // A space followed by a stray continuation byte decodes to length 1 and does not reach end, so
    // trimming stops and both bytes stay.
    if (start + n != end || !is_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

// Steps over whole sequences, so the cut never splits a valid character.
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
  // Bytewise work is enough: the bytes of a multi-byte character are all 0x80 or above and never
  // match A to Z.
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equals_lower_ascii(std::string_view text, std::string_view lower) {
  // ASCII folding keeps the length, so different sizes settle it.
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (lower_ascii(text[i]) != lower[i]) return false;
  return true;
}

}  // namespace quorbelin::unicode
