#include "orchestration/tasks/subagents.h"

#include "base/uuid.h"
#include "logging/log.h"
#include "orchestration/turn/start.h"
#include "persistence/store.h"
#include "server.h"
#include "system/time.h"

namespace quorbelin::orchestration::tasks::subagents {

namespace {
constexpr std::string_view kTarget = "quorbelin_server::orchestration::tasks::subagents";
}

std::optional<SubagentThread> open_child(const Turn& turn, const threads::messages::ToolCall& tool) {
  if (!tool.subagent) return std::nullopt;
  auto& store = turn.server->turn_store();
  auto parent = store.thread(turn.thread_id);
  if (!parent) return std::nullopt;
  threads::types::Thread child;
  child.id = uuid::v4();
  child.project_id = parent->project_id;
  child.title = tool.subagent->description.empty() ? tool.subagent->kind : tool.subagent->description;
  child.agent = parent->agent;
  child.model = tool.subagent->model;
  child.access_mode = parent->access_mode;
  child.created_at = system::time::now_ms();
  child.parent = threads::types::ThreadParent{turn.thread_id, tool.id};
  auto reply = turn::start::assistant_message();
  SubagentThread opened{child.id, reply.id, false};
  child.messages.emplace_back(std::move(reply));
  if (auto stored = store.insert_threads({child}); !stored) {
    log_warning(kTarget, "failed to open a subagent's chat: {}", stored.error());
    return std::nullopt;
  }
  turn.server->emit({child.id, output::events::ThreadCreated{std::move(child)}});
  return opened;
}

}  // namespace quorbelin::orchestration::tasks::subagents
