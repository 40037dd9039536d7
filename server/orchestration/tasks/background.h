// The book of a turn's background tasks: shell commands and subagents that run beside the reply.
// Claude Code reports its tasks itself (task events); for Codex the output reader derives
// unreported tasks from the tool calls that start them. The book decides when a task is listed in
// a message of the thread, keeps its record up to date, holds back the result of the tool call that
// started a task until the task itself ends, and says whether the agent's input must stay open.
//
// It computes and never publishes: every operation returns the events to send, in order, and the
// output reader publishes them. Only the turn's output reader uses a book, so it has no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orchestration/output/events/events.h"
#include "provider/parsed.h"
#include "threads/messages.h"

namespace quorbelin::orchestration::tasks::background {

using output::events::AgentEvent;
using provider::parsed::TaskEvent;
using threads::messages::BackgroundTask;
using threads::messages::TaskStatus;

using Events = std::vector<AgentEvent>;

// One background task.
struct Entry {
  BackgroundTask task;                     // the record the interface shows
  std::optional<std::string> listed_in;    // the message it was listed in; never changes once set
  std::optional<std::string> returned_in;  // the message whose tool call's result is held back
  bool returned_error = false;             // that result's error flag, while returned_in is set
  uint64_t order = 0;                      // start order, from 1
  bool shown = false;                      // may be listed (not owned by a subagent)
  bool reported = false;                   // the agent reports it by task events
  bool ended = false;
};

class Background {
 public:
  // One task event of the agent; `message_id` is the current reply message.
  Events apply(const TaskEvent& event, std::string_view message_id);
  // A task the agent does not report (a Codex shell command or subagent), running under its
  // tool-use id.
  Events start_unreported(BackgroundTask task);
  // The tool call of an unreported task finished: the task ends, failed when the call failed.
  Events finish_unreported(std::string_view tool_id, bool failed);
  // Lists every running unreported task in the message, oldest first.
  Events list_unreported(std::string_view message_id);
  // The result of the tool call `tool_id` (in `message_id`) came back: true when it is held back
  // until its reported task ends, and the reader drops it.
  bool call_returned(std::string_view tool_id, std::string_view message_id, bool is_error);
  // True while a reported task has not ended.
  bool keeps_stdin_open() const;
  // The agent's output ended: every task still running ends as stopped, oldest first.
  Events stop_all();

  const std::unordered_map<std::string, Entry>& entries() const { return entries_; }

 private:
  Events list(const std::string& tool_id, std::string_view message_id);
  Events refresh(const std::string& tool_id);
  Events finish(const std::string& tool_id, TaskStatus status);
  // Puts a fresh entry under the task's tool-use id. An entry still running there ends as stopped
  // first, so its listed record and a held-back result are not left behind; its events are returned.
  Events add(BackgroundTask task, bool shown, bool reported);
  Entry* by_task(const std::string& task_id);
  Events level(const std::vector<std::string>& ids);
  // The tool-use ids of the entries that `take` selects, oldest first.
  template <class Pred>
  std::vector<std::string> oldest_first(Pred&& take) const;

  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, std::string> task_tools_;  // the agent's task id → tool-use id
  uint64_t next_order_ = 0;
};

}  // namespace quorbelin::orchestration::tasks::background
