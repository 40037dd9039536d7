#include "orchestration/turn/end.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/locked.h"
#include "checks/ops.h"
#include "logging/debug_log.h"
#include "logging/core/log.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/engine_context.h"
#include "orchestration/goal/stop.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "plugins/turn_hooks.h"
#include "provider/probe.h"

namespace quorbelin::orchestration::turn::end {

namespace events = output::events;
namespace stream = output::stream;
using plugins::types::HookEvent;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::orchestration::turn::end";

// Changes the stored thread in one transaction of the store, under its lock: the row, the messages
// that changed and the deletes of those that went away. A thread the store no longer has is left
// alone and counts as success; on failure the cached thread stays as it was.
Status write_back(persistence::Store& store, std::string_view thread_id,
                  const std::function<void(threads::types::Thread&)>& change) {
  return store.with_locked([&](persistence::StoreState& state) -> Status {
    auto it = std::find_if(state.threads.begin(), state.threads.end(), [&](const auto& t) { return t.id == thread_id; });
    if (it == state.threads.end()) return {};
    auto index = static_cast<size_t>(it - state.threads.begin());
    TRY(persistence::hold_thread(state, index));
    threads::types::Thread changed = state.threads[index];
    change(changed);
    return persistence::save_thread_change(state, index, std::move(changed));
  });
}

// The texts, attachments and images of follow-up messages as one turn's request.
TurnRequest joined(std::string thread_id, const std::vector<FollowUp>& list) {
  TurnRequest request{.thread_id = std::move(thread_id)};
  for (const auto& f : list) {
    if (&f != &list.front()) request.text += "\n\n";
    request.text += f.text;
    request.attachments.insert(request.attachments.end(), f.attachments.begin(), f.attachments.end());
    request.images.insert(request.images.end(), f.images.begin(), f.images.end());
  }
  return request;
}

}  // namespace

void forget_waiting(Runner& runner, const std::vector<std::string>& ids) {
  auto locked_steering = runner.steering.lock();
  for (const auto& id : ids)
    if (auto it = locked_steering->find(id); it != locked_steering->end()) locked_steering->erase(it);
}

std::vector<std::string> message_ids(const std::vector<FollowUp>& list) {
  std::vector<std::string> ids;
  for (const auto& f : list) ids.push_back(f.id);
  return ids;
}

void hold_unanswered(const Turn& turn, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto written = write_back(turn.engine->store, turn.thread_id, [&](threads::types::Thread& thread) {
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
  forget_waiting(turn.engine->runner, ids);
  for (const auto& id : ids) stream::publish(turn.engine->outlet(), turn.thread_id, events::MessageQueued{id, true});
}

void record_turn(const Turn& turn, const std::vector<std::string>& reply_ids) {
  if (reply_ids.empty()) return;
  auto thread = turn.engine->store.thread(turn.thread_id);
  if (!thread || !thread->project_id) return;
  const auto& messages = thread->messages;
  auto first = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m->id == reply_ids.front(); });
  if (first == messages.end()) return;
  std::optional<std::string> user;
  for (auto it = first; it != messages.begin();) {
    --it;
    if ((*it)->role == threads::messages::Role::User) {
      user = (*it)->id;
      break;
    }
  }
  if (!user) return;
  auto trees = changes::checkpoint::record_end(turn.root, turn.thread_id, *user, reply_ids);
  if (!trees) return;
  for (const auto& id : reply_ids) turn.publish(events::TurnRecorded{id, *trees});
}

void plugin_hooks(const std::shared_ptr<EngineContext>& engine, HookEvent event, const std::string& thread_id,
                  const std::string& root, AgentKind kind, std::optional<MessageStatus> status) {
  plugins::turn_hooks::HookContext context{
      .event = event,
      .thread = thread_id,
      .cwd = root,
      .agent = std::string(json::json_name(kind)),
      .status = status ? std::optional(std::string(json::json_name(*status))) : std::nullopt,
  };
  const auto& run = engine->runner.services.run_hooks;
  if (!run) return;
  for (const auto& failure : run(engine->settings(), context))
    log_warning(kTarget, "plugin hook {} {}", json::json_name(event), failure);
}

void log_cli_version(AgentKind kind) {
  if (kind == AgentKind::Api) return;
  // Never destroyed: turns are started from detached threads, which may still be here at exit.
  static auto& logged = *new Locked<std::vector<AgentKind>>;
  {
    auto locked_logged = logged.lock();
    if (std::find(locked_logged->begin(), locked_logged->end(), kind) != locked_logged->end()) return;
    locked_logged->push_back(kind);
  }
  try {
    std::thread([kind] {
      std::string version = provider::probe::cli_version(kind).value_or("unknown");
      logging::Source source;
      source.kind = kind;
      logging::debug_log::AGENT_LOG.send(logging::LogLevel::Info, "cli", source,
                                         {logging::Body::Kind::Text,
                                          fmt::format("{} {}", json::display_name(kind), version)});
    }).detach();
  } catch (const std::system_error& e) {
    log_warning(kTarget, "could not ask for the agent program's version: {}", e.what());
  }
}

void finish(Turn turn, std::vector<std::string> reply_ids, Ending ending) {
  EngineContext& engine = *turn.engine;
  Runner& runner = engine.runner;
  std::vector<FollowUp> steered;
  std::vector<FollowUp> queued;
  {
    auto locked_turns = runner.turns.lock();
    auto it = locked_turns->find(turn.thread_id);
    if (it != locked_turns->end() && it->second.ended == turn.ended) {
      locked_turns->erase(it);
      auto locked_grants = runner.grants.lock();
      if (auto g = locked_grants->find(turn.thread_id); g != locked_grants->end()) locked_grants->erase(g);
    }
    turn.steered->with([&](auto& list) {
      steered.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
      list.clear();
    });
    turn.queued->with([&](auto& list) { queued = std::exchange(list, {}); });
    forget_waiting(runner, message_ids(queued));
  }
  hold_unanswered(turn, message_ids(queued));
  if (ending.stopped) {
    hold_unanswered(turn, message_ids(steered));
    steered.clear();
  }

  // The agent no longer has the session it was to resume: the same message goes again in a new
  // session, with the conversation so far as a transcript.
  if (ending.session_lost && steered.empty()) {
    auto dropped = write_back(engine.store, turn.thread_id, [](threads::types::Thread& t) {
      t.session_id.reset();
      t.context_pending = true;
    });
    if (!dropped) {
      log_warning(kTarget, "failed to drop a lost session: {}", dropped.error());
    } else {
      turn.publish(events::MessageRemoved{turn.message_id});
      auto rerun = runner.start_turn(turn.engine, {.thread_id = turn.thread_id,
                                                   .text = turn.prepared_text,
                                                   .attachments = turn.attachments,
                                                   .images = turn.images,
                                                   .prepared = true});
      if (rerun) return;
      log_warning(kTarget, "failed to rerun the turn in a new session: {}", rerun.error());
    }
  }

  record_turn(turn, reply_ids);
  for (size_t i = 0; i < reply_ids.size(); ++i) {
    bool last = i + 1 == reply_ids.size();
    turn.publish(events::TurnCompleted{reply_ids[i], last ? ending.status : MessageStatus::Complete,
                                       last ? ending.error : std::nullopt});
  }
  // The project's checks look at the reply once it and its turn-end snapshot are stored.
  if (!reply_ids.empty() &&
      checks::ops::worth_checking(engine.store, turn.thread_id, reply_ids.back(), ending.status))
    engine.calls.check_after_turn(turn.thread_id, reply_ids.back());
  try {
    std::thread([engine = turn.engine, thread_id = turn.thread_id, root = turn.root, kind = turn.kind,
                 status = ending.status, stopped = ending.stopped, reply_open = !reply_ids.empty()] {
      // An agent that stayed idle after its reply had that reply's closing hooks run as it went idle;
      // its end now closes only the session.
      if (reply_open) plugin_hooks(engine, stopped ? HookEvent::Interrupt : HookEvent::Stop, thread_id, root, kind, status);
      plugin_hooks(engine, HookEvent::SessionEnd, thread_id, root, kind, status);
    }).detach();
  } catch (const std::system_error& e) {
    log_warning(kTarget, "could not start the turn-end hooks: {}", e.what());
  }
  if (ending.goal_clear) {
    // The steered messages wait behind the goal-clearing turn as queued messages of the thread,
    // all of them: its end sends them together. They are held before that turn starts, so that
    // even a turn that ends at once finds them.
    hold_unanswered(turn, message_ids(steered));
    auto sent = engine.calls.send_message(turn.thread_id, *ending.goal_clear, {}, false);
    if (sent) return;
    log_warning(kTarget, "failed to clear the goal in the agent's session: {}", sent.error());
  }
  if (!steered.empty()) {
    for (const auto& f : steered) stream::publish(engine.outlet(), turn.thread_id, events::MessageQueued{f.id, false});
    // They go out with the next turn: the runner is done with them.
    forget_waiting(runner, message_ids(steered));
    auto next = runner.start_turn(turn.engine, joined(turn.thread_id, steered));
    if (!next) log_warning(kTarget, "failed to start the turn for queued messages: {}", next.error());
  } else if (!ending.stopped && (ending.status == MessageStatus::Complete || turn.prompt == goal::stop::clear_text(turn.kind))) {
    // Only a stop keeps the queued messages waiting; messages held behind a goal-clearing turn are
    // sent when it ends, whatever its reply.
    engine.calls.send_queued_later(turn.thread_id);
  }
}

}  // namespace quorbelin::orchestration::turn::end
