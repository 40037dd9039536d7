// Small text helpers the host layer shares.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace quorbelin::system::text {

// The pieces of `text` between separators, empty ones included: "a::b" -> "a", "", "b".
inline std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = text.find(sep, i);
    if (j == std::string_view::npos) {
      parts.push_back(text.substr(i));
      return parts;
    }
    parts.push_back(text.substr(i, j - i));
    i = j + 1;
  }
}

// An unsigned decimal number as people and older files write it: an optional single leading "+",
// then one or more ASCII digits and nothing else, within the range of T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quorbelin::system::text
