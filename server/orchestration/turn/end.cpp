#include "orchestration/turn/end.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "checks/ops.h"
#include "logging/log.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "server.h"

namespace quorbelin::orchestration::turn::end {

namespace events = output::events;
namespace stream = output::stream;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::orchestration::turn::end";

void forget_waiting(Runner& runner, const std::vector<std::string>& ids) {
  std::lock_guard lock(runner.steering.mutex);
  for (const auto& id : ids)
    if (auto it = runner.steering.value.find(id); it != runner.steering.value.end()) runner.steering.value.erase(it);
}

std::string_view goal_clear_text(AgentKind kind) {
  return kind == AgentKind::Claude || kind == AgentKind::Codex ? "/goal clear" : "Stop the current goal.";
}

}  // namespace

std::vector<std::string> message_ids(const std::vector<FollowUp>& list) {
  std::vector<std::string> ids;
  for (const auto& f : list) ids.push_back(f.id);
  return ids;
}

void hold_unanswered(const Turn& turn, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto written = turn.server->turn_store().update_thread(turn.thread_id, [&](threads::types::Thread& thread) {
    for (auto& m : thread.messages) {
      if (std::find(ids.begin(), ids.end(), m->id) == ids.end()) continue;
      auto& message = m.mut();
      message.steer = false;
      message.queued = true;
    }
  });
  if (!written) {
    log_warning(kTarget, "failed to hold the unanswered steering messages: {}", written.error());
    return;
  }
  forget_waiting(turn.server->turn_runner(), ids);
  for (const auto& id : ids) stream::publish(turn.server->outlet(), turn.thread_id, events::MessageQueued{id, true});
}

void record_turn(const Turn& turn, const std::vector<std::string>& reply_ids) {
  if (reply_ids.empty()) return;
  auto user = turn.server->turn_store().with_thread(turn.thread_id, [&](const threads::types::Thread& thread)
                                                                         -> std::optional<std::string> {
    if (!thread.project_id) return std::nullopt;
    auto first = std::find_if(thread.messages.begin(), thread.messages.end(),
                              [&](const auto& m) { return m->id == reply_ids.front(); });
    if (first == thread.messages.end()) return std::nullopt;
    for (auto it = first; it != thread.messages.begin();) {
      --it;
      if ((*it)->role == threads::messages::Role::User) return (*it)->id;
    }
    return std::nullopt;
  });
  if (!user || !*user) return;
  auto trees = changes::checkpoint::record_end(turn.root, turn.thread_id, **user, reply_ids);
  if (!trees) return;
  for (const auto& id : reply_ids) turn.publish(events::TurnRecorded{id, *trees});
}

// UNFINISHED: the plug-in hooks of a turn's end do not run yet.
void plugin_hooks(const std::shared_ptr<Server>&, std::string_view, const std::string&, const std::string&, AgentKind,
                  std::optional<MessageStatus>) {}

// UNFINISHED: a lost session is not re-run in a new one, the
// goal-clearing message is not sent and steered messages do not start the next turn (they are held
// as queued messages instead, so none is lost); the rest of a turn's end is here.
void finish(Turn turn, std::vector<std::string> reply_ids, Ending ending) {
  Runner& runner = turn.server->turn_runner();
  std::vector<FollowUp> steered;
  std::vector<FollowUp> queued;
  {
    std::lock_guard lock(runner.turns.mutex);
    auto it = runner.turns.value.find(turn.thread_id);
    if (it != runner.turns.value.end() && it->second.ended == turn.ended) {
      runner.turns.value.erase(it);
      std::lock_guard grants(runner.grants.mutex);
      if (auto g = runner.grants.value.find(turn.thread_id); g != runner.grants.value.end()) runner.grants.value.erase(g);
    }
    turn.steered->with([&](auto& list) {
      steered.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
      list.clear();
    });
    turn.queued->with([&](auto& list) { queued = std::exchange(list, {}); });
  }
  forget_waiting(runner, message_ids(queued));
  hold_unanswered(turn, message_ids(queued));
  if (ending.stopped || !steered.empty()) {
    hold_unanswered(turn, message_ids(steered));
    if (!ending.stopped) log_warning(kTarget, "failed to start the turn for queued messages: {}", "held as queued");
    steered.clear();
  }
  if (ending.session_lost) log_warning(kTarget, "failed to rerun the turn in a new session: {}", "not built yet");

  record_turn(turn, reply_ids);
  for (size_t i = 0; i < reply_ids.size(); ++i) {
    bool last = i + 1 == reply_ids.size();
    turn.publish(events::TurnCompleted{reply_ids[i], last ? ending.status : MessageStatus::Complete,
                                       last ? ending.error : std::nullopt});
  }
  // The project's checks look at the reply once it and its turn-end snapshot are stored.
  if (!reply_ids.empty() &&
      checks::ops::worth_checking(turn.server->turn_store(), turn.thread_id, reply_ids.back(), ending.status))
    turn.server->check_after_turn(turn.thread_id, reply_ids.back());
  try {
    std::thread([server = turn.server, thread_id = turn.thread_id, root = turn.root, kind = turn.kind,
                 status = ending.status, stopped = ending.stopped] {
      plugin_hooks(server, stopped ? "interrupt" : "stop", thread_id, root, kind, status);
      plugin_hooks(server, "sessionEnd", thread_id, root, kind, status);
    }).detach();
  } catch (const std::system_error& e) {
    log_warning(kTarget, "could not start the turn-end hooks: {}", e.what());
  }
  if (ending.goal_clear) {
    log_warning(kTarget, "failed to clear the goal in the agent's session: {}", "not built yet");
  }
  if (ending.status == MessageStatus::Complete && !ending.stopped && turn.prompt != goal_clear_text(turn.kind))
    turn.server->send_queued_later(turn.thread_id);
}

}  // namespace quorbelin::orchestration::turn::end
