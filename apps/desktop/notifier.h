// Desktop notifications for a person who has turned away from the window: "Goal complete" when a
// goal that was being worked on completes, "Task complete" when a turn ends with nothing more to
// come. Nothing is shown while the main window is in front and focused.
//
// Everything the notifier reads or does goes through `NotifierReach`, so that set-up wires it to the
// engine and the window shell and the tests to a table of their own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orchestration/output/events/events.h"
#include "settings/settings.h"
#include "shell/invoke.h"
#include "threads/types.h"

namespace quorbelin::desktop {

using orchestration::output::events::AgentEventEnvelope;

struct DesktopNotification {
  std::string title;
  std::string body;
  std::optional<std::string> icon;  // a picture file's path
  bool operator==(const DesktopNotification&) const = default;
};

struct NotifierReach {
  // Whether set-up has put the engine in place; events before that notify nothing.
  std::function<bool()> engine_ready;
  // The two switches, from a fresh copy of the settings.
  std::function<settings::NotificationSettings()> switches;
  // The stored thread; none when it no longer exists.
  std::function<std::optional<threads::types::Thread>(std::string_view id)> thread;
  // The main window is visible and has the keyboard focus. Must not wait for the main thread.
  std::function<bool()> window_in_front;
  // The chosen logo's picture file for the notification, if one can be written.
  std::function<std::optional<std::string>()> icon;
  // Delivers the notification; failures are the deliverer's to swallow.
  std::function<void(const DesktopNotification&)> show;
};

class Notifier {
 public:
  explicit Notifier(NotifierReach reach) : reach_(std::move(reach)) {}

  // Any thread, concurrently. Shows at most one notification.
  void on_event(const AgentEventEnvelope& envelope);

 private:
  // The news the event carries, if any, deciding under the notifier's locks.
  std::optional<DesktopNotification> decide(const AgentEventEnvelope& envelope);

  NotifierReach reach_;
  // Taken first: threads whose goal just completed, waiting for the end of the turn that did it.
  std::mutex completed_mutex_;
  std::set<std::string, std::less<>> goal_completed_;
  // Taken second: the goal status last seen per thread.
  std::mutex statuses_mutex_;
  std::unordered_map<std::string, threads::types::GoalStatus> statuses_;
};

// The agent event sink: the notifier's decision first, then the event to every page as
// "agent-event", whatever the notifier decided.
orchestration::output::events::Emitter event_sink(std::shared_ptr<shell::Outbox> outbox,
                                                  std::shared_ptr<Notifier> notifier);

}  // namespace quorbelin::desktop
