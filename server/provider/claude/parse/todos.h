// Claude Code's task list, kept from its task tools ("TaskCreate", "TaskUpdate") and their results
// and shown as the reply's plan. Owned by the turn's output reader for the life of the turn.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "threads/messages.h"

namespace quorbelin::provider::claude::parse::todos {

// A plan step's status from Claude Code's word: "in_progress" running, "completed" done, else pending.
threads::messages::StepStatus claude_step_status(std::string_view word);

struct Todo {
  std::optional<std::string> task_id;  // learnt from the creating call's result
  std::string subject;
  threads::messages::StepStatus status = threads::messages::StepStatus::Pending;
  bool operator==(const Todo&) const = default;
};

class TaskList {
 public:
  // The whole list as plan steps when the line changed it; none otherwise. Lines of subagents never
  // change it.
  std::optional<std::vector<threads::messages::PlanStep>> read(const Json& line);

 private:
  void remove(size_t index);

  std::vector<Todo> entries_;
  std::map<std::string, size_t, std::less<>> pending_;  // creating call's tool-use id → its entry
};

}  // namespace quorbelin::provider::claude::parse::todos
