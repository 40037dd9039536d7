#include "projects/names.h"

#include "base/utf8.h"
#include "system/fs.h"

namespace quorbelin::projects {

Result<std::string> typed_name(std::string_view name) {
  std::string_view trimmed = system::fs::trim_space(name);
  if (trimmed.empty()) return fail("Name can't be empty");
  size_t end = 0;
  for (size_t chars = 0; end < trimmed.size() && chars < kMaxNameChars; ++chars) {
    size_t n = utf8::sequence_length(trimmed, end);
    end += n == 0 ? 1 : n;  // a byte that starts no valid sequence counts as one character
  }
  return std::string(trimmed.substr(0, end));
}

}  // namespace quorbelin::projects
