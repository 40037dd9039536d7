// Subagents: a tool call that hands work to another agent gets a chat of its own, the child
// thread, linked to the parent thread and to the tool call, so that what the subagent does reads
// apart from the parent's reply. The output reader routes the subagent's output there.
//
// The turn runner's two operations on a running reply's subagents (stopping one, moving them all
// to the background before a message is steered in) are `Runner::stop_subagent` and
// `Runner::background_subagents` (runner.h).
#pragma once

#include <optional>
#include <string>

#include "orchestration/turn/turn.h"
#include "threads/messages.h"
#include "threads/types.h"

namespace quorbelin::orchestration::tasks::subagents {

// A child chat as the output reader keeps it while the subagent's tool call runs.
struct SubagentThread {
  std::string thread_id;   // the child chat
  std::string message_id;  // the child's reply message
  bool has_text = false;   // the child's reply has received text already
  bool operator==(const SubagentThread&) const = default;
};

// The child chat of `tool` (which must carry a subagent) in `parent`, made at `now`: titled by the
// subagent's description, else its kind, else "Subagent"; the parent's project, agent, access
// mode, background and (unless the subagent names one) model, but never its effort, compaction
// window, session or folder. Its messages: the subagent's prompt (else its description) as a
// finished message of the person, then an empty streaming reply.
threads::types::Thread child_thread(const threads::types::Thread& parent, const threads::messages::ToolCall& tool,
                                    uint64_t now);

// Opens the child chat of a tool call that just started in the turn's thread: stores it and
// announces it ("threadCreated"). None when the call summons no subagent, the thread is gone, or
// the chat cannot be stored (logged).
std::optional<SubagentThread> open_child(const Turn& turn, const threads::messages::ToolCall& tool);

}  // namespace quorbelin::orchestration::tasks::subagents
