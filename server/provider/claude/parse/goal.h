// Claude Code's goals. Claude Code runs a goal itself; the application reads its answer to the
// "/goal" command (a "<synthetic>" assistant message) and, once the agent's output has ended, the
// verdict of the goal's check that Claude Code wrote into the session's transcript.
#pragma once

#include <optional>
#include <string_view>

#include "provider/parsed.h"
#include "threads/types.h"

namespace quorbelin::provider::claude::parse::goal {

// What Claude Code's answer to a goal command says: a goal set or running (with the checks it
// counted), a goal cleared, or nothing about goals.
std::optional<parsed::GoalUpdate> goal_from_command(std::string_view text);

// The goal status recorded for the objective in the session's transcript: complete when its last
// verdict met it, blocked when that verdict failed it, else paused (also without a transcript).
threads::types::GoalStatus goal_outcome(std::string_view session_id, std::string_view objective);

}  // namespace quorbelin::provider::claude::parse::goal
