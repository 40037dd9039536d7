// What the agent programs are told at launch so that they call back into the application: the
// hook overrides of Codex and the environment of Antigravity's system-prompt hook.
//
// STAND-IN for the Codex hooks, to be replaced by the hooks module: until it lands Codex gets no
// hook overrides.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "provider/turn_view.h"

namespace quorbelin::provider::hooks {

// The "-c" arguments that install the hooks into a Codex app-server process.
std::vector<std::string> codex_args(const spec::TurnSpec& spec);

// QUORBELIN_SYSTEM_PROMPT with the turn's instructions, untrimmed, when they are present and not
// blank; else nothing.
std::vector<std::pair<std::string, std::string>> antigravity_env(const spec::TurnSpec& spec);

}  // namespace quorbelin::provider::hooks
