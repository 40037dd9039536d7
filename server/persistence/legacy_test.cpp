/*
 * Exercises the one-time import of older JSON files and the move of an old data folder, using real
 * SQLite databases in temporary folders. The import cases write JSON text first and then open the
 * folder, because opening a new database is what runs the import and renames the files; two cases
 * call `import_legacy_json` themselves to control the surrounding transaction. Results are read
 * back through SQL or the store, and through the captured warnings, which show what was left out
 * or mended. The folder cases call `adopt_old_dir` directly and look only at files, so their
 * "databases" are plain text.
 */
#include "persistence/legacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/record.h"
#include "persistence/migrations/migrations.h"
#include "persistence/migrations/runner.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "persistence/test_support.h"
#include "persistence/threads.h"

namespace quorbelin::persistence::legacy {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::rows;
using testing::scalar;
using testing::TempDir;
using testing::Warnings;
using testing::write_file;


// The index sets everything but the id, so a message stays recognisable after its id is renewed: i
// = 1 gives role "assistant", text "text 1" and createdAt 1700000000001. Doubled braces are how
// fmt writes a literal brace.
std::string message_json(const std::string& id, int i) {
  return fmt::format(R"({{"id":"{}","role":"{}","text":"text {}","createdAt":{},"status":"complete"}})", id,
                     i % 2 ? "assistant" : "user", i, 1700000000000 + i);
}

// `extra` is pasted as raw JSON after the messages array, so it must start with a comma, as in
// `,"favorite":true`. Ids go in unescaped and must need no escaping.
std::string thread_json(const std::string& id, std::vector<std::string> message_ids, const std::string& extra = "") {
  std::string messages;
  for (size_t i = 0; i < message_ids.size(); ++i)
    messages += (i ? "," : "") + message_json(message_ids[i], static_cast<int>(i));
  return fmt::format(R"({{"id":"{}","title":"Chat {}","agent":"claude","createdAt":1700000000000,"messages":[{}]{}}})",
                     id, id, messages, extra);
}

// Routes log output into `warnings_` for the length of one test. The sink is global to the logger,
// so TearDown has to detach it, or later tests would go on writing into this fixture's list.
class Import : public ::testing::Test {
 protected:
  void SetUp() override { logging::set_sink(warnings_); }
  void TearDown() override { logging::set_sink(nullptr); }

  Connection open_ok() { return testing::opened(dir_.path()); }
  // Takes the first row without checking, so call it only once an import has run: with no older
  // files the settings table stays empty.
  std::string stored_settings(Connection& conn) { return rows(conn, "SELECT json FROM settings")[0]; }

  TempDir dir_;
  std::shared_ptr<Warnings> warnings_ = std::make_shared<Warnings>();
};

TEST_F(Import, OlderThreadsAreImportedOnceAndTheFileIsKeptAsBak) {
  std::string text = "[" + thread_json("t1", {"a1", "a2", "a3"}, R"(,"favorite":true,"compactWindow":9)") + "," +
                     thread_json("t2", {"b1", "b2", "b3"}) + "]";
  write_file(dir_ / "threads.json", text);
  {
    Connection conn = open_ok();
    // Both threads hold position 0, so only ordering by id gives a fixed sequence here.
    EXPECT_EQ(rows(conn, "SELECT id, position FROM threads ORDER BY id"), (std::vector<std::string>{"t1|0", "t2|0"}));
    EXPECT_EQ(rows(conn, "SELECT thread_id, id, position FROM messages ORDER BY thread_id, position"),
              (std::vector<std::string>{"t1|a1|0", "t1|a2|1", "t1|a3|2", "t2|b1|0", "t2|b2|1", "t2|b3|2"}));
    // The two extra fields of t1 end up as keyed rows in `app_state`, not as columns of the
    // thread. t2 sets neither and so adds no row.
    EXPECT_EQ(rows(conn, "SELECT key, value FROM app_state ORDER BY key"),
              (std::vector<std::string>{"compact-window:t1|9", "favorite:t1|1"}));
    // Offset 1 is right after the opening brace, so "onboarded" is the first key. The row exists
    // although there was no settings.json: one older file is enough for the import to write
    // settings, here the defaults.
    EXPECT_EQ(stored_settings(conn).find("\"onboarded\":false"), 1u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "threads.json"));
  EXPECT_EQ(read_file(dir_ / "threads.json.bak"), text);

  // The folder has a database by now, so a threads.json that turns up later is neither read nor
  // renamed: the count stays at 2 and the file keeps its name.
  write_file(dir_ / "threads.json", "[" + thread_json("t3", {"c1"}) + "]");
  Connection again = open_ok();
  EXPECT_EQ(scalar(again, "SELECT COUNT(*) FROM threads"), 2);
  EXPECT_TRUE(fs::exists(dir_ / "threads.json"));
}

// An empty `agents` list together with the older single `agent` field must load as a list holding
// that one agent. The absent threads.json means no threads and is not an error.
TEST_F(Import, OlderSettingsTakeTheSingleAgentWhenTheListIsEmpty) {
  write_file(dir_ / "settings.json", R"({"agents":[],"agent":"codex","onboarded":true,
    "projects":[{"id":"p1","name":"One","path":"/one"}]})");
  Connection conn = open_ok();
  auto s = settings::load_settings(conn);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->agents, std::vector<provider::types::AgentKind>{provider::types::AgentKind::Codex});
  EXPECT_TRUE(s->onboarded);
  EXPECT_EQ(rows(conn, "SELECT id, position FROM projects"), std::vector<std::string>{"p1|0"});
  EXPECT_TRUE(fs::exists(dir_ / "settings.json.bak"));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM threads"), 0);
}

// Files are listed for renaming because they exist, before they are read, so broken ones become
// ".bak" too and cannot trouble the next start. Each gives one warning, hence 2, and the default
// settings are still stored as one row.
TEST_F(Import, UnreadableFilesGiveDefaultsOrNoThreadsAndStillBecomeBak) {
  write_file(dir_ / "settings.json", "{\"theme\":");
  write_file(dir_ / "threads.json", "not json");
  Connection conn = open_ok();
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM threads"), 0);
  EXPECT_TRUE(fs::exists(dir_ / "settings.json.bak"));
  EXPECT_TRUE(fs::exists(dir_ / "threads.json.bak"));
  EXPECT_EQ(warnings_->lines().size(), 2u);
}

TEST_F(Import, OneUnreadableThreadDoesNotStopTheOthers) {
  write_file(dir_ / "threads.json", "[" + thread_json("t1", {"a1"}) + R"(,{"id":"t2","title":"No agent"},)" +
                                        thread_json("t3", {"c1"}) + "]");
  Connection conn = open_ok();
  EXPECT_EQ(rows(conn, "SELECT id FROM threads ORDER BY id"), (std::vector<std::string>{"t1", "t3"}));
  // Must be an ASSERT, since the next line indexes the first warning.
  ASSERT_EQ(warnings_->lines().size(), 1u);
  EXPECT_NE(warnings_->lines()[0].find("missing field `agent`"), std::string::npos) << warnings_->lines()[0];
}

// The first holder in file order keeps the id: t1 has "same" and "own" untouched, while the
// message of t2 gets a fresh id and keeps its text.
TEST_F(Import, AMessageIdSharedByTwoThreadsIsImportedUnderANewId) {
  write_file(dir_ / "threads.json",
             "[" + thread_json("t1", {"same", "own"}) + "," + thread_json("t2", {"same"}) + "]");
  Connection conn = open_ok();
  auto threads = threads::load_threads(conn);
  ASSERT_TRUE(threads);
  ASSERT_EQ(threads->size(), 2u);
  // Picks t2 by id so the test does not depend on the order in which threads load.
  const auto& t2 = (*threads)[0].id == "t2" ? (*threads)[0] : (*threads)[1];
  ASSERT_EQ(t2.messages.size(), 1u);
  EXPECT_NE(t2.messages[0]->id, "same");
  EXPECT_EQ(t2.messages[0]->text, "text 0");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM messages WHERE thread_id = 't1'"), 2);
}

TEST_F(Import, OnlyAFailingDatabaseFailsTheImportWhichLeavesNothingAndIsTriedAgain) {
  write_file(dir_ / "settings.json", R"({"onboarded":true})");
  // 64 KiB in one field needs pages of its own, so storing t2 must grow the file, which the page
  // limit set below forbids.
  std::string big(64 * 1024, 'x');
  write_file(dir_ / "threads.json", "[" + thread_json("t1", {"a1"}) + "," +
                                        thread_json("t2", {"b1"}, R"(,"model":")" + big + "\"") + "]");
  {
    // As a new database is opened: the migrations and the import in one transaction, here on a
    // database that cannot grow any more.
    auto db = testing::raw(dir_ / "quorbelin.db");
    // Never committed: leaving the block rolls back the migrations along with the import. That is
    // why the reopened file shows user_version 0 and no threads table.
    Transaction whole(db);
    ASSERT_TRUE(migrations::runner::run(db));
    // Caps the file at its present size, so the next page needed gives "database or disk is full".
    // `thread_fault` does not count that code as the thread's own, so the whole import fails
    // instead of just leaving t2 out. The limit belongs to this connection and is not stored in
    // the file.
    db.exec("PRAGMA max_page_count = " + std::to_string(testing::scalar(db, "PRAGMA page_count")));
    auto imported = import_legacy_json(db, dir_.path());
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "Database error: database or disk is full");
  }
  {
    auto db = testing::raw(dir_ / "quorbelin.db");
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'threads'"), 0);
  }
  // The import itself renames nothing; only `retire` does, after a commit. Both files are
  // therefore still in place for the next attempt.
  EXPECT_TRUE(fs::exists(dir_ / "settings.json") && fs::exists(dir_ / "threads.json"));

  Connection conn = open_ok();
  EXPECT_EQ(rows(conn, "SELECT id FROM threads ORDER BY id"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_NE(stored_settings(conn).find("\"onboarded\":true"), std::string::npos);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM schema_migrations"), static_cast<int64_t>(migrations::MIGRATIONS.size()));
  EXPECT_TRUE(fs::exists(dir_ / "threads.json.bak"));
}

TEST_F(Import, AThreadTheDatabaseRefusesIsLeftOutAndTheOthersAreImported) {
  // Two messages of one thread under different ids but each owning a row that another thread of an
  // earlier import took: the database refuses the second thread's message, not the import.
  Connection conn = open_ok();
  // Inserted after opening and before threads.json is written, so opening imports nothing.
  // Renewing ids looks only at ids within the file, so the clash on 'taken' is first met by the
  // database.
  conn.exec("INSERT INTO threads (id, title, agent, created_at) VALUES ('old', 'Old', 'claude', 1)");
  conn.exec("INSERT INTO messages (id, thread_id, position, role, text, created_at, status, tools, plan, files) "
            "VALUES ('taken', 'old', 0, 'user', 'x', 1, 'complete', '[]', '[]', '[]')");
  write_file(dir_ / "threads.json", "[" + thread_json("t1", {"taken"}) + "," + thread_json("t2", {"b1"}) + "]");
  // Plays the caller's part: the import's transaction nests in this one, and each thread's
  // savepoint nests in that.
  auto imported = [&] {
    Transaction tx(conn);
    auto result = import_legacy_json(conn, dir_.path());
    tx.commit();
    return result;
  }();
  ASSERT_TRUE(imported) << imported.error();
  // The row of t1 was written before its message was refused, so its absence shows that the
  // savepoint undid the thread as a whole.
  EXPECT_EQ(rows(conn, "SELECT id FROM threads ORDER BY id"), (std::vector<std::string>{"old", "t2"}));
  EXPECT_EQ(rows(conn, "SELECT thread_id FROM messages WHERE id = 'taken'"), std::vector<std::string>{"old"});
  ASSERT_EQ(warnings_->lines().size(), 1u);
  EXPECT_NE(warnings_->lines()[0].find("thread t1 of " + (dir_ / "threads.json").string() + " cannot be stored"),
            std::string::npos)
      << warnings_->lines()[0];
}

// Older files whose content once stopped every start: each start now succeeds and holds the threads
// that could be read, with the faults mended as the cases say.
TEST_F(Import, OlderDataNeverStopsAStart) {
  // 2^63 - 1, the largest value a signed 64-bit column holds. The inputs are 2^64 - 1 and 2^63,
  // the latter just one too large.
  constexpr uint64_t kLatest = 9223372036854775807u;
  struct Case {
    const char* name;
    std::string settings;  // empty: no settings.json
    std::string threads;
    std::vector<std::string> ids;  // the threads held afterwards, by id
    // Runs after each of the two starts, so it must hold for freshly imported data and for the
    // same data loaded again.
    std::function<void(Store&)> check = nullptr;
  } cases[] = {
      {"times beyond the database's range are clamped", "",
       R"([{"id":"far","title":"Far","agent":"claude","createdAt":18446744073709551615,)"
       R"("archivedAt":9223372036854775808,"messages":[)"
       R"({"id":"m1","role":"user","text":"a","createdAt":18446744073709551615,"status":"complete"},)"
       R"({"id":"m2","role":"assistant","text":"b","createdAt":1,"status":"complete",)"
       R"("finishedAt":9223372036854775808}]},)" +
           thread_json("good", {"g1"}) + "]",
       {"far", "good"},
       [&](Store& store) {
         auto t = *store.thread("far");
         EXPECT_EQ(t.created_at, kLatest);
         EXPECT_EQ(t.archived_at, kLatest);
         ASSERT_EQ(t.messages.size(), 2u);
         EXPECT_EQ(t.messages[0]->created_at, kLatest);
         // Clamping works field by field: the valid creation time 1 survives although this
         // message's finish time was out of range.
         EXPECT_EQ(t.messages[1]->created_at, 1u);
         EXPECT_EQ(t.messages[1]->finished_at, kLatest);
       }},
      {"projects repeated by path or id keep the first",
       R"({"projects":[{"id":"p1","name":"One","path":"/one"},{"id":"p2","name":"Again","path":"/one"},)"
       R"({"id":"p1","name":"Same id","path":"/two"},{"id":"p3","name":"Three","path":"/three"}]})",
       "[" + thread_json("t1", {"a1"}) + "]",
       {"t1"},
       [&](Store& store) {
         auto projects = store.settings().projects;
         // Of four projects, p2 goes because "/one" is taken and the second p1 because its id is,
         // which leaves the first p1 and p3.
         ASSERT_EQ(projects.size(), 2u);
         EXPECT_EQ(projects[0].name, "One");
         EXPECT_EQ(projects[1].id, "p3");
       }},
      {"a thread id given twice keeps the first", "",
       "[" + thread_json("t1", {"a1"}) + "," + thread_json("t1", {"b1"}) + "," + thread_json("t2", {"c1"}) + "]",
       {"t1", "t2"},
       [&](Store& store) {
         auto t = *store.thread("t1");
         // The repeated thread is dropped with its messages: b1 is not merged into the first t1.
         ASSERT_EQ(t.messages.size(), 1u);
         EXPECT_EQ(t.messages[0]->id, "a1");
       }},
      {"a message id given twice in one thread keeps both messages", "",
       "[" + thread_json("t1", {"m", "m", "n"}) + "]",
       {"t1"},
       [&](Store& store) {
         auto t = *store.thread("t1");
         ASSERT_EQ(t.messages.size(), 3u);
         EXPECT_EQ(t.messages[0]->id, "m");
         EXPECT_NE(t.messages[1]->id, "m");
         EXPECT_EQ(t.messages[1]->text, "text 1");
         EXPECT_EQ(t.messages[2]->id, "n");
       }},
  };
  // `warnings_` gathers lines across the cases, so this marks where the current case's own lines
  // begin.
  size_t warned = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.settings.empty()) write_file(dir / "settings.json", c.settings);
    write_file(dir / "threads.json", c.threads);
    // The first start imports and renames the files; the second finds a database and must give the
    // same threads from it.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      auto store = Store::open(dir.path());
      ASSERT_TRUE(store) << store.error();
      std::vector<std::string> ids;
      for (const auto& t : (*store)->threads()) ids.push_back(t.id);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.ids);
      if (c.check) c.check(**store);
    }
    EXPECT_TRUE(fs::exists(dir / "threads.json.bak"));
    // The person is told which file is at fault, once: the second start imports nothing.
    auto lines = warnings_->lines();
    ASSERT_GT(lines.size(), warned);
    for (size_t i = warned; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(dir.path().string()), std::string::npos) << lines[i];
    warned = lines.size();
  }
}

// Without older files the import returns before reading settings, so not even the defaults are
// written.
TEST_F(Import, NothingToImportWritesNoSettings) {
  Connection conn = open_ok();
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM settings"), 0);
}

TEST(AdoptOldDir, MovesTheDatabaseSetOnceAndLeavesOtherFolders) {
  struct Case {
    const char* name;
    std::vector<std::string> old_files;
    bool new_has_db;
    bool same_folder;
    std::vector<std::string> moved;  // expected in the new folder afterwards
    // The old folder is removed only when the move has emptied it, so one unrelated file such as
    // window-state.json keeps it.
    bool old_remains;
  } cases[] = {
      {"database, log and an older backup", {"quorbelin.db", "quorbelin.db-wal", "settings.json.bak"}, false, false,
       {"quorbelin.db", "quorbelin.db-wal", "settings.json.bak"}, false},
      {"other files stay behind", {"quorbelin.db", "window-state.json"}, false, false, {"quorbelin.db"}, true},
      {"the new folder already has a database", {"quorbelin.db", "threads.json"}, true, false, {}, true},
      {"the same folder", {"quorbelin.db"}, false, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // "new/data" is two levels deep and mostly absent beforehand, so the move has to create the
    // parent as well.
    fs::path old_dir = dir / "old", new_dir = c.same_folder ? old_dir : dir / "new" / "data";
    fs::create_directories(old_dir);
    // Each file contains its own name, which lets the checks below tell a moved file from the
    // "mine" already in the new folder.
    for (const auto& f : c.old_files) write_file(old_dir / f, f);
    if (c.new_has_db) {
      fs::create_directories(new_dir);
      write_file(new_dir / "quorbelin.db", "mine");
    }
    auto adopted = adopt_old_dir(old_dir, new_dir);
    ASSERT_TRUE(adopted) << adopted.error();
    for (const auto& f : c.moved) {
      EXPECT_EQ(read_file(new_dir / f), f) << f;
    }
    EXPECT_EQ(fs::exists(old_dir), c.old_remains);
    if (c.new_has_db) {
      EXPECT_EQ(read_file(new_dir / "quorbelin.db"), "mine");
      EXPECT_TRUE(fs::exists(old_dir / "threads.json"));
    }
  }
}

TEST(AdoptOldDir, AMissingOldFolderIsNothingAndAFailedMoveIsADatabaseError) {
  TempDir dir;
  EXPECT_TRUE(adopt_old_dir(dir / "none", dir / "new"));
  // A missing old folder ends the call before the new one is created.
  EXPECT_FALSE(fs::exists(dir / "new"));

  fs::create_directories(dir / "old");
  write_file(dir / "old" / "quorbelin.db", "db");
  // A plain file used as a parent folder makes creating the new folder fail with ENOTDIR, 20 on
  // Linux, before anything has been moved.
  write_file(dir / "file", "x");
  auto adopted = adopt_old_dir(dir / "old", dir / "file" / "data");
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), "Database error: Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(dir / "old" / "quorbelin.db"));
}

// A folder on another file system than `near`, removed at the end; empty when there is none here.
class FolderElsewhere {
 public:
  explicit FolderElsewhere(const fs::path& near) {
    struct stat here {}, there {};
    if (::stat(near.c_str(), &here) != 0) return;
    for (const char* base : {"/dev/shm", "/run/shm"}) {
      // A differing `st_dev` is what shows that a rename cannot work between the two folders; a
      // base that is missing, on the same device or not writable is passed over.
      if (::stat(base, &there) != 0 || there.st_dev == here.st_dev || ::access(base, W_OK) != 0) continue;
      std::string templ = std::string(base) + "/quorbelin-test-XXXXXX";
      // `mkdtemp` replaces the six X's in place, so `templ` holds the real name only after the
      // call.
      if (::mkdtemp(templ.data())) {
        path_ = templ;
        return;
      }
    }
  }
  ~FolderElsewhere() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(AdoptOldDir, MovesAcrossFileSystemsByCopying) {
  TempDir dir;
  FolderElsewhere elsewhere(dir.path());
  if (elsewhere.path().empty()) GTEST_SKIP() << "no second file system here to move across (looked at /dev/shm)";
  // A subfolder, so that the move can remove it while the enclosing folder is left for the
  // destructor.
  fs::path old_dir = elsewhere.path() / "old";
  fs::create_directories(old_dir);
  const std::vector<std::string> names = {"quorbelin.db", "quorbelin.db-wal", "settings.json"};
  for (const auto& f : names) write_file(old_dir / f, "content of " + f);
  auto adopted = adopt_old_dir(old_dir, dir / "data");
  ASSERT_TRUE(adopted) << adopted.error();
  for (const auto& f : names) EXPECT_EQ(read_file(dir / "data" / f), "content of " + f) << f;
  // Also proves that the sources were deleted after copying, since a folder that still holds files
  // is not removed.
  EXPECT_FALSE(fs::exists(old_dir));
}

TEST(AdoptOldDir, AMoveThatStopsHalfWayKeepsTheLogWithTheDatabase) {
  TempDir dir;
  fs::create_directories(dir / "old");
  fs::create_directories(dir / "new");
  for (const char* f : {"quorbelin.db", "quorbelin.db-wal"}) write_file(dir / "old" / f, f);
  // A folder in the way of the shared-memory file stops the move after the log has moved.
  fs::create_directories(dir / "new" / "quorbelin.db-shm" / "x");
  write_file(dir / "old" / "quorbelin.db-shm", "shm");
  auto first = adopt_old_dir(dir / "old", dir / "new");
  ASSERT_FALSE(first);
  EXPECT_TRUE(fs::exists(dir / "new" / "quorbelin.db-wal"));
  EXPECT_TRUE(fs::exists(dir / "old" / "quorbelin.db"));  // the database stays with nothing lost
  fs::remove_all(dir / "new" / "quorbelin.db-shm");
  // The retry is allowed because no database has arrived in the new folder yet. The log is no
  // longer in the old folder and is skipped; the shared-memory file and then the database follow.
  ASSERT_TRUE(adopt_old_dir(dir / "old", dir / "new"));
  EXPECT_EQ(read_file(dir / "new" / "quorbelin.db"), "quorbelin.db");
  EXPECT_EQ(read_file(dir / "new" / "quorbelin.db-wal"), "quorbelin.db-wal");
}

}  // namespace
}  // namespace quorbelin::persistence::legacy
