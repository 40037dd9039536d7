/*
 * Exercises the thread store against a real SQLite file in a temporary folder, checking after a
 * change what the store answers from its cache and what a second connection reads from disk. The
 * fixture opens the store, and reopening it drops the cache so that later answers must come from
 * the file. Failures are injected with SQL triggers added from outside, which shows whether a
 * change that fails part-way is undone in both places. A statement log hooked into the store's own
 * connection shows which rows an update touched, and so has to be gone before that store is
 * closed. Later cases cover older table layouts, text and tool calls kept beside the message row,
 * exceptions, concurrent writers and settings.
 */
#include "persistence/store.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/record.h"
#include "computer/enabled.h"
#include "persistence/migrations/migrations.h"
#include "persistence/settings.h"
#include "persistence/test_support.h"
#include "persistence/threads.h"
#include "provider/agent_paths/agent_paths.h"

namespace quorbelin::persistence {
namespace {

using testing::rows;
using testing::scalar;
using testing::msg;
using testing::TempDir;
using ::quorbelin::threads::messages::MessageStatus;
using ::quorbelin::threads::messages::Role;
using ::quorbelin::threads::types::Goal;
using ::quorbelin::threads::types::GoalStatus;

// The defaults let a case name just the fields it depends on. Designated initializers must follow
// the declaration order, so moving a field here breaks the lists below.
struct ThreadSpec {
  std::string id;
  std::optional<std::string> project = std::nullopt;
  std::optional<std::string> folder = std::nullopt;
  int64_t position = 0;
  bool archived = false;
  uint64_t created_at = 1000;
  std::vector<std::string> messages = {};
};

// Title and message text are derived from the ids: thread "t" is titled "Chat t" and message "m1"
// reads "text of m1". Several tests compare against these exact strings.
Thread thread_of(const ThreadSpec& s) {
  Thread t;
  t.id = s.id;
  t.title = "Chat " + s.id;
  t.project_id = s.project;
  t.folder_id = s.folder;
  t.position = s.position;
  t.created_at = s.created_at;
  if (s.archived) t.archived_at = 5000;
  for (const auto& m : s.messages) t.messages.emplace_back(msg(m, "text of " + m));
  return t;
}

// Records every statement the store's connection runs, with its bound values.
class StatementLog {
 public:
  // The callback is installed under the store's lock, so no store call is running a statement on
  // the connection meanwhile. SQLite keeps the raw this pointer, so the log has to stay at one
  // address for as long as it is hooked in.
  explicit StatementLog(Store& store) : store_(store) {
    store_.with_locked([&](StoreState& s) {
      sqlite3_trace_v2(s.db.getHandle(), SQLITE_TRACE_STMT, &StatementLog::traced, this);
    });
  }
  // A zero mask and a null callback switch tracing off, so SQLite no longer holds a pointer to
  // this object. This goes through store_, so the log must be destroyed while the Store still
  // exists.
  ~StatementLog() {
    store_.with_locked([&](StoreState& s) { sqlite3_trace_v2(s.db.getHandle(), 0, nullptr, nullptr); });
  }
  std::vector<std::string> statements() const { return statements_; }
  // Matches the start of the SQL text exactly, so "INSERT INTO threads" also counts a write to a
  // thread whose row already exists.
  size_t count(std::string_view prefix) const {
    return std::count_if(statements_.begin(), statements_.end(), [&](const auto& s) { return s.starts_with(prefix); });
  }
  // The first value of each message write and the id of each message delete, in order.
  std::vector<std::string> message_writes() const { return values_after("INSERT INTO messages", "VALUES ('"); }
  // The prefix includes "WHERE id", so a delete that selects messages by another column is not
  // listed here.
  std::vector<std::string> message_deletes() const { return values_after("DELETE FROM messages WHERE id", "id = '"); }
  void clear() { statements_.clear(); }

 private:
  // SQLite passes the prepared statement and its SQL text. When a trigger program starts, the text
  // is a comment beginning with "--" instead.
  static int traced(unsigned, void* self, void* stmt, void* sql) {
    auto* text = static_cast<const char*>(sql);
    if (std::string_view(text).starts_with("--")) return 0;  // a trigger's own statements
    // The expanded text has the bound values filled in, which is what makes message ids visible.
    // It is null when SQLite cannot build it, and the text with its placeholders is used then.
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    auto& statements = static_cast<StatementLog*>(self)->statements_;
    std::string line = expanded ? expanded : text;
    // line already holds its own copy, so SQLite's buffer can go; freeing null does nothing.
    sqlite3_free(expanded);
    // A delete that cascades (a message's tool calls go with it) is traced a second time.
    if (statements.empty() || statements.back() != line) statements.push_back(std::move(line));
    return 0;
  }
  // Takes the text between the marker and the next single quote. For "INSERT INTO messages ...
  // VALUES ('m4', ..." the marker ends right after the opening quote and the result is m4. The
  // marker has to occur in each statement that matches the prefix, and the ids must contain no
  // quote. Writes to message_tool_calls do not match the prefix "INSERT INTO messages".
  std::vector<std::string> values_after(std::string_view prefix, std::string_view marker) const {
    std::vector<std::string> out;
    for (const auto& s : statements_) {
      if (!s.starts_with(prefix)) continue;
      size_t at = s.find(marker) + marker.size();
      out.push_back(s.substr(at, s.find('\'', at) - at));
    }
    return out;
  }
  // A reference to the Store object itself, which reopen() replaces. A test that reopens must end
  // its log first.
  Store& store_;
  std::vector<std::string> statements_;
};

// Each test gets a fresh folder and a store opened on it, so tests share no data on disk.
// Process-wide values such as the agent paths and computer::ENABLED are not reset here.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // The old store is destroyed before the new one opens, so its connection is closed and its cache
  // is gone. What the store answers afterwards was read from the file.
  void reopen() {
    store_.reset();
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }

  Store& store() { return *store_; }

  // All specs go into a single insert_threads call, so they are accepted or refused together and
  // stay in the given order.
  void insert(std::vector<ThreadSpec> specs) {
    std::vector<Thread> threads;
    for (const auto& s : specs) threads.push_back(thread_of(s));
    auto inserted = store().insert_threads(std::move(threads));
    ASSERT_TRUE(inserted) << inserted.error();
  }

  // Runs SQL on a connection of its own, as another program would.
  void sql(const std::string& text) {
    // This connection closes when the function returns, so it holds no lock on the file while the
    // store works.
    auto db = testing::raw(dir_ / kDatabaseFile);
    db.exec(text);
  }
  // The argument is the middle of a CREATE TRIGGER statement: "BEFORE DELETE ON folders" makes
  // every folder delete abort, which the store reports as "Database error: injected". The trigger
  // lives in the database file, so it acts on the store's connection and survives reopen(). Its
  // name is fixed, so a second one needs stop_failing() first.
  void fail_on(const std::string& trigger_when) {
    sql("CREATE TRIGGER injected " + trigger_when + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
  }
  void stop_failing() { sql("DROP TRIGGER injected"); }

  // What another connection reads from the file equals the store's cache.
  void expect_disk_matches_cache() {
    auto db = testing::raw(dir_ / kDatabaseFile);
    // Keying by id makes the comparison independent of list order, which may differ between cache
    // and disk. position and role_pending are appended so that they are compared whatever the JSON
    // text contains.
    auto by_id = [](std::vector<Thread> list) {
      std::map<std::string, std::string> out;
      for (auto& t : list) out[t.id] = json::to_text(t) + fmt::format("|{}|{}", t.position, t.role_pending);
      return out;
    };
    auto loaded = threads::load_threads(db);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(by_id(*loaded), by_id(store().threads()));

    auto folders = threads::load_folders(db);
    ASSERT_TRUE(folders) << folders.error().message;
    // Folder order is left out of the comparison in the same way, by sorting both lists by id.
    auto sorted = [](std::vector<Folder> list) {
      std::ranges::sort(list, {}, &Folder::id);
      return list;
    };
    EXPECT_EQ(sorted(*folders), sorted(store().folders()));

    auto settings = settings::load_settings(db);
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(json::to_text(*settings), json::to_text(store().settings()));
  }

  // The thread must exist, since the result of the lookup is dereferenced directly.
  std::vector<std::string> message_ids(std::string_view thread) {
    std::vector<std::string> ids;
    auto t = store().thread(thread);
    for (const auto& m : t->messages) ids.push_back(m->id);
    return ids;
  }

  // Declared before store_ so that it is destroyed after it: members go in reverse order, and the
  // database is closed before its folder is cleared away.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// ---- opening -----------------------------------------------------------------------------------

TEST_F(StoreTest, OpeningEndsStreamingRepliesAsCutShortAndPausesOnlyActiveGoals) {
  Thread active = thread_of({.id = "a", .messages = {"m1"}});
  // The lambda is called on the spot to build a reply that is still streaming, the state an exit
  // in the middle of a reply leaves in the file.
  active.messages.emplace_back([] {
    Message m = msg("m2", "half a reply");
    m.role = Role::Assistant;
    m.status = MessageStatus::Streaming;
    return m;
  }());
  active.goal = Goal{.objective = "ship it", .status = GoalStatus::Active};
  Thread blocked = thread_of({.id = "b"});
  blocked.goal = Goal{.objective = "wait", .status = GoalStatus::Blocked};
  ASSERT_TRUE(store().insert_threads({active, blocked}));
  ASSERT_TRUE(store().update_settings([](Settings& s) {
    // The blanks around the path are deliberate: the process is expected to receive "/opt/codex"
    // without them.
    s.agent_paths = {{AgentKind::Codex, " /opt/codex "}};
    s.computer_use = true;
  }));

  // These two are process-wide and were already set by the settings update above. Resetting them
  // means the values checked below can come only from opening the store.
  provider::set_agent_paths({});
  computer::ENABLED = false;
  reopen();

  auto a = store().thread("a");
  // Cut short by the exit, not stopped by the person: the reply says so and keeps its text.
  EXPECT_EQ(a->messages[1]->status, MessageStatus::Error);
  EXPECT_EQ(a->messages[1]->error, std::string(::quorbelin::threads::messages::kEndedMidReply));
  EXPECT_EQ(a->messages[1]->text, "half a reply");
  EXPECT_EQ(a->messages[0]->status, MessageStatus::Complete);
  EXPECT_EQ(a->goal->status, GoalStatus::Paused);
  // A blocked goal keeps its status; pausing applies to the active one.
  EXPECT_EQ(store().thread("b")->goal->status, GoalStatus::Blocked);
  EXPECT_EQ(provider::agent_path(AgentKind::Codex), "/opt/codex");
  EXPECT_TRUE(computer::ENABLED.load());
  // The corrected status and goal must be in the file as well, not just in the cache.
  expect_disk_matches_cache();
}

// The path given is a regular file, so no database can be created beneath it. Only the start of
// the error is compared, since the rest comes from the layer that failed.
TEST_F(StoreTest, OpeningAFolderThatCannotHoldTheDatabaseFails) {
  TempDir other;
  testing::write_file(other / "file", "not a folder");
  auto opened = Store::open(other / "file");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Database error: ")) << opened.error();
}

// ---- app state and reads ---------------------------------------------------------------------

TEST_F(StoreTest, AppStateKeys) {
  EXPECT_EQ(store().state("last_thread_id"), std::nullopt);
  // Clearing a key that was never set counts as success.
  EXPECT_TRUE(store().clear_state("last_thread_id"));
  ASSERT_TRUE(store().set_state("last_thread_id", "t1"));
  // Setting a key again replaces its value rather than failing on the existing row.
  ASSERT_TRUE(store().set_state("last_thread_id", "t2"));
  EXPECT_EQ(store().state("last_thread_id"), "t2");
  ASSERT_TRUE(store().clear_state("last_thread_id"));
  EXPECT_EQ(store().state("last_thread_id"), std::nullopt);
}

TEST_F(StoreTest, ReadsAnswerFromTheCacheInListOrder) {
  // The positions are chosen against the insertion order: i has -5 and p has -9, so the two orders
  // give different first threads.
  Thread imported = thread_of({.id = "i", .position = -5});
  imported.session_id = "s-1";
  imported.agent = AgentKind::Codex;
  imported.imported_from = "/sessions/one.jsonl";
  Thread plain = thread_of({.id = "p", .position = -9});
  // No agent is set here, so the session key below shows the default, Claude.
  plain.session_id = "s-2";
  ASSERT_TRUE(store().insert_threads({imported, plain}));

  using Keys = std::vector<std::pair<AgentKind, std::string>>;
  EXPECT_EQ(store().session_keys(), (Keys{{AgentKind::Codex, "s-1"}, {AgentKind::Claude, "s-2"}}));
  // A thread without imported_from contributes nothing, not even an empty entry.
  EXPECT_EQ(store().imported_sources(), std::vector<std::string>{"/sessions/one.jsonl"});
  EXPECT_EQ(store().with_threads([](const std::vector<Thread>& list) { return list.front().id; }), "i");
  EXPECT_EQ(store().thread("nope"), std::nullopt);

  reopen();  // by stored position now
  // -9 sorts before -5, so p now leads, while the cache listed the threads as they were inserted.
  EXPECT_EQ(store().threads().front().id, "p");
}

// ---- folders -----------------------------------------------------------------------------------

TEST_F(StoreTest, FoldersArePlacedAfterTheirProjectsLastAndDeletingOneMovesItsThreadsToTheTop) {
  ASSERT_TRUE(store().create_folder({"f1", "p1", "One"}));
  ASSERT_TRUE(store().create_folder({"g1", "p2", "Other"}));
  ASSERT_TRUE(store().create_folder({"f2", "p1", "Two"}));
  {
    // The block closes this connection before the store writes again. Positions count from 0
    // within each project: f1 gets 0 and f2 gets 1 in p1, while g1 starts at 0 in p2.
    auto db = testing::raw(dir_ / kDatabaseFile);
    EXPECT_EQ(rows(db, "SELECT id, position FROM folders ORDER BY id"),
              (std::vector<std::string>{"f1|0", "f2|1", "g1|0"}));
  }
  ASSERT_TRUE(store().rename_folder("f2", "Renamed"));
  // Renaming an unknown folder is accepted and adds none, as the folder list further down shows.
  ASSERT_TRUE(store().rename_folder("unknown", "Nothing"));

  // Two threads in the folder to be deleted have different creation times, because their new
  // positions are derived from those times.
  insert({{.id = "old", .project = "p1", .folder = "f1", .position = 0, .created_at = 100},
          {.id = "new", .project = "p1", .folder = "f1", .position = 1, .created_at = 200},
          {.id = "stay", .project = "p1", .folder = "f2", .position = 0}});
  ASSERT_TRUE(store().delete_folder("f1"));

  // The new position is the negated creation time: 100 becomes -100 and 200 becomes -200, so the
  // newer thread sorts first at the top level.
  EXPECT_EQ(store().thread("old")->position, -100);
  EXPECT_EQ(store().thread("new")->position, -200);
  EXPECT_EQ(store().thread("new")->folder_id, std::nullopt);
  EXPECT_EQ(store().thread("stay")->folder_id, "f2");
  // The remaining folders keep their creation order, g1 before f2.
  EXPECT_EQ(store().folders(), (std::vector<Folder>{{"g1", "p2", "Other"}, {"f2", "p1", "Renamed"}}));
  expect_disk_matches_cache();
}

// Deleting a folder also changes its threads. When the folder row cannot go, the thread must still
// name f1 in both the cache and the file.
TEST_F(StoreTest, AFailedFolderDeleteChangesNothing) {
  ASSERT_TRUE(store().create_folder({"f1", "p1", "One"}));
  insert({{.id = "t", .project = "p1", .folder = "f1"}});
  fail_on("BEFORE DELETE ON folders");
  EXPECT_EQ(store().delete_folder("f1"), fail("Database error: injected"));
  EXPECT_EQ(store().thread("t")->folder_id, "f1");
  EXPECT_EQ(store().folders().size(), 1u);
  expect_disk_matches_cache();
}

// ---- inserting, clearing, goals ----------------------------------------------------------------

TEST_F(StoreTest, InsertingRefusesAnIdTheStoreHasOrThatIsGivenTwice) {
  insert({{.id = "t", .messages = {"m1", "m2"}}});
  Thread again = thread_of({.id = "t", .messages = {"x"}});
  again.title = "Overwritten";
  // Thread u is acceptable by itself but shares the call with a duplicate, so it must not be
  // stored either. The count of 1 below covers both u and v.
  EXPECT_FALSE(store().insert_threads({thread_of({.id = "u"}), again}));
  EXPECT_FALSE(store().insert_threads({thread_of({.id = "v"}), thread_of({.id = "v"})}));

  EXPECT_EQ(store().threads().size(), 1u);
  EXPECT_EQ(store().thread("t")->title, "Chat t");
  expect_disk_matches_cache();
}

TEST_F(StoreTest, AFailedInsertCachesNothing) {
  fail_on("BEFORE INSERT ON messages WHEN NEW.id = 'bad'");
  // Thread a comes first and would be stored without trouble; the error arises in b's message. An
  // empty cache and an empty table show that the whole call is undone.
  EXPECT_EQ(store().insert_threads({thread_of({.id = "a", .messages = {"m1"}}), thread_of({.id = "b", .messages = {"bad"}})}),
            fail("Database error: injected"));
  EXPECT_TRUE(store().threads().empty());
  expect_disk_matches_cache();
}

TEST_F(StoreTest, ClearingAndDismissingAGoal) {
  Thread t = thread_of({.id = "t", .messages = {"m1", "m2"}});
  t.session_id = "s";
  t.goal = Goal{.objective = "o", .status = GoalStatus::Paused};
  ASSERT_TRUE(store().insert_threads({t, thread_of({.id = "u"})}));

  // Dismissing a goal of an unknown thread is an error, unlike clearing an unknown thread, which
  // succeeds without effect.
  EXPECT_EQ(store().dismiss_goal("nobody", "x"), fail("Chat not found"));
  ASSERT_TRUE(store().update_thread("u", [](Thread& u) { u.goal = Goal{.objective = "g"}; }));
  // The second argument is kept as given under the key "dismissed-goal:u", while the goal itself
  // is removed from the thread.
  ASSERT_TRUE(store().dismiss_goal("u", "{\"objective\":\"g\"}"));
  EXPECT_EQ(store().thread("u")->goal, std::nullopt);
  EXPECT_EQ(store().state("dismissed-goal:u"), "{\"objective\":\"g\"}");

  ASSERT_TRUE(store().clear_thread("unknown"));
  ASSERT_TRUE(store().clear_thread("t"));
  auto cleared = store().thread("t");
  // Clearing empties the conversation, the session id and the goal but keeps the thread itself.
  EXPECT_TRUE(cleared->messages.empty());
  EXPECT_EQ(cleared->session_id, std::nullopt);
  EXPECT_EQ(cleared->goal, std::nullopt);
  expect_disk_matches_cache();
}

// ---- deleting ----------------------------------------------------------------------------------

TEST_F(StoreTest, DeletingAThreadRemovesItsMessagesAndKeys) {
  Thread t = thread_of({.id = "t", .messages = {"m1", "m2"}});
  // These fields are set so that there are app_state rows ending in ":t" to remove, such as
  // "pinned:t". Without them the count of 0 below would prove nothing.
  t.pinned = t.favorite = true;
  t.compact_window = 1000;
  ASSERT_TRUE(store().insert_threads({t, thread_of({.id = "keep", .messages = {"k1"}})}));
  ASSERT_TRUE(store().delete_thread("t"));
  ASSERT_TRUE(store().delete_thread("unknown"));

  auto db = testing::raw(dir_ / kDatabaseFile);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE thread_id = 't'"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM app_state WHERE key LIKE '%:t'"), 0);
  EXPECT_EQ(store().threads().size(), 1u);
  expect_disk_matches_cache();
}

// A delete that fails part-way must not leave a thread whose row is gone in the cache: a later
// update would write the row back with only some of its messages.
TEST_F(StoreTest, ADeleteThatFailsPartWayLeavesTheThreadWhole) {
  Thread t = thread_of({.id = "t", .project = "p", .messages = {"m1", "m2"}});
  t.pinned = true;
  ASSERT_TRUE(store().insert_threads({t}));
  // Matches the delete of one key, so the deletion can get some way before it aborts.
  fail_on("BEFORE DELETE ON app_state WHEN OLD.key = 'pinned:t'");

  EXPECT_EQ(store().delete_thread("t"), fail("Database error: injected"));
  // Deleting by project runs into the same trigger and has to be undone the same way.
  EXPECT_EQ(store().delete_project_threads("p"), fail("Database error: injected"));
  expect_disk_matches_cache();
  // The trigger is still in place, yet this succeeds: the thread stays pinned, so its key is not
  // deleted. After the reopen both messages must be read from the file.
  ASSERT_TRUE(store().update_thread("t", [](Thread& c) { c.title = "Later"; }));
  stop_failing();
  reopen();
  EXPECT_EQ(message_ids("t"), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(StoreTest, DeletingAProjectsThreadsLeavesOtherThreadsAlone) {
  ASSERT_TRUE(store().create_folder({"f", "p", "F"}));
  ASSERT_TRUE(store().create_folder({"g", "q", "G"}));
  // Three kinds of thread: one in the project, one in another project and one with no project at
  // all. The last must not be taken for a match.
  insert({{.id = "in", .project = "p", .folder = "f", .messages = {"m1"}},
          {.id = "other", .project = "q", .messages = {"m2"}},
          {.id = "loose", .messages = {"m3"}}});
  ASSERT_TRUE(store().delete_project_threads("p"));
  std::vector<std::string> left;
  for (const auto& t : store().threads()) left.push_back(t.id);
  EXPECT_EQ(left, (std::vector<std::string>{"other", "loose"}));
  // Folder f goes with its project's threads, and the other project's folder stays.
  EXPECT_EQ(store().folders(), (std::vector<Folder>{{"g", "q", "G"}}));
  expect_disk_matches_cache();
}

// ---- reordering --------------------------------------------------------------------------------

struct ReorderCase {
  // Shown by SCOPED_TRACE when a check fails, since the cases run in a single test.
  const char* name;
  std::vector<ThreadSpec> threads;
  // The wanted order, first to last. It may be empty, repeat an id or name a thread that does not
  // exist.
  std::vector<std::string> ids;
  std::optional<std::string> folder;
  // Expected (id, position, folder) of every thread afterwards, or the refusal.
  std::vector<std::tuple<std::string, int64_t, std::optional<std::string>>> after;
  // When set, the call must return this sentence, and the table in after then holds the unchanged
  // state.
  std::optional<std::string> refused = std::nullopt;
};

// Listed threads are numbered from 0, skipping positions held by archived threads of the folder.
// With X archived at 1, the order B, A gives B 0 and A 2. An unlisted thread that is not archived
// reserves nothing: with K at 1, B gets 0 and A gets 1, the same as K. An unknown id still uses up
// a number, so ghost, B, A gives B 1 and A 2, whereas a repeated id does not.
TEST_F(StoreTest, Reordering) {
  const std::optional<std::string> f = "f", g = "g";
  const std::vector<ReorderCase> cases = {
      {"archived threads keep their slot",
       {{.id = "A", .project = "p", .folder = f, .position = 0},
        {.id = "X", .project = "p", .folder = f, .position = 1, .archived = true},
        {.id = "B", .project = "p", .folder = f, .position = 2}},
       {"B", "A"}, f,
       {{"A", 2, f}, {"X", 1, f}, {"B", 0, f}}},
      {"a thread from another folder is moved in",
       {{.id = "A", .project = "p", .folder = f, .position = 0},
        {.id = "B", .project = "p", .folder = f, .position = 1},
        {.id = "C", .project = "p", .folder = g, .position = 0}},
       {"C", "A", "B"}, f,
       {{"A", 1, f}, {"B", 2, f}, {"C", 0, f}}},
      {"a first id that names no thread numbers the list as given",
       {{.id = "A", .project = "p", .folder = g, .position = 7},
        {.id = "B", .project = "p", .folder = g, .position = 3}},
       {"ghost", "B", "A"}, f,
       {{"A", 2, f}, {"B", 1, f}}},
      {"an empty list changes nothing",
       {{.id = "A", .project = "p", .folder = f, .position = 4}},
       {}, f,
       {{"A", 4, f}}},
      {"unlisted threads that are not archived keep their positions",
       {{.id = "A", .project = "p", .folder = f, .position = 0},
        {.id = "K", .project = "p", .folder = f, .position = 1},
        {.id = "B", .project = "p", .folder = f, .position = 2}},
       {"B", "A"}, f,
       {{"A", 1, f}, {"K", 1, f}, {"B", 0, f}}},
      {"top level of a project, the target folder none",
       {{.id = "A", .project = "p", .position = -100},
        {.id = "B", .project = "p", .position = -50}},
       {"B", "A"}, std::nullopt,
       {{"A", 1, std::nullopt}, {"B", 0, std::nullopt}}},
      {"a repeated id counts once, at its first place",
       {{.id = "A", .project = "p", .folder = f, .position = 0},
        {.id = "B", .project = "p", .folder = f, .position = 1}},
       {"B", "A", "B"}, f,
       {{"A", 1, f}, {"B", 0, f}}},
      {"threads of another project are refused",
       {{.id = "A", .project = "p", .folder = f, .position = 0},
        {.id = "Q", .project = "q", .position = 0}},
       {"A", "Q"}, f,
       {{"A", 0, f}, {"Q", 0, std::nullopt}},
       "A chat can only be moved within its own project"},
      {"a folder of another project is refused",
       {{.id = "Q", .project = "q", .position = 3}},
       {"Q"}, f,
       {{"Q", 3, std::nullopt}},
       "A chat can only be moved within its own project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Thread> list;
    for (const auto& s : c.threads) list.push_back(thread_of(s));
    // The cases share one store and reuse thread ids, so a leftover thread would make the next
    // insert fail.
    ASSERT_TRUE(store().with_locked([&](StoreState& s) { return s.threads.empty(); }));
    // Both folders belong to project p, which is why moving Q of project q into f must be refused.
    for (const auto& folder : {"f", "g"}) ASSERT_TRUE(store().create_folder({folder, "p", folder}));
    ASSERT_TRUE(store().insert_threads(std::move(list)));

    auto result = store().reorder_threads(c.ids, c.folder);
    if (c.refused) EXPECT_EQ(result, fail(*c.refused));
    else EXPECT_TRUE(result) << result.error();
    std::vector<std::tuple<std::string, int64_t, std::optional<std::string>>> after;
    for (const auto& t : store().threads()) after.emplace_back(t.id, t.position, t.folder_id);
    auto expected = c.after;
    // Only the values matter here, not the order of the list, so both sides are sorted.
    std::ranges::sort(after);
    std::ranges::sort(expected);
    EXPECT_EQ(after, expected);
    expect_disk_matches_cache();

    // Threads go before folders, because deleting a folder that still holds threads would first
    // move them to the top level.
    for (const auto& s : c.threads) ASSERT_TRUE(store().delete_thread(s.id));
    for (const auto& folder : {"f", "g"}) ASSERT_TRUE(store().delete_folder(folder));
  }
}

TEST_F(StoreTest, AFailedReorderChangesNothing) {
  // The requested order would give B 0 and A 1. Only the write for A is made to fail, so B still
  // at 1 shows that the two changes stand or fall together.
  insert({{.id = "A", .project = "p", .position = 0}, {.id = "B", .project = "p", .position = 1}});
  fail_on("BEFORE UPDATE OF position ON threads WHEN NEW.id = 'A'");
  EXPECT_EQ(store().reorder_threads({"B", "A"}, std::nullopt), fail("Database error: injected"));
  EXPECT_EQ(store().thread("B")->position, 1);
  expect_disk_matches_cache();
}

// ---- updating a thread -------------------------------------------------------------------------

struct UpdateCase {
  const char* name;
  std::function<void(Thread&)> change;
  std::vector<std::string> written;  // message ids written, in order
  std::vector<std::string> deleted;  // message ids deleted, in order
  std::vector<std::string> ids_after;
};

// The changed list is compared with the previous one by place and content. Removing m1 moves m2
// from 1 to 0 and m3 from 2 to 1, so both are written and m1 is deleted. Swapping the first two
// writes both and deletes none, because both ids remain.
TEST_F(StoreTest, AnUpdateWritesTheThreadRowItsKeysAndOnlyTheMessagesThatChanged) {
  const std::vector<UpdateCase> cases = {
      {"appending one message", [](Thread& t) { t.messages.emplace_back(msg("m4")); }, {"m4"}, {},
       {"m1", "m2", "m3", "m4"}},
      {"a change that alters nothing", [](Thread&) {}, {}, {}, {"m1", "m2", "m3"}},
      {"a field of the thread only", [](Thread& t) { t.title = "New title"; }, {}, {}, {"m1", "m2", "m3"}},
      {"an equal copy of a message is not written",
       [](Thread& t) { t.messages[1] = Cow<Message>(*t.messages[1]); }, {}, {}, {"m1", "m2", "m3"}},
      {"a text delta on the last message", [](Thread& t) { t.messages.back().mut().text += " more"; }, {"m3"}, {},
       {"m1", "m2", "m3"}},
      {"removing the first", [](Thread& t) { t.messages.erase(t.messages.begin()); }, {"m2", "m3"}, {"m1"},
       {"m2", "m3"}},
      {"emptying the list", [](Thread& t) { t.messages.clear(); }, {}, {"m1", "m2", "m3"}, {}},
      {"swapping two", [](Thread& t) { std::swap(t.messages[0], t.messages[1]); }, {"m2", "m1"}, {},
       {"m2", "m1", "m3"}},
      {"replacing a message by another id at the same place",
       [](Thread& t) { t.messages[1] = msg("n2"); }, {"n2"}, {"m2"}, {"m1", "n2", "m3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert({{.id = "t", .messages = {"m1", "m2", "m3"}}});
    // Created after the insert, so the log holds just the statements of the update.
    StatementLog log(store());
    ASSERT_TRUE(store().update_thread("t", c.change));

    // The row exists already, so this insert also serves as the update. It runs even when the
    // change alters nothing.
    EXPECT_EQ(log.count("INSERT INTO threads"), 1u);
    // Four keys are handled on each update, by an insert or a delete depending on the value, which
    // is why the two counts are added.
    EXPECT_EQ(log.count("INSERT INTO app_state") + log.count("DELETE FROM app_state"), 4u);
    EXPECT_EQ(log.message_writes(), c.written);
    EXPECT_EQ(log.message_deletes(), c.deleted);
    // Each message written is its row and its tool calls beside it: the list an earlier build kept
    // whole, the rows past its last call, and the copy kept of a last message's calls.
    EXPECT_EQ(log.statements().size(), 2 + 1 + 4 + 5 * c.written.size() + c.deleted.size())
        << fmt::format("{}", fmt::join(log.statements(), "\n"));
    EXPECT_EQ(message_ids("t"), c.ids_after);
    expect_disk_matches_cache();
    ASSERT_TRUE(store().delete_thread("t"));
  }
}

// A dropped message's row goes only when no message left in the thread has its id: a change that
// drops a few messages and one that moves many look for the ids their own ways, and an id that
// stays at a place the change did not touch (a copy the thread held twice) keeps its row.
TEST_F(StoreTest, ADroppedMessageRowGoesOnlyWhenItsIdLeavesTheThread) {
  // Twelve messages make the two removals very different in size: dropping the first moves eleven
  // others, and dropping the last moves none.
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(fmt::format("m{}", i));
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::function<void(Thread&)> before;  // an untimed first change, if any
    std::function<void(Thread&)> change;
    std::vector<std::string> deleted;
  };
  // In the third case m1 stands at both ends before the change. Removing the copy at the end
  // leaves m1 at the front, so deleting by the dropped id alone would lose a row still in use.
  const std::vector<Case> cases = {
      {"the first of twelve, which moves every other", twelve, nullptr,
       [](Thread& t) { t.messages.erase(t.messages.begin()); }, {"m1"}},
      {"the last of twelve", twelve, nullptr, [](Thread& t) { t.messages.pop_back(); }, {"m12"}},
      {"a copy at the end of a message that stays at the front", {"m1", "m2", "m3"},
       [](Thread& t) { t.messages.push_back(t.messages[0]); }, [](Thread& t) { t.messages.pop_back(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert({{.id = "t", .messages = c.messages}});
    if (c.before) {
      ASSERT_TRUE(store().update_thread("t", c.before));
    }
    {
      // The block ends the log before reopen() below destroys the store that its destructor needs.
      StatementLog log(store());
      ASSERT_TRUE(store().update_thread("t", c.change));
      EXPECT_EQ(log.message_deletes(), c.deleted);
    }
    // Every message still there reads back (a repeated id is one row, so the order may differ).
    auto ids = message_ids("t");
    reopen();
    auto read = message_ids("t");
    std::ranges::sort(ids);
    std::ranges::sort(read);
    EXPECT_EQ(read, ids);
    ASSERT_TRUE(store().delete_thread("t"));
  }
}

// The change works on a copy whose messages borrow the cached ones; whatever it does with them, the
// thread it leaves behind owns its messages, also once the list they came from is gone.
TEST_F(StoreTest, AChangeThatMovesRepeatsAndDropsMessagesLeavesAThreadThatOwnsThem) {
  struct Case {
    const char* name;
    std::function<void(Thread&)> change;
    std::vector<std::string> ids_after;
  };
  const std::vector<Case> cases = {
      {"reversing the list", [](Thread& t) { std::ranges::reverse(t.messages); }, {"m4", "m3", "m2", "m1"}},
      {"moving the last to the front",
       [](Thread& t) { std::ranges::rotate(t.messages, t.messages.end() - 1); }, {"m4", "m1", "m2", "m3"}},
      {"inserting in the middle, which moves the rest",
       [](Thread& t) { t.messages.insert(t.messages.begin() + 1, msg("n1")); }, {"m1", "n1", "m2", "m3", "m4"}},
      {"dropping two and keeping a copy of one",
       [](Thread& t) {
         // This copy must keep m3 alive through the erase that removes it from the list. What
         // remains is m4, and pushing the copy back gives m4, m3.
         Cow<Message> kept = t.messages[2];
         t.messages.erase(t.messages.begin(), t.messages.begin() + 3);
         t.messages.push_back(kept);
       },
       {"m4", "m3"}},
      {"changing the last while dropping the first, which moves the rest",
       [](Thread& t) {
         t.messages.erase(t.messages.begin());
         t.messages.back().mut().status = MessageStatus::Cancelled;
       },
       {"m2", "m3", "m4"}},
      {"a message copied under a new id",
       [](Thread& t) {
         // Changing the copy through mut() must leave the first message alone: m1 keeps its id and
         // n1 becomes a separate message with the same text.
         Cow<Message> copy = t.messages[0];
         copy.mut().id = "n1";
         t.messages.push_back(copy);
       },
       {"m1", "m2", "m3", "m4", "n1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert({{.id = "t", .messages = {"m1", "m2", "m3", "m4"}}});
    // The change runs on a copy of the thread that becomes the cached one if the write succeeds.
    ASSERT_TRUE(store().update_thread("t", c.change));
    // A second change replaces the list the first one borrowed from.
    ASSERT_TRUE(store().update_thread("t", [](Thread& t) { t.title = "Again"; }));
    auto borrowed = store().with_thread(
        "t", [](const Thread& t) { return std::ranges::count_if(t.messages, [](const auto& m) { return m.borrowed(); }); });
    // with_thread gives an empty result for an unknown thread. Falling back to -1 makes that a
    // failure instead of passing as no borrowed messages.
    EXPECT_EQ(borrowed.value_or(-1), 0);
    EXPECT_EQ(message_ids("t"), c.ids_after);
    const Thread after = *store().thread("t");
    // n1 occurs in two cases with different texts. Inserted in the middle it is a fresh message
    // reading "hello"; copied from m1 and appended it reads "text of m1". Both lists have five
    // ids, so its place at index 1 tells them apart.
    for (const auto& m : after.messages)
      EXPECT_EQ(m->text, m->id == "n1" ? (c.ids_after.size() == 5 && c.ids_after[1] == "n1" ? "hello" : "text of m1")
                                        : "text of " + m->id);
    expect_disk_matches_cache();
    ASSERT_TRUE(store().delete_thread("t"));
  }
}

// The statements of an update run every time, but a row they would leave as it is is not written:
// the thread row and its keys when only a message changed, a message's tool calls when only its
// text did.
TEST_F(StoreTest, AnUpdateRewritesNoRowThatStaysAsItIs) {
  Thread t = thread_of({.id = "t", .messages = {"m1"}});
  t.pinned = true;
  using ::quorbelin::threads::messages::ToolCall;
  // The stored call gives the text-only update a tool row that it could wrongly rewrite.
  t.messages[0].mut().tools = {ToolCall{.id = "c1", .name = "Bash", .output = std::string(1000, 'o')}};
  ASSERT_TRUE(store().insert_threads({t}));
  // Each trigger notes one name per row actually updated. An insert that meets an existing row and
  // leaves it as it is does not fire them, which a statement log could not show.
  sql("CREATE TABLE written (name TEXT);"
      "CREATE TRIGGER thread_written AFTER UPDATE ON threads BEGIN INSERT INTO written VALUES ('thread'); END;"
      "CREATE TRIGGER key_written AFTER UPDATE ON app_state BEGIN INSERT INTO written VALUES ('key'); END;"
      "CREATE TRIGGER tools_written AFTER UPDATE ON message_tool_calls BEGIN INSERT INTO written VALUES ('tools'); END;"
      "CREATE TRIGGER message_written AFTER UPDATE ON messages BEGIN INSERT INTO written VALUES ('message'); END;");
  // Reading also empties the table, so each check sees the writes since the previous one, in the
  // order they happened.
  auto written = [&] {
    auto db = testing::raw(dir_ / kDatabaseFile);
    std::vector<std::string> names;
    SQLite::Statement rows(db, "SELECT name FROM written ORDER BY rowid");
    while (rows.executeStep()) names.push_back(rows.getColumn(0).getString());
    db.exec("DELETE FROM written");
    return names;
  };

  ASSERT_TRUE(store().update_thread("t", [](Thread& t) { t.messages[0].mut().text = "longer text"; }));
  EXPECT_EQ(written(), std::vector<std::string>{"message"});
  ASSERT_TRUE(store().update_thread("t", [](Thread& t) { t.messages[0].mut().tools[0].output = "short"; }));
  // Changing a call's output updates the message row too, and before the tool row.
  EXPECT_EQ(written(), (std::vector<std::string>{"message", "tools"}));
  ASSERT_TRUE(store().update_thread("t", [](Thread& t) { t.title = "Renamed"; }));
  EXPECT_EQ(written(), std::vector<std::string>{"thread"});
  ASSERT_TRUE(store().update_thread("t", [](Thread&) {}));
  EXPECT_TRUE(written().empty());
  expect_disk_matches_cache();
  reopen();
  expect_disk_matches_cache();
  EXPECT_EQ(store().thread("t")->messages[0]->tools[0].output, "short");
}

TEST_F(StoreTest, AnUpdateOfAnUnknownThreadRunsNothing) {
  bool ran = false;
  StatementLog log(store());
  // An unknown thread is reported as success: the change is not called and no statement runs at
  // all.
  EXPECT_TRUE(store().update_thread("nobody", [&](Thread&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(log.statements().empty());
}

TEST_F(StoreTest, AFailedWriteLeavesTheDatabaseAndTheCacheAsTheyWere) {
  insert({{.id = "t", .messages = {"m1", "m2"}}});
  // A full copy taken beforehand, so the comparison after the failure covers the whole thread.
  const Thread before = *store().thread("t");
  fail_on("BEFORE UPDATE ON messages WHEN NEW.text = 'fail'");

  auto result = store().update_thread("t", [](Thread& t) {
    // The change touches the thread row, a key, a new message and an existing one. Only the last
    // trips the trigger, and the others must be undone with it.
    t.title = "Changed";
    t.pinned = true;
    t.messages.emplace_back(msg("m3"));
    t.messages[1].mut().text = "fail";
  });
  EXPECT_EQ(result, fail("Database error: injected"));
  EXPECT_EQ(*store().thread("t"), before);
  expect_disk_matches_cache();

  // The failure is over: the same change now goes through.
  stop_failing();
  ASSERT_TRUE(store().update_thread("t", [](Thread& t) { t.messages[1].mut().text = "fail"; }));
  expect_disk_matches_cache();
}

TEST_F(StoreTest, AMessageUpdateChangesTheCacheInPlaceAndWritesTheThreadRowAndTheNamedMessageOnly) {
  insert({{.id = "t", .messages = {"m1", "m2", "m3"}}});
  reopen();  // the conversation is read when the change needs it, so the row keeps its place
  StatementLog log(store());
  // The caller names the message it changed, and the store writes that one along with the thread
  // row.
  ASSERT_TRUE(store().update_message("t", "m2", [](Thread& t) {
    t.title = "Renamed";
    ::quorbelin::threads::messages::find_message(t.messages, "m2")->mut().text = "changed";
  }));
  EXPECT_EQ(log.count("INSERT INTO threads"), 1u);
  EXPECT_EQ(log.message_writes(), std::vector<std::string>{"m2"});
  EXPECT_EQ(message_ids("t"), (std::vector<std::string>{"m1", "m2", "m3"}));
  expect_disk_matches_cache();

  // Without a message id, or with one the thread lacks, only the thread row is written.
  for (std::optional<std::string_view> id : {std::optional<std::string_view>(), std::optional<std::string_view>("m9")}) {
    // SQLite keeps one trace callback per connection, so this log takes over from the outer one,
    // and its destructor switches tracing off. The outer log's checks are therefore finished
    // before this loop.
    StatementLog again(store());
    ASSERT_TRUE(store().update_message("t", id, [](Thread& t) { t.title = "Again"; }));
    EXPECT_EQ(again.count("INSERT INTO threads"), 1u);
    EXPECT_TRUE(again.message_writes().empty());
  }
  expect_disk_matches_cache();

  bool ran = false;
  EXPECT_TRUE(store().update_message("nobody", "m1", [&](Thread&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST_F(StoreTest, AFailedMessageUpdateReturnsTheSentenceAndKeepsTheChangeInMemory) {
  insert({{.id = "t", .messages = {"m1"}}});
  fail_on("BEFORE UPDATE ON messages");
  // Unlike update_thread, which leaves the cache as it was on failure, this keeps the new text in
  // memory. Cache and file differ from here on, so they are not compared in this test.
  auto result = store().update_message("t", "m1", [](Thread& t) { t.messages[0].mut().text = "kept"; });
  EXPECT_EQ(result, fail("Database error: injected"));
  EXPECT_EQ(store().thread("t")->messages[0]->text, "kept");
  reopen();
  // The reopen discards the cached text, and the file still has the one from before the failed
  // write.
  EXPECT_EQ(store().thread("t")->messages[0]->text, "text of m1");
}

TEST_F(StoreTest, ToolCallsLiveBesideTheRowAndAnOlderRowKeepsItsCallsThroughATextWrite) {
  using ::quorbelin::threads::messages::ToolCall;
  ToolCall call{.id = "c1", .name = "Bash", .summary = "ls", .output = "out"};
  ToolCall second{.id = "c2", .name = "Read", .output = "more out"};
  Thread t = thread_of({.id = "t", .messages = {"m1"}});
  t.messages[0].mut().tools = {call, second};
  ASSERT_TRUE(store().insert_threads({t}));
  auto db = testing::raw(dir_ / kDatabaseFile);
  // An empty tools column means that the calls are stored as rows in message_tool_calls. A message
  // without calls has "[]" there instead, as the end of this test shows.
  EXPECT_EQ(rows(db, "SELECT tools FROM messages"), std::vector<std::string>{""});
  // Each call has a row of its own, numbered from 0 by its place in the list.
  EXPECT_EQ(rows(db, "SELECT place, call FROM message_tool_calls WHERE message_id = 'm1' ORDER BY place"),
            (std::vector<std::string>{"0|" + json::to_text(call), "1|" + json::to_text(second)}));

  // A list kept whole beside the row by an earlier build is read from there.
  sql("DELETE FROM message_tool_calls; UPDATE messages SET tools = '[]';"
      "INSERT INTO message_tools (message_id, tools) VALUES ('m1', '" + json::to_text(std::vector<ToolCall>{call}) + "')");
  // The rows are gone and the column says "[]", so the call read after this can come only from
  // message_tools.
  reopen();
  EXPECT_EQ(store().thread("t")->messages[0]->tools, std::vector<ToolCall>{call});

  // A row written before the calls moved out holds them itself, and is read from there.
  sql("DELETE FROM message_tools; UPDATE messages SET tools = '" + json::to_text(std::vector<ToolCall>{call}) + "'");
  reopen();
  auto text_only = [](Thread& th) { th.messages[0].mut().text = "more"; };
  // The last argument false says that the change leaves the calls alone. The write must then not
  // disturb the list held in the row itself, or the call would be missing after the reopen.
  ASSERT_TRUE(store().update_message("t", "m1", text_only, false));
  reopen();
  EXPECT_EQ(store().thread("t")->messages[0]->tools, std::vector<ToolCall>{call});
  EXPECT_EQ(store().thread("t")->messages[0]->text, "more");

  // A write that may change the calls moves them beside the row; an empty list leaves no row there.
  ASSERT_TRUE(store().update_message("t", "m1", [](Thread&) {}));
  // The change did nothing, but without the false argument the calls count as possibly changed.
  // The write therefore empties the column and stores the one call as a row.
  EXPECT_EQ(rows(db, "SELECT tools FROM messages"), std::vector<std::string>{""});
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM message_tool_calls"), 1);
  ASSERT_TRUE(store().update_message("t", "m1", [](Thread& th) { th.messages[0].mut().tools.clear(); }));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM message_tool_calls"), 0);
  EXPECT_EQ(rows(db, "SELECT tools FROM messages"), std::vector<std::string>{"[]"});
  expect_disk_matches_cache();
}

// A database as the build before the calls were stored one by one left it: a reply whose calls are
// kept whole beside its row, one whose calls are in its own row, with a run of text beside it. It
// opens and reads the same, the thread list included, and a tool event then moves the calls to rows.
TEST_F(StoreTest, ADatabaseOfTheEarlierLayoutReadsTheSameAndMovesItsCallsOnAToolEvent) {
  namespace m = ::quorbelin::threads::messages;
  using m::ToolCall;
  // The store must be closed before its files are removed. The write-ahead log and shared memory
  // files go too, so nothing of the first database carries over into the one built below.
  store_.reset();
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(dir_ / (std::string(kDatabaseFile) + end));
  const ToolCall ls{.id = "c1", .name = "Bash", .summary = "ls", .status = m::StepStatus::Done, .output = "a.txt"};
  const ToolCall read{.id = "c2", .name = "Read", .summary = "a.txt", .status = m::StepStatus::Running};
  // Pasted between single quotes in the SQL below, so the call fields must not contain one.
  const std::string both = json::to_text(std::vector<ToolCall>{ls, read});
  {
    auto db = testing::raw(dir_ / kDatabaseFile);
    db.exec("CREATE TABLE schema_migrations (id INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)");
    // Applying just the first 26 migrations and recording them gives the schema of the earlier
    // layout. Opening the store later has to bring it up to date without losing the calls.
    for (size_t i = 0; i < 26; ++i) {
      const auto& migration = migrations::MIGRATIONS[i];
      db.exec(std::string(migration.sql));
      db.exec(fmt::format("INSERT INTO schema_migrations VALUES ({}, '{}', 1)", migration.id, migration.name));
    }
    db.exec("PRAGMA user_version = 26");
    db.exec("INSERT INTO threads (id, title, agent, created_at) VALUES ('t', 'Old', 'claude', 1)");
    // a1 has "[]" in its row and its calls in message_tools; a2 has the same calls in its own row.
    // Together they cover both places the calls can come from.
    db.exec("INSERT INTO messages (id, thread_id, position, role, text, created_at, status, tools, plan, files, parts) "
            "VALUES ('u1', 't', 0, 'user', 'look', 1, 'complete', '[]', '[]', '[]', '[]'),"
            "('a1', 't', 1, 'assistant', 'Done.', 2, 'complete', '[]', '[]', '[]', "
            "'[{\"type\":\"tool\",\"id\":\"c1\"},{\"type\":\"tool\",\"id\":\"c2\"},{\"type\":\"text\",\"text\":\"Done.\"}]'),"
            "('a2', 't', 2, 'assistant', 'Again', 3, 'complete', '" + both + "', '[]', '[]', "
            "'[{\"type\":\"text\",\"text\":\"Again\"},{\"type\":\"tool\",\"id\":\"c1\"},{\"type\":\"tool\",\"id\":\"c2\"}]')");
    db.exec("INSERT INTO message_tools (message_id, tools) VALUES ('a1', '" + both + "')");
    db.exec("INSERT INTO message_appends (message_id, text, at) VALUES ('a2', ' and again', 9)");
  }
  // The expected messages are built in memory, independent of the loading code, and compared as a
  // whole.
  Message a1 = msg("a1", "Done.");
  a1.role = Role::Assistant;
  a1.created_at = 2;
  a1.tools = {ls, read};
  a1.parts = {m::ToolPart{"c1"}, m::ToolPart{"c2"}, m::TextPart{"Done."}};
  Message a2 = msg("a2", "Again");
  a2.role = Role::Assistant;
  a2.created_at = 3;
  a2.tools = {ls, read};
  a2.parts = {m::TextPart{"Again"}, m::ToolPart{"c1"}, m::ToolPart{"c2"}};
  // The separately stored run belongs to the text, so a2 is expected to read "Again and again".
  m::append_text(a2, " and again", 9);

  reopen();
  // Checked before thread() asks for the conversation, so this sees the last message as the thread
  // list carries it after opening.
  store().with_locked([&](StoreState& s) { EXPECT_EQ(*s.threads.at(0).messages.back(), a2); });
  auto t = store().thread("t");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->messages.size(), 3u);
  EXPECT_EQ(t->title, "Old");
  EXPECT_EQ(*t->messages[1], a1);
  EXPECT_EQ(*t->messages[2], a2);

  // The first tool event of each reply writes it whole, its calls as rows; the next writes one call.
  auto db = testing::raw(dir_ / kDatabaseFile);
  for (const char* id : {"a1", "a2"}) {
    auto finish = [&](const char* output) {
      // The inner lambda copies the pointers it needs, because finish has already returned when
      // the store runs the change.
      return [=](Thread& th) { m::finish_tool(m::find_message(th.messages, id)->mut(), "c2", false, output, 10); };
    };
    ASSERT_TRUE(store().update_tool_call("t", id, "c2", std::nullopt, finish("first")));
    EXPECT_EQ(scalar(db, fmt::format("SELECT COUNT(*) FROM message_tool_calls WHERE message_id = '{}'", id)), 2);
    EXPECT_EQ(rows(db, fmt::format("SELECT tools FROM messages WHERE id = '{}'", id)), std::vector<std::string>{""});
    StatementLog log(store());
    ASSERT_TRUE(store().update_tool_call("t", id, "c2", std::nullopt, finish("second")));
    // After the first event the calls are rows, so the second one updates its call without writing
    // the message row.
    EXPECT_TRUE(log.message_writes().empty()) << id;
  }
  // a1's old list must be gone once its calls are rows, or they would be stored twice.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM message_tools"), 0);
  EXPECT_EQ(store().thread("t")->messages[2]->tools[1].output, "second");
  expect_disk_matches_cache();
  reopen();
  expect_disk_matches_cache();
  store().with_locked([&](StoreState& s) { EXPECT_EQ(s.threads.at(0).messages.back()->tools[1].output, "second"); });
}

TEST_F(StoreTest, RunsOfTextAreStoredBesideTheRowAndReadBackAsTheCacheHoldsThem) {
  namespace m = ::quorbelin::threads::messages;
  Thread t = thread_of({.id = "t", .messages = {"m1", "m2"}});
  t.messages[1].mut().parts = {m::ThinkingPart{"Thinking it over.", 5}};  // still open: the first run closes it
  ASSERT_TRUE(store().insert_threads({t}));
  auto db = testing::raw(dir_ / kDatabaseFile);

  // Held by pointer so that it can be ended in the middle of the test, before the reopen replaces
  // the store.
  auto log = std::make_unique<StatementLog>(store());
  ASSERT_TRUE(store().append_message_text("t", "m2", "Hel", 10));
  ASSERT_TRUE(store().append_message_text("t", "m2", "lo", 11));
  ASSERT_TRUE(store().update_message("t", "m2", [](Thread& th) { m::start_tool(th.messages[1].mut(), {.id = "c1"}, 12); },
                                     true));
  ASSERT_TRUE(store().append_message_text("t", "m2", " again", 13));
  ASSERT_TRUE(store().append_message_text("t", "m2", "!", 14));
  // Only the one change that was not text rewrote the row; it took in the runs before it.
  EXPECT_EQ(log->message_writes(), std::vector<std::string>{"m2"});
  EXPECT_EQ(log->count("INSERT INTO threads"), 1u);  // appended text leaves the thread row alone
  log.reset();
  // The tool start rewrote the row with "Hel" and "lo" in it, so the runs left beside it are "
  // again" and "!".
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM message_appends"), 2);
  const Message expected = *store().thread("t")->messages[1];
  // The base text followed by all four runs, in the order they were appended.
  EXPECT_EQ(expected.text, "text of m2Hello again!");
  // The thinking part, the text before the tool, the tool itself and the text after it. Runs that
  // follow one another share a part.
  EXPECT_EQ(expected.parts.size(), 4u);
  expect_disk_matches_cache();

  // Reopened as after a crash mid-reply: the thread list's last message and the whole
  // conversation both carry the runs, and the store's cancel leaves them alone.
  reopen();
  // Looks at the list entry before thread() is called below, as the two are read along different
  // paths.
  store().with_locked([&](StoreState& s) {
    Message listed = *s.threads.at(0).messages.back();
    EXPECT_EQ(listed.text, expected.text);
    EXPECT_EQ(listed.parts, expected.parts);
  });
  Message read = *store().thread("t")->messages[1];
  EXPECT_EQ(read.text, expected.text);
  EXPECT_EQ(read.parts, expected.parts);

  // Deleting the message takes its runs with it.
  ASSERT_TRUE(store().update_thread("t", [](Thread& th) { th.messages.pop_back(); }));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM message_appends"), 0);
}

TEST_F(StoreTest, AMessageWhoseWriteFailedIsWrittenWholeByItsNextWrite) {
  namespace m = ::quorbelin::threads::messages;
  insert({{.id = "t", .messages = {"m1"}}});
  auto db = testing::raw(dir_ / kDatabaseFile);

  // A run of text that could not be stored is caught up by the next, which rewrites the row.
  fail_on("BEFORE INSERT ON message_appends");
  EXPECT_EQ(store().append_message_text("t", "m1", " lost", 1), fail("Database error: injected"));
  stop_failing();
  {
    StatementLog log(store());
    // " lost" is in the cache but not in the file. Storing " found" alone would leave a gap, so
    // the whole row is written instead and covers both.
    ASSERT_TRUE(store().append_message_text("t", "m1", " found", 2));
    EXPECT_EQ(log.message_writes(), std::vector<std::string>{"m1"});
  }
  expect_disk_matches_cache();

  // A tool call that could not be stored is caught up by a write that does not touch the calls.
  fail_on("BEFORE INSERT ON message_tool_calls");
  EXPECT_FALSE(store().update_message("t", "m1", [](Thread& th) { m::start_tool(th.messages[0].mut(), {.id = "c1"}, 3); }));
  stop_failing();
  // false says that this change leaves the calls alone, yet the call from the failed write is
  // still missing on disk. The store has to remember that and write it now, which gives the one
  // row counted below.
  ASSERT_TRUE(store().update_message("t", "m1", [](Thread& th) { th.messages[0].mut().error = "e"; }, false));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM message_tool_calls"), 1);
  expect_disk_matches_cache();
}

TEST_F(StoreTest, AChangeThatThrowsIsRethrownAndLeavesTheStoreUsable) {
  insert({{.id = "t", .messages = {"m1"}}});
  const Thread before = *store().thread("t");
  // The message is edited before the throw. The edit was made on the copy, so the cached thread
  // must equal the one taken before.
  EXPECT_THROW(store().update_thread("t",
                                     [](Thread& t) {
                                       t.messages[0].mut().text = "half done";
                                       throw std::runtime_error("change failed");
                                     }),
               std::runtime_error);
  EXPECT_EQ(*store().thread("t"), before);
  // Here the exception comes from code running under the store's lock. The update that follows
  // must get through, so a throw may leave neither the lock held nor a transaction open.
  EXPECT_THROW(store().with_locked([](StoreState&) -> int { throw std::logic_error("end of turn failed"); }),
               std::logic_error);

  ASSERT_TRUE(store().update_thread("t", [](Thread& t) { t.messages.emplace_back(msg("m2")); }));
  EXPECT_EQ(message_ids("t"), (std::vector<std::string>{"m1", "m2"}));
  expect_disk_matches_cache();
}

TEST_F(StoreTest, TheEndOfATurnWritesUnderTheLockThroughTheSameRule) {
  insert({{.id = "t", .messages = {"m1"}}});
  // The lock is already held inside with_locked, so the change is saved by the free function on
  // the state rather than through store(). The 0 is the index of the thread in the list.
  auto saved = store().with_locked([](StoreState& s) {
    Thread changed = s.threads[0];
    changed.messages[0].mut().status = MessageStatus::Cancelled;
    return save_thread_change(s, 0, std::move(changed));
  });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(store().thread("t")->messages[0]->status, MessageStatus::Cancelled);
  expect_disk_matches_cache();
}

// Many engine threads store agent events into the same thread while others read: every update
// applies to the result of the one before.
TEST_F(StoreTest, ConcurrentUpdatesAreAppliedOneAfterTheOther) {
  insert({{.id = "t", .messages = {"m0"}}, {.id = "u"}});
  constexpr int kWriters = 4, kEach = 25;
  // Atomic because the reader polls it while the main thread sets it.
  std::atomic<bool> done = false;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto appended = store().update_thread("t", [&](Thread& t) {
          // Each update adds one message and one "+" to the first message. If two updates started
          // from the same state, one of those additions would be lost.
          t.messages.emplace_back(msg(fmt::format("w{}-{}", w, i)));
          t.messages.front().mut().text += "+";
        });
        ASSERT_TRUE(appended) << appended.error();
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      // The count is taken before the copy and messages are only added, so the copy has at least
      // as many.
      size_t count = store().with_threads([](const std::vector<Thread>& list) { return list[0].messages.size(); });
      Thread copy = *store().thread("t");
      EXPECT_LE(count, copy.messages.size());
      // "text of m0" is 10 characters long and grows by one per added message: with 3 messages in
      // the thread the text must be 12 long. Any other length would mean that a half-applied
      // update was visible.
      EXPECT_EQ(copy.messages.front()->text.size(), std::string("text of m0").size() + copy.messages.size() - 1);
    }
  });
  // Writes to a second thread run at the same time, so updates of different threads compete for
  // the store too.
  std::thread other([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(store().update_thread("u", [&](Thread& u) { u.title = std::to_string(i); }));
  });
  for (auto& w : writers) w.join();
  other.join();
  // Set after all writers have finished, so the reader overlaps the whole run and then stops.
  done = true;
  reader.join();

  // One message to begin with plus 4 * 25 appended gives 101, and the first text ends in 100 plus
  // signs.
  EXPECT_EQ(store().thread("t")->messages.size(), 1u + kWriters * kEach);
  EXPECT_EQ(store().thread("t")->messages.front()->text, "text of m0" + std::string(kWriters * kEach, '+'));
  expect_disk_matches_cache();
}

// ---- settings ----------------------------------------------------------------------------------

TEST_F(StoreTest, SettingsWritesReachTheProcessOnlyAfterTheyCommitted) {
  // This form hands the change's return value back to the caller, here the project that was just
  // added.
  auto project = store().update_settings_with([](Settings& s) {
    s.projects.push_back({"p1", "One", "/src/one"});
    s.agent_paths = {{AgentKind::Claude, "/bin/claude"}};
    s.computer_use = true;
    return s.projects.back();
  });
  ASSERT_TRUE(project);
  EXPECT_EQ(project->id, "p1");
  EXPECT_EQ(provider::agent_path(AgentKind::Claude), "/bin/claude");
  EXPECT_TRUE(computer::ENABLED.load());
  expect_disk_matches_cache();

  // Only the projects table fails, but agent paths and the computer use switch are changed in the
  // same call. They must keep their earlier values in the process, since nothing was committed.
  fail_on("BEFORE INSERT ON projects");
  auto failed = store().update_settings([](Settings& s) {
    s.projects.push_back({"p2", "Two", "/src/two"});
    s.agent_paths.clear();
    s.computer_use = false;
  });
  EXPECT_EQ(failed, fail("Database error: injected"));
  EXPECT_EQ(provider::agent_path(AgentKind::Claude), "/bin/claude");
  EXPECT_TRUE(computer::ENABLED.load());
  EXPECT_EQ(store().settings().projects.size(), 1u);
  expect_disk_matches_cache();
}

}  // namespace
}  // namespace quorbelin::persistence
