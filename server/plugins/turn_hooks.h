// The person's plug-in command hooks around a turn: the enabled plug-ins' hooks registered for one
// turn event, run with the turn's context.
//
// UNFINISHED: plug-ins are not installed yet, so no turn event has hooks to run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/types.h"
#include "settings/settings.h"

namespace quorbelin::plugins::turn_hooks {

// What a hook is told about its turn.
struct TurnContext {
  std::string thread_id;
  std::string folder;                 // the turn's root folder
  std::string agent;                  // the agent kind's JSON text: "claude", "codex", ...
  std::optional<std::string> status;  // the reply's status as JSON text, when it has one
  types::HookEvent event = types::HookEvent::Stop;
  bool operator==(const TurnContext&) const = default;
};

// Runs the hooks of `context.event` of the enabled plug-ins; the failure texts, none when all ran.
std::vector<std::string> run_hooks(const settings::Settings& settings, const TurnContext& context);

// The way a turn runs its hooks (tests record them instead).
using HookRunner = std::function<std::vector<std::string>(const settings::Settings&, const TurnContext&)>;

}  // namespace quorbelin::plugins::turn_hooks
