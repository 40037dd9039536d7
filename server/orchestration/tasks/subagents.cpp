/*
 * Turns a tool call that carries a subagent into a stored child chat and tells listeners about it.
 * One function builds the chat from the parent, the call and a time; the other looks up the
 * parent, has the chat built, stores it and then emits the event. Storing comes first, so a chat
 * that could not be saved is not announced.
 */
#include "orchestration/tasks/subagents.h"

#include "base/uuid.h"
#include "logging/core/log.h"
#include "orchestration/engine_context.h"
#include "orchestration/turn/start.h"
#include "persistence/store.h"
#include "system/time.h"

namespace quorbelin::orchestration::tasks::subagents {

namespace {
constexpr std::string_view kTarget = "quorbelin_server::orchestration::tasks::subagents";
}

threads::types::Thread child_thread(const threads::types::Thread& parent, const threads::messages::ToolCall& tool,
                                    uint64_t now) {
  // Dereferenced without a check, so the call must carry a subagent; open_child tests for that
  // first.
  const auto& sub = *tool.subagent;
  threads::types::Thread child;
  child.id = uuid::v4();
  child.title = !sub.description.empty() ? sub.description : !sub.kind.empty() ? sub.kind : "Subagent";
  child.project_id = parent.project_id;
  child.agent = parent.agent;
  child.access_mode = parent.access_mode;
  child.model = sub.model ? sub.model : parent.model;
  child.chat_background = parent.chat_background;
  child.parent = threads::types::ThreadParent{parent.id, tool.id};
  child.created_at = now;

  auto prompt = turn::start::assistant_message();
  prompt.role = threads::messages::Role::User;
  // Only a missing prompt falls back to the description; one that is present but empty stays
  // empty.
  prompt.text = sub.prompt ? *sub.prompt : sub.description;
  prompt.status = threads::messages::MessageStatus::Complete;
  prompt.created_at = now;
  prompt.finished_at = now;
  auto reply = turn::start::assistant_message();
  reply.created_at = now;
  child.messages.emplace_back(std::move(prompt));
  child.messages.emplace_back(std::move(reply));
  return child;
}

std::optional<SubagentThread> open_child(const Turn& turn, const threads::messages::ToolCall& tool) {
  if (!tool.subagent) return std::nullopt;
  auto& store = turn.engine->store;
  auto parent = store.thread(turn.thread_id);
  if (!parent) return std::nullopt;
  auto child = child_thread(*parent, tool, system::time::now_ms());
  // Copies the ids before child is moved into the event; the last message is the reply.
  SubagentThread opened{child.id, child.messages.back()->id, false};
  if (auto stored = store.insert_threads({child}); !stored) {
    log_warning(kTarget, "failed to save a subagent's thread: {}", stored.error());
    return std::nullopt;
  }
  turn.engine->emit({child.id, output::events::ThreadCreated{std::move(child)}});
  return opened;
}

}  // namespace quorbelin::orchestration::tasks::subagents
