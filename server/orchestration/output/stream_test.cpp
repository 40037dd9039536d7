#include "orchestration/output/stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/record.h"
#include "logging/thread_log.h"
#include "orchestration/output/usage.h"
#include "persistence/store.h"
#include "persistence/test_support.h"
#include "persistence/threads.h"

namespace quorbelin::orchestration::output::stream {
namespace {

using namespace events;
using persistence::Store;
using threads::messages::ApprovalStatus;
using threads::messages::CompactionPart;
using threads::messages::MessagePart;
using threads::messages::owned_parts;
using threads::messages::PlanStep;
using threads::messages::Role;
using threads::messages::Secret;
using threads::messages::StepStatus;
using threads::messages::TextPart;
using threads::messages::ThinkingPart;
using threads::messages::ToolPart;

namespace msg = threads::messages;

constexpr uint64_t kNow = 1'000'000;

Message reply(std::string id = "r1") {
  Message m;
  m.id = std::move(id);
  m.role = Role::Assistant;
  m.status = MessageStatus::Streaming;
  m.created_at = 1;
  return m;
}

ToolCall tool(std::string id, StepStatus status = StepStatus::Running) {
  return ToolCall{.id = std::move(id), .name = "Bash", .summary = "ls", .status = status};
}

Thread thread_with(std::vector<Message> messages) {
  Thread t;
  t.id = "3c1b6f43-7a59-4c57-9d7d-2f4c0e6a1b90";
  t.title = "Chat";
  for (auto& m : messages) t.messages.emplace_back(std::move(m));
  return t;
}

const Message& only(const Thread& t) { return *t.messages.back(); }

// ---- the effects of events ----------------------------------------------------------------------

TEST(Apply, EventsChangeTheThreadAndItsMessagesAsTheReplyStreamedIn) {
  struct Case {
    std::string name;
    std::vector<AgentEvent> events;
    std::function<void(const Thread&)> check;
  };
  Approval pending{.id = "a1", .title = "t", .detail = "d", .secret = Secret{}};
  const std::vector<Case> cases = {
      {"text pieces and a tool",
       {TextDelta{"r1", "Hel"}, TextDelta{"r1", "lo"}, ToolStarted{"r1", tool("t1")}},
       [](const Thread& t) {
         EXPECT_EQ(only(t).text, "Hello");
         EXPECT_EQ(owned_parts(only(t)), (std::vector<MessagePart>{TextPart{"Hello"}, ToolPart{"t1"}}));
         EXPECT_EQ(only(t).tools, std::vector<ToolCall>{tool("t1")});
       }},
      {"thinking then text",
       {Thinking{"r1", "hm", 10, std::nullopt}, Thinking{"r1", "m", 99, std::nullopt}, TextDelta{"r1", "ok"}},
       [](const Thread& t) {
         EXPECT_EQ(owned_parts(only(t)), (std::vector<MessagePart>{ThinkingPart{"hmm", 10, kNow}, TextPart{"ok"}}));
         EXPECT_EQ(only(t).text, "ok");
       }},
      {"compacting twice",
       {Compacting{"r1"}, Compacting{"r1"}, Compacted{"r1", "sum"}},
       [](const Thread& t) { EXPECT_EQ(only(t).parts, (std::vector<MessagePart>{CompactionPart{"sum"}})); }},
      {"compacted alone", {Compacted{"r1", "sum"}}, [](const Thread& t) { EXPECT_TRUE(only(t).parts.empty()); }},
      {"a cancelled turn closes what the reply left open",
       {ToolStarted{"r1", tool("run")}, ToolStarted{"r1", tool("wait", StepStatus::Pending)},
        ApprovalRequested{"r1", pending},
        PlanUpdated{"r1", {{"a", StepStatus::Running}, {"b", StepStatus::Done}}},
        TurnCompleted{"r1", MessageStatus::Cancelled, std::nullopt}},
       [](const Thread& t) {
         const Message& m = only(t);
         EXPECT_EQ(m.status, MessageStatus::Cancelled);
         EXPECT_EQ(m.finished_at, kNow);
         EXPECT_EQ(m.tools[0].status, StepStatus::Error);
         EXPECT_EQ(m.tools[0].ended_at, kNow);
         EXPECT_EQ(m.tools[1].status, StepStatus::Pending);
         EXPECT_EQ(m.approvals[0].status, ApprovalStatus::Denied);
         EXPECT_EQ(m.approvals[0].secret->status, SecretStatus::Cancelled);
         EXPECT_EQ(m.plan, (std::vector<PlanStep>{{"a", StepStatus::Pending}, {"b", StepStatus::Done}}));
       }},
      {"messageStarted twice", {MessageStarted{reply("r2")}, MessageStarted{reply("r2")}},
       [](const Thread& t) { EXPECT_EQ(t.messages.size(), 2u); }},
      {"an event for a message that is not there", {TextDelta{"nope", "x"}, ToolFinished{"r1", "nope", true, "x"}},
       [](const Thread& t) { EXPECT_EQ(only(t), reply()); }},
      {"the thread's own fields",
       {TitleUpdated{"New"}, RoleChanged{"rev"}, ModelChanged{"m"}, GoalUpdated{Goal{.objective = "g"}},
        MessageRemoved{"r1"}},
       [](const Thread& t) {
         EXPECT_EQ(t.title, "New");
         EXPECT_EQ(t.role, "rev");
         EXPECT_EQ(t.model, "m");
         EXPECT_EQ(t.goal->objective, "g");
         EXPECT_TRUE(t.messages.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Thread t = thread_with({reply()});
    for (const auto& e : c.events) apply(t, e, kNow);
    c.check(t);
  }
}

// The interface's applyAgentEvent (apps/web/src/threads/reducer.test.ts) reads the same file and
// must reach the same threads: how an event changes a thread is told once, for both sides.
TEST(Apply, TheSharedEventSequencesEndInTheThreadsTheInterfaceReachesToo) {
  const char* source = std::getenv("QUORBELIN_TEST_SOURCE");
  ASSERT_NE(source, nullptr) << "QUORBELIN_TEST_SOURCE names the source tree";
  std::ifstream in(std::filesystem::path(source) / "tests/fixtures/agent_events.json");
  std::stringstream text;
  text << in.rdbuf();
  auto fixture = json::parse(text.str());
  ASSERT_TRUE(fixture) << fixture.error();
  uint64_t now = (*fixture)["now"].get<uint64_t>();
  ASSERT_FALSE((*fixture)["cases"].empty());
  // The same keys and values, in any order (the file lists a thread's messages last, to read).
  auto unordered = [](const Json& value) { return nlohmann::json::parse(value.dump()); };
  for (const Json& c : (*fixture)["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto thread = json::from_value<Thread>(c["thread"]);
    ASSERT_TRUE(thread) << thread.error();
    EXPECT_EQ(unordered(json::to_value(*thread)), unordered(c["thread"]))
        << "the starting thread is written in full, as the engine writes it: " << json::to_value(*thread).dump();
    for (const Json& e : c["events"]) {
      auto event = from_json(e);
      ASSERT_TRUE(event) << event.error() << " in " << e.dump();
      apply(*thread, *event, now);
    }
    EXPECT_EQ(unordered(json::to_value(*thread)), unordered(c["expected"])) << "reached: " << json::to_value(*thread).dump();
  }
}

TEST(RecordRequest, ARequestReportedAgainAfterANewSegmentCountsOnceForItsFirstMessage) {
  std::vector<usage::Request> requests;
  EXPECT_EQ(usage::record_request(requests, "q1", {1, 0, 0, 2, 10}, true, "seg1"), "seg1");
  EXPECT_EQ(usage::record_request(requests, "q2", {5, 0, 0, 5, 0}, false, "seg2"), "seg2");
  EXPECT_EQ(usage::record_request(requests, "q1", {3, 1, 1, 4, 20}, false, "seg2"), "seg1");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (usage::Request{"q1", "seg1", {3, 1, 1, 4, 20}, true}));
}

// ---- publishing into the real store, chat log and callback ----------------------------------------

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::set_sink(warnings_);
    logging::thread_log::THREAD_LOG.init(dir_.path());
    logging::thread_log::THREAD_LOG.set_level(logging::LogLevel::Debug);
    reopen();
    Thread t = thread_with({reply()});
    thread_id_ = t.id;
    ASSERT_TRUE(store_->insert_threads({t}));
  }
  void TearDown() override { logging::set_sink(nullptr); }

  void reopen() {
    store_.reset();
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }

  // What the callback saw, and what the store and the chat log held at that moment.
  struct Seen {
    AgentEventEnvelope envelope;
    std::optional<Thread> stored;
    std::string chat_log;
  };

  Outlet outlet() { return {*store_, emit_}; }
  Status publish(AgentEvent e) { return stream::publish(outlet(), thread_id_, std::move(e)); }
  const Message& stored_reply() {
    cached_ = store_->thread(thread_id_);
    return **msg::find_message(cached_->messages, "r1");
  }

  // An SQL trigger on another connection makes the store's writes fail, until it is dropped.
  void fail_on(const std::string& when) {
    auto db = persistence::testing::raw(dir_ / persistence::kDatabaseFile);
    db.exec("CREATE TRIGGER injected " + when + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
  }
  void stop_failing() { persistence::testing::raw(dir_ / persistence::kDatabaseFile).exec("DROP TRIGGER injected"); }

  persistence::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::string thread_id_;
  std::optional<Thread> cached_;
  std::shared_ptr<persistence::testing::Warnings> warnings_ = std::make_shared<persistence::testing::Warnings>();
  std::vector<Seen> seen_;
  Emitter emit_ = [this](const AgentEventEnvelope& e) {
    auto report = logging::thread_log::THREAD_LOG.report(e.thread_id, "head");
    auto file = report->get();
    seen_.push_back({e, store_->thread(e.thread_id), file ? persistence::testing::read_file(*file) : file.error()});
  };
};

TEST_F(Publish, EachEventReachesTheStoreThenTheChatLogThenTheCallback) {
  ASSERT_TRUE(publish(FileTouched{"r1", "src/a.rs"}));
  ASSERT_TRUE(publish(ToolStarted{"r1", tool("t1")}));
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].envelope.thread_id, thread_id_);
  EXPECT_EQ(msg::find_message(seen_[0].stored->messages, "r1")->get().files, std::vector<std::string>{"src/a.rs"});
  EXPECT_NE(seen_[0].chat_log.find("file touched: src/a.rs"), std::string::npos) << seen_[0].chat_log;
  EXPECT_NE(seen_[1].chat_log.find("tool started: Bash t1"), std::string::npos) << seen_[1].chat_log;
  EXPECT_TRUE(warnings_->lines().empty());
}

TEST_F(Publish, AfterReopeningThePartsReadBackInStreamOrder) {
  StreamBuffers buffers;
  Reply to{outlet(), thread_id_, "r1"};
  stream_thinking(to, Thinking{"r1", "let me ", std::nullopt, std::nullopt}, buffers);
  stream_thinking(to, Thinking{"r1", "see", std::nullopt, std::nullopt}, buffers);
  stream_text(to, TextDelta{"r1", "Hel"}, buffers);
  stream_text(to, TextDelta{"r1", "lo"}, buffers);
  // Whoever publishes into the running reply saves both buffers first.
  save_thinking(to, buffers);
  save_only_text(to, buffers);
  ASSERT_TRUE(publish(ToolStarted{"r1", tool("t1")}));
  stream_text(to, TextDelta{"r1", "done"}, buffers);
  save_only_text(to, buffers);

  // Streamed pieces are emitted as they come, and only the tool start leaves a chat-log line.
  ASSERT_EQ(seen_.size(), 6u);
  const std::string& log = seen_.back().chat_log;
  EXPECT_EQ(log.find("[message r1]"), log.rfind("[message r1]")) << log;
  EXPECT_NE(log.find("tool started"), std::string::npos) << log;
  EXPECT_TRUE(buffers.text.empty() && buffers.thinking.empty());

  reopen();
  const Message& m = stored_reply();
  EXPECT_EQ(m.text, "Hellodone");
  ASSERT_EQ(m.parts.size(), 4u);
  const auto& thinking = std::get<ThinkingPart>(m.parts[0]);
  EXPECT_EQ(thinking.text, "let me see");
  EXPECT_EQ(thinking.started_at, buffers.thinking_started);
  EXPECT_GE(*thinking.ended_at, thinking.started_at);
  EXPECT_EQ(owned_parts(m)[1], MessagePart(TextPart{"Hello"}));
  EXPECT_EQ(m.parts[2], MessagePart(ToolPart{"t1"}));
  EXPECT_EQ(owned_parts(m)[3], MessagePart(TextPart{"done"}));
}

// A reply of mixed events reads back from the database as the store holds it after every event,
// both the whole conversation and the thread list's copy of its last message, while the calls of a
// tool event past the first are written one by one without rewriting the reply's row.
TEST_F(Publish, AReplyOfMixedEventsReadsBackAsHeldAfterEveryEvent) {
  auto db = persistence::testing::raw(dir_ / persistence::kDatabaseFile);
  db.exec("CREATE TABLE written (name TEXT);"
          "CREATE TRIGGER message_written AFTER UPDATE ON messages BEGIN INSERT INTO written VALUES ('m'); END;");
  auto without_tasks = [](Message m) {
    m.background_tasks.clear();  // never stored
    return m;
  };
  auto expect_read_back = [&](const std::string& after) {
    SCOPED_TRACE(after);
    Message held = without_tasks(stored_reply());
    auto loaded = persistence::threads::load_threads(db);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(*loaded->at(0).messages.back(), held);
    auto listed = persistence::threads::load_listed_messages(db);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed->at(thread_id_).back(), held);
  };
  auto rows_written = [&] {
    int64_t n = persistence::testing::scalar(db, "SELECT COUNT(*) FROM written");
    db.exec("DELETE FROM written");
    return n;
  };

  ToolCall sub = tool("t4");
  sub.subagent = msg::SubAgent{.kind = "explore", .description = "look around", .model = "small"};
  msg::BackgroundTask task{.tool_id = "t2", .kind = "shell", .description = "server", .status = msg::TaskStatus::Running};
  const std::vector<std::pair<std::string, AgentEvent>> events = {
      {"text", TextDelta{"r1", "Let me look. "}},
      {"open thinking", Thinking{"r1", "Checking the tree", 5, std::nullopt}},
      {"first tool", ToolStarted{"r1", tool("t1")}},
      {"its output", ToolFinished{"r1", "t1", false, std::string(3000, 'o')}},
      {"plan", PlanUpdated{"r1", {{"read", StepStatus::Done}, {"fix", StepStatus::Running}}}},
      {"more text", TextDelta{"r1", "Now the build. "}},
      {"second tool", ToolStarted{"r1", tool("t2")}},
      {"background task", BackgroundTaskStarted{"r1", task}},
      {"thinking again", Thinking{"r1", "Hm.", 7, std::nullopt}},
      {"a tool closes the thinking", ToolStarted{"r1", tool("t3")}},
      {"a tool without output", ToolFinished{"r1", "t3", false, std::nullopt}},
      {"proposed plan", PlanProposed{"r1", "1. fix it"}},
      {"text after the plan", TextDelta{"r1", "Waiting on the server."}},
      {"the second tool ends", ToolFinished{"r1", "t2", false, ""}},
      {"a subagent", ToolStarted{"r1", sub}},
      {"an unknown call", ToolFinished{"r1", "nope", false, "x"}},
      {"a file", FileTouched{"r1", "src/a.rs"}},
      {"usage", UsageUpdated{"r1", {.input = 10, .output = 20}}},
  };
  for (const auto& [name, event] : events) {
    ASSERT_TRUE(publish(event)) << name;
    expect_read_back(name);
    bool one_call = (std::holds_alternative<ToolStarted>(event) && name != "first tool") ||
                    std::holds_alternative<ToolFinished>(event);
    int64_t rewritten = rows_written();
    if (one_call) {
      EXPECT_EQ(rewritten, 0) << name << ": the reply's row was rewritten";
    }
  }
  EXPECT_EQ(stored_reply().tools.size(), 4u);

  // Cut off mid-reply, then opened again: what was stored reads back with the reply ended.
  Message before = without_tasks(stored_reply());
  reopen();
  Message after = stored_reply();
  EXPECT_EQ(after.status, MessageStatus::Error);
  after.status = before.status;
  after.error.reset();
  EXPECT_EQ(after, before);

  // The end of the turn writes the reply whole, and it still reads back as held.
  ASSERT_TRUE(publish(ToolStarted{"r1", tool("t5")}));
  ASSERT_TRUE(publish(TurnCompleted{"r1", MessageStatus::Complete, std::nullopt}));
  expect_read_back("the end of the turn");
  EXPECT_EQ(persistence::testing::scalar(db, "SELECT COUNT(*) FROM message_appends"), 0);
  EXPECT_EQ(persistence::testing::scalar(db, "SELECT COUNT(*) FROM last_message_calls_changed"), 0);
}

TEST_F(Publish, AToolStartedIntoAFinishedReplyArrivesSettled) {
  for (auto [status, settled] : {std::pair{MessageStatus::Complete, StepStatus::Done},
                                 std::pair{MessageStatus::Cancelled, StepStatus::Error}}) {
    seen_.clear();
    ASSERT_TRUE(publish(TurnCompleted{"r1", status, std::nullopt}));
    std::string id = fmt::format("late-{}", static_cast<int>(status));
    ASSERT_TRUE(publish(ToolStarted{"r1", tool(id)}));
    const auto& sent = std::get<ToolStarted>(seen_.back().envelope.event).tool;
    EXPECT_EQ(sent.status, settled);
    EXPECT_TRUE(sent.ended_at);
    reopen();
    EXPECT_EQ(stored_reply().tools.back().status, settled);
    // A tool that failed late is a warning in the chat log.
    bool warned = seen_.back().chat_log.find("[warning] [thread") != std::string::npos;
    EXPECT_EQ(warned, settled == StepStatus::Error) << seen_.back().chat_log;
  }
}

TEST_F(Publish, AFailedWriteIsLoggedAndTheEventStillGoesOutWithTheChangeKeptInMemory) {
  fail_on("BEFORE UPDATE ON messages");
  ASSERT_TRUE(publish(FileTouched{"r1", "a.txt"}));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(stored_reply().files, std::vector<std::string>{"a.txt"});
  ASSERT_EQ(warnings_->lines().size(), 1u);
  EXPECT_EQ(warnings_->lines()[0],
            "quorbelin_server::orchestration::output::stream: failed to save agent event: Database error: injected");
  stop_failing();
  reopen();
  EXPECT_TRUE(stored_reply().files.empty());
}

TEST_F(Publish, ARemovalTheStoreRefusesIsNotEmittedAndTheCallerGetsTheSentence) {
  fail_on("BEFORE DELETE ON messages");
  auto removed = publish(MessageRemoved{"r1"});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Database error: injected");
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(stored_reply().id, "r1");
  EXPECT_EQ(warnings_->lines().size(), 1u);
}

TEST_F(Publish, AnEventForAThreadTheStoreDoesNotHaveIsStillLoggedAndEmitted) {
  AgentEventEnvelope expected{"5d1b6f43-7a59-4c57-9d7d-2f4c0e6a1b90", TitleUpdated{"gone"}};
  ASSERT_TRUE(stream::publish(outlet(), expected.thread_id, TitleUpdated{"gone"}));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_FALSE(seen_[0].stored);
  EXPECT_NE(seen_[0].chat_log.find("title: gone"), std::string::npos) << seen_[0].chat_log;
  EXPECT_TRUE(warnings_->lines().empty());
}

}  // namespace
}  // namespace quorbelin::orchestration::output::stream
