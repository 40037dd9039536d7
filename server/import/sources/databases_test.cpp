// The two database readers against databases built from SQL text as OpenCode and T3 Code lay them
// out, with the exact lines each writes to the imports log; and the proof that another program's
// database is only read, even while that program holds it in a write transaction.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "import/sources/opencode.h"
#include "import/sources/t3.h"
#include "import/sources/testing.h"
#include "system/time.h"

namespace quorbelin::import {
namespace {

using sessions::AgentKind;
using sessions::Session;
using sessions::SessionMessage;
using testing::ImportHome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace stdfs = std::filesystem;

using testing::user;
using testing::agent;

// The connection closes on return, so the readers later meet a finished file. The SQL creates its
// tables unconditionally: a second build on the same path needs the old file removed first.
void build(const stdfs::path& path, const std::string& sql) {
  stdfs::create_directories(path.parent_path());
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(sql);
}

constexpr const char* kOpenCodeDb = ".local/share/opencode/opencode.db";

// The inserts below give their values by position, so they depend on this column order. The %s
// takes the table name, as both generations of the session table share one layout.
constexpr const char* kSessionTable =
    "CREATE TABLE %s (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_created INTEGER, parent_id TEXT, "
    "time_archived INTEGER);";
std::string session_table(const char* name) {
  char buf[256];
  std::snprintf(buf, sizeof buf, kSessionTable, name);
  return buf;
}
constexpr const char* kOlderTables =
    "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER);"
    "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, data TEXT, time_created INTEGER);";
constexpr const char* kNewerTable =
    "CREATE TABLE session_message (session_id TEXT, seq INTEGER, type TEXT, data TEXT, time_created INTEGER);";

// The second character of the relative path tells the two readers apart: ".local/..." has an 'l'
// there, ".t3/..." a 't'. A database at another path would need a new case here.
std::string db_line(const ImportHome& h, const char* relative, bool exists) {
  return std::string(relative[1] == 'l' ? "OpenCode" : "T3") + ": reading " + (h.home() / relative).string() +
         " (exists: " + (exists ? "true" : "false") + ")";
}

// The row m2 keeps parts "a" and "b" and loses the tool part, the synthetic one, the ignored one
// and the broken JSON. The assistant row m3 follows directly, so its "c" joins the same message
// under m2's time, 20. The system row m4 and the unparsable m5 vanish, while the user rows m6 and
// m7 stay two messages. The session "gone" has an archive time and is left out; s2 has a parent
// and so becomes a subagent.
TEST(OpenCodeReader, ReadsTheOlderGeneration) {
  ImportHome h;
  build(h.home() / kOpenCodeDb, session_table("session") + kOlderTables + R"(
    INSERT INTO session VALUES ('s1', 'Fix the build', '/w/a', 1000, NULL, NULL),
                               ('s2', NULL, '/w/b', 2000, 's1', NULL),
                               ('gone', 'x', '/w/c', 3000, NULL, 99);
    INSERT INTO message VALUES ('m1', 's1', '{"role":"user"}', 10), ('m2', 's1', '{"role":"assistant"}', 20),
                               ('m3', 's1', '{"role":"assistant"}', 30), ('m4', 's1', '{"role":"system"}', 40),
                               ('m5', 's1', 'not json', 50), ('m6', 's1', '{"role":"user"}', 60),
                               ('m7', 's1', '{"role":"user"}', 70), ('m8', 's2', '{"role":"user"}', 80);
    INSERT INTO part VALUES ('p1', 'm1', '{"type":"text","text":"please"}', 1),
      ('p2', 'm2', '{"type":"text","text":"a"}', 1), ('p3', 'm2', '{"type":"tool","text":"no"}', 2),
      ('p4', 'm2', '{"type":"text","text":"b"}', 3), ('p5', 'm2', '{"type":"text","text":"hidden","synthetic":true}', 4),
      ('p6', 'm2', '{"type":"text","text":"skip","ignored":true}', 5), ('p7', 'm2', 'broken', 6),
      ('p8', 'm3', '{"type":"text","text":"c"}', 1), ('p9', 'm4', '{"type":"text","text":"system"}', 1),
      ('p10', 'm6', '{"type":"text","text":"one"}', 1), ('p11', 'm7', '{"type":"text","text":"two"}', 1),
      ('p12', 'm8', '{"type":"text","text":"sub"}', 1);
  )");
  // The kind passed in is not derived from the database: it comes back on every session, as the
  // loop below checks.
  auto found = opencode::sessions(AgentKind::Codex);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "s1");
  EXPECT_EQ(found[0].title, "Fix the build");
  EXPECT_EQ(found[0].folder, "/w/a");
  EXPECT_EQ(found[0].created, 1000u);
  EXPECT_THAT(found[0].messages,
              ElementsAre(user("please", 10), agent("a\n\nb\n\nc", 20), user("one", 60), user("two", 70)));
  EXPECT_FALSE(found[0].subagent);
  EXPECT_TRUE(found[1].subagent);
  EXPECT_EQ(found[1].title, std::nullopt);
  for (const auto& s : found) {
    EXPECT_EQ(s.agent, AgentKind::Codex);
    EXPECT_TRUE(s.needs_transcript);
  }
  // The counts in the log are of messages after dropping and joining: s1 has seven message rows
  // but is logged with 4.
  EXPECT_THAT(h.log(), ElementsAre(db_line(h, kOpenCodeDb, true),
                                   "OpenCode: tables: session true, session_v2 false, message/part true, "
                                   "session_message false",
                                   "OpenCode: s1 (/w/a): 4 messages from message/part",
                                   "OpenCode: s2 (/w/b): 1 messages from message/part"));
}

// The id "both" stands in two session tables, and the row from session wins, hence the folder /w/a
// and not /w/z. The session "empty" has rows in session_message, but blank text and an empty
// content list yield no message, so the reader falls back to message/part and finds "older". In
// "new" the unparsable row is passed over without losing the one after it. Reasoning items and
// rows of type tool add nothing to the text.
TEST(OpenCodeReader, ReadsBothGenerationsAndListsASessionOnce) {
  ImportHome h;
  build(h.home() / kOpenCodeDb, session_table("session") + session_table("session_v2") + kOlderTables +
                                    kNewerTable + R"(
    INSERT INTO session VALUES ('both', 'From session', '/w/a', 1, NULL, NULL), ('empty', NULL, '/w/e', 2, NULL, NULL);
    INSERT INTO session_v2 VALUES ('both', 'From v2', '/w/z', 3, NULL, NULL), ('new', NULL, '/w/n', 4, NULL, NULL);
    INSERT INTO session_message VALUES ('both', 1, 'user', '{"text":"hi"}', 10),
      ('both', 2, 'assistant', '{"content":[{"type":"text","text":"x"},{"type":"reasoning","text":"r"},{"type":"text","text":"y"}]}', 20),
      ('both', 3, 'tool', '{"text":"never"}', 30),
      ('empty', 1, 'user', '{"text":"  "}', 10), ('empty', 2, 'assistant', '{"content":[]}', 20),
      ('new', 1, 'user', 'not json', 10), ('new', 2, 'user', '{"text":"kept"}', 11);
    INSERT INTO message VALUES ('m1', 'empty', '{"role":"user"}', 5);
    INSERT INTO part VALUES ('p1', 'm1', '{"type":"text","text":"older"}', 1);
  )");
  auto found = opencode::sessions(AgentKind::Claude);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id, "both");
  EXPECT_EQ(found[0].folder, "/w/a");
  EXPECT_THAT(found[0].messages, ElementsAre(user("hi", 10), agent("x\n\ny", 20)));
  EXPECT_THAT(found[1].messages, ElementsAre(user("older", 5)));
  EXPECT_THAT(found[2].messages, ElementsAre(user("kept", 11)));
  EXPECT_THAT(h.log(), ElementsAre(db_line(h, kOpenCodeDb, true),
                                   "OpenCode: tables: session true, session_v2 true, message/part true, "
                                   "session_message true",
                                   "OpenCode: both (/w/a): 2 messages from session_message",
                                   "OpenCode: empty (/w/e): 1 messages from message/part",
                                   "OpenCode: new (/w/n): 1 messages from session_message"));
}

// The first case has a message table but no part table, which counts as message/part being absent;
// its session is still returned, with no messages. The third shows that a bad row empties the
// whole result: "ok" was read and logged before the NULL directory failed, yet no session comes
// back. In the fourth, 'soon' stays text even in an INTEGER column, because SQLite stores what it
// can't convert as it was given.
TEST(OpenCodeReader, EdgesOfTheTables) {
  struct Case {
    std::string sql;
    size_t sessions;
    std::vector<std::string> lines;  // after the reading line
  } cases[] = {
      {session_table("session_v2") + "CREATE TABLE message (id TEXT); INSERT INTO session_v2 VALUES ('s', NULL, '/w', 1, NULL, NULL);",
       1,
       {"OpenCode: tables: session false, session_v2 true, message/part false, session_message false",
        "OpenCode: s (/w): 0 messages from session_message"}},
      {"CREATE TABLE other (x);", 0, {"OpenCode: no session or session_v2 table"}},
      {session_table("session") + "INSERT INTO session VALUES ('ok', NULL, '/w', 1, NULL, NULL), ('bad', NULL, NULL, 2, NULL, NULL);",
       0,
       {"OpenCode: tables: session true, session_v2 false, message/part false, session_message false",
        "OpenCode: ok (/w): 0 messages from session_message",
        "OpenCode: couldn't read the database: Invalid column type Null at index: 2, name: directory"}},
      {session_table("session") + "INSERT INTO session VALUES ('s', NULL, '/w', 'soon', NULL, NULL);",
       0,
       {"OpenCode: tables: session true, session_v2 false, message/part false, session_message false",
        "OpenCode: couldn't read the database: Invalid column type Text at index: 3, name: time_created"}},
  };
  // One home (the log of a process starts once): each case's database replaces the one before.
  ImportHome h;
  // Asked before the first build, while no database exists: the reader logs the path it looked at
  // and returns nothing, with no error line.
  EXPECT_THAT(opencode::sessions(AgentKind::Claude), IsEmpty());
  EXPECT_THAT(h.log(), ElementsAre(db_line(h, kOpenCodeDb, false)));
  for (const auto& c : cases) {
    // The log keeps growing from case to case, so the lines of this case are those from this index
    // on.
    size_t seen = h.log().size();
    // Without the removal the tables of the previous case would still be there. On the first round
    // there is nothing to remove, which is no error.
    stdfs::remove(h.home() / kOpenCodeDb);
    build(h.home() / kOpenCodeDb, c.sql);
    EXPECT_EQ(opencode::sessions(AgentKind::Claude).size(), c.sessions) << c.sql;
    auto lines = h.log();
    // Stops the test before lines[seen] would read past the end when nothing was logged.
    ASSERT_GT(lines.size(), seen);
    EXPECT_EQ(lines[seen], db_line(h, kOpenCodeDb, true));
    EXPECT_EQ(std::vector(lines.begin() + seen + 1, lines.end()), c.lines) << c.sql;
  }
}

constexpr const char* kT3Db = ".t3/userdata/statev2.sqlite";
// The project row gives threads of project 'p' a folder to fall back on when their payload names
// no worktree.
constexpr const char* kT3Tables = R"(
  CREATE TABLE projection_projects (project_id TEXT, workspace_root TEXT);
  CREATE TABLE orchestration_v2_projection_threads (thread_id TEXT, project_id TEXT, title TEXT,
    default_provider TEXT, created_at TEXT, payload_json TEXT, deleted_at TEXT, archived_at TEXT);
  CREATE TABLE orchestration_v2_projection_provider_threads (thread_id TEXT, provider TEXT, payload_json TEXT,
    updated_at TEXT);
  CREATE TABLE orchestration_v2_projection_messages (thread_id TEXT, role TEXT, payload_json TEXT,
    streaming INTEGER, created_at TEXT);
  INSERT INTO projection_projects VALUES ('p', '/w/root');
)";

// Thread t1 takes its id from the codex row that has a nativeId: the later codex row has none, and
// the claudeAgent row, though latest, is of another provider than the thread. Thread t2 is a
// subagent and t4 has no usable native id, so neither is imported, and "gone" is left out for its
// deletion time. Thread t5 survives a payload that is not JSON: its folder comes from the project,
// it has no model, and its unreadable creation time becomes 0.
TEST(T3Reader, ImportsThreadsUnderTheProgramThatRanThem) {
  ImportHome h;
  // Both times are in milliseconds, so said is 5000 above created, which keeps a message's own
  // time distinguishable from that of its thread.
  uint64_t created = *system::time::parse_rfc3339_ms("2025-04-01T00:00:00Z");
  uint64_t said = *system::time::parse_rfc3339_ms("2025-04-01T00:00:05Z");
  build(h.home() / kT3Db, std::string(kT3Tables) + R"(
    INSERT INTO orchestration_v2_projection_threads VALUES
      ('t1', 'p', 'New thread', 'codex', '2025-04-01T00:00:00Z',
       '{"worktreePath":"/w/tree","modelSelection":{"model":"gpt-5"}}', NULL, NULL),
      ('t2', 'p', 'Sub', 'claudeAgent', 'x', '{"lineage":{"relationshipToParent":"subagent"}}', NULL, NULL),
      ('t3', 'p', 'Other', 'cursor', 'x', '{"lineage":{"relationshipToParent":"subagent"}}', NULL, NULL),
      ('t4', 'p', 'No id', 'codex', 'x', '{}', NULL, NULL),
      ('t5', 'p', ' ', 'claudeAgent', 'not a time', 'not json', NULL, NULL),
      ('gone', 'p', 'x', 'codex', 'x', '{}', 'yesterday', NULL);
    INSERT INTO orchestration_v2_projection_provider_threads VALUES
      ('t1', 'codex', '{"nativeThreadRef":{"nativeId":"codex-thread"}}', '2025-04-01'),
      ('t1', 'codex', '{"other":1}', '2025-04-02'),
      ('t1', 'claudeAgent', '{"nativeThreadRef":{"nativeId":"wrong"}}', '2025-04-03'),
      ('t2', 'claudeAgent', '{"nativeThreadRef":{"nativeId":"sub"}}', '1'),
      ('t4', 'codex', 'not json', '1'),
      ('t5', 'claudeAgent', '{"nativeThreadRef":{"nativeId":"claude-session"}}', '1');
    INSERT INTO orchestration_v2_projection_messages VALUES
      ('t1', 'user', '{"text":"start","createdAt":"2025-04-01T00:00:05Z"}', 0, '1'),
      ('t1', 'assistant', '{"text":"half"}', 1, '2'),
      ('t1', 'system', '{"text":"no"}', 0, '3'),
      ('t1', 'assistant', '{"text":"one"}', 0, '4'),
      ('t1', 'assistant', '{"text":"two"}', 0, '5'),
      ('t5', 'user', 'not json', 0, '1'),
      ('t5', 'user', '{"text":"hello"}', 0, '2');
  )");
  auto found = t3::sessions();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "codex-thread");
  EXPECT_EQ(found[0].agent, AgentKind::Codex);
  // The title 'New thread' is treated as no title at all, whereas the single space of t5 is kept
  // as it stands.
  EXPECT_EQ(found[0].title, std::nullopt);
  EXPECT_EQ(found[0].folder, "/w/tree");
  EXPECT_EQ(found[0].model, "gpt-5");
  EXPECT_EQ(found[0].created, created);
  // The streaming row "half" and the system row are dropped, which leaves "one" and "two" next to
  // each other to be joined. Their payloads carry no createdAt, so the joined message gets the
  // thread's creation time; "start" has its own.
  EXPECT_THAT(found[0].messages, ElementsAre(user("start", said), agent("one\n\ntwo", created)));
  EXPECT_FALSE(found[0].needs_transcript);
  EXPECT_EQ(found[1].id, "claude-session");
  EXPECT_EQ(found[1].agent, AgentKind::Claude);
  EXPECT_EQ(found[1].title, " ");
  EXPECT_EQ(found[1].folder, "/w/root");
  EXPECT_EQ(found[1].model, std::nullopt);
  EXPECT_EQ(found[1].created, 0u);
  EXPECT_THAT(found[1].messages, ElementsAre(user("hello", 0)));
  // Thread t3 is a subagent as well, yet it is logged for its provider, while the subagent t2
  // leaves no line. The provider is therefore looked at before the lineage, and swapping the two
  // checks would change this log.
  EXPECT_THAT(h.log(), ElementsAre(db_line(h, kT3Db, true), "T3: skipped t3: provider cursor can't be resumed",
                                   "T3: skipped t4: no native session id"));
}

// A NULL title is an error here, unlike in the OpenCode tables, where it means no title. The
// failure ends the read, so no thread is returned.
TEST(T3Reader, ANullTitleEmptiesTheWholeRead) {
  ImportHome h;
  build(h.home() / kT3Db, std::string(kT3Tables) + R"(
    INSERT INTO orchestration_v2_projection_threads VALUES ('t1', 'p', NULL, 'codex', 'x', '{}', NULL, NULL);
  )");
  EXPECT_THAT(t3::sessions(), IsEmpty());
  EXPECT_THAT(h.log(), ElementsAre(db_line(h, kT3Db, true),
                                   "T3: couldn't read the database: Invalid column type Null at index: 1, name: title"));
}

// The contents and modification time of a file at one moment. The time also catches a write that
// puts the same bytes back, which comparing contents would miss.
struct Stamp {
  std::string bytes;
  struct timespec mtime;
  // The C struct timespec has no comparison of its own, so its seconds and nanoseconds are
  // compared one by one.
  bool operator==(const Stamp& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
Stamp stamp(const stdfs::path& path) {
  struct stat st {};
  // A file that can't be looked at is reported with its path, and the function goes on, since a
  // function that returns a value can't use the ASSERT macros.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {system::testing::read_file(path), st.st_mtim};
}

// Session "s" lies in the main file, "t" is committed but just in the write-ahead log, and
// "pending" is not committed. Finding exactly s and t shows that the reader follows the log and
// sees nothing of the open transaction.
TEST(DatabaseReaders, ReadAStoreItsProgramHoldsInAWriteTransactionAsItStands) {
  ImportHome h;
  auto path = h.home() / kOpenCodeDb;
  // WAL mode is recorded in the database file, so connections opened later use it too. When build
  // closes its connection, the last one, SQLite folds the log back, which puts "s" in the main
  // file.
  build(path, session_table("session") + kNewerTable +
                  "PRAGMA journal_mode=WAL; INSERT INTO session VALUES ('s', NULL, '/w', 1, NULL, NULL);"
                  "INSERT INTO session_message VALUES ('s', 1, 'user', '{\"text\":\"hi\"}', 1);");
  // The program: its connection open, the log not folded back, a write transaction under way.
  SQLite::Database program(path.string(), SQLite::OPEN_READWRITE);
  // With automatic checkpoints off, "t" stays in the log. The connection must remain open for the
  // same reason: closing it as the last one would fold the log back.
  program.exec("PRAGMA wal_autocheckpoint=0; INSERT INTO session VALUES ('t', NULL, '/w', 2, NULL, NULL);");
  // IMMEDIATE takes the write lock at once, so the lock is held throughout the read below.
  program.exec("BEGIN IMMEDIATE; INSERT INTO session VALUES ('pending', NULL, '/w', 3, NULL, NULL);");
  stdfs::path wal = path.string() + "-wal";
  // Taken after the program's last write, so that nothing but the reader runs between the two
  // pairs of stamps.
  auto before = stamp(path), before_wal = stamp(wal);

  auto found = opencode::sessions(AgentKind::Claude);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "s");
  EXPECT_EQ(found[1].id, "t");
  EXPECT_EQ(stamp(path), before);
  EXPECT_EQ(stamp(wal), before_wal);
  // Committing appends to the log, so it has to wait until both files have been compared.
  program.exec("COMMIT");
}

}  // namespace
}  // namespace quorbelin::import
