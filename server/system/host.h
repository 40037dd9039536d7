// Host commands: child programs started without the packaging environment of this process.
//
// Under an AppImage this process's environment carries the image's own variables (APPDIR,
// APPIMAGE, ARGV0, OWD) and path entries inside the mounted image; started from inside a Claude
// Code session it carries that session's variables. Child programs must see neither.
//
//   auto out = process::run(host::host_command("git").append({"status", "--porcelain"}).dir(root));
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/process.h"

namespace quorbelin::system::host {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// This process's environment, in order.
EnvList process_env();

// The changes that undo the packaging environment of `env` (this process's by default): cleaned
// colon-separated values (entries inside APPDIR or under a ".mount_" folder dropped; the variable
// removed when nothing is left), then APPDIR, APPIMAGE, ARGV0 and OWD removed, then, inside a
// Claude Code session (CLAUDECODE set), that session's variables removed.
std::vector<process::EnvChange> host_env_changes(const EnvList& env);
std::vector<process::EnvChange> host_env_changes();

// A command for `program` (a name or a path) carrying host_env_changes(); nothing else is set.
process::Command host_command(std::string program);

// This process's environment with host_env_changes() applied, in this process's order.
EnvList host_env();

// The names of `names` that belong to a running Claude Code session: CLAUDECODE, CLAUDE_PID,
// CLAUDE_EFFORT, CLAUDE_AGENT_SDK_*, and CLAUDE_CODE_* except CLAUDE_CODE_USE_* and
// CLAUDE_CODE_OAUTH_TOKEN.
std::vector<std::string> claude_session_vars(const std::vector<std::string>& names);

}  // namespace quorbelin::system::host
