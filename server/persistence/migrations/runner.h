// Brings a database's schema up to date with MIGRATIONS, and refuses a database that a newer or a
// different build wrote, without changing it.
//
// Every migration is recorded in `schema_migrations` (id, name, Unix seconds) and in the pragma
// `user_version`. Earlier builds kept only `user_version`; such a database has its first
// `user_version` migrations recorded without running them. Each migration runs in a transaction
// of its own, which nests when the caller already holds one (database.h, `Transaction`).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "persistence/database.h"
#include "persistence/migrations/migrations.h"

namespace quorbelin::persistence::migrations::runner {

// Applies the missing migrations. Returns how many were recorded before it started (after taking
// over an older numbering): 0 means a database that had none. Errors begin "Database error: ".
Result<uint32_t> run(Connection& conn);

// True when the database has no migration recorded under either numbering (a new file): the case in
// which `run` returns 0. Creates the bookkeeping table when it is missing.
Result<bool> nothing_recorded(Connection& conn);

// Records the first `user_version` migrations of a database that has no rows yet (earlier builds).
Status record_earlier_builds(Connection& conn);

// "Database error: {}" with the database's message.
std::string db(const std::exception& error);

// "Database error: migration 0007_folders failed: {}" with the database's message.
std::string fail(const Migration& migration, std::string_view message);

}  // namespace quorbelin::persistence::migrations::runner
