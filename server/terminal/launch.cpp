/*
 * Turns the settings, an optional folder and an optional shell name into a complete Launch, and
 * lists the installed shells. The program is resolved first, because its name decides the
 * arguments. The environment is then built in layers in which later ones win: inherited variables,
 * the entries from the settings, the terminal's own variables and the locale rule. The start
 * folder is worked out after that, and PWD is set last to match it.
 */
#include "terminal/launch.h"

#include <sys/stat.h>

#include <array>
#include <fmt/format.h>

#include "base/app.h"
#include "base/utf8.h"
#include "settings/terminal.h"
#include "system/environment.h"
#include "system/host.h"
#include "system/shells.h"

namespace quorbelin::terminal::launch {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 6> kCandidates{"zsh", "bash", "fish", "pwsh", "powershell", "cmd"};
constexpr std::string_view kFallbackShell = "/bin/sh";

// The result may be a bare name or a path and is not checked here; both callers pass it through
// find_shell.
std::string default_shell() {
  if (auto shell = system::environment::login_var("SHELL")) return *shell;
  if (auto shell = system::shells::login_shell()) return *shell;
  return std::string(kFallbackShell);
}

// Goes by the program name and not the path, so /usr/bin/pwsh gets -NoLogo. A name that is not
// listed is started with -i.
std::vector<std::string> shell_args(const std::string& program) {
  std::string name = system::shells::shell_name(program);
  if (name == "pwsh" || name == "powershell") return {"-NoLogo"};
  if (name == "cmd") return {};
  return {"-i"};
}

// This process's variables (as the host services clean them) overlaid by the login shell's.
settings::Environment inherited(const settings::TerminalSettings& terminal) {
  settings::Environment host;
  for (auto& [name, value] : system::host::host_env()) host.insert_or_assign(name, value);
  settings::Environment login;
  for (auto& [name, value] : *system::environment::login_env()) login.insert_or_assign(name, value);
  return settings::base_environment(terminal, host, login);
}

}  // namespace

std::optional<std::string> find_shell(std::string_view name) {
  stdfs::path path(name);
  // Counts path components: zsh has one and is searched for, while ./zsh and /zsh have two and are
  // taken as paths.
  if (std::distance(path.begin(), path.end()) >= 2) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as a shell, while a folder
    // does not.
    if (::stat(std::string(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::string(name);
    return std::nullopt;
  }
  return system::shells::find_shell(name);
}

std::string resolve(std::string_view text, const std::map<std::string, std::string>& env,
                    std::string_view workspace) {
  return settings::expand_placeholders(text, workspace, env);
}

std::string file_name(const stdfs::path& path) {
  stdfs::path last = path.filename();
  // "/" has no last component, and for a/.. it would be "..", which names nothing useful, so both
  // give the whole path.
  if (last.empty() || last == "..") return utf8::make_valid(path.native());
  return utf8::make_valid(last.native());
}

Result<Launch> launch(const settings::Settings& settings, const std::optional<stdfs::path>& cwd,
                      const std::optional<std::string>& shell) {
  const settings::TerminalSettings& terminal = settings.terminal;
  std::string choice = shell ? *shell : default_shell();
  auto program = find_shell(choice);
  if (!program) return std::unexpected(fmt::format("{} is not installed", choice));

  Launch start;
  start.program = *program;
  start.args = shell_args(start.program);
  start.env = inherited(terminal);
  std::string workspace = cwd ? utf8::make_valid(cwd->native()) : std::string();
  settings::apply_env_entries(terminal, start.env, workspace);
  // Set after the entries from the settings, so a configured TERM of dumb is overwritten.
  start.env["TERM"] = "xterm-256color";
  start.env["COLORTERM"] = "truecolor";
  start.env["TERM_PROGRAM"] = "quorbelin";
  start.env["TERM_PROGRAM_VERSION"] = std::string(kAppVersion);
  settings::apply_detect_locale(terminal.detect_locale, start.env);
  start.cwd = settings::start_folder(terminal, start.env, cwd, workspace);
  // An inherited PWD would name some other folder, so it is replaced once the start folder is
  // known.
  start.env["PWD"] = utf8::make_valid(start.cwd.native());
  return start;
}

std::vector<TerminalShell> shells() {
  std::vector<std::string> candidates;
  // The default goes in first so that its path wins over a candidate of the same name, which is
  // then dropped below.
  if (auto path = find_shell(default_shell())) candidates.push_back(*path);
  for (std::string_view name : kCandidates)
    if (auto path = find_shell(name)) candidates.push_back(*path);
  // One entry per program name: /bin/bash and /usr/bin/bash are one shell, the first seen wins.
  std::vector<TerminalShell> kept;
  std::vector<std::string> keys;
  for (const auto& path : candidates) {
    std::string key = system::shells::shell_name(path);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    kept.push_back({path, file_name(path)});
  }
  return kept;
}

}  // namespace quorbelin::terminal::launch
