// Everything a Claude Code process is given before it starts, besides its turn arguments: the
// system prompt and plug-in folder, the permission hook, the custom agents, the compaction window
// and the login-shell environment for its shell tool.
//
// UNFINISHED: the bodies give nothing yet, so a Claude Code turn runs without its system prompt,
// plug-in hooks, permission hook and custom agents; callers already use them in their final order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "base/result.h"
#include "plugins/agent_hooks.h"
#include "settings/settings.h"

namespace quorbelin::provider::claude::launch {

// The system prompt and the per-turn plug-in folder; writes or removes the plug-in hooks file.
std::vector<std::string> launch_args(const settings::Settings& settings,
                                     std::span<const plugins::agent_hooks::AgentHook> hooks);

// "--settings" with the PreToolUse hook that asks the application before every tool call; the
// sentence that stops the turn when the hook cannot be installed.
Result<std::vector<std::string>> permission_args();

// "--agents" with the file declaring the custom agents the turn may summon; empty for none.
std::vector<std::string> agents_args(std::span<const agents::Agent> agents, std::string_view root);

// The extra environment of a Claude Code process for a compaction window (0 for none).
std::vector<std::pair<std::string, std::string>> launch_env(uint64_t compact_window);

// Writes the login-shell environment file for Claude Code's shell tool and returns its path;
// nothing when there is nothing to write.
std::optional<std::filesystem::path> shell_env_file();

}  // namespace quorbelin::provider::claude::launch
