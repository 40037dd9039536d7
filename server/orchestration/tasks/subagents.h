// Subagents: a tool call that hands work to another agent gets a child chat of its own, which shows
// what the subagent does while the parent's reply runs.
//
// UNFINISHED: the child chat takes only the basics (its parent, title, agent and one reply
// message); stopping one subagent and moving subagents to the background are not built yet.
#pragma once

#include <optional>
#include <string>

#include "orchestration/turn/turn.h"
#include "threads/messages.h"

namespace quorbelin::orchestration::tasks::subagents {

// A child chat as the output reader keeps it while the subagent's tool call runs.
struct SubagentThread {
  std::string thread_id;   // the child chat
  std::string message_id;  // the child's reply message
  bool has_text = false;   // the child's reply has received text already
  bool operator==(const SubagentThread&) const = default;
};

// Opens the child chat of a tool call that just started in the turn's thread; none when the call
// summons no subagent or the chat cannot be stored.
std::optional<SubagentThread> open_child(const Turn& turn, const threads::messages::ToolCall& tool);

}  // namespace quorbelin::orchestration::tasks::subagents
