// The person's plug-in command hooks around a turn: for the events userPromptSubmit, stop, interrupt
// and sessionEnd the application itself runs the enabled plug-ins' command hooks, whatever agent
// carries the turn. Each runs in the person's shell in the turn's folder, one after another, with
// the event in QUORBELIN_* variables and no input, within its time limit; a failure is returned as a
// sentence for the log and never stops the turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/types.h"
#include "settings/settings.h"

namespace quorbelin::plugins::turn_hooks {

// What a hook is told about its turn.
struct HookContext {
  types::HookEvent event = types::HookEvent::Stop;
  std::string thread;                 // the chat's id
  std::string cwd;                    // the turn's folder
  std::string agent;                  // the agent kind's JSON name: "claude", "codex", ...
  std::optional<std::string> status;  // the reply's final status as JSON text, when it has one
  bool operator==(const HookContext&) const = default;
};

// Runs the command hooks of `context.event` of the enabled plug-ins in plug-in order and returns a
// "{plugin name}: {failure}" sentence for each that failed, in run order. Blocks until the last has
// ended or been stopped.
std::vector<std::string> run_hooks(const settings::Settings& settings, const HookContext& context);

// Runs one hook command with a limit of `timeout_secs`: its failure text, or nothing.
std::optional<std::string> run_command(const std::string& command, uint64_t timeout_secs, const HookContext& context);

// The way a turn runs its hooks (tests record them instead).
using HookRunner = std::function<std::vector<std::string>(const settings::Settings&, const HookContext&)>;

}  // namespace quorbelin::plugins::turn_hooks
