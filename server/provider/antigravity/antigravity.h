// The Antigravity program's turn: its arguments (the prompt travels among them) and the parser
// of its stream-json output.
//
// STAND-IN, to be replaced by the Antigravity provider: until it lands these yield nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"

namespace quorbelin::provider::antigravity {

std::vector<std::string> turn_args(const spec::TurnSpec& spec);

std::vector<parsed::Parsed> parse(const Json& value, const spec::TurnSpec& spec, std::string_view message_id);

}  // namespace quorbelin::provider::antigravity
