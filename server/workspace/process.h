// Opening a project file in the person's code editor.
//
//   TRY(workspace::process::open_in_editor(root, "src/main.rs", token));
//
// The editors are tried in a fixed order and the first one that starts wins; "xdg-open" (the
// person's default application) comes last. Under KDE Plasma the editor's window is then brought
// forward by a short window-manager script, since a running editor that only opens one more file
// does not raise itself there.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorbelin::workspace::process {

// The programs tried, in order.
inline constexpr std::array<std::string_view, 6> kEditors{"idea", "code", "code-insiders", "cursor", "zed", "xdg-open"};

// How long the window-raising script stays loaded.
inline constexpr std::chrono::milliseconds kRaiseFor{8'000};

// Opens `root` joined with `path` in the first editor that starts (found on the login search path,
// else by name), with the token in XDG_ACTIVATION_TOKEN. Fails with "No editor found (tried idea,
// code, code-insiders, cursor, zed, xdg-open)" when none starts or "xdg-open" promptly fails.
Status open_in_editor(const std::filesystem::path& root, std::string_view path, std::optional<std::string_view> token);

// Whether XDG_CURRENT_DESKTOP names KDE (one of its ":"-separated entries is exactly "KDE").
bool on_kde();

// The KWin script raise_editor loads: raises, once, the first normal window that is not ours, whose
// caption holds `file_name` and, with a filter `app`, whose resource name, class or desktop file name
// holds the filter; among the windows already there, new ones, and on caption changes while the
// script is loaded. `own` is this process's id.
std::string raise_script(std::string_view file_name, std::string_view app, long own);

// Has KWin raise, once, the first window of `editor` (any window for "xdg-open") whose caption
// holds the file name of `file`, through a script loaded with "gdbus" for `hold` and then unloaded.
// Returns at once; a failure anywhere is silent and leaves the editor as it is.
void raise_editor(const std::filesystem::path& file, std::string_view editor,
                  std::chrono::milliseconds hold = kRaiseFor);

// The KWin script `raise_editor` loads: raises, once, the first normal window not of process `pid`
// whose caption holds `file_name` and, with `app` given (lower case), whose resource name, class or
// desktop file name holds it.
std::string raise_script(std::string_view file_name, std::string_view app, long pid);

}  // namespace quorbelin::workspace::process
