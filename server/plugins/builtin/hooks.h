// The application's built-in hooks: the checks a plug-in turns on by name instead of a command.
// The built-in agent runs them in process (`check`); the agent programs run them as the helper
// `quorbelin --hook boundedWaits <agent kind>` (`run`), which reads the program's hook input on
// standard input, prints that program's answer and always exits with 0.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/json.h"
#include "plugins/agent_hooks.h"

namespace quorbelin::plugins::builtin::hooks {

using agent_hooks::BuiltinHook;

// The refusal for the hook input `input` (its shell command), or nothing.
std::optional<std::string> check(BuiltinHook hook, const Json& input);

// The `--hook` helper, given the arguments after "--hook": the hook's name and the agent kind's
// JSON name. Bad arguments print nothing.
int run(std::span<const std::string> args);

}  // namespace quorbelin::plugins::builtin::hooks
