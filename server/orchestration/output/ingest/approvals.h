// Permission requests, questions and tool calls that arrive in an agent's own output stream. A
// request is answered at once from a one-shot grant the permission hook left for the same call, or
// from the permission rules; only otherwise does it wait for the person as a pending approval.
// Every answer is one line on the agent's input, in its provider's form.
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
// the rules let through without asking is answered with the allowing line; any other is handled
// as an ordinary request.
std::optional<Parsed> screen(const Turn& turn, Parsed item);

// Answers the request from a grant or a rule (a rule's answer is shown as a settled card), or
// records it as a pending approval of the reply and shows it to the person.
void request_approval(const Turn& turn, stream::StreamBuffers& buffers, Parsed::ApprovalRequest request);

// Runs the built-in agent's tool call on a thread of its own (the jobs tool, the application's own
// MCP server or a configured one) and answers it with one reply line; returns at once.
void call_tool(const Turn& turn, const Json& request_id, const std::string& server, const std::string& tool,
               const Json& arguments);

}  // namespace quorbelin::orchestration::output::ingest::approvals
