#include "persistence/legacy.h"

#include <gtest/gtest.h>

#include "base/record.h"
#include "persistence/settings.h"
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


std::string message_json(const std::string& id, int i) {
  return fmt::format(R"({{"id":"{}","role":"{}","text":"text {}","createdAt":{},"status":"complete"}})", id,
                     i % 2 ? "assistant" : "user", i, 1700000000000 + i);
}

std::string thread_json(const std::string& id, std::vector<std::string> message_ids, const std::string& extra = "") {
  std::string messages;
  for (size_t i = 0; i < message_ids.size(); ++i)
    messages += (i ? "," : "") + message_json(message_ids[i], static_cast<int>(i));
  return fmt::format(R"({{"id":"{}","title":"Chat {}","agent":"claude","createdAt":1700000000000,"messages":[{}]{}}})",
                     id, id, messages, extra);
}

class Import : public ::testing::Test {
 protected:
  void SetUp() override { logging::set_sink(warnings_); }
  void TearDown() override { logging::set_sink(nullptr); }

  Connection open_ok() { return testing::opened(dir_.path()); }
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
    EXPECT_EQ(rows(conn, "SELECT id, position FROM threads ORDER BY id"), (std::vector<std::string>{"t1|0", "t2|0"}));
    EXPECT_EQ(rows(conn, "SELECT thread_id, id, position FROM messages ORDER BY thread_id, position"),
              (std::vector<std::string>{"t1|a1|0", "t1|a2|1", "t1|a3|2", "t2|b1|0", "t2|b2|1", "t2|b3|2"}));
    EXPECT_EQ(rows(conn, "SELECT key, value FROM app_state ORDER BY key"),
              (std::vector<std::string>{"compact-window:t1|9", "favorite:t1|1"}));
    EXPECT_EQ(stored_settings(conn).find("\"onboarded\":false"), 1u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "threads.json"));
  EXPECT_EQ(read_file(dir_ / "threads.json.bak"), text);

  write_file(dir_ / "threads.json", "[" + thread_json("t3", {"c1"}) + "]");
  Connection again = open_ok();
  EXPECT_EQ(scalar(again, "SELECT COUNT(*) FROM threads"), 2);
  EXPECT_TRUE(fs::exists(dir_ / "threads.json"));
}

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
  ASSERT_EQ(warnings_->lines().size(), 1u);
  EXPECT_NE(warnings_->lines()[0].find("missing field `agent`"), std::string::npos) << warnings_->lines()[0];
}

TEST_F(Import, AMessageIdSharedByTwoThreadsIsImportedUnderANewId) {
  write_file(dir_ / "threads.json",
             "[" + thread_json("t1", {"same", "own"}) + "," + thread_json("t2", {"same"}) + "]");
  Connection conn = open_ok();
  auto threads = threads::load_threads(conn);
  ASSERT_TRUE(threads);
  ASSERT_EQ(threads->size(), 2u);
  const auto& t2 = (*threads)[0].id == "t2" ? (*threads)[0] : (*threads)[1];
  ASSERT_EQ(t2.messages.size(), 1u);
  EXPECT_NE(t2.messages[0]->id, "same");
  EXPECT_EQ(t2.messages[0]->text, "text 0");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM messages WHERE thread_id = 't1'"), 2);
}

TEST_F(Import, AFailedImportLeavesNothingAndIsTriedAgainOnTheNextStart) {
  // A creation time the database cannot hold makes the write fail after the settings went in.
  write_file(dir_ / "settings.json", R"({"onboarded":true})");
  write_file(dir_ / "threads.json",
             "[" + thread_json("t1", {"a1"}) + R"(,{"id":"t2","title":"x","agent":"claude",)"
             R"("createdAt":18446744073709551615,"messages":[]}])");
  auto failed = open(dir_.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Database error: ", 0), 0u) << failed.error();
  {
    auto db = testing::raw(dir_ / "quorbelin.db");
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'threads'"), 0);
  }
  EXPECT_TRUE(fs::exists(dir_ / "settings.json") && fs::exists(dir_ / "threads.json"));
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.bak") || fs::exists(dir_ / "threads.json.bak"));

  write_file(dir_ / "threads.json", "[" + thread_json("t1", {"a1"}) + "]");
  Connection conn = open_ok();
  EXPECT_EQ(rows(conn, "SELECT id FROM threads"), std::vector<std::string>{"t1"});
  EXPECT_NE(stored_settings(conn).find("\"onboarded\":true"), std::string::npos);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM schema_migrations"), 23);
  EXPECT_TRUE(fs::exists(dir_ / "threads.json.bak"));
}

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
    fs::path old_dir = dir / "old", new_dir = c.same_folder ? old_dir : dir / "new" / "data";
    fs::create_directories(old_dir);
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
  EXPECT_FALSE(fs::exists(dir / "new"));

  fs::create_directories(dir / "old");
  write_file(dir / "old" / "quorbelin.db", "db");
  write_file(dir / "file", "x");
  auto adopted = adopt_old_dir(dir / "old", dir / "file" / "data");
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), "Database error: Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(dir / "old" / "quorbelin.db"));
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
  ASSERT_TRUE(adopt_old_dir(dir / "old", dir / "new"));
  EXPECT_EQ(read_file(dir / "new" / "quorbelin.db"), "quorbelin.db");
  EXPECT_EQ(read_file(dir / "new" / "quorbelin.db-wal"), "quorbelin.db-wal");
}

}  // namespace
}  // namespace quorbelin::persistence::legacy
