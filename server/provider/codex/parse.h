// The parser of the Codex app server's notifications and requests.
//
// STAND-IN, to be replaced by the Codex provider: until it lands no line yields an item.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"

namespace quorbelin::provider::codex::parse {

std::vector<parsed::Parsed> parse(const Json& value, const spec::TurnSpec& spec, std::string_view message_id);

// The events of a notification of a subagent's own Codex thread for its child chat's reply
// `message_id`. STAND-IN: none yet.
std::vector<orchestration::output::events::AgentEvent> subagent_events(const Json& value, const spec::TurnSpec& spec,
                                                                        std::string_view message_id);

// The background task a starting tool call runs (a shell command or subagent left running), which
// Codex does not report itself. STAND-IN: none yet.
std::optional<threads::messages::BackgroundTask> background_task(const threads::messages::ToolCall& tool);

}  // namespace quorbelin::provider::codex::parse
