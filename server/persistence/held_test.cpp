// Conversations read on demand and let go again: whatever the store holds at a given moment, what
// it hands out equals what a full read of the database gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "base/record.h"
#include "persistence/store.h"
#include "persistence/test_support.h"
#include "persistence/threads.h"
#include "threads/ops.h"

namespace quorbelin::persistence {
namespace {

using testing::rows;
using testing::msg;
using testing::TempDir;
using ::quorbelin::threads::messages::ApprovalStatus;
using ::quorbelin::threads::messages::BackgroundTask;
using ::quorbelin::threads::messages::MessageStatus;
using ::quorbelin::threads::messages::Role;
using ::quorbelin::threads::messages::StepStatus;
using ::quorbelin::threads::messages::TaskStatus;
using ::quorbelin::threads::ops::thread_summary;
using ::quorbelin::threads::types::Goal;
using ::quorbelin::threads::types::GoalStatus;

// A reply with every stored column set.
constexpr const char* kRichReply = R"({"id":"r","role":"assistant","text":"Done.","createdAt":1700000000100,
  "status":"complete",
  "tools":[{"id":"t1","name":"Bash","summary":"ls","status":"done","subagent":{"kind":"explore","description":"look"},
            "parent":null,"startedAt":1,"endedAt":2,"output":"a\nb","lines":{"added":3,"removed":1}}],
  "plan":[{"text":"look","status":"done"}],"files":["src/a.cpp"],"error":"partial",
  "approvals":[{"id":"a1","title":"Run ls","detail":"ls","status":"allowed","kind":"command","auto":true}],
  "attachments":[{"kind":"image","path":"/tmp/p.png","name":"p.png"}],"steer":true,
  "cutOff":true,"refusal":{"category":"cyber","explanation":"no"},
  "parts":[{"type":"thinking","text":"hm","startedAt":1,"endedAt":2},{"type":"tool","id":"t1"},{"type":"text","text":"Done."},
           {"type":"plan","text":"p"},{"type":"approval","id":"a1"},{"type":"compaction","summary":"s"}],
  "finishedAt":1700000000200,
  "usage":{"input":10,"cacheRead":1,"cacheWrite":2,"output":3,"context":4},
  "turn":{"before":"abc","after":"def"},
  "checks":{"status":"failed","command":"make test","durationMs":12,"failures":[{"name":"t","detail":"d"}],"enabled":true,"at":9}})";

Message rich(std::string id) {
  auto m = json::from_text<Message>(kRichReply);
  EXPECT_TRUE(m) << m.error();
  m->id = std::move(id);
  return *m;
}

template <class F>
Message with(Message m, F&& change) {
  change(m);
  return m;
}

Thread thread_of(std::string id, std::vector<Message> messages, int64_t position = 0) {
  Thread t;
  t.id = std::move(id);
  t.title = "Chat " + t.id;
  t.created_at = 1000;
  t.position = position;
  for (auto& m : messages) t.messages.emplace_back(std::move(m));
  return t;
}

Message pending_approval(std::string id) {
  return with(rich(std::move(id)), [](Message& m) { m.approvals[0].status = ApprovalStatus::Pending; });
}

// Every shape a stored thread takes: which messages the list shows differs between them.
std::vector<Thread> shapes() {
  std::vector<Thread> out;
  out.push_back(thread_of("empty", {}, 1));
  out.push_back(thread_of("one", {msg("o1")}, 2));
  out.push_back(thread_of("rich", {msg("r1"), rich("r2"), rich("r3")}, 3));
  out.push_back(thread_of("queued", {msg("q1"), with(msg("q2"), [](Message& m) { m.queued = true; }), msg("q3")}, 4));
  out.push_back(thread_of("approval", {msg("a1"), pending_approval("a2"), msg("a3"), pending_approval("a4")}, 5));
  // A reply left streaming: cancelled when the store opens again.
  out.push_back(thread_of("streaming", {msg("s1"), with(rich("s2"), [](Message& m) {
                                           m.status = MessageStatus::Streaming;
                                         })}, 6));
  // Approvals that only look pending in their stored text: one names it in its detail, one has a
  // secret still pending while the approval itself was answered.
  out.push_back(thread_of("lookalike", {with(rich("l1"), [](Message& m) { m.approvals[0].detail = R"("status":"pending")"; }),
                                        with(rich("l2"), [](Message& m) { m.approvals[0].secret.emplace(); }),
                                        msg("l3")}, 7));
  Thread keyed = thread_of("keyed", {msg("k1"), msg("k2")}, 8);
  keyed.favorite = true;
  keyed.pinned = true;
  keyed.compact_window = 120000;
  keyed.goal = Goal{.objective = "ship", .status = GoalStatus::Active};
  keyed.archived_at = 5;
  out.push_back(keyed);
  // Two threads sharing nothing but a message id.
  out.push_back(thread_of("twin", {msg("o1-twin"), msg("shared")}, 9));
  out.push_back(thread_of("twin2", {msg("shared2"), with(msg("last"), [](Message& m) { m.queued = true; })}, 10));
  return out;
}

class HeldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(store().insert_threads(shapes()));
    open();  // from here on nothing is held
  }

  void open() {
    store_.reset();
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }

  Store& store() { return *store_; }

  // Every thread as a full read of the database gives it, by id.
  std::map<std::string, Thread> eager() {
    auto db = testing::raw(dir_ / kDatabaseFile);
    auto loaded = threads::load_threads(db);
    EXPECT_TRUE(loaded) << loaded.error().message;
    std::map<std::string, Thread> out;
    for (auto& t : *loaded) out[t.id] = t;
    return out;
  }

  std::vector<Thread> summaries() {
    return store().with_threads([](const std::vector<Thread>& list) {
      std::vector<Thread> out;
      for (const auto& t : list) out.push_back(thread_summary(t));
      return out;
    });
  }

  bool held(const std::string& id) {
    return store().with_locked([&](StoreState& s) { return s.held.threads.contains(id); });
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(HeldTest, AThreadReadOnDemandEqualsTheSameThreadReadWhole) {
  auto whole = eager();
  ASSERT_EQ(whole.size(), shapes().size());
  EXPECT_EQ(whole["streaming"].messages[1]->status, MessageStatus::Error);
  EXPECT_EQ(whole["keyed"].goal->status, GoalStatus::Paused);

  // Before any conversation is read, the list already shows what a whole read shows.
  auto listed = summaries();
  ASSERT_EQ(listed.size(), whole.size());
  for (const auto& s : listed) {
    SCOPED_TRACE(s.id);
    EXPECT_FALSE(held(s.id));
    EXPECT_EQ(s, thread_summary(whole[s.id]));
  }
  for (const auto& [id, t] : whole) {
    SCOPED_TRACE(id);
    EXPECT_EQ(store().thread(id), t);
    EXPECT_TRUE(held(id));
  }
  EXPECT_EQ(summaries(), listed);

  // The copy of every thread reads the ones not held without holding them.
  open();
  auto all = store().threads();
  ASSERT_EQ(all.size(), whole.size());
  for (const auto& t : all) EXPECT_EQ(t, whole[t.id]) << t.id;
  EXPECT_FALSE(held("rich"));
}

TEST_F(HeldTest, AThreadLetGoAndReadAgainEqualsItself) {
  auto before = store().thread("rich");
  ASSERT_TRUE(before);
  auto listed = summaries();
  store().set_message_budget(0);
  EXPECT_FALSE(held("rich"));
  EXPECT_EQ(summaries(), listed);

  // A write-back of a change made before the let-go is refused, not taken as deleting the rest.
  auto refused = store().with_locked([&](StoreState& s) { return save_thread_change(s, 2, *before); });
  EXPECT_FALSE(refused);

  EXPECT_EQ(store().thread("rich"), before);
  ASSERT_TRUE(store().update_thread("rich", [](Thread& t) { t.messages.emplace_back(msg("r4")); }));
  ASSERT_TRUE(store().thread("one"));  // lets go of "rich", the least recently used
  EXPECT_FALSE(held("rich"));
  auto after = store().thread("rich");
  ASSERT_EQ(after->messages.size(), 4u);
  EXPECT_EQ(after, eager()["rich"]);
}

TEST_F(HeldTest, AThreadWithARunningTurnIsNeverLetGo) {
  Message reply = with(msg("run2"), [](Message& m) {
    m.role = Role::Assistant;
    m.status = MessageStatus::Streaming;
  });
  Message tasked = with(msg("bg1"), [](Message& m) {
    m.background_tasks.push_back(BackgroundTask{.tool_id = "t", .kind = "shell", .status = TaskStatus::Done});
  });
  ASSERT_TRUE(store().insert_threads({thread_of("running", {msg("run1"), reply}), thread_of("tasks", {tasked})}));
  auto running = store().thread("running");
  auto tasks = store().thread("tasks");

  store().set_message_budget(0);
  for (const auto& id : {"one", "rich", "queued"}) ASSERT_TRUE(store().thread(id));
  EXPECT_TRUE(held("running"));
  EXPECT_TRUE(held("tasks"));
  EXPECT_EQ(store().thread("tasks"), tasks);  // background tasks live in memory only

  // Once the reply is finished, nothing keeps the thread.
  ASSERT_TRUE(store().update_thread("running", [](Thread& t) { t.messages.back().mut().status = MessageStatus::Complete; }));
  ASSERT_TRUE(store().thread("one"));
  EXPECT_FALSE(held("running"));
  running->messages.back().mut().status = MessageStatus::Complete;
  EXPECT_EQ(store().thread("running"), running);
}

// The repairs at open read and write only the rows they repair; on a database seeded with replies
// left streaming and goals left active, they give what repairing every row gives.
TEST_F(HeldTest, TheRepairsAtOpenMatchAFullRepair) {
  std::vector<Thread> seeded;
  for (int i = 0; i < 6; ++i) {
    Thread t = thread_of(fmt::format("seed{}", i), {msg(fmt::format("s{}a", i)), rich(fmt::format("s{}b", i))}, 20 + i);
    if (i % 2 == 0) t.messages.back().mut().status = MessageStatus::Streaming;
    if (i % 3 == 0) t.messages.front().mut().status = MessageStatus::Streaming;
    if (i < 4) t.goal = Goal{.objective = "g", .status = i % 2 ? GoalStatus::Active : GoalStatus::Blocked};
    seeded.push_back(t);
  }
  ASSERT_TRUE(store().insert_threads(seeded));
  store_.reset();

  // What a full repair gives: computed here on the stored rows, every row considered.
  auto db = testing::raw(dir_ / kDatabaseFile);
  auto statuses = rows(db, "SELECT id, replace(status, 'streaming', 'error') FROM messages ORDER BY id");
  auto goals = rows(db, "SELECT id, replace(goal, '\"status\":\"active\"', '\"status\":\"paused\"') FROM threads ORDER BY id");
  EXPECT_NE(rows(db, "SELECT id, status FROM messages ORDER BY id"), statuses);

  open();
  EXPECT_EQ(rows(db, "SELECT id, status FROM messages ORDER BY id"), statuses);
  EXPECT_EQ(rows(db, "SELECT id, goal FROM threads ORDER BY id"), goals);
  auto whole = eager();
  for (const auto& t : seeded) EXPECT_EQ(store().thread(t.id), whole[t.id]) << t.id;

  // Both repairs find their rows through an index, never by reading every message.
  auto plan = [&](const std::string& sql) {
    std::string text;
    for (const auto& row : rows(db, "EXPLAIN QUERY PLAN " + sql)) text += row + "\n";
    return text;
  };
  EXPECT_NE(plan("UPDATE messages SET status = 'cancelled' WHERE status = 'streaming'").find("messages_streaming"),
            std::string::npos);
}

// The list's last messages come from a copy the schema keeps beside the thread rows; whatever
// writes the messages, a fresh open lists what a full read of the database gives.
TEST_F(HeldTest, TheListsLastMessagesFollowEveryWrite) {
  using ::quorbelin::threads::messages::ToolCall;
  ToolCall call{.id = "c9", .name = "Bash", .summary = "ls", .status = StepStatus::Done, .output = "big output"};
  auto with_call = [&](Thread& t) { t.messages.back().mut().tools.push_back(call); };
  struct Step {
    const char* name;
    std::function<Status(Store&)> write;
  };
  const std::vector<Step> steps = {
      {"appended", [](Store& s) { return s.update_thread("one", [](Thread& t) { t.messages.emplace_back(msg("o2")); }); }},
      {"last removed", [](Store& s) { return s.update_thread("rich", [](Thread& t) { t.messages.pop_back(); }); }},
      {"text without its calls",
       [](Store& s) { return s.update_message("rich", "r2", [](Thread& t) { t.messages.back().mut().text = "Redone."; }, false); }},
      {"calls added", [&](Store& s) { return s.update_message("queued", "q3", with_call); }},
      {"calls gone",
       [](Store& s) { return s.update_message("queued", "q3", [](Thread& t) { t.messages.back().mut().tools.clear(); }); }},
      {"text run beside the row", [](Store& s) { return s.append_message_text("one", "o2", " and more", 7); }},
      {"order reversed",
       [](Store& s) { return s.update_thread("approval", [](Thread& t) { std::reverse(t.messages.begin(), t.messages.end()); }); }},
      {"emptied", [](Store& s) { return s.update_thread("keyed", [](Thread& t) { t.messages.clear(); }); }},
      {"cleared", [](Store& s) { return s.clear_thread("twin"); }},
      {"deleted", [](Store& s) { return s.delete_thread("twin2"); }},
      {"new thread", [](Store& s) { return s.insert_threads({thread_of("fresh", {msg("f1"), rich("f2")}, 30)}); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto done = step.write(store());
    ASSERT_TRUE(done) << done.error();
    open();
    auto whole = eager();
    auto listed = summaries();
    ASSERT_EQ(listed.size(), whole.size());
    for (const auto& s : listed) EXPECT_EQ(s, thread_summary(whole[s.id])) << s.id;
  }

  // Rows written by another program, and a message whose calls are still in its own row, as rows
  // written before the calls moved beside them keep them.
  {
    auto db = testing::raw(dir_ / kDatabaseFile);
    db.exec("PRAGMA foreign_keys = ON");
    db.exec("DELETE FROM message_tool_calls WHERE message_id = 'f2'; UPDATE messages SET tools = '" +
            json::to_text(std::vector<ToolCall>{call}) + "' WHERE id = 'f2'");
    db.exec("INSERT INTO messages (id, thread_id, position, role, text, created_at, status, tools, plan, files) "
            "VALUES ('o3', 'one', 1, 'user', 'tied', 1, 'complete', '[]', '[]', '[]')");
    db.exec("DELETE FROM messages WHERE id = 'a1'");
  }
  open();
  auto whole = eager();
  EXPECT_EQ(whole["fresh"].messages.back()->tools, std::vector<ToolCall>{call});
  EXPECT_EQ(whole["one"].messages.back()->id, "o3");  // of equal positions the newer row is the last
  for (const auto& s : summaries()) EXPECT_EQ(s, thread_summary(whole[s.id])) << s.id;
  auto db = testing::raw(dir_ / kDatabaseFile);
  EXPECT_EQ(rows(db, "SELECT thread_id FROM last_messages WHERE thread_id NOT IN (SELECT id FROM threads)"),
            std::vector<std::string>{});
}

// A database written before the last messages were kept beside the threads gets them on its
// first open.
TEST_F(HeldTest, AnOlderDatabaseGetsItsLastMessagesOnOpen) {
  auto listed = summaries();
  store_.reset();
  {
    auto db = testing::raw(dir_ / kDatabaseFile);
    for (const auto& trigger : rows(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'last_message%'"))
      db.exec("DROP TRIGGER " + trigger);
    // The calls go back to where that build kept them: each message's list whole, beside its row.
    db.exec("INSERT INTO message_tools (message_id, tools) SELECT message_id, '[' || group_concat(call, ',') || ']' "
            "FROM (SELECT message_id, call FROM message_tool_calls ORDER BY message_id, place) GROUP BY message_id;"
            "UPDATE messages SET tools = '[]' WHERE tools = '';"
            "DROP TABLE message_tool_calls; DROP TABLE last_message_calls_changed;"
            "ALTER TABLE message_appends DROP COLUMN tool;");
    db.exec("DROP TABLE last_messages; DROP TABLE last_message_tools; DELETE FROM schema_migrations WHERE id >= 26; "
            "PRAGMA user_version = 25");
  }
  open();
  EXPECT_EQ(summaries(), listed);
}

// Reads, writes and let-go race on the same threads; every read sees a whole, consistent thread.
TEST_F(HeldTest, ReadingOnDemandRacesWithUpdatesAndLetGo) {
  constexpr int kRounds = 40;
  std::atomic<bool> done = false;
  std::vector<std::thread> workers;
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto appended = store().update_thread("one", [&](Thread& t) { t.messages.emplace_back(msg(fmt::format("x{}", i))); });
      ASSERT_TRUE(appended) << appended.error();
    }
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) store().set_message_budget(i % 2 ? 0 : kDefaultMessageBudget);
  });
  for (const char* id : {"rich", "approval"}) {
    workers.emplace_back([&, id] {
      std::optional<Thread> first;
      while (!done) {
        auto t = store().thread(id);
        ASSERT_TRUE(t);
        if (!first) first = t;
        EXPECT_EQ(t, first);
        EXPECT_EQ(summaries().size(), shapes().size());
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      auto t = store().thread("one");
      ASSERT_TRUE(t);
      for (size_t i = 1; i < t->messages.size(); ++i) EXPECT_EQ(t->messages[i]->id, fmt::format("x{}", i - 1));
    }
  });
  workers[0].join();
  workers[1].join();
  done = true;
  for (size_t i = 2; i < workers.size(); ++i) workers[i].join();
  reader.join();
  EXPECT_EQ(store().thread("one")->messages.size(), 1u + kRounds);
  EXPECT_EQ(*store().thread("one"), eager()["one"]);
}

}  // namespace
}  // namespace quorbelin::persistence
