// Claude Code's subagents as their child chats show them.
//
// STAND-IN, to be replaced by the Claude Code provider: a subagent's line yields only the text of
// its assistant messages.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"
#include "orchestration/output/events.h"

namespace quorbelin::provider::claude::parse::tasks {

// The events of a subagent's output line for its child chat's reply `message_id`.
std::vector<orchestration::output::events::AgentEvent> subagent_events(const Json& line, std::string_view root,
                                                                        std::string_view message_id);

}  // namespace quorbelin::provider::claude::parse::tasks
