// Older data, adopted once.
//
// Older versions kept the database in another folder, and older still kept everything in
// "settings.json" and "threads.json". `adopt_old_dir` moves such files into the data folder before
// the engine starts; `import_legacy_json` writes the two JSON files into a new database.
//
// Nothing in the older files' content can make the import fail, since a failed import fails every
// start: a thread of "threads.json" that does not read, repeats an earlier thread's id or is refused
// by the database is logged and left out; repeated message ids are renewed, times beyond the
// database's range are clamped, projects repeated by id or path are reduced to the first. Each
// thread is written in a savepoint of its own inside the import's transaction (the caller's, when
// opening a new database, so that the schema and the imported data commit together); only a failure
// of the database itself fails the import, leaving the files where they are and nothing recorded,
// so the next start tries again. The files are renamed with ".bak" once everything has committed
// (`retire`).
#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "persistence/database.h"

namespace quorbelin::persistence::legacy {

// Moves "quorbelin.db", its "-wal" and "-shm" files and the older JSON files (with their ".bak"
// copies) from `old_dir` into `new_dir`, unless `new_dir` already holds a database. Errors begin
// "Database error: ".
Status adopt_old_dir(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// The older files an import has written, to be renamed once the import has committed.
struct Imported {
  std::vector<std::filesystem::path> files;
};

// Writes "settings.json" and "threads.json" of `folder` through `conn`, in one transaction that
// nests inside the caller's. Unreadable files give the default settings or no threads; a failure of
// the database rolls everything back and gives "Database error: {}". Renames nothing: call `retire`
// with the result after the outermost commit.
Result<Imported> import_legacy_json(Connection& conn, const std::filesystem::path& folder);

// Renames each imported file to its name with ".bak" appended, replacing an older copy. A failed
// rename is ignored: the database holds the data by now.
void retire(const Imported& imported);

}  // namespace quorbelin::persistence::legacy
