// Small text helpers the host layer shares.
#pragma once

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

}  // namespace quorbelin::system::text
