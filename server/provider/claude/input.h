// What the Claude Code program is given for a turn: its arguments and the stream-json lines
// written to its standard input. Every line is one compact JSON object whose members, at every
// depth, stand in ascending order of their names, without a line terminator.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/turn_view.h"
#include "threads/messages.h"

namespace quorbelin::provider::claude::input {

using spec::Image;
using spec::TurnSpec;

// The arguments of a turn: print mode, stream-json in and out, the permission mode, approvals asked
// on standard output, then "--resume=", "--model=" and "--effort=" with their values joined when
// the turn has them. A blank model or effort counts as none: Claude Code refuses to start with an
// empty one.
std::vector<std::string> turn_args(const TurnSpec& spec);

// One user message line: the text block, then one image block per image; priority "now" when it
// steers a running reply.
std::string user_line(std::string_view text, std::span<const Image> images, std::optional<std::string_view> priority);

// The control-response line that answers the permission request recorded in `context` (its
// "request_id" and "input"). Allowing echoes the input, with the answers to questions set in it,
// each question's labels joined by ", ".
std::string approval_reply(const Json& context, bool allowed, const threads::messages::Answers& answers);

// Control requests to the agent: interrupt the running reply, stop one background task or
// subagent, and move a running subagent to the background under the caller's request id. The first
// two make a fresh request id each time.
std::string interrupt();
std::string stop_task(std::string_view task_id);
std::string background_task(std::string_view tool_use_id, std::string_view request_id);

}  // namespace quorbelin::provider::claude::input
