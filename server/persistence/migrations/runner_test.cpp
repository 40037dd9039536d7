/*
 * Tests that opening a database folder brings its schema to one fixed final shape, keeps its files
 * private, and refuses damaged, foreign or unwritable data with an exact sentence. Most tests
 * prepare a folder through `raw`, call `open`, then read the result back as "a|b|c" row strings.
 * `expect_final_schema` is the shared yardstick for new, upgraded and retried databases, and
 * `build_earlier` makes the older ones. The ownership tests fork a child that gives up root,
 * because file modes do not stop root. Connections are scoped in blocks so that one is closed
 * before the next opens the same file.
 */
#include "persistence/migrations/runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "persistence/database.h"
#include "persistence/store.h"
#include "persistence/test_support.h"

namespace quorbelin::persistence::migrations {
namespace {

using testing::raw;
using testing::rows;
using testing::scalar;
using testing::TempDir;

// The schema every database must reach: column name|type|not null|default|primary key.
const std::map<std::string, std::vector<std::string>> kFinalSchema = {
    {"settings", {"id|INTEGER|0|NULL|1", "json|TEXT|1|NULL|0"}},
    {"projects", {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "path|TEXT|1|NULL|0", "position|INTEGER|1|NULL|0"}},
    {"threads",
     {"id|TEXT|0|NULL|1", "project_id|TEXT|0|NULL|0", "title|TEXT|1|NULL|0", "agent|TEXT|1|NULL|0",
      "model|TEXT|0|NULL|0", "session_id|TEXT|0|NULL|0", "created_at|INTEGER|1|NULL|0",
      "access_mode|TEXT|1|'full-access'|0", "goal|TEXT|0|NULL|0", "position|INTEGER|1|0|0", "folder_id|TEXT|0|NULL|0",
      "effort|TEXT|0|NULL|0", "archived_at|INTEGER|0|NULL|0", "parent|TEXT|0|NULL|0", "plan_mode|INTEGER|1|0|0",
      "slash_commands|TEXT|1|'[]'|0", "imported_from|TEXT|0|NULL|0", "context_pending|INTEGER|1|0|0",
      "role|TEXT|0|NULL|0", "role_pending|INTEGER|1|0|0"}},
    {"messages",
     {"id|TEXT|0|NULL|1",          "thread_id|TEXT|1|NULL|0",     "position|INTEGER|1|NULL|0",
      "role|TEXT|1|NULL|0",        "text|TEXT|1|NULL|0",          "created_at|INTEGER|1|NULL|0",
      "status|TEXT|1|NULL|0",      "tools|TEXT|1|NULL|0",         "plan|TEXT|1|NULL|0",
      "files|TEXT|1|NULL|0",       "error|TEXT|0|NULL|0",         "approvals|TEXT|1|'[]'|0",
      "attachments|TEXT|1|'[]'|0", "steer|INTEGER|1|0|0",         "finished_at|INTEGER|0|NULL|0",
      "usage|TEXT|0|NULL|0",       "queued|INTEGER|1|0|0",        "parts|TEXT|1|'[]'|0",
      "cut_off|INTEGER|1|0|0",     "refusal|TEXT|0|NULL|0",       "turn|TEXT|0|NULL|0",
      "checks|TEXT|0|NULL|0"}},
    {"message_tools", {"message_id|TEXT|0|NULL|1", "tools|TEXT|1|NULL|0"}},
    {"message_appends",
     {"message_id|TEXT|1|NULL|0", "text|TEXT|1|NULL|0", "at|INTEGER|1|NULL|0", "tool|TEXT|0|NULL|0"}},
    {"message_tool_calls", {"message_id|TEXT|1|NULL|1", "place|INTEGER|1|NULL|2", "call|TEXT|1|NULL|0"}},
    {"last_message_calls_changed", {"thread_id|TEXT|1|NULL|1"}},
    {"last_messages", {"thread_id||0|NULL|1", "id||0|NULL|0", "position||0|NULL|0", "role||0|NULL|0", "text||0|NULL|0", "created_at||0|NULL|0", "status||0|NULL|0", "plan||0|NULL|0", "files||0|NULL|0", "error||0|NULL|0", "approvals||0|NULL|0", "attachments||0|NULL|0", "steer||0|NULL|0", "finished_at||0|NULL|0", "usage||0|NULL|0", "queued||0|NULL|0", "parts||0|NULL|0", "cut_off||0|NULL|0", "refusal||0|NULL|0", "turn||0|NULL|0", "checks||0|NULL|0"}},
    {"last_message_tools", {"thread_id||0|NULL|1", "tools||0|NULL|0"}},
    {"folders", {"id|TEXT|0|NULL|1", "project_id|TEXT|1|NULL|0", "name|TEXT|1|NULL|0", "position|INTEGER|1|NULL|0"}},
    {"app_state", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0"}},
    {"scheduled_tasks",
     {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "prompt|TEXT|1|NULL|0", "schedule|TEXT|1|NULL|0",
      "project_id|TEXT|0|NULL|0", "agent|TEXT|1|NULL|0", "model|TEXT|0|NULL|0", "access_mode|TEXT|1|NULL|0",
      "enabled|INTEGER|1|1|0", "last_run_at|INTEGER|0|NULL|0", "next_run_at|INTEGER|0|NULL|0",
      "created_at|INTEGER|1|NULL|0"}},
    {"scheduled_task_runs",
     {"id|INTEGER|0|NULL|1", "task_id|TEXT|1|NULL|0", "started_at|INTEGER|1|NULL|0", "thread_id|TEXT|0|NULL|0",
      "outcome|TEXT|1|NULL|0", "detail|TEXT|0|NULL|0"}},
    {"schema_migrations", {"id|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "applied_at|INTEGER|1|NULL|0"}},
};

// Index name -> table|column:descending, ...
const std::map<std::string, std::string> kIndexes = {
    {"threads_session", "threads|agent:0,session_id:0"},
    {"messages_thread", "messages|thread_id:0,position:0"},
    {"message_appends_message", "message_appends|message_id:0"},
    {"last_messages_id", "last_messages|id:0"},
    {"scheduled_tasks_next_run", "scheduled_tasks|enabled:0,next_run_at:0"},
    {"scheduled_task_runs_by_task", "scheduled_task_runs|task_id:0,started_at:1"},
};

// Compares a database with `kFinalSchema` and `kIndexes` in both directions: an extra table or
// index fails just as a missing one does. A migration that changes the schema therefore needs
// those two maps changed with it.
void expect_final_schema(SQLite::Database& db) {
  std::vector<std::string> tables;
  for (const auto& [name, _] : kFinalSchema) tables.push_back(name);
  tables.push_back("sqlite_sequence");  // kept by SQLite for the AUTOINCREMENT of the runs
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), tables);

  // The string form makes an absent default read as NULL and a text default keep its quotes, so
  // `'[]'` in the map stands for the SQL literal and not for the bare characters.
  for (const auto& [table, columns] : kFinalSchema)
    EXPECT_EQ(rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"),
              columns)
        << table;

  // Rebuilds the form used in `kIndexes` from SQLite's own catalogue. Indexes that SQLite makes
  // for PRIMARY KEY and UNIQUE have no SQL text, so the filter leaves them out.
  std::map<std::string, std::string> indexes;
  for (const auto& name : rows(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    std::string desc = rows(db, "SELECT tbl_name FROM sqlite_master WHERE name = '" + name + "'")[0] + "|";
    // `key = 1` drops the rowid that SQLite appends to an index and that no CREATE INDEX names.
    auto cols = rows(db, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + name + "') WHERE key = 1 ORDER BY seqno");
    // A row such as "agent|0" becomes "agent:0", and the two columns of `threads_session` end as
    // "threads|agent:0,session_id:0". A 1 after the colon means descending.
    for (size_t i = 0; i < cols.size(); ++i) desc += (i ? "," : "") + cols[i].replace(cols[i].find('|'), 1, ":");
    indexes[name] = desc;
  }
  EXPECT_EQ(indexes, kIndexes);

  // Deleting a thread must delete its messages, which the column list cannot show.
  EXPECT_EQ(rows(db, "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('messages')"),
            std::vector<std::string>{"threads|thread_id|id|CASCADE"});
  // `folders` has a `project_id` column but must carry no foreign key.
  EXPECT_EQ(rows(db, "SELECT \"table\" FROM pragma_foreign_key_list('folders')"), std::vector<std::string>{});
  // Origin 'u' counts only UNIQUE constraints. The index behind the TEXT primary key has origin
  // 'pk' and is not counted, and the index map above sees neither of them.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_index_list('projects') WHERE \"unique\" = 1 AND origin = 'u'"), 1);
  // Both columns are filled in, so it is the id 2 itself that must be turned down.
  EXPECT_THROW(db.exec("INSERT INTO settings (id, json) VALUES (2, '{}')"), SQLite::Exception);
  EXPECT_NE(rows(db, "SELECT sql FROM sqlite_master WHERE name = 'scheduled_task_runs'")[0].find("AUTOINCREMENT"),
            std::string::npos);
}

// Leaves out `applied_at`, which differs from run to run. The rows read "1|initial_schema" and so
// compare directly with `all_recorded`.
std::vector<std::string> recorded(SQLite::Database& db) { return rows(db, "SELECT id, name FROM schema_migrations"); }

std::vector<std::string> all_recorded() {
  std::vector<std::string> out;
  for (const auto& m : MIGRATIONS) out.push_back(std::to_string(m.id) + "|" + std::string(m.name));
  return out;
}

// A database as an earlier build left it: the first `n` migrations' SQL, user_version n, and no
// bookkeeping table.
void build_earlier(const std::filesystem::path& file, uint32_t n) {
  auto db = raw(file);
  // `n` must not exceed the number of migrations, since the index is not checked. No row is
  // written to a bookkeeping table, so `user_version` is the only trace of what ran.
  for (uint32_t i = 0; i < n; ++i) db.exec(std::string(MIGRATIONS[i].sql));
  db.exec("PRAGMA user_version = " + std::to_string(n));
}

// Taking over an older numbering treats `user_version` as a count of migrations from the front,
// which works only while id and place agree: the entry at index 6 must have id 7.
TEST(Migrations, IdsFollowTheirPlaceAndNamesAreUnique) {
  std::set<std::string_view> names;
  for (size_t i = 0; i < MIGRATIONS.size(); ++i) {
    EXPECT_EQ(MIGRATIONS[i].id, i + 1);
    EXPECT_TRUE(names.insert(MIGRATIONS[i].name).second) << MIGRATIONS[i].name;
  }
  // Two names pinned to their places catch a migration inserted or moved in the middle, which the
  // loop above would accept once the ids were renumbered.
  EXPECT_EQ(MIGRATIONS[6].name, "folders");
  EXPECT_EQ(MIGRATIONS[22].name, "message_checks");
}

// The umask of 022 would leave new folders at 0755 and new files at 0644, so the 0700 and 0600
// expected here have to come from `open`.
TEST(Open, AnEmptyFolderGetsTheFinalSchemaPrivatelyAndASecondOpenWritesNothing) {
  TempDir dir;
  ::umask(022);
  // Two levels are missing, and both must be created with private modes.
  auto folder = dir / "data" / "nested";
  {
    auto conn = open(folder);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(recorded(*conn), all_recorded());
    EXPECT_EQ(scalar(*conn, "PRAGMA user_version"), static_cast<int64_t>(MIGRATIONS.size()));
    EXPECT_EQ(rows(*conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // SQLite keeps this setting per connection, not in the file, so `open` must set it each time;
    // without it the cascade from threads to messages would not happen.
    EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(*conn, "PRAGMA synchronous"), 1);  // NORMAL
    expect_final_schema(*conn);
    conn->exec("INSERT INTO app_state (key, value) VALUES ('k', 'v')");  // brings the -wal and -shm files
    for (const char* name : {"quorbelin.db", "quorbelin.db-wal", "quorbelin.db-shm"})
      EXPECT_EQ(testing::mode_of(folder / name), 0600u) << name;
    for (auto p : {folder, folder.parent_path()}) EXPECT_EQ(testing::mode_of(p), 0700u) << p;
  }
  auto again = open(folder);
  ASSERT_TRUE(again) << again.error();
  // Counts rows inserted, updated or deleted through this connection since it was opened, so 0
  // shows that no migration was recorded again.
  EXPECT_EQ(again->getTotalChanges(), 0);
  // `run` returns what was recorded before it started, so a database that is up to date gives the
  // full count and not 0.
  EXPECT_EQ(runner::run(*again), MIGRATIONS.size());
}

// Both modes start out too wide, 0755 and 0644, on a folder and file that already exist, so
// setting modes only at creation would not pass.
TEST(Open, MakesAnExistingDatabaseAndFolderPrivate) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  { auto db = raw(dir / "quorbelin.db"); }
  ::chmod((dir / "quorbelin.db").c_str(), 0644);
  ASSERT_TRUE(open(dir.path()));
  EXPECT_EQ(testing::mode_of(dir / "quorbelin.db"), 0600u);
  EXPECT_EQ(testing::mode_of(dir.path()), 0700u);
}

TEST(Open, AFolderThatIsAFileFailsWithTheSystemsText) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  // The parent of the wanted folder is a regular file, so the system answers ENOTDIR, which is 20
  // on Linux.
  auto conn = open(dir / "file" / "data");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "Database error: Not a directory (os error 20)");
}

// The lengths sit around 512 bytes, SQLite's smallest page: 511 is refused for its length, while
// 4096 passes that check and fails on its content. Zero bytes is what SQLite itself treats as a
// new database.
TEST(Open, AFileTooShortToBeADatabaseIsRefusedAndKeptWhileAnEmptyOneBecomesNew) {
  struct Case {
    std::string content;
    std::string error;  // empty: opens as a new database
  } cases[] = {
      {"x", "holds only 1 byte, too few for a database"},
      {std::string(511, 'a'), "holds only 511 bytes, too few for a database"},
      {std::string(4096, 'a'), ""},  // refused by the database library itself, below
      {"", ""},
  };
  // This case holds the whole message. The two short ones hold only its tail, because the path in
  // front of it is not known until the folder exists, which is why the check below splits on the
  // size.
  cases[2].error = "Database error: file is not a database";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    TempDir dir;
    testing::write_file(dir / "quorbelin.db", c.content);
    auto conn = open(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error();
      EXPECT_EQ(recorded(*conn), all_recorded());
      continue;
    }
    ASSERT_FALSE(conn);
    if (c.content.size() < 512)
      EXPECT_EQ(conn.error(), "Database error: file is not a database: " + (dir / "quorbelin.db").string() + " " +
                                  c.error);
    else
      EXPECT_EQ(conn.error(), c.error);
    // A refusal must leave the bytes as they were, so that the person can still recover them.
    EXPECT_EQ(testing::read_file(dir / "quorbelin.db"), c.content);
  }
}

// A database whose last page was cut short (a copy that stopped early, a full disk) would open with
// part of its data and fail its integrity checks later, with no word to the person.
TEST(Open, ADatabaseCutShortInsideItsLastPageIsRefusedByNameAndKept) {
  TempDir dir;
  {
    auto conn = open(dir.path());
    ASSERT_TRUE(conn) << conn.error();
    conn->exec("CREATE TABLE filler (t TEXT)");
    // Twenty rows of 2000 characters need about 40000 bytes, so the table spreads over several
    // 4096-byte pages and the file ends well past its first one.
    for (int i = 0; i < 20; ++i) conn->exec("INSERT INTO filler VALUES (printf('%.2000c', 'x'))");
  }
  auto file = dir / "quorbelin.db";
  ASSERT_FALSE(std::filesystem::exists(dir / "quorbelin.db-wal")) << "the last connection folds its log in";
  auto size = std::filesystem::file_size(file);
  // The cut has to start from whole pages for the expected numbers to hold.
  ASSERT_EQ(size % 4096, 0u);
  // The last page keeps 3996 of its 4096 bytes. The header on page 1 is untouched and still counts
  // every page, and that mismatch is what `open` must notice.
  std::filesystem::resize_file(file, size - 100);
  std::string cut = testing::read_file(file);

  auto conn = open(dir.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), fmt::format("Database error: {} is cut short: it holds {} bytes where its header counts {} "
                                      "pages of 4096 bytes. It is left as it is.",
                                      file.string(), size - 100, size / 4096));
  EXPECT_EQ(testing::read_file(file), cut);
}

// Runs `body` in a child process as the user nobody (65534) and returns its text. This process
// may run as root, which no file mode stops.
std::string as_nobody(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: groups and group id go first, because after `setuid` the process no
    // longer has the right to change them. If a step fails, the body is not run and the text says
    // so.
    std::string out = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
                          ? body()
                          : "cannot become nobody";
    // The child leaves through `_exit`, so it does not run the exit handlers it inherited or go on
    // with the remaining tests.
    ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // Reads until end of file, which can come only because the parent has closed its own write end.
  // Waiting for the child comes after the reading, so a text larger than the pipe's buffer cannot
  // leave both sides waiting.
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A start as nobody on `folder`: "ok" when the store opens and takes a write, else the error.
std::string start_as_nobody(const std::filesystem::path& folder) {
  // The store is opened inside the child. An SQLite connection must not be carried across a fork,
  // so callers close theirs before they get here.
  return as_nobody([&]() -> std::string {
    auto store = Store::open(folder);
    if (!store) return store.error();
    // A real write is tried as well, since an open that succeeds does not by itself show that the
    // files can be written.
    auto set = (*store)->set_state("probe", "1");
    return set ? "ok" : set.error();
  });
}

// Gives the path to `uid` and to the group of the same number. A failed ASSERT returns only from
// this function, so the calling test is marked failed but goes on.
void give_to(const std::filesystem::path& path, uid_t uid, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(Open, ReadOnlyFilesOfThePersonsOwnAreMadeWritableAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to prepare files for a second user and start as that user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The temporary folder is widened to 0755 so that nobody can pass through it to `data`.
  auto data = dir / "data";
  { auto made = open(data); ASSERT_TRUE(made) << made.error(); }
  // Closing the last connection removes the log files, so empty ones are put back to have
  // something to make read-only.
  testing::write_file(data / "quorbelin.db-wal", "");
  testing::write_file(data / "quorbelin.db-shm", "");
  give_to(data, 65534, 0700);
  // With 0400 even the owner cannot write, but the owner may change the mode, and that is what
  // `open` is expected to do.
  for (const char* name : {"quorbelin.db", "quorbelin.db-wal", "quorbelin.db-shm"}) give_to(data / name, 65534, 0400);
  EXPECT_EQ(start_as_nobody(data), "ok");
  EXPECT_EQ(testing::mode_of(data / "quorbelin.db"), 0600u);
}

TEST(Open, AFileThatCannotBeWrittenIsNamedWithTheFault) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to prepare files of another user";
  struct Case {
    const char* name;
    // Runs after the folder and database have been handed to nobody, so that what it changes is
    // the one obstacle left.
    std::function<void(const std::filesystem::path&)> spoil;
    std::string file;  // relative to the data folder, "" for the folder itself
    std::string fault;
  } cases[] = {
      {"a log file of another user",
       [](const auto& data) {
         testing::write_file(data / "quorbelin.db-wal", "");
         give_to(data / "quorbelin.db-wal", 0, 0644);
       },
       "quorbelin.db-wal", "it belongs to another user (uid 0) and its mode 0644 does not let this one write it"},
      {"the database of another user",
       [](const auto& data) { give_to(data / "quorbelin.db", 0, 0444); },
       "quorbelin.db", "it belongs to another user (uid 0) and its mode 0444 does not let this one write it"},
      {"a folder of another user", [](const auto& data) { give_to(data, 0, 0755); }, "",
       "it belongs to another user (uid 0) and its mode 0755 does not let this one write it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto data = dir / "data";
    { auto made = open(data); ASSERT_TRUE(made) << made.error(); }
    // From here a start as nobody would succeed; `spoil` then takes one item back for root.
    give_to(data, 65534, 0700);
    give_to(data / "quorbelin.db", 65534, 0600);
    c.spoil(data);
    auto file = c.file.empty() ? data : data / c.file;
    EXPECT_EQ(start_as_nobody(data), "Database error: " + file.string() + " cannot be written: " + c.fault);
  }
}

TEST(Runner, AnEarlierBuildsNumberingIsRecordedAndTheRestRuns) {
  TempDir dir;
  auto file = dir / "quorbelin.db";
  build_earlier(file, 12);
  {
    auto db = raw(file);
    // The rows go in after the first twelve migrations have run, so the titles can change only
    // through what `open` still applies.
    db.exec(
        "INSERT INTO threads (id, title, agent, created_at) VALUES "
        "('a', '/goal fix', 'claude', 1), ('b', '/goal  ship it  ', 'claude', 2), "
        "('c', 'run /goal later', 'claude', 3), ('d', '/goals x', 'claude', 4), ('e', '/goal', 'claude', 5)");
  }
  auto conn = open(dir.path());
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(recorded(*conn), all_recorded());
  EXPECT_EQ(scalar(*conn, "PRAGMA user_version"), static_cast<int64_t>(MIGRATIONS.size()));
  // Only a leading "/goal" followed by a space and some text is stripped, and the rest is trimmed:
  // "/goal  ship it  " becomes "ship it". A bare "/goal", "/goals x" and a "/goal" further in stay
  // as they are.
  EXPECT_EQ(rows(*conn, "SELECT title FROM threads ORDER BY id"),
            (std::vector<std::string>{"fix", "ship it", "run /goal later", "/goals x", "/goal"}));
  expect_final_schema(*conn);
}

TEST(Runner, ThreadPositionStartsAtMinusTheCreationTime) {
  TempDir dir;
  auto file = dir / "quorbelin.db";
  build_earlier(file, 5);
  {
    auto db = raw(file);
    db.exec("INSERT INTO threads (id, title, agent, created_at) VALUES ('a', 'A', 'claude', 1700000000000), "
            "('b', 'B', 'codex', 1700000000500)");
  }
  auto db = raw(file);
  // Calls `run` directly to see its result: the five migrations taken over from `user_version`
  // count as recorded before it started.
  ASSERT_EQ(runner::run(db), 5u);
  // Ascending order puts the newer thread first, since -1700000000500 is less than -1700000000000.
  EXPECT_EQ(rows(db, "SELECT id, position FROM threads ORDER BY position"),
            (std::vector<std::string>{"b|-1700000000500", "a|-1700000000000"}));
}

// Databases this build must refuse, each with its sentence, and left exactly as they were.
TEST(Runner, RefusesNewerAndDifferentBuildsWithoutWriting) {
  struct Case {
    const char* name;
    std::function<void(SQLite::Database&)> build;
    std::string sentence;
  };
  auto with_rows = [](std::vector<std::pair<int, std::string>> list) {
    // The list is captured by value because the returned function runs after `with_rows` has
    // ended.
    return [list](SQLite::Database& db) {
      db.exec("CREATE TABLE schema_migrations (id INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)");
      for (const auto& [id, name] : list)
        db.exec("INSERT INTO schema_migrations VALUES (" + std::to_string(id) + ", '" + name + "', 1)");
    };
  };
  std::vector<std::pair<int, std::string>> current;
  for (const auto& m : MIGRATIONS) current.emplace_back(m.id, std::string(m.name));
  // The extra row has id 99, yet the sentence speaks of version 28: the number of rows counts, not
  // the highest id.
  auto plus_one = current;
  plus_one.emplace_back(99, "from_the_future");
  auto renamed = current;
  renamed[4].second = "thread_goals";
  // Id 5 is missing, so the fifth row is migration 6 and is compared with the fifth migration,
  // "thread_goal". Five rows alone would look like a plausible older database.
  std::vector<std::pair<int, std::string>> skipped = {{1, "initial_schema"}, {2, "access_mode_and_approvals"},
                                                      {3, "message_attachments"}, {4, "message_steer"},
                                                      {6, "thread_position"}};
  const Case cases[] = {
      {"user_version 30 and no rows",
       [&](SQLite::Database& db) {
         // The empty table lets the SELECT on `schema_migrations` below work for this case too,
         // and leaves `user_version` as the only sign of a newer build.
         with_rows({})(db);
         db.exec("PRAGMA user_version = 30");
       },
       "Database error: the database is at schema version 30, newer than this version of Quorbelin understands (27). "
       "Update Quorbelin to open it."},
      {"28 recorded rows", with_rows(plus_one),
       "Database error: the database is at schema version 28, newer than this version of Quorbelin understands (27). "
       "Update Quorbelin to open it."},
      {"fifth row renamed", with_rows(renamed),
       "Database error: the database's migration 5 is \"thread_goals\", but this version has \"thread_goal\" there. "
       "It was probably written by a different build."},
      {"an id out of place", with_rows(skipped),
       "Database error: the database's migration 6 is \"thread_position\", but this version has \"thread_goal\" "
       "there. It was probably written by a different build."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir / "quorbelin.db";
    {
      auto db = raw(file);
      c.build(db);
    }
    std::vector<std::string> before;
    {
      auto db = raw(file);
      before = rows(db, "SELECT * FROM schema_migrations");
    }
    auto conn = open(dir.path());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), c.sentence);
    auto db = raw(file);
    EXPECT_EQ(rows(db, "SELECT * FROM schema_migrations"), before);
    // No `threads` table means that not even the first migrations were run before the refusal.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'threads'"), 0);
  }
}

TEST(Runner, TablesWithNothingRecordedFailTheFirstMigrationAndKeepNothingOfIt) {
  TempDir dir;
  {
    auto db = raw(dir / "quorbelin.db");
    // `user_version` stays 0 and nothing is recorded, so the runner takes the database for a new
    // one and starts at migration 1.
    db.exec(std::string(MIGRATIONS[0].sql));
  }
  auto conn = open(dir.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "Database error: migration 0001_initial_schema failed: table settings already exists");
  auto db = raw(dir / "quorbelin.db");
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 0);
  // The query would throw if the table were missing, so this also shows that the bookkeeping table
  // outlives the migration that was rolled back.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM schema_migrations"), 0);
}

TEST(Runner, AFailingMigrationKeepsTheOnesBeforeItAndIsRetriedNextTime) {
  TempDir dir;
  auto file = dir / "quorbelin.db";
  build_earlier(file, 12);
  {
    auto db = raw(file);
    db.exec("ALTER TABLE threads ADD COLUMN archived_at INTEGER");  // what migration 13 adds
  }
  auto conn = open(dir.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(),
            "Database error: migration 0013_thread_archived_at failed: duplicate column name: archived_at");
  {
    auto db = raw(file);
    // Taking over the twelve older migrations is kept although the thirteenth failed, so the next
    // start resumes at 13.
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), 12);
    EXPECT_EQ(scalar(db, "SELECT MAX(id) FROM schema_migrations"), 12);
    // Removes the clash by hand; the retry can then add the column itself and carry on to the last
    // migration.
    db.exec("ALTER TABLE threads DROP COLUMN archived_at");
  }
  auto retried = open(dir.path());
  ASSERT_TRUE(retried) << retried.error();
  expect_final_schema(*retried);
}

TEST(Runner, FailureTextsNameTheMigrationWithFourDigits) {
  EXPECT_EQ(runner::fail(MIGRATIONS[6], "boom"), "Database error: migration 0007_folders failed: boom");
  EXPECT_EQ(runner::db(std::runtime_error("disk I/O error")), "Database error: disk I/O error");
}

TEST(Runner, ANegativeUserVersionIsADatabaseError) {
  TempDir dir;
  {
    auto db = raw(dir / "quorbelin.db");
    db.exec("PRAGMA user_version = -1");
  }
  auto conn = open(dir.path());
  ASSERT_FALSE(conn);
  // `rfind` with position 0 tests for a prefix. Only the start is fixed here, and the rest of the
  // text is left open.
  EXPECT_EQ(conn.error().rfind("Database error: ", 0), 0u) << conn.error();
}

}  // namespace
}  // namespace quorbelin::persistence::migrations
