/*
 * Turns agent events into at most one desktop notification each. on_event drops streamed text and
 * anything that comes before the engine is ready, decide updates the bookkeeping and picks the
 * news, and only then is the window's focus asked. Two records kept per thread tie a completed
 * goal to the turn that ends after it, so the same work is not announced twice. event_sink runs
 * this step before the event goes to the pages.
 */
#include "notifier.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "orchestration/goal/stop.h"

namespace quorbelin::desktop {

namespace {

namespace ev = orchestration::output::events;
using threads::messages::MessageStatus;
using threads::messages::Role;
using threads::types::GoalStatus;
using threads::types::Thread;

// A completed turn in this thread is news: nobody is waiting on another turn of it.
bool turn_is_news(const Thread& thread) {
  if (thread.parent || thread.archived_at) return false;
  const threads::messages::Message* last_user = nullptr;
  // One streaming message anywhere rules the thread out; otherwise the last user message in order
  // is the one tested for upkeep.
  for (const auto& message : thread.messages) {
    if (message->status == MessageStatus::Streaming) return false;
    if (message->role == Role::User) last_user = &*message;
  }
  if (last_user && orchestration::goal::stop::is_upkeep(last_user->text)) return false;
  if (thread.goal && thread.goal->status == GoalStatus::Active) return false;  // another turn follows
  return true;
}

}  // namespace

void Notifier::on_event(const AgentEventEnvelope& envelope) {
  // The streamed events, by far the most frequent, cost nothing here.
  if (std::holds_alternative<ev::TextDelta>(envelope.event) || std::holds_alternative<ev::Thinking>(envelope.event))
    return;
  if (!reach_.engine_ready || !reach_.engine_ready()) return;
  std::optional<DesktopNotification> news = decide(envelope);
  if (!news) return;
  // Asked after decide, so a completion seen in front is still recorded and its turn's end stays
  // silent later.
  if (reach_.window_in_front && reach_.window_in_front()) return;
  if (reach_.icon) news->icon = reach_.icon();
  if (reach_.show) reach_.show(*news);
}

std::optional<DesktopNotification> Notifier::decide(const AgentEventEnvelope& envelope) {
  const auto* goal_event = std::get_if<ev::GoalUpdated>(&envelope.event);
  const auto* turn_event = std::get_if<ev::TurnCompleted>(&envelope.event);
  // Failed and cancelled turns leave here, before a waiting completion could be used up.
  if (!goal_event && !(turn_event && turn_event->status == MessageStatus::Complete)) return std::nullopt;

  settings::NotificationSettings switches = reach_.switches ? reach_.switches() : settings::NotificationSettings{};
  // Held until decide returns, so no turn's end falls between a goal's status change and its entry
  // in goal_completed_.
  std::lock_guard completed_lock(completed_mutex_);
  if (goal_event) {
    std::lock_guard statuses_lock(statuses_mutex_);
    if (!goal_event->goal) {
      statuses_.erase(envelope.thread_id);
      return std::nullopt;
    }
    GoalStatus now = goal_event->goal->status;
    auto [it, first] = statuses_.try_emplace(envelope.thread_id, now);
    std::optional<GoalStatus> before;
    // Active then Complete gives before = Active; a repeated Complete gives before = Complete and
    // is no news.
    if (!first) before = std::exchange(it->second, now);
    bool was_worked_on = before == GoalStatus::Active || before == GoalStatus::Paused;
    if (now != GoalStatus::Complete || !was_worked_on) return std::nullopt;
    // The turn that completed the goal ends next; its end is not news of its own.
    goal_completed_.insert(envelope.thread_id);
    // Tested after the insertion, so the turn's end is swallowed even with goal notices off.
    if (!switches.goal_complete) return std::nullopt;
    return DesktopNotification{.title = "Goal complete", .body = goal_event->goal->objective};
  }

  if (auto waiting = goal_completed_.find(envelope.thread_id); waiting != goal_completed_.end()) {
    goal_completed_.erase(waiting);
    return std::nullopt;
  }
  if (!switches.task_complete || !reach_.thread) return std::nullopt;
  std::optional<Thread> thread = reach_.thread(envelope.thread_id);
  if (!thread || !turn_is_news(*thread)) return std::nullopt;
  return DesktopNotification{.title = "Task complete", .body = thread->title};
}

ev::Emitter event_sink(std::shared_ptr<shell::Outbox> outbox, std::shared_ptr<Notifier> notifier) {
  return [outbox = std::move(outbox), notifier = std::move(notifier)](const AgentEventEnvelope& event) {
    notifier->on_event(event);
    outbox->event_text("agent-event", ev::to_text(event));
  };
}

}  // namespace quorbelin::desktop
