// For the database readers' fuzz targets: a database built from SQL text whose rows take the
// fuzzer's values (as text, a number, a blob or NULL by a selector byte), so that every column
// the reader looks at can hold anything SQLite can store.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fault.h"

namespace import_fuzz {

// A value source: each value takes one selector byte and the text up to the next NUL byte.
struct Values {
  std::string_view rest;
  void bind(sqlite3_stmt* stmt, int index) {
    if (rest.empty()) {
      sqlite3_bind_null(stmt, index);
      return;
    }
    unsigned char selector = static_cast<unsigned char>(rest[0]);
    rest.remove_prefix(1);
    size_t nul = rest.find('\0');
    std::string_view value = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    switch (selector % 5) {
      case 0: sqlite3_bind_null(stmt, index); break;
      case 1: sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value.size()) * 977 - 3); break;
      case 2: sqlite3_bind_blob(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT); break;
      default: sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
  }
};

// Creates the database at `path` anew with `schema`, then runs each insert with its `?` values
// taken from `values`, `rows` times each.
inline void build(const std::filesystem::path& path, const char* schema, const std::vector<std::string>& inserts,
                  Values& values, int rows) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fault("open", path.native());
  // Built fresh for every input: nothing to keep safe, so no journal and no syncing.
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) fault("schema", sqlite3_errmsg(db));
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const auto& sql : inserts) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) fault("insert", sqlite3_errmsg(db));
    for (int row = 0; row < rows; ++row) {
      for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); ++i) values.bind(stmt, i);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace import_fuzz
