/*
 * Holds the parts of the record reader and writer that need no template: the wording of two read
 * errors, and the TextSink methods for integers and ready-made Json.
 */
#include "base/record.h"

#include <charconv>

namespace quorbelin::json {

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// A single name is given without "one of": "unknown variant `x`, expected `a`".
std::string unknown_variant(std::string_view text, const std::string_view* names, size_t count) {
  std::string out = fmt::format("unknown variant `{}`, expected ", text);
  if (count == 1) return out + fmt::format("`{}`", names[0]);
  out += "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

void TextSink::u64(uint64_t v) {
  sep();
  // The longest u64 has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void TextSink::i64(int64_t v) {
  sep();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void TextSink::value(const Json& v) {
  // Must come first: it decides on a comma from the last byte already written.
  sep();
  write_to(out_, v);
}

}  // namespace quorbelin::json
