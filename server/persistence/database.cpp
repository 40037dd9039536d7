#include "persistence/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "persistence/legacy.h"
#include "persistence/migrations/runner.h"
#include "system/fs.h"

namespace quorbelin::persistence {
namespace fs = std::filesystem;

std::string err(const DbError& error) { return fmt::format("Database error: {}", error.message); }
std::string err(const std::exception& error) { return fmt::format("Database error: {}", error.what()); }

Transaction::Transaction(Connection& db) : db_(db), outermost_(sqlite3_get_autocommit(db.getHandle()) != 0) {
  db_.exec("SAVEPOINT quorbelin_tx");
}

void Transaction::commit() {
  db_.exec("RELEASE quorbelin_tx");
  done_ = true;
}

Transaction::~Transaction() {
  if (done_) return;
  db_.tryExec("ROLLBACK TO quorbelin_tx");
  db_.tryExec("RELEASE quorbelin_tx");
  // A commit that failed (a full disk, say) leaves the outermost transaction open.
  if (outermost_ && sqlite3_get_autocommit(db_.getHandle()) == 0) db_.tryExec("ROLLBACK");
}

namespace {

// Creates the folder and its missing parents, private to the person; an existing data folder that
// others can read is made private too.
Status make_private_folder(const fs::path& folder) {
  if (auto made = system::fs::create_private_dirs(folder); !made) return fail("Database error: " + made.error());
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    ::chmod(folder.c_str(), st.st_mode & 0700);
  return {};
}

// The database holds every conversation and tool output: the file and the write-ahead log and
// shared-memory files beside it are readable by the person alone. SQLite gives the last two the
// database file's mode when it creates them, so a new file is created 0600 before SQLite opens it.
void make_private_files(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = file;
    p += suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
      ::chmod(p.c_str(), st.st_mode & 0600);
  }
}

}  // namespace

Result<Connection> open(const fs::path& folder) {
  TRY(make_private_folder(folder));
  fs::path file = folder / kDatabaseFile;
  make_private_files(file);

  std::optional<Connection> conn;
  // The store's own lock serialises every use of the connection, so SQLite's is left out.
  auto opened = catching([&] {
    conn.emplace(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX);
  });
  if (!opened) return fail(err(opened.error()));
  if (auto set = catching([&] {
        conn->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
      });
      !set)
    return fail(err(set.error()));

  // A new database takes its schema and the older JSON data in one transaction: an import that
  // fails leaves nothing recorded, so the next start migrates and imports again.
  bool fresh = TRY(migrations::runner::nothing_recorded(*conn));
  legacy::Imported imported;
  {
    std::optional<Transaction> whole;
    if (fresh) {
      if (auto begun = catching([&] { whole.emplace(*conn); }); !begun) return fail(err(begun.error()));
    }
    uint32_t recorded = TRY(migrations::runner::run(*conn));
    if (recorded == 0) imported = TRY(legacy::import_legacy_json(*conn, folder));
    if (whole) {
      if (auto committed = catching([&] { whole->commit(); }); !committed) return fail(err(committed.error()));
    }
  }
  legacy::retire(imported);
  return std::move(*conn);
}

}  // namespace quorbelin::persistence
