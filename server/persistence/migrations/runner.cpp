#include "persistence/migrations/runner.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "persistence/codec.h"

namespace quorbelin::persistence::migrations::runner {
namespace {

constexpr uint64_t kKnown = MIGRATIONS.size();

std::string newer_database(uint64_t version) {
  return fmt::format(
      "Database error: the database is at schema version {}, newer than this version of Quorbelin understands "
      "({}). Update Quorbelin to open it.",
      version, kKnown);
}

struct Recorded {
  uint32_t id;
  std::string name;
};

DbStatus create_bookkeeping(Connection& conn) {
  return catching([&] {
    conn.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " id INTEGER PRIMARY KEY,"
        " name TEXT NOT NULL,"
        " applied_at INTEGER NOT NULL)");
  });
}

// The number of recorded rows and the pragma user_version.
DbResult<std::pair<uint64_t, uint64_t>> counts(Connection& conn) {
  return catching([&] {
    SQLite::Statement rows(conn, "SELECT COUNT(*) FROM schema_migrations");
    rows.executeStep();
    uint64_t n = column::u64(rows, 0);
    SQLite::Statement version(conn, "PRAGMA user_version");
    version.executeStep();
    return std::pair{n, column::u64(version, 0)};
  });
}

void insert_record(Connection& conn, const Migration& m) {
  SQLite::Statement insert(conn, "INSERT INTO schema_migrations (id, name, applied_at) VALUES (?1, ?2, unixepoch())");
  bind_all(insert, int64_t{m.id}, std::string(m.name));
  insert.exec();
}

DbResult<std::vector<Recorded>> read_recorded(Connection& conn) {
  return catching([&] {
    std::vector<Recorded> out;
    SQLite::Statement select(conn, "SELECT id, name FROM schema_migrations ORDER BY id");
    while (select.executeStep()) {
      uint64_t id = column::u64(select, 0);
      // Checked before the narrowing cast: 4294967297 would otherwise become 1 and could pass for
      // the first migration.
      if (id > std::numeric_limits<uint32_t>::max())
        throw RowError(fmt::format("Integer {} out of range at index 0", id));
      out.push_back({static_cast<uint32_t>(id), column::text(select, 1)});
    }
    return out;
  });
}

// Applies one migration in a transaction of its own.
Status apply(Connection& conn, const Migration& m) {
  // Held outside the lambda so that a failure to begin is reported as a plain database error, not
  // as a failure of this migration.
  std::optional<Transaction> tx;
  if (auto begun = catching([&] { tx.emplace(conn); }); !begun) return quorbelin::fail(err(begun.error()));
  auto applied = catching([&] {
    conn.exec(std::string(m.sql));
    insert_record(conn, m);
    // A pragma takes no parameters; the id is this build's own number.
    conn.exec(fmt::format("PRAGMA user_version = {}", m.id));
    tx->commit();
  });
  if (!applied) return std::unexpected(runner::fail(m, applied.error().message));
  return {};
}

}  // namespace

std::string db(const std::exception& error) { return err(error); }

std::string fail(const Migration& migration, std::string_view message) {
  // The id is padded to four digits, so migration 6 reads "0006_thread_position".
  return fmt::format("Database error: migration {:04}_{} failed: {}", migration.id, migration.name, message);
}

Result<bool> nothing_recorded(Connection& conn) {
  if (auto made = create_bookkeeping(conn); !made) return quorbelin::fail(err(made.error()));
  auto n = counts(conn);
  if (!n) return quorbelin::fail(err(n.error()));
  return n->first == 0 && n->second == 0;
}

Status record_earlier_builds(Connection& conn) {
  auto n = counts(conn);
  if (!n) return quorbelin::fail(err(n.error()));
  auto [rows, version] = *n;
  if (rows != 0 || version == 0) return {};
  if (version > kKnown) return quorbelin::fail(newer_database(version));
  auto recorded = catching([&] {
    // One transaction, because a partial fill would be taken as complete next time. With version 5
    // and three rows stored, migration 4 would run again and fail on its existing column.
    Transaction tx(conn);
    for (uint64_t i = 0; i < version; ++i) insert_record(conn, MIGRATIONS[i]);
    tx.commit();
  });
  if (!recorded) return quorbelin::fail(err(recorded.error()));
  return {};
}

Result<uint32_t> run(Connection& conn) {
  if (auto made = create_bookkeeping(conn); !made) return quorbelin::fail(err(made.error()));
  TRY(record_earlier_builds(conn));
  auto recorded = read_recorded(conn);
  if (!recorded) return quorbelin::fail(err(recorded.error()));

  // Rows must match the list from its start without gaps: ids 1, 2, 4 are refused at index 2. This
  // finishes before any migration is applied.
  for (size_t i = 0; i < recorded->size(); ++i) {
    const Recorded& row = (*recorded)[i];
    // Must precede the indexing below, which would read past the array.
    if (i >= kKnown) return quorbelin::fail(newer_database(kKnown + 1));
    if (row.id != MIGRATIONS[i].id || row.name != MIGRATIONS[i].name)
      return quorbelin::fail(fmt::format(
          "Database error: the database's migration {} is \"{}\", but this version has \"{}\" there. It was "
          "probably written by a different build.",
          row.id, row.name, MIGRATIONS[i].name));
  }

  for (size_t i = recorded->size(); i < kKnown; ++i) TRY(apply(conn, MIGRATIONS[i]));
  // The count from before the loop above, so 0 for a new database.
  return static_cast<uint32_t>(recorded->size());
}

}  // namespace quorbelin::persistence::migrations::runner
