// The end of a reply and the end of the agent's output: whether the agent stays alive and idle,
// has its input closed, or is waited for while background tasks run; and, once the output is over,
// the exit, what is left of the process group, the turn's final status, subagent chats, touched
// files and the goal, before the turn goes to the runner's end of a turn.
#include <fmt/format.h>
#include <signal.h>

#include "logging/debug_log.h"
#include "logging/core/log.h"
#include "orchestration/engine_context.h"
#include "orchestration/goal/run.h"
#include "orchestration/output/ingest/idle.h"
#include "orchestration/output/ingest/reader.h"
#include "orchestration/turn/end.h"
#include "persistence/store.h"
#include "provider/claude/parse/goal.h"
#include "system/scope.h"
#include "workspace/git.h"

namespace quorbelin::orchestration::output::ingest::read {

using namespace events;
using logging::Body;
using logging::LogLevel;
using logging::debug_log::AGENT_LOG;
using threads::types::GoalStatus;

namespace {

constexpr std::string_view kGoalTarget = "quorbelin_server::orchestration::goal::run";

bool blocked_or_later(GoalStatus status) { return status >= GoalStatus::Blocked; }

// The paths the turn changed in its project since the attribution record last settled; a failing
// git counts as no changes.
std::vector<std::string> settle_attribution(const Turn& turn) {
  auto changes = workspace::git::git_changes(turn.root);
  std::remove_cvref_t<decltype(*changes)> now;
  if (changes) now = std::move(*changes);
  auto lock = turn.attribution->lock();
  return turn.attribution->settle(now);
}

// The agent took up every steered message: none waits any more, in the turn or the runner.
void forget_steered(const Turn& turn) {
  std::vector<FollowUp> taken;
  turn.steered->with([&](auto& queue) {
    taken.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
  });
  turn::end::forget_waiting(turn.engine->runner, turn::end::message_ids(taken));
}

}  // namespace

void publish_touched(const Turn& turn) {
  for (auto& path : settle_attribution(turn)) turn.publish(FileTouched{turn.message_id, std::move(path)});
}

bool Reader::goal_lets_claude_idle() const { return !goal || blocked_or_later(goal->status); }

void Reader::restart_check(const Json& value) {
  bool init = value.is_object() && value.value("type", Json()) == "system" && value.value("subtype", Json()) == "init";
  bool open = init && turn.idle->exchange(false);
  if (!open) open = turn.steered->with([](auto& queue) { return !queue.empty(); });
  if (!open) return;
  forget_steered(turn);
  open_segment();
  reply_ended = false;
}

void Reader::reply_end() {
  bool claude = turn.kind == AgentKind::Claude;
  bool cancelled = turn.stop_requested->load();
  auto& interrupts = *turn.interrupts;
  if (cancelled && interrupts.requested.load() > interrupts.settled.load()) {
    if (claude && goal_lets_claude_idle()) {
      interrupts.settled.exchange(interrupts.requested.load());
      stop_text.reset();
      idle::go_idle(turn, segments, completed, buffers, true, std::nullopt);
    } else if (turn.kind == AgentKind::Codex) {
      std::optional<turn::process::AgentStdin> dropped;
      turn.input->with([&](auto& slot) { dropped = std::exchange(slot, std::nullopt); });
    } else {
      turn::process::terminate(pid, turn.mark, turn.ended, options.kill_grace);
    }
    reply_ended = true;
    return;
  }
  if (claude && turn.steered->with([](auto& queue) { return !queue.empty(); })) {
    forget_steered(turn);
    complete_open_segments();
    open_segment();
    reply_ended = false;
    return;
  }
  turn.agent_turn_id->with([](auto& id) { id.reset(); });
  bool keep = stop_text ? false : goal_keeps_input;
  if (turn.kind == AgentKind::Codex)
    for (auto& e : background.list_unreported(turn.message_id)) publish(std::move(e));
  bool may_idle = claude && !cancelled && goal_lets_claude_idle();
  // A reported task that still runs keeps the reply waiting, also for a Claude Code agent that would
  // go idle: the task's end goes idle through the settle check. Only a failure already known ends
  // the wait at once, as the reply's error.
  if (background.keeps_stdin_open()) {
    if (may_idle && stop_text) {
      std::string error = turn::process::with_remedy(turn.kind, std::exchange(stop_text, std::nullopt).value_or(""));
      idle::go_idle(turn, segments, completed, buffers, false, std::move(error));
    }
    goal_keeps_input = keep;
  } else if (!stop_text && may_idle) {
    idle::go_idle(turn, segments, completed, buffers, false, std::nullopt);
  } else {
    goal::run::end_input(turn, keep, turns_started, options.keep_open);
    goal_keeps_input = keep;
  }
  reply_ended = true;
}

void Reader::settle_check() {
  if (!stop_text && turn.kind == AgentKind::Claude && !turn.stop_requested->load() && goal_lets_claude_idle()) {
    if (completed < segments.size()) idle::go_idle(turn, segments, completed, buffers, false, std::nullopt);
    return;
  }
  if (!background.keeps_stdin_open()) goal::run::end_input(turn, goal_keeps_input, turns_started, options.keep_open);
}

void Reader::end_of_output(system::process::Child& child, std::future<std::string>& tail) {
  save();
  bool skip_attribution = turn.idle->load();
  for (const auto& [id, entry] : background.entries())
    if (entry.listed_in && !entry.ended) skip_attribution = false;
  for (auto& e : background.stop_all()) publish(std::move(e));

  // The leader is waited for but left unreaped while its group is killed: until it is reaped its
  // pid, which is the group's id, cannot be handed to a new process, so the kill cannot reach an
  // unrelated group.
  bool exited = child.wait_until_exited();
  bool cancelled = turn.stop_requested->load();
  turn::process::kill_remains(pid, turn.mark);
  auto status = child.wait();
  bool waited = exited && status.known();
  std::string exit_text = waited ? status.text() : "unknown";
  LogLevel level = cancelled || (waited && status.raw() == 0) ? LogLevel::Info : LogLevel::Error;
  AGENT_LOG.write(level, "exit", source(), Body{Body::Kind::Text, exit_text});
  if (turn.scope) system::scope::systemctl({"stop", "--no-block", *turn.scope});
  turn.ended->exchange(true);
  std::string tail_text;
  try {
    tail_text = tail.valid() ? tail.get() : std::string();
  } catch (...) {
    // A tail reader that failed gives no tail.
  }

  turn::end::Ending ending;
  ending.stopped = cancelled;
  if (cancelled && turn.closing->load()) {
    // The engine closing is not the person's stop: the reply says what cut it short.
    ending.status = MessageStatus::Error;
    ending.error = std::string(threads::messages::kClosedMidReply);
  } else if (cancelled) {
    ending.status = MessageStatus::Cancelled;
  } else if (waited && status.raw() == 0 && !stop_text) {
    ending.status = MessageStatus::Complete;
  } else {
    ending.status = MessageStatus::Error;
    std::string error;
    if (stop_text) error = *stop_text;
    else if (auto lines = turn::process::last_lines(tail_text)) error = *lines;
    else error = turn::process::exit_error(waited ? std::optional(status) : std::nullopt);
    ending.error = turn::process::with_remedy(turn.kind, std::move(error));
  }
  ending.session_lost = session_lost && !cancelled;

  for (auto& [id, child_chat] : subagents)
    stream::publish(turn.engine->outlet(), child_chat.thread_id,
                    TurnCompleted{child_chat.message_id, ending.status, std::nullopt});
  subagents.clear();
  if (!skip_attribution) publish_touched(turn);
  if (!turn.idle->load()) ending.goal_clear = goal_end(ending.status, cancelled);

  std::vector<std::string> open(segments.begin() + static_cast<std::ptrdiff_t>(std::min(completed, segments.size())),
                                segments.end());
  turn::end::finish(turn, std::move(open), std::move(ending));
}

std::optional<std::string> Reader::goal_end(MessageStatus final_status, bool cancelled) {
  auto& store = turn.engine->store;
  auto thread = store.thread(turn.thread_id);
  if (!thread || !thread->goal) return std::nullopt;
  const auto& stored = *thread->goal;
  GoalStatus old = stored.status;
  GoalStatus next = old;
  bool held = false;
  bool claude = turn.kind == AgentKind::Claude;
  bool running = old == GoalStatus::Active || (old == GoalStatus::Paused && claude);
  if (running) {
    bool complete = final_status == MessageStatus::Complete;
    if (turn.kind == AgentKind::Antigravity) {
      next = complete ? GoalStatus::Complete : GoalStatus::Paused;
    } else if (!claude) {
      next = GoalStatus::Paused;
    } else if (!complete) {
      next = GoalStatus::Paused;
    } else if (!turn.session_id) {
      next = goal_checking ? GoalStatus::Complete : GoalStatus::Paused;
    } else {
      GoalStatus outcome = provider::claude::parse::goal::goal_outcome(*turn.session_id, stored.objective);
      if (outcome == GoalStatus::Paused && goal_checking) {
        auto noted = store.set_state(fmt::format("held-goal:{}", turn.thread_id),
                                     fmt::format("{}:{}", stored.started_at, stored.objective));
        if (!noted) log_warning(kGoalTarget, "failed to note a held goal: {}", noted.error());
        next = GoalStatus::Complete;
        held = true;
      } else {
        next = outcome;
      }
    }
  }
  std::optional<std::string> text;
  if (turn.session_id) {
    bool send = false;
    if (next == GoalStatus::Complete) send = held;
    else if (next == GoalStatus::Blocked) send = !claude;
    else send = cancelled && running && !thread->archived_at;
    if (send) text = claude || turn.kind == AgentKind::Codex ? "/goal clear" : "Stop the current goal.";
  }
  if (next != stored.status) {
    auto changed = stored;
    changed.status = next;
    turn.publish(GoalUpdated{changed});
  }
  return text;
}

}  // namespace quorbelin::orchestration::output::ingest::read
