// The notifier's decisions over sequences of events, with the engine, the settings and the window
// given by the test.
#include "notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace quorbelin::desktop {
namespace {

namespace ev = orchestration::output::events;
using threads::messages::Message;
using threads::messages::MessageStatus;
using threads::messages::Role;
using threads::types::Goal;
using threads::types::GoalStatus;
using threads::types::Thread;

// The one thread id behind goal(), turn() and World::thread(), so all the steps of a case meet the
// same bookkeeping.
constexpr const char* kThread = "t1";

// All that the notifier can see or do in a test. The callbacks made by notifier_of hold a
// reference to it, so it must outlive the notifier, and a change between two events counts from
// the next event on.
struct World {
  bool ready = true;
  bool in_front = false;
  settings::NotificationSettings switches;
  std::map<std::string, Thread, std::less<>> threads;
  std::vector<DesktopNotification> shown;
  // Goes up with each call of the switches callback, which shows whether an event got as far as
  // decide's reading of the settings.
  int switch_reads = 0;

  Thread& thread() { return threads[kThread]; }
};

// The change runs before the event. A step without an event only changes the world, and its titles
// are not compared.
struct Step {
  std::function<void(World&)> before;  // a change of the world first, if any
  std::optional<AgentEventEnvelope> event;
  std::vector<std::string> shown_titles;  // the titles shown so far after this step
};

// Without a status the event carries no goal, the form on which the notifier forgets what it last
// saw for the thread.
AgentEventEnvelope goal(std::optional<GoalStatus> status, std::string objective = "ship it") {
  ev::GoalUpdated event;
  if (status) event.goal = Goal{.objective = std::move(objective), .status = *status};
  return {kThread, event};
}
AgentEventEnvelope turn(MessageStatus status = MessageStatus::Complete) {
  return {kThread, ev::TurnCompleted{.message_id = "m", .status = status}};
}
Step send(AgentEventEnvelope event, std::vector<std::string> shown) { return {nullptr, std::move(event), std::move(shown)}; }
Step change(std::function<void(World&)> before) { return {std::move(before), std::nullopt, {}}; }

// The text doubles as the id: the initializers run in order, so id is copied from text before text
// is moved away.
Message message(Role role, std::string text, MessageStatus status = MessageStatus::Complete) {
  return Message{.id = text, .role = role, .text = std::move(text), .status = status};
}

// A null arrange leaves the default world: engine ready, window not in front, and a thread without
// messages or goal. The steps of a case share one notifier, so each builds on what the earlier
// ones left behind.
struct Case {
  const char* name;
  std::function<void(World&)> arrange;
  std::vector<Step> steps;
};

const std::vector<Case>& cases() {
  using enum GoalStatus;
  // The first case, traced: Active is stored; Complete finds Active before it, shows the goal and
  // marks t1 as waiting; the first turn's end removes that mark and shows nothing; the second
  // finds no mark and shows "Task complete".
  static const std::vector<Case> all{
      {"active then complete: the goal is the news, its turn's end is not", nullptr,
       {send(goal(Active), {}), send(goal(Complete), {"Goal complete"}), send(turn(), {"Goal complete"}),
        send(turn(), {"Goal complete", "Task complete"})}},
      {"paused then complete is news too", nullptr, {send(goal(Paused), {}), send(goal(Complete), {"Goal complete"})}},
      {"goal notices off: nothing, and the turn's end is still swallowed",
       [](World& w) { w.switches.goal_complete = false; },
       {send(goal(Active), {}), send(goal(Complete), {}), send(turn(), {}), send(turn(), {"Task complete"})}},
      {"blocked then complete: nothing, the turn's end is free",
       nullptr,
       {send(goal(Blocked), {}), send(goal(Complete), {}), send(turn(), {"Task complete"})}},
      {"limited then complete, and complete again: nothing",
       nullptr,
       {send(goal(UsageLimited), {}), send(goal(Complete), {}), send(goal(BudgetLimited), {}), send(goal(Complete), {}),
        send(goal(Complete), {})}},
      {"the first goal event already complete: nothing", nullptr, {send(goal(Complete), {})}},
      {"a goal event without a goal forgets the status", nullptr,
       {send(goal(Active), {}), send(goal(std::nullopt), {}), send(goal(Complete), {})}},
      {"error and cancelled keep the waiting completion", nullptr,
       {send(goal(Active), {}), send(goal(Complete), {"Goal complete"}), send(turn(MessageStatus::Error), {"Goal complete"}),
        send(turn(MessageStatus::Cancelled), {"Goal complete"}), send(turn(MessageStatus::Streaming), {"Goal complete"}),
        send(turn(), {"Goal complete"}), send(turn(), {"Goal complete", "Task complete"})}},
      {"a subagent's thread", [](World& w) { w.thread().parent = threads::types::ThreadParent{"p", "tool"}; },
       {send(turn(), {})}},
      {"an archived thread", [](World& w) { w.thread().archived_at = 5; }, {send(turn(), {})}},
      {"a message still streaming",
       [](World& w) {
         // The user message alone would let the turn count as news; the streaming reply after it
         // is what holds the notice back.
         w.thread().messages = {message(Role::User, "go"), message(Role::Assistant, "..", MessageStatus::Streaming)};
       },
       {send(turn(), {})}},
      {"after /compact",
       [](World& w) { w.thread().messages = {message(Role::User, "go"), message(Role::User, " /compact\n"), message(Role::Assistant, "done")}; },
       {send(turn(), {})}},
      {"an older /compact does not count",
       [](World& w) { w.thread().messages = {message(Role::User, "/compact"), message(Role::User, "go on")}; },
       {send(turn(), {"Task complete"})}},
      {"a paused goal ends its turn with news",
       [](World& w) { w.thread().goal = Goal{.objective = "o", .status = GoalStatus::Paused}; },
       {send(turn(), {"Task complete"})}},
      {"an active goal goes on with another turn",
       [](World& w) { w.thread().goal = Goal{.objective = "o", .status = GoalStatus::Active}; },
       {send(turn(), {})}},
      {"task notices off", [](World& w) { w.switches.task_complete = false; }, {send(turn(), {})}},
      {"a thread that no longer exists", [](World& w) { w.threads.clear(); }, {send(turn(), {})}},
      {"the window in front: nothing shown, the bookkeeping still done", [](World& w) { w.in_front = true; },
       {send(goal(Active), {}), send(goal(Complete), {}), change([](World& w) { w.in_front = false; }),
        send(turn(), {}), send(turn(), {"Task complete"})}},
      {"before set-up: nothing, and nothing remembered", [](World& w) { w.ready = false; },
       {send(goal(Active), {}), send(turn(), {}), change([](World& w) { w.ready = true; }), send(goal(Complete), {})}},
  };
  return all;
}

// Puts the thread in place and wires each callback to the world. Notifier holds mutexes and cannot
// be moved, so it has to be returned as a temporary built directly in the caller's variable.
Notifier notifier_of(World& w) {
  w.threads.emplace(kThread, Thread{.id = kThread, .title = "Fix the build"});
  return Notifier(NotifierReach{
      .engine_ready = [&w] { return w.ready; },
      .switches =
          [&w] {
            ++w.switch_reads;
            return w.switches;
          },
      .thread = [&w](std::string_view id) -> std::optional<Thread> {
        auto it = w.threads.find(id);
        // Hands out a copy, so the notifier judges the thread as it was at the moment of asking.
        return it == w.threads.end() ? std::nullopt : std::optional<Thread>(it->second);
      },
      .window_in_front = [&w] { return w.in_front; },
      .icon = [] { return std::optional<std::string>("/cache/logos/flare.png"); },
      .show = [&w](const DesktopNotification& n) { w.shown.push_back(n); },
  });
}

TEST(Notifier, DecidesOverSequencesOfEvents) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A fresh world and notifier for each case, so no status or waiting completion leaks into the
    // next.
    World w;
    Notifier notifier = notifier_of(w);
    // Must follow notifier_of, which adds the thread: the case that clears the threads would
    // otherwise get it back.
    if (c.arrange) c.arrange(w);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.before) step.before(w);
      if (!step.event) continue;
      notifier.on_event(*step.event);
      std::vector<std::string> titles;
      // Collected anew from everything shown so far, so a step that should show nothing repeats
      // the list of the step before it.
      for (const auto& n : w.shown) titles.push_back(n.title);
      EXPECT_EQ(titles, step.shown_titles) << "after step " << i;
    }
  }
}

TEST(Notifier, ShowsTheObjectiveOrTheTitleWithTheLogo) {
  World w;
  Notifier notifier = notifier_of(w);
  notifier.on_event(goal(GoalStatus::Active, "Port the parser"));
  notifier.on_event(goal(GoalStatus::Complete, "Port the parser"));
  // An empty title does not hold the notice back; it is shown with an empty body.
  w.thread().title = "";
  // This turn's end is swallowed by the goal's completion; only the next one yields "Task
  // complete".
  notifier.on_event(turn());
  notifier.on_event(turn());
  EXPECT_EQ(w.shown, (std::vector<DesktopNotification>{{"Goal complete", "Port the parser", "/cache/logos/flare.png"},
                                                       {"Task complete", "", "/cache/logos/flare.png"}}));
}

// Streamed events return from on_event before decide, so the count stays at 0; the completed turn
// then raises it to exactly 1.
TEST(Notifier, StreamedEventsReadNoSettings) {
  World w;
  Notifier notifier = notifier_of(w);
  notifier.on_event({kThread, ev::TextDelta{}});
  notifier.on_event({kThread, ev::Thinking{}});
  EXPECT_EQ(w.switch_reads, 0);
  notifier.on_event(turn());
  EXPECT_EQ(w.switch_reads, 1);
}

// Several engine threads report at once; each goal completion swallows exactly one turn's end.
TEST(Notifier, ConcurrentThreadsKeepTheirOwnBookkeeping) {
  // Atomic because the workers call show at the same time; the notifier holds no lock of its own
  // while calling it.
  std::atomic<int> shown{0};
  Notifier notifier(NotifierReach{
      .engine_ready = [] { return true; },
      .switches = [] { return settings::NotificationSettings{}; },
      .thread = [](std::string_view id) -> std::optional<Thread> { return Thread{.id = std::string(id), .title = "t"}; },
      .window_in_front = [] { return false; },
      .icon = [] { return std::nullopt; },
      .show = [&](const DesktopNotification&) { ++shown; },
  });
  std::vector<std::thread> workers;
  // The worker number is captured by value, since the loop goes on changing t while the workers
  // start.
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      // An id for each worker keeps their entries apart, although all of them share the same two
      // records and locks.
      std::string id = "thread-" + std::to_string(t);
      for (int round = 0; round < 50; ++round) {
        // From the second round on this replaces the Complete left by the round before; without it
        // the next Complete would not count as news.
        notifier.on_event({id, ev::GoalUpdated{Goal{.status = GoalStatus::Active}}});
        notifier.on_event({id, ev::GoalUpdated{Goal{.status = GoalStatus::Complete}}});
        // Takes away the mark set by the line before. The thread has no messages or goal, so an
        // unswallowed end would show a second notice.
        notifier.on_event({id, ev::TurnCompleted{.status = MessageStatus::Complete}});
      }
    });
  // All workers must be done before the counter is read, and before the notifier they refer to
  // goes away.
  for (auto& w : workers) w.join();
  // 8 workers with 50 rounds each make 400 notices; every turn's end that got through would push
  // the count above that.
  EXPECT_EQ(shown.load(), 8 * 50);  // the goal notices only
}

}  // namespace
}  // namespace quorbelin::desktop
