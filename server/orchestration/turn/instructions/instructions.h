// The standing instructions every agent gets besides the person's message: keep a checklist with
// the agent program's own planning tool, which shells the machine has and which one its commands
// run in (with what zsh does differently), and the person's own system prompt for that agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/types/types.h"
#include "settings/settings.h"

namespace quorbelin::orchestration::turn::instructions {

using provider::types::AgentKind;

// The person's system prompt for the kind, trimmed; none when missing or blank.
std::optional<std::string_view> system_prompt(const settings::Settings& settings, AgentKind kind);

// The checklist, shell and system-prompt parts for the kind, joined by blank lines; may be empty.
std::string agent_instructions(const settings::Settings& settings, AgentKind kind);

// agent_instructions with the machine's shells and the agent's shell given.
std::string agent_instructions(const settings::Settings& settings, AgentKind kind, const std::vector<std::string>& shells,
                               const std::optional<std::string>& agent_shell);

}  // namespace quorbelin::orchestration::turn::instructions
