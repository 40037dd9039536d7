#include "provider/claude/parse/goal.h"

#include "provider/claude/parse/todos.h"

namespace quorbelin::provider::claude::parse {

// STAND-IN bodies: see the headers.
threads::types::GoalStatus goal::goal_outcome(std::string_view, std::string_view) {
  return threads::types::GoalStatus::Paused;
}

std::optional<std::vector<threads::messages::PlanStep>> todos::TaskList::read(const Json&) { return std::nullopt; }

}  // namespace quorbelin::provider::claude::parse
