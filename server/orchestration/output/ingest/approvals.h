// Permission requests, questions and tool calls that arrive in an agent's own output stream.
//
// UNFINISHED: the permission rules and one-shot grants do not answer these requests yet: every
// request waits for the person, and the built-in agent's tool calls are refused.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/turn.h"
#include "provider/parsed.h"

namespace quorbelin::orchestration::output::ingest::approvals {

using provider::parsed::Parsed;

// Looks at every parsed item first: the item to handle, or none when it was settled here. A request
// the rules could settle without asking is asked as an ordinary request.
std::optional<Parsed> screen(const Turn& turn, Parsed item);

// Records the request as a pending approval of the reply and shows it to the person.
void request_approval(const Turn& turn, stream::StreamBuffers& buffers, Parsed::ApprovalRequest request);

// Answers the built-in agent's tool call with one reply line.
void call_tool(const Turn& turn, const Json& request_id, const std::string& server, const std::string& tool,
               const Json& arguments);

}  // namespace quorbelin::orchestration::output::ingest::approvals
