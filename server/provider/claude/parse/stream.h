// The parser of Claude Code's stream-json output.
//
// STAND-IN, to be replaced by the Claude Code provider: until it lands no line yields an item.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"

namespace quorbelin::provider::claude::parse::stream {

// The items of one output line; `root` is the project folder, `message_id` the reply being written.
std::vector<parsed::Parsed> parse(const Json& value, std::string_view root, std::string_view message_id);

}  // namespace quorbelin::provider::claude::parse::stream
