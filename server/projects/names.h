// The rule for names the person types for threads, projects and sidebar folders.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorbelin::projects {

// The longest typed name, in characters.
inline constexpr size_t kMaxNameChars = 120;

// White space removed at both ends, refused with "Name can't be empty" when nothing is left, and
// cut to its first 120 characters (characters, not bytes).
Result<std::string> typed_name(std::string_view name);

}  // namespace quorbelin::projects
