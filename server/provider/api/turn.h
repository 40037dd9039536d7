// The application side of the built-in agent's bridge process: its arguments, the request line
// that starts a turn, the lines written to it while the turn runs, and the parser of its event
// lines. Nothing here keeps state or writes anything: the lines are built from the arguments, the
// stored providers and their keys; the callers write them and act on the parsed items.
//
// Every line is one compact JSON object with its members in ascending byte order of their names;
// the callers add the line end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"
#include "provider/types/types.h"
#include "threads/messages.h"

namespace quorbelin::provider::api::turn {

// The application's own program runs the built-in agent.
std::vector<std::string> turn_args();

// The request line written first to the bridge: the connection of the turn's model (else the
// default model) with the turn added, or {"error": sentence} when that model has no connection.
// A vision model other than the turn's model adds its own connection under "vision" when it
// resolves; one that does not is left out without failing the turn.
std::string bridge_request(const spec::TurnSpec& spec);

// The line for a message sent while the turn runs: {"type":"compact"} for "/compact" alone with
// no pictures, else {"images","text","type":"steer"} with the text as given.
std::string steer_line(std::string_view text, std::span<const spec::Image> images);

// The items of one event line of the bridge for the reply `message_id`. Members that are missing
// or of another type take their defaults; unknown event types give nothing.
std::vector<parsed::Parsed> parse(const Json& event, std::string_view message_id);

// The answer to the bridge's approval or question request recorded as `request` ({"id": request
// id}): {"allow","answers","id","type":"reply"}.
std::string approval_reply(const Json& request, bool allowed, const threads::messages::Answers& answers);

// The answer to the bridge's tool call `id`: {"error","id","output","type":"reply"}, the result or
// the error text as "output" and whether it failed as "error".
std::string mcp_reply(const Json& id, const Result<std::string>& result);

// The {"type":"compactWindow","window"} line that tells a running bridge the thread's new
// compaction window, in tokens.
std::string compact_window_line(uint64_t window);

// The built-in agent's status in the agent list: ready (installed and signed in) when a provider
// is turned on, with how many are, else what the person should do.
void auth(types::AgentStatus& status);

}  // namespace quorbelin::provider::api::turn
