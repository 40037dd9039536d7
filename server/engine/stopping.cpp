// The engine's operations that stop turns: the person's stop, the hard stop of a cleared thread,
// and stopping every agent at application exit.
#include <thread>

#include "logging/thread_log.h"
#include "orchestration/runner.h"
#include "server.h"

namespace quorbelin {

using orchestration::Runner;

void Server::cancel_turn(std::string_view thread_id) {
  logging::thread_log::THREAD_LOG.text(logging::LogLevel::Info, thread_id, "chat", "stopped by the person");
  stop_turn(thread_id, true);
}

void Server::stop_turn(std::string_view thread_id, bool soft) {
  // The thread is read before the runner is touched: no store lock under a runner lock.
  std::optional<std::string> conversation;
  std::optional<std::string> goal_pause;
  if (auto thread = store->thread(thread_id)) {
    conversation = thread->session_id;
    if (thread->agent == provider::types::AgentKind::Codex && thread->session_id && thread->goal &&
        thread->goal->status == threads::types::GoalStatus::Active)
      goal_pause = runner->lines.goal_pause(*thread->session_id);
  }
  if (soft)
    runner->interrupt(thread_id, std::move(conversation), std::move(goal_pause));
  else
    runner->cancel(thread_id, std::move(goal_pause));
}

void Server::stop_agents() {
  // The jobs stop on a thread of their own while the agents get their signals here; both are done
  // before this returns.
  std::optional<std::jthread> jobs;
  try {
    jobs.emplace([this] { runner->jobs.stop_all(); });
  } catch (const std::system_error&) {
    runner->jobs.stop_all();
  }
  runner->stop_all();
}

size_t Server::running_turns() { return runner->running().size(); }

Status Server::stop_subagent(std::string_view thread_id, std::string_view tool_id) {
  return runner->stop_subagent(thread_id, tool_id);
}

}  // namespace quorbelin
