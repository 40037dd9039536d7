// Claude Code's subagents: the tool call that starts one, the results of tool calls, and the lines
// a subagent writes (forwarded with --forward-subagent-text), turned into the events of the
// subagent's own child chat.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "orchestration/output/events/events.h"
#include "provider/parsed.h"
#include "threads/messages.h"

namespace quorbelin::provider::claude::parse::tasks {

// The subagent a tool call starts: present when its input names a "subagent_type".
std::optional<threads::messages::SubAgent> subagent_of(const Json& input);

// The finished-tool item of a "tool_result" content block.
parsed::Parsed tool_result(const Json& block, std::string_view message_id);

// The events of a subagent's output line for its child chat's reply `message_id`: its tool results,
// thinking, tool calls and text. Partial output, results and system lines of a subagent give none.
std::vector<orchestration::output::events::AgentEvent> subagent_events(const Json& line, std::string_view root,
                                                                        std::string_view message_id);

}  // namespace quorbelin::provider::claude::parse::tasks
