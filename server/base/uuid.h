// Random (version 4) UUIDs in their 36-character hyphenated lower-case text form, which is how
// every identifier the engine makes is written, and the checks for identifiers given from outside.
#pragma once

#include <string>
#include <string_view>

namespace quorbelin::uuid {

// A new random version 4 UUID, e.g. "3f0c2c1e-9a4b-4d6e-8f10-2b3c4d5e6f70".
std::string v4();

// True for the canonical text form of any UUID: 8-4-4-4-12 lower-case hexadecimal digits.
bool is_uuid(std::string_view text);

// True when `text` is the canonical form of a version 4 (random) UUID.
bool is_v4(std::string_view text);

}  // namespace quorbelin::uuid
