/*
 * Exercises loading and saving against a real database opened in a temporary directory. Tests
 * plant raw text or rows with SQL, go through `load` and `save`, and then look both at the
 * returned record and at what the tables hold. Log lines are captured by a sink that the fixture
 * installs for the length of one test.
 */
#include "persistence/settings.h"

#include <gtest/gtest.h>

#include "base/record.h"
#include "persistence/test_support.h"

namespace quorbelin::persistence::settings {
namespace {

using testing::rows;
using testing::scalar;
using testing::TempDir;
using testing::Warnings;
using ::quorbelin::settings::LogLevel;
using ::quorbelin::settings::Project;


// Gives each test its own database and its own list of warnings. `conn_` is declared after `dir_`,
// so it is destroyed first and the connection ends before its directory object does.
class SettingsRows : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(testing::opened(dir_.path()));
    logging::set_sink(warnings_);
  }
  // The sink is global to the process, so it is taken out here to keep later tests from logging
  // into this one's list.
  void TearDown() override { logging::set_sink(nullptr); }

  // Uses EXPECT because ASSERT cannot return from a function with a value; after a failure the
  // test goes on with default settings.
  Settings load() {
    auto s = load_settings(*conn_);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : Settings{};
  }
  // A failed ASSERT leaves just this helper, not the test that called it.
  void save(const Settings& s) {
    auto saved = save_settings(*conn_, s);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // Goes around `save_settings`, so that text it would never produce can be put in the row.
  void store_text(const std::string& text) {
    SQLite::Statement upsert(*conn_, "INSERT OR REPLACE INTO settings (id, json) VALUES (1, ?1)");
    upsert.bind(1, text);
    upsert.exec();
  }
  std::string stored_json() { return rows(*conn_, "SELECT json FROM settings")[0]; }

  TempDir dir_;
  std::optional<Connection> conn_;
  std::shared_ptr<Warnings> warnings_ = std::make_shared<Warnings>();
};

TEST_F(SettingsRows, NoRowGivesTheRepairedDefaultsWithTheProjectsOfTheTable) {
  // Inserted against their positions, so the expected order can come from `position` but not from
  // insertion.
  conn_->exec("INSERT INTO projects VALUES ('p2', 'Two', '/two', 1), ('p1', 'One', '/one', 0)");
  Settings s = load();
  EXPECT_TRUE(s.permissions.seeded);
  EXPECT_FALSE(s.permissions.everywhere.rules.empty());
  EXPECT_TRUE(s.tokens.compact_window_defaulted);
  EXPECT_EQ(s.projects, (std::vector<Project>{{"p1", "One", "/one"}, {"p2", "Two", "/two"}}));
  EXPECT_EQ(scalar(*conn_, "SELECT COUNT(*) FROM settings"), 0);  // nothing written back
}

TEST_F(SettingsRows, AnUnreadableTextIsKeptAsideAndTheDefaultsAreUsed) {
  store_text("{not json");
  Settings s = load();
  EXPECT_TRUE(s.permissions.seeded);
  ASSERT_EQ(warnings_->lines().size(), 1u);
  EXPECT_EQ(warnings_->lines()[0].rfind("quorbelin_server::persistence::settings: the saved settings are not valid "
                                      "JSON (",
                                      0),
            0u)
      << warnings_->lines()[0];
  EXPECT_NE(warnings_->lines()[0].find("); starting from defaults"), std::string::npos);
  EXPECT_EQ(rows(*conn_, "SELECT value FROM app_state WHERE key = 'unreadable_settings'"),
            std::vector<std::string>{"{not json"});
  EXPECT_EQ(stored_json(), "{not json");

  // Well-formed JSON can be unreadable too: the theme value is not one the record accepts. The
  // second text replaces the first under the same key.
  store_text(R"({"theme":"sepia"})");
  load();
  EXPECT_EQ(rows(*conn_, "SELECT value FROM app_state WHERE key = 'unreadable_settings'"),
            std::vector<std::string>{R"({"theme":"sepia"})"});
}

TEST_F(SettingsRows, LoadRepairsFollowTheStoredFlags) {
  // An unset flag with window 0 gets 200000, an unset flag keeps a chosen 150000, and a set flag
  // leaves 0 as it is.
  struct Case {
    bool defaulted;
    uint64_t window;
    uint64_t expected;
  } cases[] = {{false, 0, 200000}, {false, 150000, 150000}, {true, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    // Doubled braces are fmt's escape for single ones; the first case gives
    // {"tokens":{"compactWindowDefaulted":false,"claudeCompactWindow":0}}.
    store_text(fmt::format(R"({{"tokens":{{"compactWindowDefaulted":{},"claudeCompactWindow":{}}}}})", c.defaulted,
                           c.window));
    Settings s = load();
    EXPECT_TRUE(s.tokens.compact_window_defaulted);
    EXPECT_EQ(s.tokens.claude_compact_window, c.expected);
  }
}

TEST_F(SettingsRows, TheOlderImportsSwitchTurnsTheImportsLogOffAndIsNotWrittenBack) {
  store_text(R"({"importLogDisabled":true,"agent":"codex"})");
  Settings s = load();
  EXPECT_EQ(s.logging.imports, LogLevel::Off);
  save(s);
  EXPECT_EQ(stored_json().find("importLogDisabled"), std::string::npos);
  EXPECT_EQ(stored_json().find("\"agent\""), std::string::npos);
  // The old key is gone from the text by now, so Off can come only from the saved log level.
  EXPECT_EQ(load().logging.imports, LogLevel::Off);
}

TEST_F(SettingsRows, ProjectsLiveInTheirTableInListOrder) {
  // The project inside the text must not show up, as the table is empty.
  store_text(R"({"projects":[{"id":"p9","name":"Stale","path":"/stale"}]})");
  EXPECT_TRUE(load().projects.empty());

  Settings s = load();
  s.projects = {{"p1", "One", "/one"}, {"p2", "Two", "/two"}};
  save(s);
  EXPECT_NE(stored_json().find(R"("projects":[])"), std::string::npos);
  EXPECT_EQ(rows(*conn_, "SELECT id, position FROM projects ORDER BY position"),
            (std::vector<std::string>{"p1|0", "p2|1"}));
  EXPECT_EQ(load().projects, s.projects);

  // Saves the same ids and paths at swapped positions, which works because the old rows are
  // deleted before the inserts.
  std::swap(s.projects[0], s.projects[1]);
  save(s);
  EXPECT_EQ(rows(*conn_, "SELECT id, position FROM projects ORDER BY position"),
            (std::vector<std::string>{"p2|0", "p1|1"}));
  EXPECT_EQ(load().projects, s.projects);
}

TEST_F(SettingsRows, AFailedSaveRollsBackToTheEarlierRows) {
  Settings s = load();
  s.projects = {{"p1", "One", "/one"}};
  save(s);
  std::string before = stored_json();

  Settings bad = s;
  // Makes the new text differ from the old one, so that comparing the stored JSON below can tell a
  // rollback from a kept write.
  bad.computer_use = !s.computer_use;
  // The shared path makes the second insert fail, when the settings row is already rewritten and
  // the old projects are deleted.
  bad.projects = {{"p1", "One", "/same"}, {"p2", "Two", "/same"}};
  {
    // Never committed, so leaving the block rolls back before the checks that follow.
    Transaction tx(*conn_);
    auto saved = save_settings(*conn_, bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(err(saved.error()), "Database error: UNIQUE constraint failed: projects.path");
  }
  EXPECT_EQ(stored_json(), before);
  EXPECT_EQ(load().projects, s.projects);
}

TEST_F(SettingsRows, TheBuiltInRulesAreAddedOnce) {
  Settings first = load();
  size_t count = first.permissions.everywhere.rules.size();
  first.permissions.everywhere.rules.pop_back();  // the person removes one
  save(first);
  // The saved record carries the seeded flag, which is why the removed rule stays away.
  EXPECT_EQ(load().permissions.everywhere.rules.size(), count - 1);
}

TEST_F(SettingsRows, ASavedRecordReadsBackAsItWas) {
  // Starting from a loaded record means the one-time repairs are already in it, so the second load
  // has nothing left to change.
  Settings s = load();
  s.onboarded = true;
  s.agents = {::quorbelin::provider::types::AgentKind::Codex};
  s.tokens.claude_compact_window = 123;
  s.active_project_id = "p1";
  s.projects = {{"p1", "One", "/one"}};
  save(s);
  EXPECT_EQ(json::to_text(load()), json::to_text(s));
}

}  // namespace
}  // namespace quorbelin::persistence::settings
