/*
 * Runs the runner's registry against real child processes and checks what reaches them: input
 * lines, signals and scope stops. In the tests with agents, `enter` registers a process under a
 * thread id, the runner is told to stop, interrupt or retire it, and `ended()` and `group_gone`
 * then show how the process and its group went. A test waits for the line "ready" where the agent
 * must already be reading, or ignoring SIGTERM, before the next step. The runner is declared
 * before its agents, so it outlives them. The last two tests go through a fake engine's context
 * and start no agent.
 */
#include "orchestration/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <random>
#include <thread>

#include "base/clock.h"
#include "orchestration/fake_engine.h"
#include "orchestration/turn/process.h"
#include "orchestration/turn/test_agents.h"

namespace quorbelin::orchestration {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::FakeSystemctl;
using testing::group_gone;
using testing::short_delays;
namespace script = testing::script;
namespace process = turn::process;

constexpr std::string_view kScope = "quorbelin-agent-0123.scope";
// The call the fake systemctl must have recorded. It is built from `kScope`, which the tests also
// hand to the agent, so the two cannot drift apart.
const std::string kScopeStop = "--user stop --no-block " + std::string(kScope);

// Stop lines for every kind, as if every provider had one: what is written depends on the runner.
StopLines every_line() {
  // The two subagent builders are left out and stay empty functions. Calling one would throw
  // std::bad_function_call, so a test with these lines must not stop a subagent or move one to the
  // background.
  return StopLines{
      .interrupt = [](AgentKind, std::optional<std::string_view>, std::optional<std::string_view>)
          -> std::optional<std::string> { return "interrupt-line"; },
      .goal_pause = [](std::string_view) -> std::optional<std::string> { return "pause-line"; },
  };
}

// True for an idle agent's entry too, unlike `is_running`. It takes the `turns` lock itself, so
// call it outside any block that holds that lock.
bool entered(Runner& runner, std::string_view thread_id) {
  auto locked_turns = runner.turns.lock();
  return locked_turns->contains(thread_id);
}

// ---- claims and queries -----------------------------------------------------------------------

TEST(Starting, OneStartPerThreadAndNothingLeftWhenItEnds) {
  Runner runner;
  {
    // The claim lives inside the result `first` and is released when the block closes, which the
    // checks after the block rely on.
    auto first = Starting::claim(runner, "t1");
    ASSERT_TRUE(first);
    auto second = Starting::claim(runner, "t1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "This chat is still starting its turn; send again in a moment");
    EXPECT_TRUE(runner.is_starting("t1"));
    // This claim is a temporary: it is released at the end of the statement, so "t2" is not left
    // in `starting` when that set is checked for being empty.
    EXPECT_TRUE(Starting::claim(runner, "t2")) << "another thread starts freely";
    // A stop asked for meanwhile waits for the start, which then fails.
    runner.cancel("t1");
    // A second stop for the same start changes nothing: with no entry for "t1" both calls only
    // leave its id in `pending_stops`, which is a set.
    runner.interrupt("t1", std::nullopt);
    EXPECT_TRUE(runner.pending_stops.lock()->contains("t1"));
    EXPECT_FALSE(entered(runner, "t1"));
  }
  EXPECT_FALSE(runner.is_starting("t1"));
  EXPECT_TRUE(runner.pending_stops.lock()->empty());
  EXPECT_TRUE(runner.starting.lock()->empty());
  EXPECT_TRUE(Starting::claim(runner, "t1"));
  // A stop for a thread that neither runs nor starts leaves nothing.
  runner.cancel("t3");
  EXPECT_TRUE(runner.pending_stops.lock()->empty());
}

TEST(Registry, QueriesSkipIdleAgentsAndStopAllMarksThemToo) {
  Runner runner(short_delays());
  FakeAgent busy(script::kEcho), idle(script::kEcho);
  ASSERT_TRUE(busy.enter(runner, "busy"));
  // The last argument enters the agent as idle. It keeps an entry, so `stop_all` has to reach it
  // although the queries leave it out.
  ASSERT_TRUE(idle.enter(runner, "idle", AgentKind::Claude, true));
  EXPECT_TRUE(runner.is_running("busy"));
  EXPECT_FALSE(runner.is_running("idle"));
  EXPECT_FALSE(runner.is_running("none"));
  EXPECT_EQ(runner.running(), std::vector<std::string>{"busy"});
  auto attributions = runner.attributions();
  ASSERT_EQ(attributions.size(), 1u);
  // Compares pointers: the query must hand out the turn's own attribution object, not an equal
  // copy.
  EXPECT_EQ(attributions[0].second, busy.handles.attribution);
  runner.stop_all();
  EXPECT_TRUE(busy.handles.stop_requested->load());
  EXPECT_TRUE(idle.handles.stop_requested->load());
  EXPECT_TRUE(busy.ended());
  EXPECT_TRUE(idle.ended());
  EXPECT_TRUE(group_gone(busy.pid));
  EXPECT_TRUE(group_gone(idle.pid));
}

TEST(Registry, AnIdleAgentIsRetiredForANewOneAndABusyOneIsNeverReplaced) {
  Runner runner(short_delays());
  FakeAgent idle(script::kEcho);
  ASSERT_TRUE(idle.enter(runner, "t", AgentKind::Claude, true));
  FakeAgent next(script::kEcho);
  // The thread id is the same, so the registration itself has to retire the idle agent before it
  // enters the new one.
  ASSERT_TRUE(next.enter(runner, "t"));
  auto retired = idle.ended();
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->signal(), SIGTERM);
  EXPECT_TRUE(idle.handles.stop_requested->load());
  // By now the retired agent's turn has ended, after the new entry took its place. Removing an
  // entry by thread id alone at the end of a turn would drop the new agent here.
  EXPECT_TRUE(runner.is_running("t")) << "the retired agent's end leaves the new entry alone";

  FakeAgent third(script::kEcho);
  auto refused = third.enter(runner, "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This chat's agent is still working on a reply; stop it before starting another");
  // Read without waiting through `ended()`: the refusing registration must have reaped the process
  // before it returned.
  ASSERT_TRUE(third.child.exit_status()) << "the refused process was killed and reaped";
  EXPECT_EQ(third.child.exit_status()->signal(), SIGKILL);
  EXPECT_TRUE(group_gone(third.pid));
  EXPECT_FALSE(next.handles.stop_requested->load());
  {
    // Held for this block only, because `cancel` below takes `turns` itself.
    auto locked_turns = runner.turns.lock();
    // The same `ended` handle shows that the entry still belongs to `next` and was not overwritten
    // by the refused start.
    EXPECT_EQ(locked_turns->at("t").ended, next.handles.ended);
  }
  runner.cancel("t");
  EXPECT_TRUE(next.ended());
  EXPECT_TRUE(group_gone(next.pid));
}

// ---- stopping ---------------------------------------------------------------------------------

TEST(Cancel, WritesTheStopLineWaitsThenTerminatesAndStopsTheScope) {
  FakeSystemctl systemctl;
  // The agent has to read the stop line and echo it before SIGTERM arrives, so this test takes the
  // echo delays instead of the short ones.
  Runner runner(testing::echo_delays());
  FakeAgent agent(script::kEcho);
  ASSERT_TRUE(agent.enter(runner, "t", AgentKind::Codex, false, std::string(kScope)));
  ASSERT_TRUE(agent.saw("ready"));
  auto start = std::chrono::steady_clock::now();
  runner.cancel("t", "pause-line");
  EXPECT_TRUE(agent.handles.stop_requested->load());
  auto status = agent.ended();
  ASSERT_TRUE(status);
  // Only a lower bound is checked: a loaded machine may take longer, but a shorter time would mean
  // that the wait after the line was skipped.
  EXPECT_GE(std::chrono::steady_clock::now() - start, testing::echo_delays().stop_line)
      << "the agent had its time to read the line";
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_EQ(agent.lines(), (std::vector<std::string>{"ready", "pause-line"}));
  EXPECT_TRUE(systemctl.recorded(kScopeStop));
  EXPECT_FALSE(entered(runner, "t")) << "the end of the turn removed it";
  EXPECT_TRUE(group_gone(agent.pid));
}

TEST(Cancel, AnAgentIgnoringTermIsKilledAfterTheGrace) {
  Runner runner(short_delays());
  FakeAgent agent(script::kIgnoresTerm);
  ASSERT_TRUE(agent.enter(runner, "t"));
  // Without this wait SIGTERM could arrive before the script has begun to ignore it, and the agent
  // would end by SIGTERM instead of SIGKILL.
  ASSERT_TRUE(agent.saw("ready"));
  auto start = std::chrono::steady_clock::now();
  runner.cancel("t");
  auto status = agent.ended();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, short_delays().kill_grace);
  EXPECT_TRUE(group_gone(agent.pid));
}

TEST(Interrupt, ASettledInterruptSendsNoSignalAndStopsNoScope) {
  FakeSystemctl systemctl;
  Runner runner(testing::echo_delays(), every_line());
  FakeAgent agent(script::kEcho);
  ASSERT_TRUE(agent.enter(runner, "t", AgentKind::Claude, false, std::string(kScope)));
  ASSERT_TRUE(agent.saw("ready"));
  // From here the runner's wait passes only when the test moves the clock, so the interrupt limit
  // cannot run out before the test has marked the interrupt as settled.
  clock::testing::Manual time;
  runner.interrupt("t", std::nullopt, "goal-line");
  EXPECT_EQ(agent.handles.interrupts->requested.load(), 1u);
  EXPECT_TRUE(agent.handles.stop_requested->load());
  ASSERT_TRUE(time.wait_for_sleepers(1)) << "nothing waits for the interrupt to settle";
  // The output reader sees the reply end.
  agent.handles.interrupts->settled.store(agent.handles.interrupts->requested.load());
  ASSERT_TRUE(agent.saw("interrupt-line"));
  // The caller's line goes first and the interrupt second. The "pause-line" that `every_line`
  // could build is absent: the runner writes the line it was handed and adds no pause of its own.
  EXPECT_EQ(agent.lines(), (std::vector<std::string>{"ready", "goal-line", "interrupt-line"}));
  time.run_until_idle();
  EXPECT_EQ(time.sleepers(), 0u) << "a stop is still on its way";
  // A zero wait, since the group is expected to be alive: any longer wait would only be spent in
  // full.
  EXPECT_FALSE(group_gone(agent.pid, 0ms)) << "a signal reached the agent";
  EXPECT_TRUE(systemctl.calls().empty());
  // No line is passed, so there is no stop-line delay to sit out while the manual clock is still
  // in force.
  runner.cancel("t");
  EXPECT_TRUE(agent.ended());
  EXPECT_TRUE(systemctl.recorded(kScopeStop));  // the hard stop does stop the scope
  EXPECT_TRUE(group_gone(agent.pid));
}

TEST(Interrupt, AnUnsettledInterruptTerminatesTheGroupAndStopsTheScope) {
  FakeSystemctl systemctl;
  Runner runner(testing::echo_delays(), every_line());
  FakeAgent agent(script::kEcho);
  ASSERT_TRUE(agent.enter(runner, "t", AgentKind::Codex, false, std::string(kScope)));
  // A Codex interrupt needs the conversation and the agent's turn id. Without this id the runner
  // would fall back to the hard stop and never write the interrupt line.
  agent.handles.agent_turn_id->with([](auto& id) { id = "turn-1"; });
  ASSERT_TRUE(agent.saw("ready"));
  auto start = std::chrono::steady_clock::now();
  runner.interrupt("t", "conversation-1");
  ASSERT_TRUE(agent.saw("interrupt-line"));
  auto status = agent.ended();
  ASSERT_TRUE(status);
  EXPECT_GE(std::chrono::steady_clock::now() - start, testing::echo_delays().interrupt_limit);
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_TRUE(systemctl.recorded(kScopeStop));
  EXPECT_TRUE(group_gone(agent.pid));
}

TEST(Interrupt, AFailedInterruptWriteTerminatesAtOnce) {
  StopDelays delays = short_delays();
  // Deliberately longer than the 15 s allowed for the end below, so an agent that was ended only
  // after the full interrupt limit fails the test.
  delays.interrupt_limit = 20s;
  Runner runner(delays, every_line());
  FakeAgent agent(script::kClosesInput);
  ASSERT_TRUE(agent.enter(runner, "t"));
  ASSERT_TRUE(agent.saw("ready"));
  // "ready" does not prove that the input is closed yet. Writing until a write fails makes sure
  // that the interrupt's own write fails as well.
  ASSERT_TRUE(system::testing::eventually([&] { return !process::write_line(*agent.handles.input, "x"); }))
      << "the agent never closed its input";
  runner.interrupt("t", std::nullopt);
  auto status = agent.ended(15s);
  ASSERT_TRUE(status) << "terminated without waiting for the interrupt limit";
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_TRUE(group_gone(agent.pid));
}

// Writes back every line it reads and says when its input ends, then waits to be ended.
constexpr std::string_view kTellsTheEndOfInput =
    "echo ready\nwhile IFS= read -r l; do echo \"$l\"; done\necho input-closed\nexec sleep 1000";

TEST(Interrupt, KindsWithoutAnInterruptAndIdleAgentsAreStoppedHard) {
  struct Case {
    AgentKind kind;
    bool idle;
    // The built-in agent takes the end of its input as the stop and is given the time to act on it.
    bool sees_the_end = false;
  } cases[] = {
      {AgentKind::Claude, true},   {AgentKind::Antigravity, false}, {AgentKind::OpenCode, false},
      {AgentKind::Api, false, true},
      {AgentKind::Codex, false},  // its turn is not known yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // A new runner for each case, since they all use the thread id "t".
    Runner runner(testing::echo_delays(), every_line());
    FakeAgent agent(kTellsTheEndOfInput);
    ASSERT_TRUE(agent.enter(runner, "t", c.kind, c.idle));
    ASSERT_TRUE(agent.saw("ready"));
    // The conversation id is given in every case, so the Codex case lacks nothing but the agent's
    // turn id.
    runner.interrupt("t", "conversation-1");
    auto status = agent.ended();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGTERM);
    std::vector<std::string> expected{"ready"};
    if (c.sees_the_end) expected.push_back("input-closed");
    // `every_line` offers an interrupt for every kind, so its absence here is the runner's
    // decision and not a missing builder.
    EXPECT_EQ(agent.lines(), expected) << "no interrupt line was written";
    if (c.sees_the_end) {
      EXPECT_FALSE(process::write_line(*agent.handles.input, "late")) << "the input is closed for good";
    }
    // A hard stop must not count as a requested interrupt, as nothing would ever settle it.
    EXPECT_EQ(agent.handles.interrupts->requested.load(), 0u);
    EXPECT_TRUE(group_gone(agent.pid));
  }
}

// ---- the compaction window of a running turn ---------------------------------------------------

TEST(CompactWindow, OnlyARunningBuiltInAgentTurnIsToldTheWindow) {
  // `written` holds the lines expected between "ready" and "mark". A window of 0 is a value and is
  // sent, while an absent window sends nothing.
  struct Case {
    const char* name;
    AgentKind kind;
    bool idle;
    std::optional<uint64_t> window;
    std::vector<std::string> written;
  } cases[] = {
      {"running", AgentKind::Api, false, 64000, {R"({"type":"compactWindow","window":64000})"}},
      {"no cap", AgentKind::Api, false, 0, {R"({"type":"compactWindow","window":0})"}},
      {"no window", AgentKind::Api, false, std::nullopt, {}},
      {"idle", AgentKind::Api, true, 64000, {}},
      {"another kind", AgentKind::OpenCode, false, 64000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner(short_delays());
    FakeAgent agent(script::kEcho);
    ASSERT_TRUE(agent.enter(runner, "t", c.kind, c.idle));
    ASSERT_TRUE(agent.saw("ready"));
    runner.set_compact_window("t", c.window);
    // A thread without an entry: the call must do nothing, and its 1000 must not turn up in the
    // lines of "t".
    runner.set_compact_window("other-thread", 1000);
    // Lines reach the agent in the order written: once the mark is back, nothing else is coming.
    ASSERT_TRUE(process::write_line(*agent.handles.input, "mark"));
    ASSERT_TRUE(agent.saw("mark"));
    std::vector<std::string> expected{"ready"};
    // For "no cap" this gives ready, the line with window 0, mark; for "idle" just ready and mark.
    expected.insert(expected.end(), c.written.begin(), c.written.end());
    expected.push_back("mark");
    EXPECT_EQ(agent.lines(), expected);
    runner.cancel("t");
    EXPECT_TRUE(agent.ended());
  }
}

TEST(RetireIdle, MarksABusyAgentAndRemovesAnIdleOneAtOnce) {
  Runner runner(short_delays());
  // The idle agent ignores SIGTERM, so it lives on until the kill. That lets the checks below tell
  // removing the entry at once from removing it when the process ends.
  FakeAgent busy(script::kEcho), idle(script::kIgnoresTerm);
  ASSERT_TRUE(busy.enter(runner, "busy"));
  ASSERT_TRUE(idle.enter(runner, "idle", AgentKind::Codex, true));
  ASSERT_TRUE(idle.saw("ready"));
  runner.retire_all_idle();
  EXPECT_FALSE(entered(runner, "idle"));
  EXPECT_FALSE(runner.is_running("idle"));
  EXPECT_TRUE(idle.handles.stop_requested->load());
  {
    auto locked_turns = runner.turns.lock();
    ASSERT_TRUE(locked_turns->contains("busy"));
    EXPECT_TRUE(locked_turns->at("busy").retiring);
  }
  EXPECT_FALSE(busy.handles.stop_requested->load());
  auto retired = idle.ended();
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->signal(), SIGKILL) << "it ignored SIGTERM";
  // An empty result after 200 ms means that the process is still running; retiring only marked its
  // entry.
  EXPECT_FALSE(busy.ended(200ms)) << "the busy reply goes on";
  runner.retire_idle("none");
  runner.cancel("busy");
  EXPECT_TRUE(busy.ended());
  EXPECT_TRUE(group_gone(busy.pid));
  EXPECT_TRUE(group_gone(idle.pid));
}

TEST(StopAll, WaitsTheGraceAndKillsOnlyTheAgentThatIgnoredTerm) {
  Runner runner(short_delays());
  FakeAgent polite(script::kGrandchildren), stubborn(script::kIgnoresTerm);
  ASSERT_TRUE(polite.enter(runner, "a"));
  ASSERT_TRUE(stubborn.enter(runner, "b", AgentKind::Codex));
  ASSERT_TRUE(polite.saw("ready"));
  ASSERT_TRUE(stubborn.saw("ready"));
  auto start = std::chrono::steady_clock::now();
  runner.stop_all();
  // The grace is used up because of the stubborn agent alone; the polite one ends on SIGTERM.
  EXPECT_GE(std::chrono::steady_clock::now() - start, short_delays().exit_grace);
  auto a = polite.ended(), b = stubborn.ended();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->signal(), SIGTERM);
  EXPECT_EQ(b->signal(), SIGKILL);
  EXPECT_TRUE(group_gone(polite.pid));
  EXPECT_TRUE(group_gone(stubborn.pid));
}

TEST(StopAll, ReturnsAsSoonAsEveryAgentHasEnded) {
  // The grace is 20 s and the bound below 10 s, so the test passes only if `stop_all` looks again
  // every 10 ms and returns early. Delays not named here keep their defaults.
  Runner runner(StopDelays{.exit_grace = 20s, .poll = 10ms});
  FakeAgent agent(script::kEcho);
  ASSERT_TRUE(agent.enter(runner, "a"));
  ASSERT_TRUE(agent.saw("ready"));
  auto start = std::chrono::steady_clock::now();
  runner.stop_all();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(agent.ended());
  EXPECT_TRUE(group_gone(agent.pid));
}

// A start under way when every agent is stopped: the stop waits for it, and its agent, registered
// too late to be signalled, is ended by the registration.
TEST(StopAll, WaitsForAStartUnderWayWhoseAgentIsThenEnded) {
  Runner runner(StopDelays{.exit_grace = 20s, .poll = 10ms});
  auto claimed = Starting::claim(runner, "a");
  ASSERT_TRUE(claimed);
  // Moved into an optional so that the other thread can end the claim with `reset()`. The
  // moved-from object is left with a null runner, so the claim has one owner.
  std::optional<Starting> claim(std::move(*claimed));
  FakeAgent late(script::kEcho);
  Status entered_late;
  // Spins until `closed` is set, so that the registration surely comes after `stop_all` has begun.
  std::thread start([&] {
    while (!runner.closed.load()) std::this_thread::yield();
    entered_late = late.enter(runner, "a");
    // Released only after the registration has returned. The claim is what `stop_all` waits for;
    // dropped earlier, it could let `stop_all` return while the late agent is still alive.
    claim.reset();
  });
  runner.stop_all();
  // The join also makes it safe to read `entered_late`, which the other thread wrote without a
  // lock.
  start.join();
  ASSERT_FALSE(entered_late);
  EXPECT_EQ(entered_late.error(), "Quorbelin is closing, so no agent is started");
  EXPECT_FALSE(entered(runner, "a"));
  EXPECT_TRUE(group_gone(late.pid));
}

// ---- many threads on one registry -------------------------------------------------------------

TEST(Concurrency, WritesStopsRetiresAndStopAllRaceOnOneRegistry) {
  // The waits are a few milliseconds long so that stops finish while the workers are still busy,
  // and the 100 ms kill grace fits within the 300 ms exit grace.
  Runner runner(StopDelays{.stop_line = 5ms, .kill_grace = 100ms, .interrupt_limit = 50ms, .exit_grace = 300ms, .poll = 5ms},
                every_line());
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<FakeAgent>> agents;
  for (int i = 0; i < kThreads; ++i) {
    // t0 and t2 ignore SIGTERM and have to be killed, t1 and t3 end on it. Of these t2 is idle and
    // t3 is Codex, whose turn id is not set.
    agents.push_back(std::make_unique<FakeAgent>(i % 2 ? script::kEcho : script::kEchoIgnoringTerm));
    ASSERT_TRUE(agents.back()->enter(runner, "t" + std::to_string(i), i == 3 ? AgentKind::Codex : AgentKind::Claude,
                                     i == 2));
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w)
    workers.emplace_back([&, w] {
      // Seeded with the worker's number, so each worker draws the same operations on every run and
      // only their interleaving changes.
      std::mt19937 random(w);
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < 60; ++n) {
        std::string id = "t" + std::to_string(random() % kThreads);
        // Values 0 to 4 pick one operation each; 5, 6 and 7 all fall to the default, so about
        // three in eight operations are writes.
        switch (random() % 8) {
          case 0: runner.cancel(id, "stop"); break;
          case 1: runner.interrupt(id, "conversation"); break;
          case 2: runner.retire_idle(id); break;
          case 3: (void)runner.running(); (void)runner.is_running(id); (void)runner.attributions(); break;
          case 4: runner.stop_when_started(id); break;
          default: {  // steering-like writes through the runner's entry
            // Held across the write, so that no other thread can remove the entry while its input
            // is in use.
            auto locked_turns = runner.turns.lock();
            if (auto it = locked_turns->find(id); it != locked_turns->end())
              process::write_line(*it->second.input, "steer " + std::to_string(n));
          }
        }
      }
    });
  std::thread exiting([&] {
    while (!go.load()) std::this_thread::yield();
    // Gives the workers a head start, so that `stop_all` tends to arrive in the middle of their
    // operations.
    std::this_thread::sleep_for(20ms);
    runner.stop_all();
  });
  go.store(true);
  for (auto& t : workers) t.join();
  exiting.join();
  // Called again with no worker left: a repeated `stop_all` must return too, whatever the first
  // one already ended.
  runner.stop_all();
  for (auto& agent : agents) {
    EXPECT_TRUE(agent->ended());
    EXPECT_TRUE(group_gone(agent->pid));
  }
}

// ---- on a fake engine ---------------------------------------------------------------------------

// A start reaches the engine only through its context: it asks the context for the chat's folder
// before anything else, and a start that cannot have one leaves nothing behind and summons nobody.
TEST(RunnerWithoutAnEngine, AStartAsksTheContextForTheChatFolderAndLeavesNothingWithoutOne) {
  auto fake = testing::FakeEngine::open();
  ASSERT_TRUE(fake);
  auto context = testing::FakeEngine::context_of(fake);
  auto thread = threads::ops::make_thread({}, "New chat", 1);
  ASSERT_TRUE(thread);
  // The chat has to be in the store, or the start would fail with "Chat not found" and never ask
  // for the folder.
  ASSERT_TRUE(fake->store->insert_threads({*thread}));
  fake->calls.no_folders = true;

  auto started = fake->runner.start_turn(context, {.thread_id = thread->id, .text = "hi"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), thread->id + " is not a chat id");
  // The whole list is compared, so a call to the context before or after the folder request fails
  // the test.
  EXPECT_EQ(fake->calls.calls(), std::vector<std::string>{"chat_folder " + thread->id});
  EXPECT_FALSE(fake->runner.is_starting(thread->id));
  EXPECT_FALSE(entered(fake->runner, thread->id));
  EXPECT_TRUE(fake->seen->of<output::events::MessageStarted>(thread->id).empty());

  EXPECT_EQ(fake->runner.start_turn(context, {.thread_id = "no-such-chat", .text = "hi"}).error(), "Chat not found");
}

// A hook request and a secret request of a thread that runs no turn are refused from the context's
// store and runner alone.
TEST(RunnerWithoutAnEngine, RequestsOfAThreadWithoutATurnAreRefused) {
  auto fake = testing::FakeEngine::open();
  ASSERT_TRUE(fake);
  auto context = testing::FakeEngine::context_of(fake);
  Json hook = {{"thread", "t1"}, {"kind", "command"}, {"resources", {{"commands", {"make"}}}}};
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(fake->runner.hook_request(*context, hook), (Json{{"deny", "This turn is no longer running"}}));
  // The empty braces pass an empty stop query, which cannot be called, so the refusal has to come
  // without asking it.
  auto secret = fake->runner.request_secret(*context, "t1", Json{{"label", "key"}}, {});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error(), "This turn is no longer running");
  // Neither request may have asked the engine for anything on its way to the refusal.
  EXPECT_TRUE(fake->calls.calls().empty());
}

}  // namespace
}  // namespace quorbelin::orchestration
