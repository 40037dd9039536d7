/*
 * Runs the thread, message, folder and key functions against a real database in a temporary
 * directory. Tests write through `save_thread_row`, `save_message` and `save_state`, then read
 * back with `load_threads` or with raw SQL, so both the round trip and the stored form of a value
 * are pinned down. `rich_thread` and `kReply` give the filled input that many tests start from and
 * vary. Stored values that should not convert are put in place by direct SQL updates after a
 * normal save. The fixture opens its own connection for each test, so no rows carry over from one
 * test to the next.
 */
#include "persistence/threads.h"

#include <gtest/gtest.h>

#include "base/record.h"
#include "persistence/test_support.h"

namespace quorbelin::persistence::threads {
namespace {

using testing::rows;
using testing::scalar;
using testing::TempDir;
using ::quorbelin::backgrounds::ChatBackground;
using ::quorbelin::threads::types::AgentKind;

// A reply that uses every stored column, and background tasks, which are never stored.
constexpr const char* kReply = R"({"id":"m2","role":"assistant","text":"Done.","createdAt":1700000000100,
  "status":"complete",
  "tools":[{"id":"t1","name":"Bash","summary":"ls","status":"done","subagent":null,"parent":null,
            "startedAt":1,"endedAt":2,"output":"a\nb","lines":{"added":3,"removed":1}}],
  "plan":[{"text":"look","status":"done"}],"files":["src/a.cpp"],"error":"partial",
  "approvals":[{"id":"a1","title":"Run ls","detail":"ls","status":"allowed","kind":"command","auto":true}],
  "attachments":[{"kind":"image","path":"/tmp/p.png","name":"p.png"}],"steer":true,"queued":true,
  "background":[{"toolId":"t1","kind":"shell","description":"watch","status":"running","startedAt":5}],
  "cutOff":true,"refusal":{"category":"cyber","explanation":"no"},
  "parts":[{"type":"thinking","text":"hm","startedAt":1,"endedAt":2},{"type":"tool","id":"t1"},{"type":"text","text":"Done."}],
  "finishedAt":1700000000200,
  "usage":{"input":10,"cacheRead":1,"cacheWrite":2,"output":3,"context":4},
  "turn":{"before":"abc","after":"def"},
  "checks":{"status":"failed","command":"make test","durationMs":12,"failures":[{"name":"t","detail":"d"}],"enabled":true,"at":9}})";

// Builds a message from JSON text; text that does not parse fails the test with the reader's
// error.
Message message(const char* text) {
  auto m = json::from_text<Message>(text);
  EXPECT_TRUE(m) << m.error();
  return *m;
}

// Sets three fields and leaves the rest at the defaults of `Message`, which store as role `user`
// and status `complete`.
Message user_message(std::string id, std::string text) {
  Message m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.created_at = 1700000000000;
  return m;
}

// `pinned` is false here, so a saved copy has three rows in `app_state` and not four. The two
// messages get the ids m1 and m2; a second thread built from this one must drop or rename them
// before it is saved, because a message id can belong to one thread only.
Thread rich_thread() {
  auto t = json::from_text<Thread>(
      R"({"id":"t-1","projectId":"p-1","title":"Fix the build","agent":"codex","model":"gpt-5","accessMode":"auto",
          "effort":"high","compactWindow":200000,"background":{"kind":"preset","id":"dunes"},"sessionId":"s-1",
          "createdAt":1700000000000,"messages":[],
          "goal":{"objective":"green CI","status":"paused","startedAt":7,"checks":2},
          "folderId":"f-1","archivedAt":1700000009000,"parent":{"threadId":"t-0","toolId":"tool-9"},
          "planMode":true,"slashCommands":[{"name":"review","description":"Review"}],"importedFrom":"claude",
          "contextPending":true,"role":"reviewer","favorite":true,"pinned":false})");
  EXPECT_TRUE(t) << t.error();
  t->position = -42;
  t->role_pending = true;
  t->messages = {user_message("m1", "Please fix"), message(kReply)};
  return *t;
}

// The test framework makes a new fixture object for each test, which gives each its own directory
// and database.
class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(testing::opened(dir_.path()));
  }

  // Writes the thread row, then the messages with their list index as `position`. An ASSERT inside
  // a helper returns from the helper alone, and needs it to return void; the calling test goes on,
  // with the failure recorded.
  void save(const Thread& t) {
    auto saved = save_thread_row(*conn_, t);
    ASSERT_TRUE(saved) << saved.error().message;
    for (size_t i = 0; i < t.messages.size(); ++i) {
      auto m = save_message(*conn_, t.id, static_cast<int64_t>(i), *t.messages[i]);
      ASSERT_TRUE(m) << m.error().message;
    }
  }

  // Gives an empty list when the load fails, so callers check the size first or use `at(0)`, which
  // throws where plain indexing would read past the end.
  std::vector<Thread> load() {
    auto loaded = load_threads(*conn_);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : std::vector<Thread>{};
  }

  // Expects the load to fail and returns the failure as `err` words it, with the "Database error:
  // " prefix the expectations compare against.
  std::string load_error() {
    auto loaded = load_threads(*conn_);
    EXPECT_FALSE(loaded);
    return loaded ? std::string() : err(loaded.error());
  }

  // Declared before the connection: members are destroyed in reverse order, so the connection
  // closes before the directory object goes.
  TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(Rows, AThreadWithEveryFieldRoundTripsExceptBackgroundTasks) {
  Thread t = rich_thread();
  save(t);
  EXPECT_EQ(rows(*conn_, "SELECT key, value FROM app_state ORDER BY key"),
            (std::vector<std::string>{R"(chat-background:t-1|{"kind":"preset","id":"dunes"})",
                                      "compact-window:t-1|200000", "favorite:t-1|1"}));
  // The goal's absent optional fields are written out as nulls, not left out.
  EXPECT_EQ(rows(*conn_, "SELECT agent, access_mode, plan_mode, role_pending, goal FROM threads"),
            std::vector<std::string>{
                R"(codex|auto|1|1|{"objective":"green CI","status":"paused","startedAt":7,"checks":2,"tokensUsed":null,"tokenBudget":null,"timeUsedSeconds":null})"});
  EXPECT_EQ(rows(*conn_, "SELECT id, position, role, status FROM messages ORDER BY position"),
            (std::vector<std::string>{"m1|0|user|complete", "m2|1|assistant|complete"}));

  auto loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  Thread expected = t;
  expected.messages[1].mut().background_tasks.clear();
  EXPECT_EQ(loaded[0], expected);
  // The comparison above would also hold if both sides lacked these records, so their presence is
  // checked on its own.
  EXPECT_TRUE(loaded[0].messages[1]->turn && loaded[0].messages[1]->checks);
}

// Replies hold their text once in memory (text parts are slices of it); the rows hold what they
// always held, and a thread read back writes the same rows and the same JSON again.
TEST_F(Rows, RepliesStoreTheirTextPartsAsTextAndRoundTripUnchanged) {
  namespace m = ::quorbelin::threads::messages;
  Thread t = rich_thread();
  Message streamed{.id = "m3", .role = m::Role::Assistant, .created_at = 3, .status = m::MessageStatus::Streaming};
  // The two adjacent runs join into one text part, "Looking."; the tool start then closes it, so
  // the next run opens a third part. The quotes and the non-ASCII letter check that the text
  // column keeps them plain while the parts column escapes the quotes.
  m::append_text(streamed, "Look", 4);
  m::append_text(streamed, "ing.", 5);
  m::start_tool(streamed, {.id = "t9"}, 6);
  m::append_text(streamed, " Done \"ü\"", 7);
  t.messages.emplace_back(streamed);
  // Stored by an older build or imported: a part that is not the message text.
  t.messages.emplace_back(message(R"({"id":"m4","role":"assistant","text":"Summary","createdAt":8,"status":"complete",
      "parts":[{"type":"text","text":"Working"},{"type":"tool","id":"t1"},{"type":"text","text":"Summary"}]})"));
  save(t);
  EXPECT_EQ(rows(*conn_, "SELECT text, parts FROM messages WHERE id IN ('m2', 'm3', 'm4') ORDER BY position"),
            (std::vector<std::string>{
                R"(Done.|[{"type":"thinking","text":"hm","startedAt":1,"endedAt":2},{"type":"tool","id":"t1"},{"type":"text","text":"Done."}])",
                R"(Looking. Done "ü"|[{"type":"text","text":"Looking."},{"type":"tool","id":"t9"},{"type":"text","text":" Done \"ü\""}])",
                R"(Summary|[{"type":"text","text":"Working"},{"type":"tool","id":"t1"},{"type":"text","text":"Summary"}])"}));

  const auto stored = rows(*conn_, "SELECT * FROM messages ORDER BY position");
  auto loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  Thread expected = t;
  expected.messages[1].mut().background_tasks.clear();
  EXPECT_EQ(loaded[0], expected);
  EXPECT_EQ(json::to_text(loaded[0]), json::to_text(expected));
  const Message& reply = *loaded[0].messages[2];
  // In m3 the text parts joined together are exactly the message text, so both can be slices of
  // it. In m4 the first part says "Working" while the text is "Summary", so that part has to hold
  // its own string.
  EXPECT_TRUE(std::get<m::TextPart>(reply.parts[0]).is_slice() && std::get<m::TextPart>(reply.parts[2]).is_slice());
  EXPECT_FALSE(std::get<m::TextPart>(loaded[0].messages[3]->parts[0]).is_slice());

  // This save meets existing rows, so it goes through the update side of the upsert, and whole
  // rows are compared to catch a change in any column.
  save(loaded[0]);
  EXPECT_EQ(rows(*conn_, "SELECT * FROM messages ORDER BY position"), stored);
}

TEST_F(Rows, AnEmptyThreadStoresNullsAndEmptyListsAndNoKeys) {
  Thread t;
  t.id = "t-2";
  t.title = "New chat";
  t.created_at = 5;
  save(t);
  EXPECT_EQ(rows(*conn_, "SELECT project_id, model, goal, parent, slash_commands, archived_at FROM threads"),
            std::vector<std::string>{"NULL|NULL|NULL|NULL|[]|NULL"});
  EXPECT_EQ(scalar(*conn_, "SELECT COUNT(*) FROM app_state"), 0);
  // Saving again updates the thread row already there and adds its first message.
  t.messages = {user_message("m1", "hi")};
  save(t);
  auto loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], t);
}

TEST_F(Rows, ThreadsAndMessagesComeBackInPositionOrder) {
  Thread a = rich_thread(), b = rich_thread();
  // The thread with the higher position is saved first, so coming back in insertion order would
  // fail the test.
  a.id = "a", a.position = 5;
  b.id = "b", b.position = -5;
  save(a);
  // Saves the row alone: the messages of `b` have the same ids as those just stored for `a`, and
  // writing them would be refused.
  ASSERT_TRUE(save_thread_row(*conn_, b));
  // Written as 2, 0, 1 so that neither insertion order nor its reverse gives the expected b0, b1,
  // b2.
  for (int64_t i : {2, 0, 1}) {
    ASSERT_TRUE(save_message(*conn_, "b", i, user_message("b" + std::to_string(i), std::to_string(i))));
  }
  auto loaded = load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].id, "b");
  ASSERT_EQ(loaded[0].messages.size(), 3u);
  EXPECT_EQ(loaded[0].messages[0]->id, "b0");
  EXPECT_EQ(loaded[0].messages[2]->id, "b2");
  EXPECT_EQ(loaded[1].id, "a");
}

TEST_F(Rows, UpsertsKeepWhatOnlyTheStoreChanges) {
  Thread t = rich_thread();
  save(t);
  Thread changed = t;
  // These three differ from the stored row but must not reach it; the fields changed on the next
  // lines must.
  changed.created_at = 1, changed.position = 99, changed.folder_id = "f-2";
  changed.title = "Renamed", changed.model.reset(), changed.goal.reset(), changed.favorite = false;
  changed.pinned = true, changed.compact_window.reset(), changed.chat_background.reset();
  ASSERT_TRUE(save_thread_row(*conn_, changed));

  Message m = *t.messages[1];
  // The stored role is assistant, so a default role that got through the update would show.
  m.role = Message{}.role;  // user
  m.created_at = 1;
  m.text = "Edited";
  m.status = ::quorbelin::threads::messages::MessageStatus::Error;
  // An empty list must also remove the tool call stored earlier for this message.
  m.tools.clear();
  ASSERT_TRUE(save_message(*conn_, t.id, 1, m));

  auto loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  const Thread& back = loaded[0];
  EXPECT_EQ(back.created_at, t.created_at);
  EXPECT_EQ(back.position, t.position);
  EXPECT_EQ(back.folder_id, t.folder_id);
  EXPECT_EQ(back.title, "Renamed");
  EXPECT_FALSE(back.model || back.goal || back.compact_window || back.chat_background || back.favorite);
  EXPECT_TRUE(back.pinned);
  // The three keys from the first save are gone, since a cleared or false value deletes its key,
  // and only the new one remains.
  EXPECT_EQ(rows(*conn_, "SELECT key, value FROM app_state"), std::vector<std::string>{"pinned:t-1|1"});

  const Message& reply = *back.messages[1];
  EXPECT_EQ(reply.role, ::quorbelin::threads::messages::Role::Assistant);
  EXPECT_EQ(reply.created_at, t.messages[1]->created_at);
  EXPECT_EQ(reply.text, "Edited");
  EXPECT_EQ(reply.status, ::quorbelin::threads::messages::MessageStatus::Error);
  EXPECT_TRUE(reply.tools.empty());
}

TEST_F(Rows, AMessageIdOfAnotherThreadIsNeverTakenOver) {
  Thread a = rich_thread(), b = rich_thread();
  b.id = "t-other";
  // Without this, saving `b` would already collide with the message ids of `a`.
  b.messages.clear();
  save(a);
  save(b);
  auto before = rows(*conn_, "SELECT * FROM messages ORDER BY id");
  auto saved = save_message(*conn_, "t-other", 0, user_message("m1", "taken over?"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(err(saved.error()), "Database error: the message m1 already belongs to another thread");
  EXPECT_EQ(rows(*conn_, "SELECT * FROM messages ORDER BY id"), before);
}

TEST_F(Rows, AValueTheDatabaseCannotHoldFailsTheWriteAndWritesNothing) {
  Thread t = rich_thread();
  // An SQLite integer is signed and 64 bits wide, so the largest unsigned value does not fit.
  t.created_at = UINT64_MAX;
  auto saved = save_thread_row(*conn_, t);
  ASSERT_FALSE(saved);
  EXPECT_EQ(scalar(*conn_, "SELECT COUNT(*) FROM threads"), 0);
  // The thread has values for three keys, so a count of zero shows that a failed row write stops
  // before the keys.
  EXPECT_EQ(scalar(*conn_, "SELECT COUNT(*) FROM app_state"), 0);
}

TEST_F(Rows, PerThreadKeysAreReadByTheirOwnRules) {
  // The limit is exact: 18446744073709551615 is the largest 64-bit value and is read, while one
  // more gives none. Leading zeros are plain decimal, so "007" is 7, but a trailing space or an
  // exponent rejects the whole text.
  struct Case {
    const char* stored;
    std::optional<uint64_t> window;
  } cases[] = {
      {"200000", 200000},   {"+42", 42},   {"007", 7}, {"18446744073709551615", UINT64_MAX},
      {"-1", std::nullopt}, {"", std::nullopt},        {"42 ", std::nullopt},
      {"+", std::nullopt},  {"18446744073709551616", std::nullopt}, {"4e2", std::nullopt},
  };
  Thread t;
  t.id = "t";
  t.title = "x";
  save(t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(save_state(*conn_, "compact-window:t", std::string(c.stored)));
    EXPECT_EQ(load().at(0).compact_window, c.window);
  }
  ASSERT_TRUE(save_state(*conn_, "favorite:t", std::string("0")));
  ASSERT_TRUE(save_state(*conn_, "pinned:tt", std::string("1")));  // another thread's key
  ASSERT_TRUE(save_state(*conn_, "chat-background:t", std::string(R"({"kind":"sunset"})")));
  Thread back = load().at(0);
  // The stored value is "0", yet the thread is a favorite: the key's presence counts, not what it
  // holds.
  EXPECT_TRUE(back.favorite);
  // "pinned:tt" begins with "pinned:t", so matching keys by prefix would pin the wrong thread.
  EXPECT_FALSE(back.pinned);
  // A background of unknown kind reads as none and does not fail the load.
  EXPECT_FALSE(back.chat_background);
  ASSERT_TRUE(save_state(*conn_, "chat-background:t", std::string(R"({"kind":"image","path":"/p.png"})")));
  EXPECT_EQ(load().at(0).chat_background, ChatBackground::image("/p.png"));
  ASSERT_TRUE(save_state(*conn_, "favorite:t", std::nullopt));
  ASSERT_TRUE(save_state(*conn_, "favorite:t", std::nullopt));  // deleting a missing key is fine
  EXPECT_FALSE(load().at(0).favorite);
}

TEST_F(Rows, UnreadableJsonColumnsGiveNothingAndTheLoadGoesOn) {
  save(rich_thread());
  // Mixes text that is not JSON with valid JSON of the wrong shape, such as a list where a record
  // is expected; both must read as nothing.
  conn_->exec("UPDATE threads SET goal = '{', parent = '[]', slash_commands = 'nope'");
  conn_->exec("UPDATE messages SET plan = '{}', parts = '[{\"type\":\"nope\"}]', usage = 'null', "
              "turn = '{', checks = '1', refusal = '\"x\"'");
  conn_->exec("UPDATE message_tool_calls SET call = 'word'");
  auto loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].goal || loaded[0].parent);
  EXPECT_TRUE(loaded[0].slash_commands.empty());
  const Message& reply = *loaded[0].messages[1];
  EXPECT_TRUE(reply.tools.empty() && reply.plan.empty() && reply.parts.empty());
  EXPECT_FALSE(reply.usage || reply.turn || reply.checks || reply.refusal);
  // This column was left alone and still reads, so the loss stays within the damaged columns and
  // does not empty the message.
  EXPECT_EQ(reply.files, std::vector<std::string>{"src/a.cpp"});
}

TEST_F(Rows, ARowThatDoesNotConvertFailsTheWholeLoad) {
  // With a null `error` only the "Database error: " prefix is checked. The indexes in the full
  // texts count columns from zero.
  struct Case {
    const char* change;
    const char* error;
  } cases[] = {
      {"UPDATE threads SET agent = 'gpt'",
       "Database error: Conversion error from type Text at index: 3, name: agent, unknown variant `gpt`, expected "
       "one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`"},
      {"UPDATE threads SET access_mode = 'yolo'", nullptr},
      {"UPDATE messages SET role = 'system' WHERE id = 'm1'", nullptr},
      {"UPDATE messages SET status = 'done' WHERE id = 'm2'", nullptr},
      {"UPDATE threads SET title = x'41'", "Database error: Invalid column type Blob at index: 2, name: title"},
      {"UPDATE threads SET created_at = -1", "Database error: Integer -1 out of range at index 6"},
      {"UPDATE messages SET steer = 'yes'", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Starts each case from a newly inserted thread row. An upsert keeps the stored creation time,
    // so the -1 of one case would otherwise survive the save and make the next case fail for the
    // wrong reason.
    conn_->exec("DELETE FROM threads");
    save(rich_thread());
    conn_->exec(c.change);
    std::string error = load_error();
    if (c.error) EXPECT_EQ(error, c.error);
    else EXPECT_EQ(error.rfind("Database error: ", 0), 0u) << error;
  }
}

TEST_F(Rows, TheOlderAgentNameIsReadAndTheCurrentOneWritten) {
  save(rich_thread());
  conn_->exec("UPDATE threads SET agent = 'gemini'");
  Thread t = load().at(0);
  EXPECT_EQ(t.agent, AgentKind::Antigravity);
  // Loading alone leaves the old name in the row; it is replaced when the thread is next saved.
  ASSERT_TRUE(save_thread_row(*conn_, t));
  EXPECT_EQ(rows(*conn_, "SELECT agent FROM threads"), std::vector<std::string>{"antigravity"});
}

TEST_F(Rows, FoldersComeInPositionOrderAcrossProjects) {
  // Ids, insertion order and project all disagree with `position`, which gives f1, f3, f2, so
  // sorting or grouping by any of them would show.
  conn_->exec("INSERT INTO folders (id, project_id, name, position) VALUES "
              "('f2', 'p1', 'Later', 2), ('f1', 'p2', 'First', 0), ('f3', 'p1', 'Middle', 1)");
  auto folders = load_folders(*conn_);
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 3u);
  EXPECT_EQ((*folders)[0], (Folder{"f1", "p2", "First"}));
  EXPECT_EQ((*folders)[2].id, "f2");
}

// Needs no database. The array comparison fixes the order of the keys as well as their text.
TEST(ThreadStateKeys, AreThePrefixesFollowedByTheId) {
  EXPECT_EQ(thread_state_keys("abc"),
            (std::array<std::string, 4>{"compact-window:abc", "chat-background:abc", "favorite:abc", "pinned:abc"}));
}

}  // namespace
}  // namespace quorbelin::persistence::threads
