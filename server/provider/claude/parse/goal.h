// Claude Code's goals: the verdict Claude Code recorded for a goal in its session transcript.
//
// STAND-IN, to be replaced by the Claude Code provider: no transcript is read and every goal counts
// as paused.
#pragma once

#include <string_view>

#include "threads/types.h"

namespace quorbelin::provider::claude::parse::goal {

// The goal status recorded for the objective in the session: complete, blocked or paused.
threads::types::GoalStatus goal_outcome(std::string_view session_id, std::string_view objective);

}  // namespace quorbelin::provider::claude::parse::goal
