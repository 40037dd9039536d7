#include "persistence/legacy.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/uuid.h"
#include "logging/log.h"
#include "persistence/settings.h"
#include "persistence/threads.h"
#include "system/fs.h"
#include "system/os_error.h"

namespace quorbelin::persistence::legacy {
namespace fs = std::filesystem;
using ::quorbelin::threads::types::Thread;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::persistence::legacy";
constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kThreadsFile = "threads.json";

std::string system_error(const std::error_code& ec) { return "Database error: " + system::os_error_text(ec.value()); }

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

// Message ids are unique within a thread only, and the database keys them alone: a message whose id
// an earlier thread of the file already took is imported under a new id rather than failing the
// import (and with it every later start).
void renew_shared_message_ids(std::vector<Thread>& threads) {
  std::unordered_map<std::string, std::string> owner;
  for (Thread& t : threads) {
    for (auto& m : t.messages) {
      auto [it, fresh] = owner.emplace(m->id, t.id);
      if (fresh || it->second == t.id) continue;
      std::string renewed = uuid::v4();
      log_warning(kTarget, "message {} of thread {} also belongs to thread {}; it is imported as {}", m->id, t.id,
                  it->second, renewed);
      m.mut().id = renewed;
      owner.emplace(renewed, t.id);
    }
  }
}

}  // namespace

Status adopt_old_dir(const fs::path& old_dir, const fs::path& new_dir) {
  std::error_code ec;
  if (old_dir == new_dir || fs::equivalent(old_dir, new_dir, ec)) return {};
  if (fs::exists(new_dir / kDatabaseFile, ec)) return {};
  if (!fs::is_directory(old_dir, ec)) return {};
  if (auto made = system::fs::create_private_dirs(new_dir); !made) return fail("Database error: " + made.error());
  // The write-ahead log moves before the database: the database arriving is what marks the move as
  // done, so a move that stops half-way never leaves committed data behind in the old folder.
  for (const char* name : {"quorbelin.db-wal", "quorbelin.db-shm", "quorbelin.db", "settings.json", "threads.json",
                           "settings.json.bak", "threads.json.bak"}) {
    fs::path from = old_dir / name;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, new_dir / name, ec);
    if (ec) return fail(system_error(ec));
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

  auto settings = read_settings(folder / kSettingsFile);
  auto threads = read_threads(folder / kThreadsFile);
  renew_shared_message_ids(threads);

  auto written = catching([&]() -> DbStatus {
    Transaction tx(conn);
    TRY(persistence::settings::save_settings(conn, settings));
    for (const Thread& t : threads) {
      TRY(persistence::threads::save_thread_row(conn, t));
      for (size_t i = 0; i < t.messages.size(); ++i)
        TRY(persistence::threads::save_message(conn, t.id, static_cast<int64_t>(i), *t.messages[i]));
    }
    tx.commit();
    return {};
  });
  if (!written) return fail(err(written.error()));
  if (!*written) return fail(err(written->error()));
  log_info(kTarget, "imported the settings and {} threads of {}", threads.size(), folder.string());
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
