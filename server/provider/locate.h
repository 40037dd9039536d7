// Finding the agent programs. The least of the provider framework's locator that the engine core
// needs (the configured path, then the login search path and the usual install folders); to be
// replaced by the provider framework's own locator.
#pragma once

#include "base/result.h"
#include "provider/types.h"
#include "system/process.h"

namespace quorbelin::provider::locate {

using types::AgentKind;

// The command that runs the agent program of `kind`: a host command for the configured program (a
// configured path that names no file counts as not installed) or the one found by name, with the
// program's folder put first on PATH. Fails with "Claude Code is not installed" and the like; the
// built-in agent's command is this application itself.
Result<system::process::Command> agent_command(AgentKind kind);

}  // namespace quorbelin::provider::locate
