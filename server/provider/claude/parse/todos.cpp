#include "provider/claude/parse/todos.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "provider/members.h"

namespace quorbelin::provider::claude::parse::todos {

using members::is_true;
using members::member;
using members::text_at;
using members::text_or;
using threads::messages::StepStatus;

StepStatus claude_step_status(std::string_view word) {
  if (word == "in_progress") return StepStatus::Running;
  if (word == "completed") return StepStatus::Done;
  return StepStatus::Pending;
}

void TaskList::remove(size_t index) {
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  for (auto& [id, at] : pending_)
    if (at > index) --at;
}

std::optional<std::vector<threads::messages::PlanStep>> TaskList::read(const Json& line) {
  if (!member(line, "parent_tool_use_id").is_null()) return std::nullopt;
  const Json& blocks = member(member(line, "message"), "content");
  if (!blocks.is_array() || blocks.empty()) return std::nullopt;
  std::string type = text_or(line, "type");
  bool changed = false;
  for (const Json& block : blocks) {
    std::string kind = text_or(block, "type");
    if (type == "assistant" && kind == "tool_use") {
      std::string name = text_or(block, "name");
      const Json& input = member(block, "input");
      if (name == "TaskCreate") {
        // A list whose every task is done is over: the next task starts a new one.
        if (std::ranges::all_of(entries_, [](const Todo& t) { return t.status == StepStatus::Done; })) {
          entries_.clear();
          pending_.clear();
        }
        if (const std::string* id = text_at(block, "id")) pending_.insert_or_assign(*id, entries_.size());
        entries_.push_back({std::nullopt, text_or(input, "subject"), StepStatus::Pending});
        changed = true;
      } else if (name == "TaskUpdate") {
        const std::string* id = text_at(input, "taskId");
        if (!id) continue;
        auto it = std::ranges::find_if(entries_, [&](const Todo& t) { return t.task_id == *id; });
        if (it == entries_.end()) continue;
        const std::string* status = text_at(input, "status");
        if (status && *status == "deleted") {
          remove(static_cast<size_t>(it - entries_.begin()));
        } else {
          if (status) it->status = claude_step_status(*status);
          if (const std::string* subject = text_at(input, "subject")) it->subject = *subject;
        }
        changed = true;
      }
    } else if (type == "user" && kind == "tool_result") {
      const std::string* id = text_at(block, "tool_use_id");
      if (!id) continue;
      auto it = pending_.find(*id);
      if (it == pending_.end()) continue;
      size_t index = it->second;
      pending_.erase(it);
      if (index >= entries_.size()) continue;
      if (is_true(block, "is_error")) {
        remove(index);  // the creation failed
        changed = true;
      } else if (const std::string* task_id = text_at(member(member(line, "tool_use_result"), "task"), "id")) {
        entries_[index].task_id = *task_id;
      } else {
        entries_[index].task_id.reset();
      }
    }
  }
  if (!changed) return std::nullopt;
  std::vector<threads::messages::PlanStep> steps;
  for (const Todo& t : entries_) steps.push_back({t.subject, t.status});
  return steps;
}

}  // namespace quorbelin::provider::claude::parse::todos
