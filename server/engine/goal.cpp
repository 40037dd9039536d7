// Stopping a thread's goal on the person's request.
#include "orchestration/goal/state.h"
#include "orchestration/goal/stop.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "server.h"

namespace quorbelin {

Status Server::stop_goal(std::string_view thread_id) {
  namespace goal = orchestration::goal;
  auto thread = store->thread(thread_id);
  if (!thread) return {};
  if (runner->is_running(thread_id)) return fail("Stop the running turn before clearing the goal");
  if (!thread->goal) return {};
  TRY(goal::state::dismiss(*store, thread_id, *thread->goal));
  TRY(goal::state::forget_held(*store, thread_id));
  bool own_goals = thread->agent == provider::types::AgentKind::Claude || thread->agent == provider::types::AgentKind::Codex;
  // Claude Code and Codex report the goal's end themselves while they drop it; for the others, and
  // without a session to tell, the interface learns it here.
  if (!own_goals || !thread->session_id)
    emit({std::string(thread_id), orchestration::output::events::GoalUpdated{std::nullopt}});
  if (!thread->session_id) return {};
  TRY(send_message(thread_id, std::string(goal::stop::clear_text(thread->agent)), {}, false));
  return {};
}

}  // namespace quorbelin
