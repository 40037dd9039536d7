// The engine's stop operations, on an engine opened in temporary folders with fake agents entered
// into its runner.
#include <gtest/gtest.h>
#include <signal.h>

#include "engine/access.h"
#include "engine/test_engine.h"
#include "logging/thread_log.h"
#include "orchestration/runner.h"
#include "orchestration/turn/test_agents.h"
#include "provider/codex/input.h"
#include "system/test_support.h"

namespace quorbelin {
namespace {

using namespace std::chrono_literals;
using orchestration::AgentKind;
using orchestration::Runner;
using orchestration::StopLines;
using orchestration::testing::FakeAgent;
using orchestration::testing::group_gone;
namespace script = orchestration::testing::script;
using testing::EngineAccess;

// Each test gets its own engine in temporary folders, with a runner whose stop lines are plain
// text. The echo agents keep the lines they receive, so a test can compare exactly what a stop
// wrote and in which order.
class StopOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.server);
    // The person's stop is logged at Info, so the thread log must let that level through for the
    // report to contain it.
    logging::thread_log::THREAD_LOG.set_level(logging::LogLevel::Info);
    // Stop lines for Claude Code and Codex as their providers will give them.
    EngineAccess::set_runner(server(), std::make_unique<Runner>(
        orchestration::testing::echo_delays(), StopLines{
                            .interrupt = [](AgentKind kind, std::optional<std::string_view> conversation,
                                            std::optional<std::string_view> turn) -> std::optional<std::string> {
                              // Both optionals are read unchecked: a test that stops a Codex agent
                              // softly has to give the thread a session and the agent a turn id
                              // first.
                              if (kind == AgentKind::Codex) return fmt::format("interrupt {} {}", *conversation, *turn);
                              return "interrupt";
                            },
                            .goal_pause = [](std::string_view conversation) -> std::optional<std::string> {
                              return fmt::format("pause {}", conversation);
                            },
                        }));
  }
  Server& server() { return *engine_.server; }
  Runner& runner() { return EngineAccess::runner(server()); }
  // Creates a thread through the engine, then writes the session and goal straight into the store,
  // since no turn runs here that would set them. The goal is given no status and relies on the
  // default, which counts as active.
  std::string thread(AgentKind agent, std::optional<std::string> session = std::nullopt, bool active_goal = false) {
    auto t = server().create_thread({.agent = agent});
    EXPECT_TRUE(t) << t.error();
    EXPECT_TRUE(EngineAccess::store(server()).update_thread(t->id, [&](threads::types::Thread& th) {
      th.session_id = session;
      if (active_goal) th.goal = threads::types::Goal{.objective = "ship it"};
    }));
    return t->id;
  }

  testing::TestEngine engine_;
};

// The soft stop writes the interrupt line first; the echo agent only repeats it and never settles,
// so the runner goes on to end its process group with SIGTERM.
TEST_F(StopOperations, ThePersonsStopIsLoggedAndAsksTheAgentFirst) {
  std::string id = thread(AgentKind::Claude);
  FakeAgent agent(script::kEcho);
  ASSERT_TRUE(agent.enter(runner(), id));
  ASSERT_TRUE(agent.saw("ready"));
  server().cancel_turn(id);
  EXPECT_TRUE(agent.saw("interrupt"));
  auto status = agent.ended();  // never settled: terminated after the interrupt limit
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_TRUE(group_gone(agent.pid));
  // The line is read back from the thread's report file, which shows it was written under this
  // thread's id.
  auto report = logging::thread_log::THREAD_LOG.report(id, "report");
  ASSERT_TRUE(report);
  auto path = report->get();
  ASSERT_TRUE(path) << path.error();
  EXPECT_NE(system::testing::read_file(*path).find("chat: stopped by the person"), std::string::npos);
}

// The soft stop sends the pause and then the interrupt. The hard stop of a cleared thread still
// sends the pause, but goes to the signal without an interrupt.
TEST_F(StopOperations, ACodexStopPausesAnActiveGoalFirst) {
  struct Case {
    bool soft;
    std::vector<std::string> lines;
  } cases[] = {
      {true, {"ready", "pause session-1", "interrupt session-1 turn-1"}},
      {false, {"ready", "pause session-1"}},  // clearing the thread: hard
  };
  for (const auto& c : cases) {
    std::string id = thread(AgentKind::Codex, "session-1", true);
    FakeAgent agent(script::kEcho);
    ASSERT_TRUE(agent.enter(runner(), id, AgentKind::Codex));
    // The interrupt line names the turn, so the id is entered by hand as a running Codex turn
    // would have reported it.
    agent.handles.agent_turn_id->with([](auto& turn) { turn = "turn-1"; });
    ASSERT_TRUE(agent.saw("ready"));
    if (c.soft)
      server().stop_turn(id, true);
    else
      ASSERT_TRUE(server().clear_thread(id));
    auto status = agent.ended();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGTERM);
    // The whole list is compared, so a missing pause, an extra interrupt or a swapped order fails
    // the case.
    EXPECT_EQ(agent.lines(), c.lines);
    EXPECT_TRUE(group_gone(agent.pid));
  }
}

// Codex's own lines: the goal pause only for an active goal, written before the interrupt.
TEST_F(StopOperations, ACodexStopWritesCodexsGoalPauseOnlyForAnActiveGoal) {
  // Replaces the fixture's plain-text stop lines with those of the real providers.
  EngineAccess::set_runner(server(), std::make_unique<Runner>(orchestration::testing::echo_delays(), StopLines::providers()));
  const std::string pause = provider::codex::input::goal_pause("session-1");
  const std::string interrupt = provider::codex::input::interrupt("session-1", "turn-1");
  for (auto status : {threads::types::GoalStatus::Active, threads::types::GoalStatus::Paused}) {
    std::string id = thread(AgentKind::Codex, "session-1", true);
    // The helper makes the goal active; this sets the status of the current case, so the two
    // rounds differ in nothing else.
    ASSERT_TRUE(EngineAccess::store(server()).update_thread(id, [&](threads::types::Thread& th) { th.goal->status = status; }));
    FakeAgent agent(script::kEcho);
    ASSERT_TRUE(agent.enter(runner(), id, AgentKind::Codex));
    agent.handles.agent_turn_id->with([](auto& turn) { turn = "turn-1"; });
    ASSERT_TRUE(agent.saw("ready"));
    server().stop_turn(id, true);
    ASSERT_TRUE(agent.ended());
    if (status == threads::types::GoalStatus::Active)
      EXPECT_EQ(agent.lines(), (std::vector<std::string>{"ready", pause, interrupt}));
    else
      EXPECT_EQ(agent.lines(), (std::vector<std::string>{"ready", interrupt}));
  }
}

// The last argument of the second enter marks that agent as idle. It is left out of the count,
// giving 1 for two live agents, yet stop_agents has to end both.
TEST_F(StopOperations, RunningTurnsCountsRepliesNotIdleAgents) {
  FakeAgent busy(script::kEcho), idle(script::kEcho);
  ASSERT_TRUE(busy.enter(runner(), thread(AgentKind::Claude)));
  ASSERT_TRUE(idle.enter(runner(), thread(AgentKind::Claude), AgentKind::Claude, true));
  EXPECT_EQ(server().running_turns(), 1u);
  server().stop_agents();
  EXPECT_TRUE(busy.ended());
  EXPECT_TRUE(idle.ended());
  EXPECT_EQ(server().running_turns(), 0u);
  EXPECT_TRUE(group_gone(busy.pid));
  EXPECT_TRUE(group_gone(idle.pid));
}

// The two refusals differ: without a turn the thread is not running at all, while with one the
// turn runs but offers no way to stop this subagent.
TEST_F(StopOperations, StoppingASubagentNeedsARunningTurn) {
  std::string id = thread(AgentKind::Claude);
  EXPECT_EQ(server().stop_subagent(id, "tool-1").error(), "This turn is no longer running");
  FakeAgent agent(script::kEcho);
  ASSERT_TRUE(agent.enter(runner(), id));
  EXPECT_EQ(server().stop_subagent(id, "tool-1").error(), "This subagent can't be stopped");
  // The refused request leaves the agent running, so the test ends it itself.
  runner().cancel(id);
  EXPECT_TRUE(agent.ended());
}

}  // namespace
}  // namespace quorbelin
