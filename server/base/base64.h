// Standard Base64 (RFC 4648 alphabet with "+" and "/"), the engine's one encoder and decoder.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorbelin::base64 {

// Strict: canonical "=" padding, zero unused bits, nothing else (no white space, no line breaks,
// no "data:" prefix). The error describes the first fault, e.g. "Invalid symbol 10, offset 4." or
// "Invalid padding".
Result<std::string> decode(std::string_view data);
// The same alphabet, padded with "=", no line breaks.
std::string encode(std::string_view bytes);

}  // namespace quorbelin::base64
