// How the terminal settings shape a new terminal: its environment, its locale and its start folder.
//
// The terminal sessions call these in order when they start a shell:
//   1. base_environment    the inherited variables (or the few kept when inheritance is off)
//   2. apply_env_entries   the person's "env" entries, expanded against the result of step 1
//   3. (the terminal's own variables)
//   4. apply_detect_locale the UTF-8 locale rule on LANG
//   5. start_folder        the folder the shell starts in
// A change of the settings therefore reaches terminals started afterwards, never a running one.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace quorbelin::settings {

// Environment variables by name, in byte order of the names.
using Environment = std::map<std::string, std::string>;

// Replaces "${workspaceFolder}" by `workspace` (empty when the terminal has none) and "${env:NAME}"
// by NAME's value in `env` (empty when unset), left to right; any other "${...}", and a "${"
// without a closing "}", stay as written.
std::string expand_placeholders(std::string_view text, std::optional<std::string_view> workspace,
                                const Environment& env);

// Step 1. Inheriting: the host environment overlaid with the login environment (its values win);
// pairs that are not valid UTF-8 are left out. Not inheriting: of those, only HOME, USER, PATH,
// LANG, SHELL, TMPDIR, LOGNAME, DISPLAY, SystemRoot, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS. WEBKIT_DISABLE_DMABUF_RENDERER is always dropped.
Environment base_environment(const TerminalSettings& terminal, const Environment& host,
                             const Environment& login);

// Step 2. In name order: a null entry removes its variable; a text entry is expanded against the
// environment as it stood before this step and then sets its variable.
void apply_env_entries(const TerminalSettings& terminal, Environment& env,
                       std::optional<std::string_view> workspace);

// Whether a LANG value names UTF-8 ("utf-8" or "utf8" in any case).
bool names_utf8(std::string_view lang);

// The UTF-8 locale that replaces a LANG value: its part before the first "." or "@" when that part
// holds "_" ("de_DE.ISO-8859-1" gives "de_DE.UTF-8"), otherwise "en_US.UTF-8".
std::string utf8_locale(std::string_view lang);

// Step 4. Auto replaces LANG when it does not name UTF-8 (a missing LANG counts as empty), On
// always replaces it, Off leaves it alone, absent included.
void apply_detect_locale(DetectLocale rule, Environment& env);

// Step 5. The folder the terminal starts in, with `env` the terminal's environment after step 4.
// Without a "cwd" setting (or with a blank one): `folder`, the folder it was asked to open in, else
// this process's HOME, else its USERPROFILE, else "/" (the application's own home, not whatever
// the terminal's environment says). With one: the setting expanded against `env` and `workspace`
// and taken relative to that folder (an absolute one stands for itself), when it names an existing
// folder.
std::filesystem::path start_folder(const TerminalSettings& terminal, const Environment& env,
                                   const std::optional<std::filesystem::path>& folder,
                                   std::string_view workspace);

}  // namespace quorbelin::settings
