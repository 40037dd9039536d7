// The application database "quorbelin.db": opening it, the error type its row functions share,
// and the transaction guard every multi-statement write uses.
//
// `open` creates the data folder (0700), opens the file (0600, its write-ahead log and shared
// memory files too; a file of the person's in another mode is set back), refuses a file that is too
// short to be a database, one cut short of the pages its header counts, or one that cannot be
// written (naming it and the fault), sets the pragmas, brings the schema up to date and, for a new database,
// imports the older JSON files, all before anyone else can reach the connection. The store owns
// the connection from then on; every other function of this folder takes it as a parameter and
// runs inside the caller's transaction, so the store can group them as it needs.
//
//   Result<Connection> db = persistence::open(dirs.data);   // "Database error: ..."
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "base/result.h"

namespace quorbelin::persistence {

using Connection = SQLite::Database;
class Statements;

inline constexpr const char* kDatabaseFile = "quorbelin.db";

// A failed statement, in the database's own words (no "Database error: " in front). Row functions
// return it; the caller words it for the person with `err`.
struct DbError {
  std::string message;
  int code = 0;  // SQLite's extended result code; 0 for a value refused before it reached the database
};

template <class T>
using DbResult = std::expected<T, DbError>;
using DbStatus = DbResult<void>;

inline std::unexpected<DbError> db_fail(std::string message) { return std::unexpected(DbError{std::move(message)}); }

// "Database error: {}" with the database's description: the one sentence of every database failure.
std::string err(const DbError& error);
std::string err(const std::exception& error);

// Runs `body` (which may throw SQLite::Exception) and returns its value, or the failure as a
// DbError. Every row function is one of these at its boundary, so no exception leaves this folder.
template <class F>
auto catching(F&& body) -> DbResult<decltype(body())> {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(DbError{e.what(), e.getExtendedErrorCode()});
  } catch (const std::exception& e) {
    return std::unexpected(DbError{e.what()});
  }
}

// A transaction that nests: at the top level it is a deferred BEGIN ... COMMIT; inside another
// transaction it is a savepoint, so that a new database can take its migrations and the import of
// older data in one piece. Not committed when it goes out of scope: everything it wrote is rolled
// back, and an outermost transaction is ended even when its commit failed.
class Transaction {
 public:
  explicit Transaction(Connection& db);  // throws SQLite::Exception when it cannot begin
  // The same, beginning and committing through statements prepared once on `db`: for the writes
  // that repeat many times a second, which would otherwise compile both every time.
  Transaction(Connection& db, Statements& statements);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();  // throws SQLite::Exception; the destructor then rolls back

 private:
  Connection& db_;
  Statements* statements_ = nullptr;
  bool outermost_;
  bool done_ = false;
};

// Opens "quorbelin.db" in `folder` as described above. Errors begin "Database error: ".
Result<Connection> open(const std::filesystem::path& folder);

}  // namespace quorbelin::persistence
