// The engine's own goal upkeep messages, and the text that asks an agent to drop its goal.
#pragma once

#include <string_view>

#include "provider/types/types.h"

namespace quorbelin::orchestration::goal::stop {

// The message that asks the agent of this kind to drop its goal: "/goal clear" for Claude Code and
// Codex, which run goals themselves, "Stop the current goal." for the others.
std::string_view clear_text(provider::types::AgentKind kind);

// True for the engine's own upkeep messages (a goal-clearing text or "/compact"), white space at
// both ends ignored: their replies raise no "task complete" notice.
bool is_upkeep(std::string_view text);

}  // namespace quorbelin::orchestration::goal::stop
