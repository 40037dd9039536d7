// What the Claude Code program is given for a turn: its arguments and the stream-json lines
// written to its standard input.
//
// STAND-IN, to be replaced by the Claude Code provider: until it lands these yield nothing (no
// arguments, empty lines), so a Claude Code turn cannot run yet.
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

// The arguments of a turn: print mode, stream-json in and out, permission mode, resume, model, effort.
std::vector<std::string> turn_args(const TurnSpec& spec);

// One user message line: the text and the images; priority "now" when it steers a running reply.
std::string user_line(std::string_view text, std::span<const Image> images, std::optional<std::string_view> priority);

// The control-response line that answers the permission request recorded in `context`.
std::string approval_reply(const Json& context, bool allowed, const threads::messages::Answers& answers);

// Control requests about one background task or subagent (built ahead of the rest of this module,
// for stopping subagents and moving them to the background; members in name order):
// asks Claude Code to stop the task, under a fresh request id;
std::string stop_task(std::string_view task_id);
// asks Claude Code to move the subagent of the tool call to the background, under the caller's
// request id, by which its acknowledgement is recognised.
std::string background_task(std::string_view tool_use_id, std::string_view request_id);

}  // namespace quorbelin::provider::claude::input
