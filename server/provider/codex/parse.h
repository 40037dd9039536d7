// The parser of the Codex app server's notifications and requests.
//
// STAND-IN, to be replaced by the Codex provider: until it lands no line yields an item.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"

namespace quorbelin::provider::codex::parse {

std::vector<parsed::Parsed> parse(const Json& value, const spec::TurnSpec& spec, std::string_view message_id);

}  // namespace quorbelin::provider::codex::parse
