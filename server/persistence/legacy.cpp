#include "persistence/legacy.h"

#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/record.h"
#include "base/uuid.h"
#include "logging/core/log.h"
#include "persistence/settings.h"
#include "persistence/threads.h"
#include "system/fs.h"

namespace quorbelin::persistence::legacy {
namespace fs = std::filesystem;
using ::quorbelin::threads::types::Thread;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::persistence::legacy";
constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kThreadsFile = "threads.json";

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The older settings file as a record: the defaults when it is missing or does not read.
persistence::settings::Settings read_settings(const fs::path& path) {
  persistence::settings::Settings settings;
  if (auto text = read_text(path)) {
    if (auto parsed = json::from_text<persistence::settings::Settings>(*text)) settings = std::move(*parsed);
    else log_warning(kTarget, "{} is not a settings record ({}); importing the defaults", path.string(), parsed.error());
  }
  ::quorbelin::settings::apply_legacy_rules(settings);
  return settings;
}

// The threads of the older threads file that read; each one that does not is logged and left out
// (the file itself is kept as ".bak").
std::vector<Thread> read_threads(const fs::path& path) {
  std::vector<Thread> threads;
  auto text = read_text(path);
  if (!text) return threads;
  auto list = json::parse(*text);
  if (!list || !list->is_array()) {
    log_warning(kTarget, "{} is not a list of threads ({}); no thread is imported", path.string(),
                list ? std::string("not a list") : list.error());
    return threads;
  }
  size_t index = 0;
  for (const Json& item : *list) {
    auto thread = json::from_value<Thread>(item);
    if (thread) threads.push_back(std::move(*thread));
    else log_warning(kTarget, "thread {} of {} does not read ({}); it is left out", index, path.string(), thread.error());
    ++index;
  }
  return threads;
}

// Thread ids key the threads table: a second thread under an id already taken would overwrite the
// first, so it is left out (the file is kept as ".bak").
void drop_repeated_threads(std::vector<Thread>& threads, const fs::path& file) {
  std::unordered_set<std::string> seen;
  std::erase_if(threads, [&](const Thread& t) {
    if (seen.insert(t.id).second) return false;
    log_warning(kTarget, "thread {} of {} repeats the id of a thread before it; it is left out", t.id, file.string());
    return true;
  });
}

// The messages table keys messages by id alone: a message whose id an earlier message of the file
// already took, in its own thread or another, is imported under a new id rather than overwriting
// that one or failing its thread.
void renew_repeated_message_ids(std::vector<Thread>& threads, const fs::path& file) {
  std::unordered_map<std::string, std::string> owner;
  for (Thread& t : threads) {
    for (auto& m : t.messages) {
      auto [it, fresh] = owner.emplace(m->id, t.id);
      if (fresh) continue;
      std::string renewed = uuid::v4();
      log_warning(kTarget, "message {} of thread {} of {} repeats an id of thread {}; it is imported as {}", m->id,
                  t.id, file.string(), it->second, renewed);
      m.mut().id = renewed;
      owner.emplace(renewed, t.id);
    }
  }
}

// The database's integers are signed: a time above 2^63 - 1 ms (hundreds of millions of years
// ahead, so never a real one) is stored as that latest time instead of failing its thread.
constexpr uint64_t kLatestTime = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool clamp(uint64_t& time) {
  if (time <= kLatestTime) return false;
  time = kLatestTime;
  return true;
}

void clamp_times(Thread& t, const fs::path& file) {
  bool clamped = clamp(t.created_at);
  if (t.archived_at) clamped |= clamp(*t.archived_at);
  for (auto& m : t.messages) {
    uint64_t created = m->created_at;
    std::optional<uint64_t> finished = m->finished_at;
    bool changed = clamp(created);
    if (finished) changed |= clamp(*finished);
    if (!changed) continue;
    auto& mutable_message = m.mut();
    mutable_message.created_at = created;
    mutable_message.finished_at = finished;
    clamped = true;
  }
  if (clamped)
    log_warning(kTarget, "thread {} of {} holds times beyond the year 292 million; they are stored as the latest time",
                t.id, file.string());
}

// Projects are keyed by id and by path: the first of each is kept.
void drop_repeated_projects(persistence::settings::Settings& settings, const fs::path& file) {
  std::unordered_set<std::string> ids, paths;
  std::erase_if(settings.projects, [&](const ::quorbelin::projects::Project& p) {
    bool first_id = ids.insert(p.id).second;
    bool first_path = paths.insert(p.path).second;
    if (first_id && first_path) return false;
    log_warning(kTarget, "project {} ({}) of {} repeats the id or the path of a project before it; it is left out",
                p.id, p.path, file.string());
    return true;
  });
}

// A failure that says something about this thread's content (a value the database refuses), as
// opposed to the database itself failing (full, read-only, damaged), which fails the whole import.
bool thread_fault(const DbError& error) {
  switch (error.code & 0xff) {
    case 0:  // a value refused before it reached the database
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

// Writes one thread with its messages in a savepoint of its own. A thread the database refuses is
// rolled back, logged and left out; only a failure of the database itself is returned.
DbResult<bool> save_thread(Connection& conn, const Thread& t, const fs::path& file) {
  auto written = catching([&]() -> DbStatus {
    Transaction tx(conn);
    TRY(persistence::threads::save_thread_row(conn, t));
    for (size_t i = 0; i < t.messages.size(); ++i)
      TRY(persistence::threads::save_message(conn, t.id, static_cast<int64_t>(i), *t.messages[i]));
    tx.commit();
    return {};
  });
  DbStatus status = written ? *written : DbStatus(std::unexpected(written.error()));
  if (status) return true;
  if (!thread_fault(status.error())) return std::unexpected(status.error());
  log_warning(kTarget, "thread {} of {} cannot be stored ({}); it is left out", t.id, file.string(),
              status.error().message);
  return false;
}

}  // namespace

Status adopt_old_dir(const fs::path& old_dir, const fs::path& new_dir) {
  std::error_code ec;
  if (old_dir == new_dir || fs::equivalent(old_dir, new_dir, ec)) return {};
  if (fs::exists(new_dir / kDatabaseFile, ec)) return {};
  if (!fs::is_directory(old_dir, ec)) return {};
  if (auto made = system::fs::create_private_dirs(new_dir); !made) return fail("Database error: " + made.error());
  // The write-ahead log moves before the database: the database arriving is what marks the move as
  // done, so a move that stops half-way never leaves committed data behind in the old folder. The
  // two folders may lie on different file systems, where a file is copied and then removed.
  for (const char* name : {"quorbelin.db-wal", "quorbelin.db-shm", "quorbelin.db", "settings.json", "threads.json",
                           "settings.json.bak", "threads.json.bak"}) {
    fs::path from = old_dir / name;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    if (auto moved = system::fs::move_file(from, new_dir / name); !moved.status)
      return fail("Database error: " + moved.status.error());
  }
  fs::remove(old_dir, ec);  // only when it is empty now
  return {};
}

Result<Imported> import_legacy_json(Connection& conn, const fs::path& folder) {
  Imported imported;
  std::error_code ec;
  for (const char* name : {kSettingsFile, kThreadsFile})
    if (fs::exists(folder / name, ec)) imported.files.push_back(folder / name);
  if (imported.files.empty()) return imported;

  const fs::path threads_file = folder / kThreadsFile;
  auto settings = read_settings(folder / kSettingsFile);
  drop_repeated_projects(settings, folder / kSettingsFile);
  auto threads = read_threads(threads_file);
  drop_repeated_threads(threads, threads_file);
  renew_repeated_message_ids(threads, threads_file);
  for (Thread& t : threads) clamp_times(t, threads_file);

  size_t stored = 0;
  auto written = catching([&]() -> DbStatus {
    Transaction tx(conn);
    TRY(persistence::settings::save_settings(conn, settings));
    for (const Thread& t : threads) stored += TRY(save_thread(conn, t, threads_file)) ? 1 : 0;
    tx.commit();
    return {};
  });
  if (!written) return fail(err(written.error()));
  if (!*written) return fail(err(written->error()));
  log_info(kTarget, "imported the settings and {} of {} threads of {}", stored, threads.size(), folder.string());
  return imported;
}

void retire(const Imported& imported) {
  for (const fs::path& file : imported.files) {
    fs::path bak = file;
    bak += ".bak";
    std::error_code ec;
    fs::rename(file, bak, ec);
  }
}

}  // namespace quorbelin::persistence::legacy
