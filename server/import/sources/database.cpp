/*
 * Reads rows out of a SQLite file through thin owners of the connection and its prepared
 * statements, turning SQLite's failures into error texts. The connection prepares a statement,
 * which keeps the raw connection pointer to fetch those texts. Parameters are bound first, then a
 * step that yields a row lets its columns be read. Column reads check the storage class of the
 * value itself before fetching it, since SQLite would otherwise convert it.
 */
#include "import/sources/database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

#include "base/utf8.h"

namespace quorbelin::import::database {

namespace {

std::string error_of(sqlite3* db) { return sqlite3_errmsg(db); }

std::string_view class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that holds the message, so the text is copied out
    // before the close frees it. Without a handle there is just the result code to translate, and
    // closing null does nothing.
    std::string error = db ? error_of(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(std::move(error));
  }
  // The other program's write-ahead log is its to fold back, never ours.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db, kBusyMilliseconds);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database::~Database() {
  // The v2 close is put off while statements are not yet finalized, so a Statement destroyed after
  // its Database still finalizes against a live connection.
  if (db_) sqlite3_close_v2(db_);
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return fail(error_of(db_));
  return Statement(db_, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::bind(std::string_view text) {
  // SQLite refuses to bind on a statement that was stepped and not reset. The reset leaves
  // bindings in place, so ?2 keeps its old value until bind_second replaces it.
  sqlite3_reset(stmt_);
  if (sqlite3_bind_text(stmt_, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return fail(error_of(db_));
  return {};
}

Status Statement::bind_second(std::string_view text) {
  if (sqlite3_bind_text(stmt_, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return fail(error_of(db_));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_of(db_));
}

Result<bool> Statement::class_is(int column, int wanted) {
  int type = sqlite3_column_type(stmt_, column);
  if (type == wanted) return true;
  const char* name = sqlite3_column_name(stmt_, column);
  return fail(fmt::format("Invalid column type {} at index: {}, name: {}", class_name(type), column,
                          name ? name : ""));
}

Result<std::string> Statement::text(int column) {
  TRY(class_is(column, SQLITE_TEXT));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Taking the length from SQLite, not from a terminator, keeps text with a zero byte inside
  // whole.
  std::string value(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!utf8::is_valid(value)) return fail(fmt::format("Could not convert column {} to UTF-8", column));
  return value;
}

Result<std::optional<std::string>> Statement::optional_text(int column) {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text(column)));
}

Result<int64_t> Statement::integer(int column) {
  TRY(class_is(column, SQLITE_INTEGER));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

}  // namespace quorbelin::import::database
