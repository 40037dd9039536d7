// The application side of the built-in agent's bridge process: its arguments, its request and
// input lines, and the parser of its event lines.
//
// STAND-IN, to be replaced by the model API providers: until they land only the fixed arguments
// exist; the request and steering lines are empty, no event line yields an item and the
// configured providers are not checked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "provider/parsed.h"
#include "threads/messages.h"
#include "provider/turn_view.h"
#include "provider/types/types.h"

namespace quorbelin::provider::api::turn {

// The application's own program runs the built-in agent.
std::vector<std::string> turn_args();

// The request line written first to the bridge.
std::string bridge_request(const spec::TurnSpec& spec);

// The {"type":"steer"} line.
std::string steer_line(std::string_view text, std::span<const spec::Image> images);

std::vector<parsed::Parsed> parse(const Json& value, std::string_view message_id);

// The answer to the bridge's approval or question request recorded as `context` ({"id": request
// id}): {"allow","answers","id","type":"reply"}.
std::string approval_reply(const Json& context, bool allowed, const threads::messages::Answers& answers);

// The answer to the bridge's tool call `id`: the result text as "output", an error text as "error".
std::string mcp_reply(const Json& id, const Result<std::string>& result);

// The {"type":"compactWindow","window"} line that tells a running bridge the thread's new
// compaction window, in tokens.
std::string compact_window_line(uint64_t window);

// Completes the status from the configured providers.
void auth(types::AgentStatus& status);

}  // namespace quorbelin::provider::api::turn
