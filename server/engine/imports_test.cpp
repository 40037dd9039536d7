// Importing into a real engine and store in temporary folders: the counts of a scan, the threads
// and projects an import makes, the imports log, and an import repeated or run twice at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <SQLiteCpp/Database.h>

#include "base/uuid.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "import/sources/testing.h"
#include "persistence/database.h"
#include "system/time.h"

namespace quorbelin {
namespace {

using import::sessions::ImportScan;
using import::sessions::ImportSource;
using import::testing::ImportHome;
using provider::types::AgentKind;
using threads::types::AccessMode;
using threads::types::Thread;
using ::testing::Contains;
using ::testing::ElementsAre;
namespace stdfs = std::filesystem;

// Builds a conversation of two records: the user's message, which carries the session id, folder
// and time, and a fixed reply "on it". That is why c1 is expected to hold two messages. The
// arguments go into the JSON unescaped, so they must not contain quotes or backslashes.
std::string claude_line(const std::string& id, const std::string& folder, const std::string& text) {
  return R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + folder +
         R"(","timestamp":"2025-05-01T00:00:00Z","message":{"content":")" + text + "\"}}\n" +
         R"({"type":"assistant","message":{"content":[{"type":"text","text":"on it"}]}})" + "\n";
}

// The id and folder stand in the first record and the user's message in the second; no reply
// follows. As in `claude_line`, the arguments are pasted in unescaped.
std::string codex_rollout(const std::string& id, const std::string& folder, const std::string& text) {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + folder +
         R"(","timestamp":"2025-05-02T00:00:00Z"}})" + "\n" +
         R"({"type":"event_msg","payload":{"type":"user_message","message":")" + text + "\"}}\n";
}

// A home with Claude Code and Codex conversations in two project folders, a folder that is gone,
// a T3 scratch folder, a sub-agent run and a conversation of this workspace's own chats.
struct Stores {
  // Members are built in the order they are declared: `one` and `two` call `home.root()`, so
  // `home` has to stay above them.
  ImportHome home;
  testing::TestEngine engine;
  stdfs::path one = home.root() / "one", two = home.root() / "two";
  // The conversations are written once the engine exists, because c5 needs the engine's own chats
  // folder as its working folder.
  Stores() {
    stdfs::create_directories(one);
    stdfs::create_directories(two);
    stdfs::create_directories(home.home() / ".t3/scratch/s");
    // A folder below the chats folder that is not created here: `lies_inside` compares path
    // components as written, so the prefix alone marks c5 as one of this workspace's chats.
    auto chats = testing::EngineAccess::chats_dir(*engine.server) / uuid::v4();
    home.put(".claude/projects/a/c1.jsonl", claude_line("c1", one.string(), "@notes.md first task"));
    home.put(".claude/projects/a/c2.jsonl", claude_line("c2", one.string(), "second task"));
    // "gone" is not created, which makes c3 a conversation without a folder to register as a
    // project.
    home.put(".claude/projects/b/c3.jsonl", claude_line("c3", (home.root() / "gone").string(), "lost folder"));
    home.put(".claude/projects/c/c4.jsonl", claude_line("c4", (home.home() / ".t3/scratch/s").string(), "scratch"));
    // Carries the same session id as the conversation c1, so the two differ in where the file
    // lies. It must raise the sub-agent count and leave the found count alone.
    home.put(".claude/projects/a/c1/subagents/r.jsonl", claude_line("c1", one.string(), "helper"));
    home.put(".claude/projects/d/c5.jsonl", claude_line("c5", chats.string(), "ours"));
    home.put(".codex/sessions/2025/05/02/rollout-x1.jsonl", codex_rollout("x1", two.string(), "codex work"));
    home.put(".codex/sessions/2025/05/02/rollout-x2.jsonl", codex_rollout("x2", one.string(), "more"));
  }
  Server& server() { return *engine.server; }
  // Looks in both fields because a thread keeps its source's id in `session_id` when it can be
  // resumed and in `imported_from` when it carries a transcript. The result refers into `list`,
  // which must outlive it.
  const Thread& by_session(const std::vector<Thread>& list, const std::string& id) {
    auto it = std::ranges::find_if(list, [&](const Thread& t) { return t.session_id == id || t.imported_from == id; });
    if (it == list.end()) {
      ADD_FAILURE() << "no thread of " << id;
      // Returned by reference, hence static. With an empty thread to read, the caller's remaining
      // checks still run after the failure is recorded.
      static const Thread none;
      return none;
    }
    return *it;
  }
};

TEST(Import, CountsImportsOnceAndGroupsThreadsByFolder) {
  Stores s;
  // "two" is a project before the import, so `register_project` has to find it by path and hand
  // back the existing id, which x1 is checked against below.
  auto registered = s.server().add_project(s.two.string());
  ASSERT_TRUE(registered) << registered.error();
  // Six Claude files give 4 found: the helper run goes to the sub-agent count and c5 is skipped
  // before `found` is raised. All 4 are new, since nothing has been imported yet.
  EXPECT_EQ(s.server().scan_imports(ImportSource::Claude), (ImportScan{ImportSource::Claude, 4, 4, 1}));
  EXPECT_EQ(s.server().scan_imports(ImportSource::Codex), (ImportScan{ImportSource::Codex, 2, 2, 0}));

  auto added = s.server().import_threads({ImportSource::Claude, ImportSource::Codex});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 6u);
  auto projects = s.server().settings().projects;
  ASSERT_EQ(projects.size(), 2u);  // "two" was there; "one" is added once for three threads
  // Projects are looked up by canonical path, as the temporary folder may be reached through a
  // symlink. A folder without a project gives an empty string, which matches no thread's project
  // id.
  auto project_of = [&](const stdfs::path& folder) {
    auto canonical = stdfs::canonical(folder).string();
    auto it = std::ranges::find(projects, canonical, &projects::Project::path);
    return it == projects.end() ? std::string() : it->id;
  };
  auto threads = testing::EngineAccess::store(s.server()).threads();
  ASSERT_EQ(threads.size(), 6u);
  for (const auto& t : threads)
    EXPECT_EQ(t.access_mode, AccessMode::Supervised) << t.title << " " << t.session_id.value_or("-") << " "
                                                     << t.imported_from.value_or("-");

  const Thread& c1 = s.by_session(threads, "c1");
  EXPECT_EQ(c1.project_id, project_of(s.one));
  EXPECT_EQ(c1.title, "first task");  // the attachment mention at its start left out
  EXPECT_EQ(c1.agent, AgentKind::Claude);
  EXPECT_EQ(c1.session_id, "c1");
  EXPECT_EQ(c1.imported_from, std::nullopt);
  EXPECT_FALSE(c1.context_pending);
  EXPECT_EQ(c1.created_at, *system::time::parse_rfc3339_ms("2025-05-01T00:00:00Z"));
  ASSERT_EQ(c1.messages.size(), 2u);
  EXPECT_EQ(c1.messages[0]->text, "@notes.md first task");
  EXPECT_EQ(c1.messages[1]->text, "on it");
  EXPECT_TRUE(uuid::is_v4(c1.id));
  EXPECT_EQ(s.by_session(threads, "c2").project_id, project_of(s.one));
  EXPECT_EQ(s.by_session(threads, "x2").project_id, project_of(s.one));
  EXPECT_EQ(s.by_session(threads, "x1").project_id, registered->id);
  // A Claude Code conversation whose folder is gone becomes a chat that carries it as a transcript;
  // so does one in a T3 scratch folder.
  for (const char* id : {"c3", "c4"}) {
    // The folder of c4 does exist, so a missing folder is not the sole ground for a chat. For
    // both, `import_threads` sets `needs_transcript`, which moves the id from `session_id` to
    // `imported_from` and leaves the context pending for the next turn.
    const Thread& chat = s.by_session(threads, id);
    EXPECT_EQ(chat.project_id, std::nullopt);
    EXPECT_EQ(chat.session_id, std::nullopt);
    EXPECT_EQ(chat.imported_from, id);
    EXPECT_TRUE(chat.context_pending);
  }

  // `Contains` compares whole entries, so the wording is checked exactly. The skip and count lines
  // come from `importable`, which the scans above ran too; the "importing" lines come from the
  // import alone.
  auto log = s.home.log();
  EXPECT_THAT(log, Contains("import started: [Claude, Codex]"));
  EXPECT_THAT(log, Contains("Claude: skipped c1: sub-agent run"));
  EXPECT_THAT(log, Contains("Claude: skipped c5: a Quorbelin chat"));
  EXPECT_THAT(log, Contains("Claude: 4 found, 4 new, 1 sub-agent runs"));
  EXPECT_THAT(log, Contains("Claude: importing c3 as a chat (" + (s.home.root() / "gone").string() + ")"));
  EXPECT_THAT(log, Contains("Codex: importing x1 into project " + s.two.string()));
  EXPECT_THAT(log, Contains("import finished: 6 threads added"));

  // Again: nothing new, the same found.
  EXPECT_EQ(s.server().import_threads({ImportSource::Claude, ImportSource::Codex}), Result<uint32_t>(0u));
  // `found` is counted before the check for known sessions, so it stays 4 while the new count
  // falls to 0. c1 and c2 are recognised by agent and session id, c3 and c4 by their import
  // source.
  EXPECT_EQ(s.server().scan_imports(ImportSource::Claude), (ImportScan{ImportSource::Claude, 4, 0, 1}));
  EXPECT_EQ(s.server().scan_imports(ImportSource::Codex), (ImportScan{ImportSource::Codex, 2, 0, 0}));
  EXPECT_EQ(s.server().list_threads().size(), 6u);
}

// With no kinds the loop is not entered, but the empty thread list still goes through the store
// and both the start and finish lines are logged.
TEST(Import, AnEmptyListAddsNothing) {
  Stores s;
  EXPECT_EQ(s.server().import_threads({}), Result<uint32_t>(0u));
  auto log = s.home.log();
  EXPECT_THAT(log, Contains("import started: []"));
  EXPECT_THAT(log, Contains("import finished: 0 threads added"));
}

// `import_lock` makes the second call wait, and it reads the known sessions after taking the lock,
// so it sees what the first has stored. Reading them before the lock would let both import the
// same six.
TEST(Import, TwoImportsAtOnceAddEachConversationOnce) {
  Stores s;
  auto run = [&] { return s.server().import_threads({ImportSource::Claude, ImportSource::Codex}); };
  // The async policy forces a thread for each call; a deferred one would run inside `get()`, one
  // after the other, and test no overlap.
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  // Which call wins is open, so the sum is checked: 6 + 0 or 0 + 6.
  EXPECT_EQ(*a + *b, 6u);
  EXPECT_EQ(s.server().list_threads().size(), 6u);
}

// Threads are gathered in memory and inserted after the last conversation, so an error on the way
// returns with the store's thread list untouched.
TEST(Import, AFailingProjectRegistrationStoresNoThreadOfTheCall) {
  Stores s;
  SQLite::Database db((s.engine.dir / "data" / persistence::kDatabaseFile).string(), SQLite::OPEN_READWRITE);
  // The trigger becomes part of the database itself, so it also refuses inserts made over the
  // engine's own connection.
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'no new projects'); END");
  auto added = s.server().import_threads({ImportSource::Claude, ImportSource::Codex});
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error(), ::testing::HasSubstr("no new projects"));
  EXPECT_TRUE(testing::EngineAccess::store(s.server()).threads().empty());
  // "one" is the folder named because c1 and c2 lie there, while c3 and c4 become chats and
  // register no project. The import returns at this first failure and does not get to the Codex
  // conversations.
  EXPECT_THAT(s.home.log(), Contains("Claude: couldn't add project " + s.one.string() + ": " + added.error()));
}

// The home holds a T3 scratch folder but no conversations of these three sources. A scan has no
// error to return, so a missing store has to come out as zeros.
TEST(Import, ScanningASourceWithoutAStoreCountsNothing) {
  Stores s;
  for (auto kind : {ImportSource::Antigravity, ImportSource::T3, ImportSource::OpenCode})
    EXPECT_EQ(s.server().scan_imports(kind), (ImportScan{kind, 0, 0, 0}));
}

}  // namespace
}  // namespace quorbelin
