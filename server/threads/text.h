// Text helpers of the thread model: characters are Unicode scalar values and white space is the
// Unicode White_Space property, as in the names people type and the titles the engine makes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unicode.h"

namespace quorbelin::threads::text {

// `text` without Unicode white space at both ends, or at its start.
using unicode::trim;
using unicode::trim_start;

// The first `count` characters of `text` (all of it when it has fewer).
using unicode::first_chars;

// The words of `text` between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text);

// Whether the character starting at text[i] is white space; `length` gets its size in bytes.
bool space_at(std::string_view text, size_t i, size_t& length);

// Whether `text` holds at least one Unicode alphabetic or numeric character. It alone of these
// rules needs ICU, and lives in a file of its own so that the helper executable, which links the
// others, never loads ICU.
bool has_alphanumeric(std::string_view text);

// A name the person typed for a thread, project or sidebar folder: trimmed, refused with "Name
// can't be empty" when nothing is left, and cut to its first 120 characters.
Result<std::string> typed_name(std::string_view name);

}  // namespace quorbelin::threads::text
