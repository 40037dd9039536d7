// Another program's SQLite database, read as it stands: opened read-only without the library's
// own locking (one thread uses it), never checkpointed on close, and waiting only briefly when the
// program holds a lock. Columns are read by their storage class, so a value of another class is an
// error instead of a silent conversion. Errors are texts; nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorbelin::import::database {

// How long a statement waits for a lock the other program holds before it fails.
inline constexpr int kBusyMilliseconds = 250;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Resets the statement and binds `text` to ?1.
  Status bind(std::string_view text);
  // Binds `text` to ?2 (after `bind`).
  Status bind_second(std::string_view text);
  // Steps once: true with a row, false when done.
  Result<bool> step();

  // The column as text (valid UTF-8); any other storage class is an error.
  Result<std::string> text(int column);
  // The same, with NULL as none.
  Result<std::optional<std::string>> optional_text(int column);
  // The column as a 64-bit integer; any other storage class is an error.
  Result<int64_t> integer(int column);

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<bool> class_is(int column, int wanted);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  static Result<Database> open(const std::filesystem::path& path);
  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;
  ~Database();

  Result<Statement> prepare(std::string_view sql);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace quorbelin::import::database
