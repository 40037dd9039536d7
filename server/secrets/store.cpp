/*
 * Writes each secret to a new private file, remembers its path and deletes it later in one of two
 * ways. store picks the folder, checks it and records the path once the write succeeded; the sweep
 * works from file times alone and so also finds files of earlier runs, while cleanup works from
 * the recorded list. That list is shared between threads under saved_mutex.
 */
#include "secrets/store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/uuid.h"
#include "system/dirs.h"
#include "system/fs.h"
#include "logging/core/log.h"
#include "system/os_error.h"

namespace quorbelin::secrets {
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::secrets";

// The files this process saved, for `cleanup`.
std::mutex saved_mutex;
// Allocated once and never freed, so the list still exists if it is used while static objects are
// being destroyed at exit. Callers hold saved_mutex.
std::vector<stdfs::path>& saved() {
  static auto* files = new std::vector<stdfs::path>;
  return *files;
}

// Unset, empty, relative or not an existing folder all give none, which sends secrets_dir to the
// state folder.
std::optional<stdfs::path> runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return std::nullopt;
  stdfs::path path(dir);
  std::error_code ec;
  if (!path.is_absolute() || !stdfs::is_directory(path, ec)) return std::nullopt;
  return path;
}

std::optional<stdfs::path> state_secrets_dir() {
  const stdfs::path& state = system::dirs::dirs().state;
  // Before the folder set is installed the state folder is empty: a secret must never land in
  // whatever folder this process happens to run in.
  if (!state.is_absolute()) return std::nullopt;
  return state / "secrets";
}

// The folder exists, is a real folder (not a link) and is the owner's alone. Folders left by older
// versions, created with the default mode, are closed here.
Status make_private_folder(const stdfs::path& folder) {
  TRY(system::fs::create_private_dirs(folder));
  struct stat st {};
  // lstat looks at the link itself, so a link to a folder fails the S_ISDIR test below instead of
  // being followed and having its target's mode changed.
  if (::lstat(folder.c_str(), &st) != 0) return fail(system::last_os_error());
  if (!S_ISDIR(st.st_mode)) return fail(system::os_error_text(ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(system::last_os_error());
  return {};
}

Result<stdfs::path> save(std::string_view secret) {
  stdfs::path folder = secrets_dir();
  if (!folder.is_absolute()) return fail("there is no folder for secrets yet");
  TRY(make_private_folder(folder));
  stdfs::path file = folder / uuid::v4();
  TRY(system::fs::write_private(file, secret));
  return file;
}

}  // namespace

stdfs::path secrets_dir() {
  if (auto runtime = runtime_dir()) return *runtime / "quorbelin" / "secrets";
  return state_secrets_dir().value_or(stdfs::path());
}

Result<stdfs::path> store(std::string_view secret) {
  auto file = save(secret);
  if (!file) return fail(fmt::format("Could not save the secret: {}", file.error()));
  std::lock_guard lock(saved_mutex);
  saved().push_back(*file);
  return file;
}

void sweep(const stdfs::path& folder, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  stdfs::directory_iterator entries(folder, ec);
  if (ec) return;
  for (const auto& entry : entries) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // The future test comes first, and the age limit is exclusive: a file aged exactly 86400 s
    // stays, one of 86401 s goes.
    if (modified > now || now - modified <= kLifetime) continue;
    // unlink removes a link without touching its target and refuses a folder, which then gives the
    // warning.
    if (::unlink(entry.path().c_str()) != 0)
      logging::log(logging::LogLevel::Warning, kTarget, fmt::format("could not delete an expired secret file: {}", system::last_os_error()));
  }
}

void sweep() {
  auto now = std::chrono::system_clock::now();
  stdfs::path current = secrets_dir();
  if (!current.empty()) sweep(current, now);
  if (auto state = state_secrets_dir(); state && *state != current) sweep(*state, now);
}

void keep_swept(std::chrono::milliseconds every) {
  std::thread([every] {
    for (;;) {
      sweep();
      std::this_thread::sleep_for(every);
    }
  }).detach();
}

void cleanup() {
  std::vector<stdfs::path> files;
  {
    std::lock_guard lock(saved_mutex);
    // Swapping empties the shared list, so a second call has nothing to repeat, and the files are
    // deleted without holding the lock.
    files.swap(saved());
  }
  for (const auto& file : files) ::unlink(file.c_str());
}

}  // namespace quorbelin::secrets
