// Subagent chats on an engine opened in temporary folders, and the runner's stops and background
// requests for a reply's subagents, written to fake agent processes.
#include "orchestration/tasks/subagents.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/test_engine.h"
#include "orchestration/runner.h"
#include "orchestration/turn/test_agents.h"
#include "persistence/database.h"
#include "system/test_support.h"

namespace quorbelin::orchestration::tasks::subagents {
namespace {

using namespace std::chrono_literals;
using orchestration::testing::FakeAgent;
namespace script = orchestration::testing::script;
using output::events::AgentEventEnvelope;
using output::events::ThreadCreated;
using threads::messages::MessageStatus;
using threads::messages::Role;
using threads::messages::SubAgent;
using threads::messages::ToolCall;
using threads::types::Thread;

// ---- the child chat ---------------------------------------------------------------------------

Thread full_parent() {
  // Besides the fields a child shares, this fills ones it must not inherit, such as effort,
  // session, goal and folder, with values other than their defaults. A field copied by mistake
  // then breaks the whole-thread comparison in the test below.
  Thread p;
  p.id = "parent-1";
  p.project_id = "project-1";
  p.title = "Parent";
  p.agent = AgentKind::Codex;
  p.model = "parent-model";
  p.access_mode = threads::types::AccessMode::Supervised;
  p.effort = "high";
  p.compact_window = 100000;
  p.chat_background = backgrounds::ChatBackground::preset("dunes");
  p.session_id = "session-1";
  p.goal = threads::types::Goal{.objective = "ship"};
  p.folder_id = "folder-1";
  p.archived_at = 5;
  p.plan_mode = true;
  p.slash_commands = {{"review", std::nullopt}};
  p.imported_from = "claude";
  p.context_pending = true;
  p.role = "reviewer";
  p.favorite = true;
  p.pinned = true;
  p.position = 7;
  return p;
}

TEST(ChildThread, TakesItsTitleAndPromptFromTheSubagentAndOnlyThePartsOfTheParentItShares) {
  // The SubAgent initialisers run kind, description, model, prompt. In the second row the empty
  // description sends the title on to the kind, "Explore", while the missing prompt falls back to
  // that same empty description and so is "".
  struct Case {
    SubAgent sub;
    std::string title;
    std::string prompt;
    std::string model;
  } cases[] = {
      {{"Explore", "Map the parser", std::nullopt, "Read parse.cpp"}, "Map the parser", "Read parse.cpp", "parent-model"},
      {{"Explore", "", "haiku", std::nullopt}, "Explore", "", "haiku"},
      {{"", "", std::nullopt, std::nullopt}, "Subagent", "", "parent-model"},
      {{"Plan", "Sketch it", std::nullopt, std::nullopt}, "Sketch it", "Sketch it", "parent-model"},
      {{"Plan", "Sketch it", std::nullopt, ""}, "Sketch it", "", "parent-model"},  // an empty prompt stays empty
  };
  Thread parent = full_parent();
  for (const auto& c : cases) {
    ToolCall tool{.id = "tool-1", .name = "Task", .subagent = c.sub};
    // A fixed time instead of the clock lets the timestamps be compared exactly.
    Thread child = child_thread(parent, tool, 1234);
    SCOPED_TRACE(c.title);
    EXPECT_EQ(child.title, c.title);
    EXPECT_EQ(child.model, c.model);
    ASSERT_EQ(child.messages.size(), 2u);
    const auto& prompt = *child.messages[0];
    const auto& reply = *child.messages[1];
    EXPECT_EQ(prompt.role, Role::User);
    EXPECT_EQ(prompt.text, c.prompt);
    EXPECT_EQ(prompt.status, MessageStatus::Complete);
    EXPECT_EQ(prompt.finished_at, 1234u);
    EXPECT_EQ(reply.role, Role::Assistant);
    EXPECT_EQ(reply.status, MessageStatus::Streaming);
    EXPECT_EQ(reply.text, "");
    EXPECT_EQ(reply.finished_at, std::nullopt);
    EXPECT_NE(prompt.id, reply.id);

    // Every field but those the child takes from its parent or its own making is left empty.
    Thread expected;
    // The id is random, so it is taken from the child itself, and so are the messages, whose
    // roles, texts and states are checked above. The other values are spelled out or come from the
    // parent.
    expected.id = child.id;
    expected.title = c.title;
    expected.project_id = "project-1";
    expected.agent = AgentKind::Codex;
    expected.model = c.model;
    expected.access_mode = threads::types::AccessMode::Supervised;
    expected.chat_background = parent.chat_background;
    expected.parent = threads::types::ThreadParent{"parent-1", "tool-1"};
    expected.created_at = 1234;
    expected.messages = child.messages;
    EXPECT_EQ(child, expected);
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(child.id.size(), 36u);
    EXPECT_NE(child.id, parent.id);
  }
}

// Runs open_child against a real engine and store, and records what the engine emits. The member
// order matters: the initialiser of engine_ copies mutex_ and events_ into its callback, so both
// must be declared before it.
class SubagentChats : public ::testing::Test {
 protected:
  // Stores a parent thread and points turn_ at it. Only the thread id and the engine are filled
  // in, because open_child reads nothing else from the turn.
  void SetUp() override {
    ASSERT_TRUE(engine_->server);
    auto parent = engine_->server->create_thread({.agent = AgentKind::Claude, .model = "sonnet"});
    ASSERT_TRUE(parent) << parent.error();
    turn_.thread_id = parent->id;
    turn_.engine = engine_->server->engine_context();
  }
  // Returns a copy made under the lock, so a test can look through the events while the callback
  // is free to add more.
  std::vector<AgentEventEnvelope> emitted() {
    std::lock_guard lock(*mutex_);
    return *events_;
  }
  // Opens a second connection to the engine's own database file and adds a trigger that aborts
  // each insert into the threads table. The parent must be stored before this is called, and the
  // word 'refused' is what the test later looks for in the log.
  void refuse_new_threads() {
    SQLite::Database db(engine_->dir / "data" / persistence::kDatabaseFile, SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON threads BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }

  // The mutex and the event list are held by shared pointers, which the callback copies, so they
  // live as long as the callback does.
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<AgentEventEnvelope>> events_ = std::make_shared<std::vector<AgentEventEnvelope>>();
  std::unique_ptr<quorbelin::testing::TestEngine> engine_ =
      std::make_unique<quorbelin::testing::TestEngine>([m = mutex_, e = events_](AgentEventEnvelope envelope) {
        std::lock_guard lock(*m);
        e->push_back(std::move(envelope));
      });
  Turn turn_;
};

TEST_F(SubagentChats, ASubagentsChatIsStoredAndAnnounced) {
  ToolCall tool{.id = "tool-1", .name = "Task", .subagent = SubAgent{"Explore", "Map the parser", std::nullopt, "Go"}};
  auto opened = open_child(turn_, tool);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->has_text);
  auto stored = engine_->server->thread(opened->thread_id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->title, "Map the parser");
  EXPECT_EQ(stored->model, "sonnet");
  EXPECT_EQ(stored->parent, (threads::types::ThreadParent{turn_.thread_id, "tool-1"}));
  ASSERT_EQ(stored->messages.size(), 2u);
  // The second message is the reply, and its id must be the one handed back, since the subagent's
  // output is routed by it.
  EXPECT_EQ(stored->messages[1]->id, opened->message_id);

  auto events = emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].thread_id, opened->thread_id);
  // get_if gives null when the event is of another type, so the assertion has to come before
  // created is used.
  auto* created = std::get_if<ThreadCreated>(&events[0].event);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->thread.id, opened->thread_id);
  EXPECT_EQ(created->thread.messages.size(), 2u);

  // No subagent, or no parent thread: no chat.
  EXPECT_EQ(open_child(turn_, ToolCall{.id = "tool-2", .name = "Bash"}), std::nullopt);
  // The same tool call opened a chat above, so the unknown thread id alone accounts for the
  // refusal here.
  Turn gone = turn_;
  gone.thread_id = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(open_child(gone, tool), std::nullopt);
  // Still the one event from the first call: neither refused call announced anything.
  EXPECT_EQ(emitted().size(), 1u);
}

TEST_F(SubagentChats, AChatTheStoreRefusesIsLoggedOnceAndNotAnnounced) {
  size_t threads_before = engine_->server->list_threads().size();
  // The trigger goes in after SetUp has stored the parent, so the lookup of the parent succeeds
  // and the failure comes from the insert of the child.
  refuse_new_threads();
  system::testing::capture_logs();
  ToolCall tool{.id = "tool-1", .name = "Task", .subagent = SubAgent{"Explore", "", std::nullopt, std::nullopt}};
  EXPECT_EQ(open_child(turn_, tool), std::nullopt);
  std::vector<system::testing::LogLine> warnings;
  for (auto& line : system::testing::captured_logs())
    if (line.level == logging::LogLevel::Warning) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quorbelin_server::orchestration::tasks::subagents");
  EXPECT_TRUE(warnings[0].message.starts_with("failed to save a subagent's thread: ")) << warnings[0].message;
  EXPECT_NE(warnings[0].message.find("refused"), std::string::npos) << warnings[0].message;
  EXPECT_TRUE(emitted().empty());
  // A refused insert must not leave the child in the engine's list of threads either.
  EXPECT_EQ(engine_->server->list_threads().size(), threads_before);
}

// ---- stopping a subagent and moving subagents to the background -------------------------------

class ReplySubagents : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUORBELIN_LOGIN_ENV", "1", 1); }

  // Varies only the wait for acknowledgements; the other delays stay at the short test values.
  static StopDelays delays(std::chrono::milliseconds ack_wait) {
    StopDelays d = orchestration::testing::short_delays();
    d.ack_wait = ack_wait;
    return d;
  }
  // Plays the output reader's part for acknowledgements: each background request the agent writes
  // back is acknowledged under its request id.
  static std::jthread acknowledger(FakeAgent& agent) {
    // The thread holds the agent by reference, so the agent must outlive it. A caller that
    // declares the returned jthread after the agent gets this for free: the jthread is destroyed
    // first, which requests the stop and joins.
    return std::jthread([&agent](std::stop_token stop) {
      size_t seen = 0;
      while (!stop.stop_requested()) {
        auto lines = agent.lines();
        // seen lives outside the polling loop and moves on even for skipped lines such as "ready",
        // so each line is looked at once. A waiter must therefore be filed before its request is
        // echoed, or the acknowledgement is lost.
        for (; seen < lines.size(); ++seen) {
          auto line = json::parse(lines[seen]);
          if (!line || !line->is_object() || !line->contains("request_id")) continue;
          std::string id = (*line)["request_id"].get<std::string>();
          // The promise is moved out and its entry erased under the lock, but fulfilled only after
          // the lock is released, so the woken thread does not find the map still locked here.
          std::optional<std::promise<void>> waiter;
          agent.handles.ack_waiters->with([&](auto& waiters) {
            if (auto w = waiters.find(id); w != waiters.end()) {
              waiter = std::move(w->second);
              waiters.erase(w);
            }
          });
          if (waiter) waiter->set_value();
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  // The JSON lines the agent wrote back, once there are at least `n`.
  static std::vector<Json> requests(FakeAgent& agent, size_t n = 0) {
    std::vector<Json> out;
    // Each try starts from an empty list, or lines from an earlier try would be counted twice. A
    // timeout is recorded without ending the test, so callers assert the size before they index
    // the result.
    EXPECT_TRUE(system::testing::eventually([&] {
      out.clear();
      for (const auto& line : agent.lines())
        if (auto v = json::parse(line); v && v->is_object()) out.push_back(*v);
      return out.size() >= n;
    })) << "the agent wrote back " << out.size() << " of " << n << " requests";
    return out;
  }
  static Json without_id(Json line) {
    // Request ids differ from run to run, so they are removed before the text is compared. The
    // line is taken by value, which leaves the caller's copy with its id for later checks.
    line.erase("request_id");
    return line;
  }
};

TEST_F(ReplySubagents, StoppingSaysWhyItCannot) {
  Runner runner(delays(500ms));
  system::testing::TempDir root;
  jobs::Origin origin{"t-job", "reply-1", "tool-job", root.path().string()};
  // Events are dropped, as this test looks only at what the calls return.
  auto publish = [](std::string_view, output::events::AgentEvent) {};
  // The command would run for 30 seconds in the background, so it is still going when the stop
  // below arrives.
  ASSERT_TRUE(runner.jobs.call(publish, origin, "bash", {{"command", "sleep 30"}, {"run_in_background", true}}, nullptr));

  // A background job of the tool call is stopped whether or not a turn runs.
  EXPECT_TRUE(runner.stop_subagent("t-job", "tool-job"));
  // Waits for the stopped job to end, so that the next stop meets a finished job and does not race
  // with it.
  ASSERT_TRUE(runner.jobs.call(publish, origin, "job_output", {{"job_id", 1}, {"wait", true}}, nullptr));
  FakeAgent job_turn(script::kEcho);
  // A turn now runs in the job's thread, yet the answer is still about the finished command and
  // not about a subagent.
  ASSERT_TRUE(job_turn.enter(runner, "t-job"));
  EXPECT_EQ(runner.stop_subagent("t-job", "tool-job").error(), "This command has already finished");

  EXPECT_EQ(runner.stop_subagent("t-none", "tool-1").error(), "This turn is no longer running");

  FakeAgent claude(script::kEcho), codex(script::kEcho), closed(script::kEcho);
  ASSERT_TRUE(claude.enter(runner, "t-claude"));
  ASSERT_TRUE(codex.enter(runner, "t-codex", AgentKind::Codex));
  ASSERT_TRUE(closed.enter(runner, "t-closed"));
  // Waits for the first line, because the agent's whole output is compared with just "ready"
  // further down.
  ASSERT_TRUE(codex.saw("ready"));
  // All three turns get the same task entry, so the different answers below come from the agent
  // kind or the closed input, not from a missing task.
  for (auto* agent : {&claude, &codex, &closed})
    agent->handles.subagent_tasks->with([](auto& tasks) { tasks["tool-1"] = "task-9"; });
  // Empties the input slot while the turn stays entered, which leaves the runner nothing to write
  // to.
  closed.handles.input->with([](auto& slot) { slot.reset(); });

  EXPECT_EQ(runner.stop_subagent("t-claude", "tool-2").error(), "This subagent can't be stopped")
      << "no task reported for the call yet";
  EXPECT_EQ(runner.stop_subagent("t-codex", "tool-1").error(), "This subagent can't be stopped");
  EXPECT_EQ(runner.stop_subagent("t-closed", "tool-1").error(), "This turn no longer accepts input");
  ASSERT_TRUE(runner.stop_subagent("t-claude", "tool-1"));
  auto sent = requests(claude, 1);
  ASSERT_EQ(sent.size(), 1u);
  // The request names "task-9", the task filed under "tool-1", and not the id of the tool call.
  EXPECT_EQ(without_id(sent[0]).dump(), R"({"request":{"subtype":"stop_task","task_id":"task-9"},"type":"control_request"})");
  EXPECT_EQ(sent[0]["request_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(codex.lines(), std::vector<std::string>{"ready"});
  runner.stop_all();
}

TEST_F(ReplySubagents, MovingToTheBackgroundReturnsOnTheLastAcknowledgement) {
  // The wait is 5 seconds and the limit below is 4, so returning in time means that the
  // acknowledgements ended the wait.
  Runner runner(delays(5000ms));
  FakeAgent agent(script::kEcho);
  ASSERT_TRUE(agent.enter(runner, "t"));
  ASSERT_TRUE(agent.saw("ready"));
  // Must be running before the call below, which blocks until the acknowledgements arrive or the
  // wait is over.
  auto acks = acknowledger(agent);
  auto start = std::chrono::steady_clock::now();
  runner.background_subagents("t", {"tool-1", "tool-2"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "it did not wait out the acknowledgement time";
  auto sent = requests(agent, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(without_id(sent[0]).dump(),
            R"({"request":{"subtype":"background_tasks","tool_use_id":"tool-1"},"type":"control_request"})");
  EXPECT_EQ(without_id(sent[1]).dump(),
            R"({"request":{"subtype":"background_tasks","tool_use_id":"tool-2"},"type":"control_request"})");
  // Each request has an id of its own, so one acknowledgement cannot answer for both.
  EXPECT_NE(sent[0]["request_id"], sent[1]["request_id"]);
  // The acknowledger erases each entry it answers, so an empty map means that both requests were
  // matched.
  EXPECT_TRUE(agent.handles.ack_waiters->with([](auto& w) { return w.empty(); }));
  runner.stop_all();
}

TEST_F(ReplySubagents, MovingToTheBackgroundGivesUpAfterTheWaitWithoutAnAnswer) {
  // No acknowledger runs in this test, so only the 600 ms limit can end the wait.
  Runner runner(delays(600ms));
  FakeAgent agent(script::kEcho);
  ASSERT_TRUE(agent.enter(runner, "t"));
  auto start = std::chrono::steady_clock::now();
  runner.background_subagents("t", {"tool-1", "tool-2"});
  auto took = std::chrono::steady_clock::now() - start;
  // Leaves 50 ms of slack below the configured wait.
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 3s) << "one shared wait, not one per request";
  // The requests stay filed: a late acknowledgement finds its entry.
  EXPECT_EQ(agent.handles.ack_waiters->with([](auto& w) { return w.size(); }), 2u);
  runner.stop_all();
}

TEST_F(ReplySubagents, MovingToTheBackgroundWritesNothingForOtherTurns) {
  Runner runner(delays(5000ms));
  FakeAgent codex(script::kEcho), stopped(script::kEcho);
  ASSERT_TRUE(codex.enter(runner, "codex", AgentKind::Codex));
  ASSERT_TRUE(stopped.enter(runner, "stopped"));
  ASSERT_TRUE(codex.saw("ready"));
  ASSERT_TRUE(stopped.saw("ready"));
  // Sets the flag directly and not through the runner, so the turn is still entered but already
  // marked as stopping.
  stopped.handles.stop_requested->store(true);
  auto start = std::chrono::steady_clock::now();
  // Four reasons to write nothing, one per call: another kind of agent, a turn being stopped, a
  // thread without a turn, and an empty list of tool calls.
  runner.background_subagents("codex", {"tool-1"});
  runner.background_subagents("stopped", {"tool-1"});
  runner.background_subagents("none", {"tool-1"});
  runner.background_subagents("stopped", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "a call waited out the acknowledgement time";
  // A waiter filed without a request would never be answered, so the maps must stay empty too.
  EXPECT_TRUE(codex.handles.ack_waiters->with([](auto& w) { return w.empty(); }));
  EXPECT_TRUE(stopped.handles.ack_waiters->with([](auto& w) { return w.empty(); }));
  runner.stop_all();
  // The script echoes what it is sent, so a request written by one of the calls above would show
  // up as a line after "ready".
  EXPECT_EQ(codex.lines(), std::vector<std::string>{"ready"});
  EXPECT_EQ(stopped.lines(), std::vector<std::string>{"ready"});
}

}  // namespace
}  // namespace quorbelin::orchestration::tasks::subagents
