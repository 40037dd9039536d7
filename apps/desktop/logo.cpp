#include "logo.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "config.h"
#include "logging/core/log.h"
#include "logo_entry.h"
#include "setup.h"
#include "system/host.h"
#include "system/process.h"

namespace quorbelin::desktop::logo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorbelin_lib::logo";
constexpr std::string_view kLauncherTarget = "quorbelin_lib::logo::launcher";
// How long the desktop gets to reread its application cache before the window is remapped.
constexpr auto kRemapDelay = std::chrono::milliseconds(1500);

std::string error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// Writes through a temporary file renamed over the target, so a reader never sees half a file.
Status write_replacing(const fs::path& target, const fs::path& temporary, std::string_view bytes) {
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail(fmt::format("could not write {}", temporary.string()));
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) return fail(fmt::format("could not replace {}: {}", target.string(), error_text(error)));
  return {};
}

// Reads the file whole with one read for its known size (a stream taking it a character at a
// time costs more than the reading itself, and this runs at every start).
std::optional<std::string> read_text(const fs::path& path, std::error_code& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a folder where the file should be, among others
      error = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Whether the file holds exactly `bytes`: a file of another size is told apart by its size alone,
// one of the same size is compared piece by piece without being kept.
bool holds(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == bytes.size();
  char buffer[1 << 16];
  size_t at = 0;
  while (same) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == bytes.size();
      break;
    }
    auto got = static_cast<size_t>(n);
    same = got <= bytes.size() - at && std::memcmp(buffer, bytes.data() + at, got) == 0;
    at += got;
  }
  ::close(fd);
  return same;
}

}  // namespace

const Logo& resolve(const std::optional<std::string>& name) {
  const auto& logos = table();
  if (name)
    for (const Logo& logo : logos)
      if (logo.name == *name) return logo;
  return logos[default_index()];
}

void apply(shell::Services& services, const std::optional<std::string>& name, bool window_shows_default) {
  const Logo& logo = resolve(name);
  bool shown = window_shows_default && &logo == &table()[default_index()];
  // The window decodes the picture on a thread of the shell's, which warns when it does not decode.
  if (services.set_window_icon && !shown) services.set_window_icon(std::string(logo.name), logo.png);
  // The tray library takes a picture file: the one beside the notification icons.
  auto tray = services.state.get<TrayAvailable>();
  if (tray && tray->value && services.set_tray_icon)
    if (auto file = notification_icon(std::string(logo.name))) services.set_tray_icon(*file);
  launcher::apply(services, logo.name, logo.png);
}

std::optional<std::string> notification_icon(const std::optional<std::string>& name) {
  const Logo& logo = resolve(name);
  auto homes = user_homes();
  if (!homes) return std::nullopt;
  fs::path folder = homes->cache / config::kIdentifier / "logos";
  fs::path file = folder / (std::string(logo.name) + ".png");
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(logo.png.data()), static_cast<std::streamsize>(logo.png.size()));
    out.close();
    if (out) return file.string();
    error = std::error_code(errno ? errno : EIO, std::generic_category());
  }
  log_warning(kTarget, "notification icon could not be written: {}", error_text(error));
  return std::nullopt;
}

namespace launcher {

Result<bool> install(const Place& place, std::string_view name, std::span<const unsigned char> png, uint64_t now_ms) {
  fs::path entry = place.data_home / "applications" / (place.identifier + ".desktop");
  fs::path theme = place.data_home / "icons" / "hicolor";
  fs::path icons = theme / "512x512" / "apps";
  std::string prefix = place.identifier + "-logo-";
  std::string stem = prefix + std::string(name) + "-";
  std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());

  std::error_code error;
  auto text = read_text(entry, error);
  if (!text) {
    if (error == std::errc::no_such_file_or_directory) return false;  // not installed by a package
    return fail(fmt::format("could not read {}: {}", entry.string(), error_text(error)));
  }
  if (auto shown = shown_icon(*text); shown && shown->starts_with(stem))
    if (holds(icons / (std::string(*shown) + ".png"), bytes)) return false;  // the launcher already shows this logo

  std::string icon = stem + std::to_string(now_ms);
  fs::path file = icons / (icon + ".png");
  fs::create_directories(icons, error);
  if (error) return fail(fmt::format("could not create {}: {}", icons.string(), error_text(error)));
  fs::path temporary = file;
  temporary.replace_extension("png.tmp");
  TRY(write_replacing(file, temporary, bytes));
  // Icon theme caches look at the theme folder's time to notice new icons.
  if (::utimensat(AT_FDCWD, theme.c_str(), nullptr, 0) != 0)
    return fail(fmt::format("could not touch {}: {}", theme.string(), error_text({errno, std::generic_category()})));
  fs::path entry_temporary = entry;
  entry_temporary.replace_extension("desktop.tmp");
  TRY(write_replacing(entry, entry_temporary, rewrite_entry(*text, icon)));

  fs::directory_iterator listing(icons, error);
  if (error) return fail(fmt::format("could not list {}: {}", icons.string(), error_text(error)));
  for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(error)) {
    if (error) return fail(fmt::format("could not list {}: {}", icons.string(), error_text(error)));
    std::string file_name = it->path().filename().string();
    if (!file_name.starts_with(prefix) || it->path() == file) continue;
    if (!fs::remove(it->path(), error) && error && error != std::errc::no_such_file_or_directory)
      return fail(fmt::format("could not remove {}: {}", it->path().string(), error_text(error)));
  }
  if (error) return fail(fmt::format("could not list {}: {}", icons.string(), error_text(error)));
  return true;
}

void refresh_cache() {
  system::process::Command command = system::host::host_command("kbuildsycoca6");
  command.streams(system::process::Stdio::Null, system::process::Stdio::Null, system::process::Stdio::Null);
  (void)system::process::run(command);
}

void remap(shell::Services& services) {
  if (services.remap_main_window) services.remap_main_window();
}

void apply(shell::Services& services, std::string_view name, std::span<const unsigned char> png,
           const std::function<void(std::function<void()>)>& start_thread) {
  auto homes = user_homes();
  if (!homes) {
    log_warning(kLauncherTarget, "launcher icon could not change: {}", homes.error());
    return;
  }
  auto changed = install(Place{homes->data, std::string(config::kIdentifier)}, name, png, clock::wall_ms());
  if (!changed) {
    log_warning(kLauncherTarget, "launcher icon could not change: {}", changed.error());
    return;
  }
  if (!*changed) return;
  auto changes = services.state.get<LogoChanges>();
  if (!changes) return;
  uint64_t mine = ++changes->count;
  // The desktop rereads its cache in the background; only the last of several quick changes
  // remaps the window.
  auto refresh = [remap_window = services.remap_main_window, changes, mine] {
    refresh_cache();
    clock::sleep_for(kRemapDelay);
    if (changes->count.load() == mine && remap_window) remap_window();
  };
  try {
    if (start_thread) start_thread(std::move(refresh));
    else {
      std::thread thread(std::move(refresh));
      pthread_setname_np(thread.native_handle(), "launcher-icon");
      thread.detach();
    }
  } catch (const std::system_error& e) {
    log_warning(kLauncherTarget, "could not start the launcher refresh, so the desktop shows the new icon later: {}",
                e.what());
  }
}

}  // namespace launcher

}  // namespace quorbelin::desktop::logo
