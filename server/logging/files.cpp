#include "logging/files.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "logging/clock.h"
#include "logging/log_file.h"

namespace quorbelin::logging::files {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeptLaunches = 10;

std::atomic<const fs::path*> g_session{nullptr};

// Every entry of a folder, or nothing when the folder or any entry cannot be read.
std::optional<std::vector<fs::directory_entry>> list(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    entries.push_back(*it);
  }
  if (ec) return std::nullopt;
  return entries;
}

std::vector<fs::path> launch_folders(const std::vector<fs::directory_entry>& entries) {
  std::vector<fs::path> out;
  for (const auto& entry : entries) {
    std::error_code ec;
    if (entry.symlink_status(ec).type() == fs::file_type::directory &&
        is_session(entry.path().filename().string()))
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

const fs::path* create(const fs::path& logs) {
  auto* folder = new fs::path(logs / clock::local_text(clock::now_ms(), "%Y%m%dT%H%M%S", false));
  detail::make_private_dirs(*folder);
  if (auto entries = list(logs)) {
    auto launches = launch_folders(*entries);
    for (size_t i = 0; i + kKeptLaunches < launches.size(); ++i) {
      std::error_code ec;
      fs::remove_all(launches[i], ec);
    }
    // Logs of the older layout lived directly in the logs folder, with copies beside them.
    for (const auto& entry : *entries) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("agents.log") || name.starts_with("imports.log") || name.starts_with("app.log"))
        ::unlink(entry.path().c_str());  // fails on a folder, which stays
    }
  }
  return folder;
}

}  // namespace

const fs::path& session_dir(const fs::path& logs) {
  static std::once_flag once;
  std::call_once(once, [&] { g_session.store(create(logs), std::memory_order_release); });
  return *g_session.load(std::memory_order_acquire);
}

const fs::path* session() {
  return g_session.load(std::memory_order_acquire);
}

std::vector<fs::path> sessions(const fs::path& logs) {
  auto entries = list(logs);
  return entries ? launch_folders(*entries) : std::vector<fs::path>{};
}

bool is_session(std::string_view name) {
  if (name.size() != 15 || name[8] != 'T') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (i != 8 && (name[i] < '0' || name[i] > '9')) return false;
  return true;
}

}  // namespace quorbelin::logging::files
