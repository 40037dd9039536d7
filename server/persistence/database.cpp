#include "persistence/database.h"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "persistence/legacy.h"
#include "persistence/statements.h"
#include "persistence/migrations/runner.h"
#include "system/fs.h"
#include "system/os_error.h"

namespace quorbelin::persistence {
namespace fs = std::filesystem;

std::string err(const DbError& error) { return fmt::format("Database error: {}", error.message); }
std::string err(const std::exception& error) { return fmt::format("Database error: {}", error.what()); }

namespace {
constexpr const char* kBegin = "SAVEPOINT quorbelin_tx";
constexpr const char* kCommit = "RELEASE quorbelin_tx";
}  // namespace

Transaction::Transaction(Connection& db) : db_(db), outermost_(sqlite3_get_autocommit(db.getHandle()) != 0) {
  db_.exec(kBegin);
}

Transaction::Transaction(Connection& db, Statements& statements)
    : db_(db), statements_(&statements), outermost_(sqlite3_get_autocommit(db.getHandle()) != 0) {
  statements.use(kBegin)->exec();
}

void Transaction::commit() {
  if (statements_)
    statements_->use(kCommit)->exec();
  else
    db_.exec(kCommit);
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

// Creates the folder and its missing parents, private to the person; an existing data folder of
// theirs in another mode (open to others, or without their own write bit) is set back to 0700.
Status make_private_folder(const fs::path& folder) {
  if (auto made = system::fs::create_private_dirs(folder); !made) return fail("Database error: " + made.error());
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0700 &&
      st.st_uid == ::geteuid())
    ::chmod(folder.c_str(), 0700);
  return {};
}

// The database holds every conversation and tool output: the file and the write-ahead log and
// shared-memory files beside it are the person's alone, readable and writable by them (0600).
// SQLite gives the last two the database file's mode when it creates them, so a new file is created
// 0600 before SQLite opens it, and a file of the person's in another mode (wider, or a read-only
// 0400 left behind) is set back to 0600.
void make_private_files(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = file;
    p += suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600 &&
        st.st_uid == ::geteuid())
      ::chmod(p.c_str(), 0600);
  }
}

// The smallest database that holds anything is one page, and a page has at least 512 bytes. A
// shorter file that is not empty is someone else's (or a damaged one): SQLite would take it for a
// new database and write over it. An empty file is what a first start that stopped early leaves.
constexpr off_t kSmallestDatabase = 512;

Status refuse_short_file(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (st.st_size == 0 || st.st_size >= kSmallestDatabase) return {};
  return fail(fmt::format("Database error: file is not a database: {} holds only {} byte{}, too few for a database",
                          file.string(), st.st_size, st.st_size == 1 ? "" : "s"));
}

// A database file shorter than the pages its header counts was cut short (a copy that stopped
// early, a full disk): SQLite would open it, read the missing pages as zeros, and show part of the
// person's data and integrity errors later. The count in the header is only valid while its
// "version valid for" number matches the change counter. A write-ahead log that holds frames may
// still carry the missing pages (a checkpoint stopped half-way writes the file before the log is
// reset), so the file is then left to SQLite.
Status refuse_cut_file(const fs::path& file) {
  std::error_code ec;
  if (auto wal = fs::file_size(fs::path(file) += "-wal", ec); !ec && wal > 0) return {};
  std::ifstream in(file, std::ios::binary);
  unsigned char header[100] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return {};
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return {};
  auto be32 = [&](size_t at) {
    return uint32_t{header[at]} << 24 | uint32_t{header[at + 1]} << 16 | uint32_t{header[at + 2]} << 8 |
           uint32_t{header[at + 3]};
  };
  uint32_t page_size = uint32_t{header[16]} << 8 | header[17];
  if (page_size == 1) page_size = 65536;
  uint32_t pages = be32(28);
  if (page_size < 512 || pages == 0 || be32(24) != be32(92)) return {};
  uint64_t expected = uint64_t{page_size} * pages;
  auto size = fs::file_size(file, ec);
  if (ec || size >= expected) return {};
  return fail(fmt::format("Database error: {} is cut short: it holds {} bytes where its header counts {} pages of {} "
                          "bytes. It is left as it is.",
                          file.string(), size, pages, page_size));
}

// Why `path` cannot be written, in words for the person; none when it can (or does not exist).
std::optional<std::string> why_unwritable(const fs::path& path, bool folder) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return folder ? "it is not a folder" : "it is not a file";
  if (::access(path.c_str(), folder ? (W_OK | X_OK) : (R_OK | W_OK)) == 0) return std::nullopt;
  int error = errno;
  if (st.st_uid != ::geteuid())
    return fmt::format("it belongs to another user (uid {}) and its mode {:04o} does not let this one write it",
                       st.st_uid, st.st_mode & 07777);
  if ((st.st_mode & S_IWUSR) == 0) return fmt::format("it is read-only (mode {:04o})", st.st_mode & 07777);
  return system::os_error_text(error);
}

// The database, its write-ahead log and shared-memory files must all be writable, and the folder
// too when SQLite has to create one of the last two there. SQLite would open a read-only file
// read-only without a word and fail at the first write with "attempt to write a readonly
// database", which names neither the file nor the fault.
Status require_writable(const fs::path& folder, const fs::path& file) {
  fs::path wal = fs::path(file) += "-wal", shm = fs::path(file) += "-shm";
  std::error_code ec;
  bool creates = !fs::exists(fs::symlink_status(wal, ec)) || !fs::exists(fs::symlink_status(shm, ec));
  std::pair<fs::path, bool> paths[] = {{folder, true}, {file, false}, {wal, false}, {shm, false}};
  for (const auto& [path, is_folder] : paths) {
    if (is_folder && !creates) continue;
    if (auto why = why_unwritable(path, is_folder))
      return fail(fmt::format("Database error: {} cannot be written: {}", path.string(), *why));
  }
  return {};
}

// Every write of the store runs its statements inside a transaction, so SQLite keeps a statement
// journal for each, in memory chunks of 64 KiB taken and freed again per statement; and a long
// reply's row is written from buffers as large as its text. With the allocator's default limits,
// freeing either hands the memory back to the system and the next write takes it again: system
// calls, page faults and a flush of every core's address translations per write, which cost
// several times the write itself. The limits are set where the allocator's own adaptive ones end
// (blocks of up to 32 MiB from the heap, which keeps up to twice that free), so that such
// buffers are reused instead.
void keep_heap_for_reuse() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

}  // namespace

Result<Connection> open(const fs::path& folder) {
  keep_heap_for_reuse();
  TRY(make_private_folder(folder));
  fs::path file = folder / kDatabaseFile;
  TRY(refuse_short_file(file));
  TRY(refuse_cut_file(file));
  make_private_files(file);
  TRY(require_writable(folder, file));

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
