/*
 * Ends a reply whose agent process stays alive. The order matters: buffered text is saved, open
 * messages get their final status, an interrupted reply's approvals and steered messages are
 * cleared, and the turn-end hooks start on a thread of their own. Only then is the turn marked
 * idle under the runner's turns lock, after which the queued messages taken from it are held and,
 * unless the reply was interrupted, their sending is requested.
 */
#include "orchestration/output/ingest/idle.h"

#include <system_error>
#include <thread>

#include "logging/core/log.h"
#include "orchestration/engine_context.h"
#include "orchestration/output/ingest/reader.h"
#include "orchestration/runner.h"
#include "orchestration/turn/end.h"

namespace quorbelin::orchestration::output::ingest::idle {

using events::TurnCompleted;
using threads::messages::MessageStatus;

namespace {
constexpr std::string_view kTarget = "quorbelin_server::orchestration::output::ingest::idle";
}  // namespace

void go_idle(Turn& turn, const std::vector<std::string>& segments, size_t& completed, stream::StreamBuffers& buffers,
             bool interrupted, std::optional<std::string> error) {
  turn.save_thinking(buffers);
  turn.save_only_text(buffers);
  read::publish_touched(turn);

  // With three segments and completed at 1, this holds the second and third. The min keeps the
  // iterator in range should completed exceed the number of segments.
  std::vector<std::string> open(segments.begin() + static_cast<std::ptrdiff_t>(std::min(completed, segments.size())),
                                segments.end());
  turn::end::record_turn(turn, open);
  for (size_t i = 0; i < open.size(); ++i) {
    TurnCompleted done{open[i], MessageStatus::Complete, std::nullopt};
    // Only the last open message carries the outcome; earlier ones end complete. An interruption
    // takes precedence over an error.
    if (i + 1 == open.size()) {
      if (interrupted) done.status = MessageStatus::Cancelled;
      else if (error) done = {open[i], MessageStatus::Error, error};
    }
    turn.publish(std::move(done));
  }
  completed = segments.size();

  Runner& runner = turn.engine->runner;
  if (interrupted) {
    // The ids are copied out first, so the approvals and hook_waiters guards are held one after
    // the other, not nested.
    std::vector<std::string> refused;
    turn.approvals->with([&](auto& pending) {
      for (const auto& [id, approval] : pending) refused.push_back(id);
      pending.clear();
    });
    runner.hook_waiters.with([&](auto& waiters) {
      for (const auto& id : refused) {
        auto it = waiters.find(id);
        if (it == waiters.end()) continue;
        (void)it->second.send(false);
        waiters.erase(it);
      }
    });
    std::vector<FollowUp> steered;
    turn.steered->with([&](auto& queue) {
      steered.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
      queue.clear();
    });
    turn::end::hold_unanswered(turn, turn::end::message_ids(steered));
  }

  // The reply is over for the person whether or not its agent stays: "After each turn" hooks run
  // now (the agent's own end, perhaps half an hour later, only ends its session), a stopped reply's
  // "interrupt" ones likewise.
  {
    using plugins::types::HookEvent;
    HookEvent event = interrupted ? HookEvent::Interrupt : HookEvent::Stop;
    MessageStatus status = interrupted ? MessageStatus::Cancelled : error ? MessageStatus::Error : MessageStatus::Complete;
    try {
      // Everything is captured by value because the detached thread may still run after the turn
      // has moved on to its next reply.
      std::thread([engine = turn.engine, thread_id = turn.thread_id, root = turn.root, kind = turn.kind, event, status] {
        turn::end::plugin_hooks(engine, event, thread_id, root, kind, status);
      }).detach();
    } catch (const std::system_error& e) {
      log_warning(kTarget, "skipped the turn-end hooks, no thread to run them: {}", e.what());
    }
  }

  std::vector<FollowUp> queued;
  {
    // Emptying the queue, dropping leftover grants and setting idle happen under one turns lock,
    // so code that takes the same lock sees either the running turn or the idle one, not a mix.
    auto locked_turns = runner.turns.lock();
    turn.queued->with([&](auto& list) { queued = std::exchange(list, {}); });
    runner.steering.with([&](auto& waiting) {
      for (const auto& f : queued)
        if (auto it = waiting.find(f.id); it != waiting.end()) waiting.erase(it);
    });
    runner.grants.with([&](auto& grants) {
      if (auto it = grants.find(turn.thread_id); it != grants.end()) grants.erase(it);
    });
    // Cleared before idle is set, because the same turn goes on to serve the next reply, which
    // would otherwise look stopped from its start.
    if (interrupted) turn.stop_requested->store(false);
    turn.idle->store(true);
  }
  turn::end::hold_unanswered(turn, turn::end::message_ids(queued));
  // After an interruption the queued messages are only held, so stopping a reply does not itself
  // start the next one.
  if (!interrupted) turn.engine->calls.send_queued_later(turn.thread_id);
}

}  // namespace quorbelin::orchestration::output::ingest::idle
