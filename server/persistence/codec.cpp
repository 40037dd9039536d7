/*
 * Moves typed values between C++ and SQLite: the column readers take them from a statement's
 * current row, and the bind overloads set them as parameters. Readers check the stored type before
 * fetching, because SQLite would otherwise convert silently, and throw RowError on a mismatch. The
 * optional readers only add a NULL test in front of the strict ones.
 */
#include "persistence/codec.h"

#include <sqlite3.h>

#include <limits>

namespace quorbelin::persistence {
namespace column {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

[[noreturn]] void wrong_type(SQLite::Statement& row, int index, int type) {
  throw RowError(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                             row.getColumnName(index)));
}

int type_of(SQLite::Statement& row, int index) { return row.getColumn(index).getType(); }

}  // namespace

// For text of the right type whose content is refused, such as an unknown enumeration name;
// `wrong_type` covers the type itself.
void conversion_error(SQLite::Statement& row, int index, const std::string& message) {
  throw RowError(fmt::format("Conversion error from type Text at index: {}, name: {}, {}", index,
                             row.getColumnName(index), message));
}

std::string_view view(SQLite::Statement& row, int index) {
  auto col = row.getColumn(index);
  if (col.getType() != SQLITE_TEXT) wrong_type(row, index, col.getType());
  const char* chars = col.getText();  // before the length, which SQLite counts for this very form
  // Taking the byte count instead of stopping at a terminator keeps text with embedded zero bytes
  // whole.
  return {chars, static_cast<size_t>(col.getBytes())};
}

std::optional<std::string_view> opt_view(SQLite::Statement& row, int index) {
  if (type_of(row, index) == SQLITE_NULL) return std::nullopt;
  return view(row, index);
}

std::string text(SQLite::Statement& row, int index) { return std::string(view(row, index)); }

std::optional<std::string> opt_text(SQLite::Statement& row, int index) {
  if (type_of(row, index) == SQLITE_NULL) return std::nullopt;
  return text(row, index);
}

int64_t i64(SQLite::Statement& row, int index) {
  auto col = row.getColumn(index);
  if (col.getType() != SQLITE_INTEGER) wrong_type(row, index, col.getType());
  return col.getInt64();
}

uint64_t u64(SQLite::Statement& row, int index) {
  int64_t v = i64(row, index);
  // Without this check the cast would turn -1 into 18446744073709551615.
  if (v < 0) throw RowError(fmt::format("Integer {} out of range at index {}", v, index));
  return static_cast<uint64_t>(v);
}

std::optional<uint64_t> opt_u64(SQLite::Statement& row, int index) {
  if (type_of(row, index) == SQLITE_NULL) return std::nullopt;
  return u64(row, index);
}

std::optional<int64_t> opt_i64(SQLite::Statement& row, int index) {
  if (type_of(row, index) == SQLITE_NULL) return std::nullopt;
  return i64(row, index);
}

bool flag(SQLite::Statement& row, int index) { return i64(row, index) != 0; }

}  // namespace column

void bind(SQLite::Statement& stmt, int index, const std::string& value) { stmt.bind(index, value); }
// Without this overload a string literal would bind as a bool, since pointer to bool is a standard
// conversion and beats building a std::string.
void bind(SQLite::Statement& stmt, int index, const char* value) { stmt.bind(index, value); }
// An absent value is bound as NULL explicitly: resetting a SQLite statement keeps its bindings, so
// a reused one would otherwise write the previous value.
void bind(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) stmt.bind(index, *value);
  else stmt.bind(index);
}
void bind(SQLite::Statement& stmt, int index, int64_t value) { stmt.bind(index, value); }
void bind(SQLite::Statement& stmt, int index, uint64_t value) {
  // 2^63 would become negative in the cast below, and `u64` would then refuse the row on reading.
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw RowError(fmt::format("integer {} at parameter {} is too large for the database", value, index));
  stmt.bind(index, static_cast<int64_t>(value));
}
// Goes through the uint64_t overload to get its range check.
void bind(SQLite::Statement& stmt, int index, const std::optional<uint64_t>& value) {
  if (value) bind(stmt, index, *value);
  else stmt.bind(index);
}
void bind(SQLite::Statement& stmt, int index, const std::optional<int64_t>& value) {
  if (value) stmt.bind(index, *value);
  else stmt.bind(index);
}
void bind(SQLite::Statement& stmt, int index, bool value) { stmt.bind(index, value ? 1 : 0); }
void bind(SQLite::Statement& stmt, int index, std::nullopt_t) { stmt.bind(index); }

}  // namespace quorbelin::persistence
