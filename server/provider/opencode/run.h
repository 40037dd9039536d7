// The OpenCode turn: its arguments ("--opencode-bridge" for the bridge, the "run" arguments with
// the prompt for the legacy mode) and the parser of legacy JSON lines and bridge event lines.
//
// STAND-IN, to be replaced by the OpenCode provider: until it lands these yield nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"

namespace quorbelin::provider::opencode::run {

std::vector<std::string> turn_args(const spec::TurnSpec& spec);

std::vector<parsed::Parsed> parse(const Json& value, const spec::TurnSpec& spec, std::string_view message_id);

}  // namespace quorbelin::provider::opencode::run
