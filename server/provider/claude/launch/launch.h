// Everything a Claude Code process is given before it starts, besides its turn arguments: the
// system prompt and plug-in folder, the permission hook, the custom agents, the compaction window
// and the login-shell environment for its shell tool.
//
// The turn start appends, after the turn arguments, launch_args, permission_args and agents_args in
// this order, adds launch_env's variables and, when shell_env_file gives a path, CLAUDE_ENV_FILE.
// The files written here (the plug-in hooks file, the agents file, the shell environment file and
// an over-long system prompt) are shared by turns that start together, so each is replaced whole
// through a temporary file and a rename, and only when its content changed.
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

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The system prompt ("--append-system-prompt", or "--append-system-prompt-file" for a text too long
// for one argument) and the launch folder with "--plugin-dir"; writes the plug-in hooks file there,
// or removes it when the turn has no hooks.
std::vector<std::string> launch_args(const settings::Settings& settings,
                                     std::span<const plugins::agent_hooks::AgentHook> hooks);

// "--settings" with the PreToolUse hook that asks the application before every tool call. Waits a
// short time for a relay that is still starting; fails with the sentence that stops the turn when
// the hook cannot be installed, so that no turn runs unchecked.
Result<std::vector<std::string>> permission_args();

// "--agents" with the file declaring the custom agents the turn may summon; empty for none.
std::vector<std::string> agents_args(std::span<const agents::Agent> agents, std::string_view root);

// The extra environment of a Claude Code process for a compaction window (0 for none), and the
// login shell's credential-looking variables that this process lacks or holds otherwise: those stay
// out of the shell environment file and reach Claude Code's shell tool through its environment.
EnvPairs launch_env(uint64_t compact_window);

// Writes the login-shell environment file for Claude Code's shell tool and returns its path;
// nothing when there is nothing to write or it cannot be written.
std::optional<std::filesystem::path> shell_env_file();

// ---- pieces, for tests ---------------------------------------------------------------------------------

// The compact "--settings" text that runs `command` before every checked tool call.
std::string permission_settings(std::string_view command);

// ---- the pieces of the shell environment, for tests ------------------------------------------------

struct LoginEnv {
  std::string file_text;  // "export NAME='value'" lines
  EnvPairs secrets;       // handed to the process instead of the file
};

// The login variables this process lacks or holds otherwise, split into the file's export lines and
// the credential-looking ones. Names that are not shell identifiers are left out.
LoginEnv split_login_env(const EnvPairs& login);

// Writes `text` to `file` unless it holds it already; none for an empty text or a failed write.
std::optional<std::filesystem::path> write_shell_env(std::string_view text, const std::filesystem::path& file);

}  // namespace quorbelin::provider::claude::launch
