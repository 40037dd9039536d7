// The desktop set-up step: what the shell runs once, on the main thread, when the main window
// exists and before the page can call anything. In order: the folders (and the move of an older
// layout), the application log "main.log", the panic hook, the web view's version, older data
// adopted, the engine opened with the event sink, the scheduled-task thread, and the entries of the
// shell's shared state. A step that fails ends start-up, reported through the panic hook.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/services.h"

namespace quorbelin {
class Server;
}

namespace quorbelin::desktop {

// Shared-state entry: whether the tray icon was created. Without one, closing the window quits.
struct TrayAvailable {
  bool value = false;
};

// Shared-state entry: counts the changes of the launcher icon, starting at 0.
struct LogoChanges {
  std::atomic<uint64_t> count{0};
};

// The user's configuration, local data and cache homes: $XDG_CONFIG_HOME, $XDG_DATA_HOME and
// $XDG_CACHE_HOME when set to an absolute path, else ~/.config, ~/.local/share and ~/.cache.
struct UserHomes {
  std::filesystem::path config, data, cache;
};
Result<UserHomes> user_homes();

Status setup(shell::Services& services);

// The exit step: as the event loop ends, every agent process the engine runs is stopped (returns
// once each has had its final signal). Nothing when the engine never opened.
void exiting(shell::Services& services);

// The person closes the main window: true (the window hides, the agents go on) while there is a
// tray icon to bring it back; false (the application quits) without one.
bool close_requested(shell::Services& services);

// A page starts loading (a reload too): its views of the terminals go; the terminals stay.
void page_load(shell::Services& services, const shell::Page& page);

// The interface's theme as the settings hold it ("dark", "light" or "system"), read without
// changing anything, so that the window paints its background before the engine has opened: "dark"
// (the default) when there are no settings yet or they cannot be read.
std::string stored_theme();

// The settings record as the page's settings read answers it (JSON text), for the page to be served
// with; nothing while the engine is not open yet. Any thread.
std::optional<std::string> page_settings(shell::Services& services);

// Starts the thread "scheduled-tasks": it calls `run_due` at once and then every `period`, logging
// the name of each task started; it runs until the process ends. A thread that cannot be started
// is logged and set-up goes on.
void start_scheduled_tasks(std::function<std::vector<std::string>()> run_due,
                           std::chrono::milliseconds period = std::chrono::seconds(30));
// The same loop over the engine's due-task pass, holding the engine only weakly: a pass after the
// engine is gone starts nothing.
void start_scheduled_tasks(std::weak_ptr<Server> engine, std::chrono::milliseconds period = std::chrono::seconds(30));

}  // namespace quorbelin::desktop
