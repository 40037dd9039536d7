// The application's logo: the person picks one of the embedded pictures in the settings, and it
// becomes the icon of the main window, the tray, the desktop notifications and the launcher entry.
//
// The launcher entry is the package's: the application never creates it, it only points its
// "Icon=" lines at a picture of the chosen logo in the user's icon theme, under a name that changes
// with each change (desktops cache icons by name), and has the desktop reread them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/services.h"

namespace quorbelin::desktop::logo {

struct Logo {
  std::string_view name;
  std::span<const unsigned char> png;  // 512 x 512 RGBA
};

// Every logo, in the order of the settings page; drawn at build time from logos.json.
const std::vector<Logo>& table();
size_t default_index();

// The logo of that exact name; the default ("flare") for none or an unknown name.
const Logo& resolve(const std::optional<std::string>& name);

// Sets the window's and the tray's icon and the launcher's; failures are warnings. Any thread.
// At start the window already shows the default logo, drawn at build time; `window_shows_default`
// says so, and the window is then left alone when that is the logo asked for, rather than decoded
// and scaled again (a twentieth of a second of a core while the page loads).
void apply(shell::Services& services, const std::optional<std::string>& name, bool window_shows_default = false);

// The logo's picture as a file for notifications and the tray ("logos/<name>.png" in the
// application's cache folder), written afresh; none (with a warning) when it cannot be written.
std::optional<std::string> notification_icon(const std::optional<std::string>& name);

namespace launcher {

// What a launcher change works on: the user data folder (XDG_DATA_HOME) and the application's id.
struct Place {
  std::filesystem::path data_home;
  std::string identifier;
};

// The change: a new icon file for the logo and the entry's "Icon=" lines naming it, older icons of
// this application removed. False when there is nothing to do (no entry; it already shows this
// logo); the reason when a step fails (what was written before it stays).
Result<bool> install(const Place& place, std::string_view name, std::span<const unsigned char> png, uint64_t now_ms);

// Applies the change and, when something changed, has the desktop reread the launcher on a thread
// of its own (started by `start_thread` when given); failures are warnings.
void apply(shell::Services& services, std::string_view name, std::span<const unsigned char> png,
           const std::function<void(std::function<void()>)>& start_thread = nullptr);

// Has KDE rebuild its application cache ("kbuildsycoca6"); nothing when that cannot run.
void refresh_cache();

// Hides and shows the main window when it is visible, so that the desktop picks its new icon up.
void remap(shell::Services& services);

}  // namespace launcher

}  // namespace quorbelin::desktop::logo
