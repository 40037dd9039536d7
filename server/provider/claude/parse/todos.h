// Claude Code's task list, kept from its task tools and shown as the reply's plan.
//
// STAND-IN, to be replaced by the Claude Code provider: the list never changes.
#pragma once

#include <optional>
#include <vector>

#include "base/json.h"
#include "threads/messages.h"

namespace quorbelin::provider::claude::parse::todos {

struct TaskList {
  // The whole list as plan steps when the line changed it; none otherwise.
  std::optional<std::vector<threads::messages::PlanStep>> read(const Json& line);
};

}  // namespace quorbelin::provider::claude::parse::todos
