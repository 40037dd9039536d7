/*
 * Turns an agent kind or a program name into a file on disk, and that file into a command ready to
 * start. A configured path settles a lookup by itself; without one, the login search path is asked
 * first and the install folders after it. The command builders take the file from those lookups
 * and then add the environment, mainly PATH. When the application has to run itself as a bridge,
 * its own executable takes the place of the looked-up file. That executable can be overridden, and
 * the override, behind a lock, is the one piece of state kept here.
 */
#include "provider/locate.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/locked.h"
#include "provider/agent_paths/agent_paths.h"
#include "provider/antigravity/antigravity.h"
#include "provider/claude/cli.h"
#include "provider/opencode/config.h"
#include "system/environment.h"
#include "system/host.h"
#include "system/os_error.h"
#include "system/shells.h"

namespace quorbelin::provider::locate {

namespace process = system::process;

namespace {

// Api has no text because agent_command branches off for it before asking; a new kind needs a case
// both here and in program, or its failure would carry an empty message.
std::string_view missing_message(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude: return "Claude Code is not installed";
    case AgentKind::Codex: return "Codex is not installed";
    case AgentKind::Antigravity: return "Antigravity CLI is not installed";
    case AgentKind::OpenCode: return "OpenCode CLI is not installed";
    case AgentKind::Api: break;
  }
  return "";
}

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// and it follows links, so a link to a regular file counts.
bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// The folders of LOCALAPPDATA/OpenAI/Codex/bin, the one modified last first.
void add_codex_folders(std::vector<stdfs::path>& out) {
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local) return;
  std::error_code ec;
  stdfs::directory_iterator it(stdfs::path(local) / "OpenAI/Codex/bin", ec);
  if (ec) return;
  std::vector<std::pair<stdfs::file_time_type, stdfs::path>> entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code time_ec;
    auto time = stdfs::last_write_time(it->path(), time_ec);
    if (!time_ec) entries.emplace_back(time, it->path());
  }
  std::ranges::stable_sort(entries, [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [time, path] : entries) out.push_back(std::move(path));
}

// nvm's node versions in byte order of their paths (not version order: 18.x before 9.x).
void add_nvm_folders(std::vector<stdfs::path>& out, const stdfs::path& home) {
  std::error_code ec;
  stdfs::directory_iterator it(home / ".nvm/versions/node", ec);
  if (ec) return;
  std::vector<stdfs::path> entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The bin folder need not exist; find_binary tests for the file itself, so a folder without it
    // is merely passed over.
    entries.push_back(it->path() / "bin");
  }
  std::ranges::sort(entries);
  out.insert(out.end(), entries.begin(), entries.end());
}

// PATH for a program in `folder`: that folder first, then the login search path. None when the
// folder holds the path-list separator and so cannot be joined.
std::optional<std::string> path_with(const stdfs::path& folder) {
  std::string value = folder.native();
  if (value.find(':') != std::string::npos) return std::nullopt;
  // Nothing is appended for an absent or empty search path, since a trailing colon would make an
  // empty entry, which POSIX reads as the current folder.
  if (auto search = system::environment::search_path(); search && !search->empty()) value += ":" + *search;
  return value;
}

// This application run as a bridge: a plain command (its own environment is the one it wants).
Result<process::Command> bridge_command() {
  auto self = TRY(own_executable());
  return process::Command(self.native());
}

}  // namespace

std::optional<stdfs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::nullopt;
  return stdfs::path(home);
}

std::optional<stdfs::path> located(AgentKind kind) {
  if (auto configured = agent_path(kind)) return stdfs::path(*configured);
  return std::nullopt;
}

std::vector<stdfs::path> fallback_dirs() {
  stdfs::path h = home_folder().value_or(stdfs::path());  // unset: relative to the working folder
  std::vector<stdfs::path> out{h / ".local/bin", h / ".cargo/bin", h / ".bun/bin", "/usr/local/bin",
                               "/opt/homebrew/bin"};
  if (const char* appdata = std::getenv("APPDATA")) out.push_back(stdfs::path(appdata) / "npm");
  add_codex_folders(out);
  add_nvm_folders(out, h);
  return out;
}

std::optional<stdfs::path> find_binary(std::string_view name) {
  if (auto found = system::environment::find_program(name)) return found;
  for (const auto& folder : fallback_dirs())
    if (is_file(folder / name)) return folder / name;
  return std::nullopt;
}

std::optional<stdfs::path> located_or(AgentKind kind, std::string_view name, const std::optional<stdfs::path>& fallback) {
  if (auto configured = located(kind)) {
    if (is_file(*configured)) return configured;
    return std::nullopt;  // a configured path that names no file is never replaced by a search
  }
  if (auto found = find_binary(name)) return found;
  if (fallback && is_file(*fallback)) return fallback;
  return std::nullopt;
}

std::optional<stdfs::path> codex_binary() { return located_or(AgentKind::Codex, "codex"); }

std::optional<stdfs::path> program(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude: return claude::cli::binary();
    case AgentKind::Codex: return codex_binary();
    case AgentKind::Antigravity: return antigravity::antigravity_bin();
    case AgentKind::OpenCode: return opencode::config::opencode_bin();
    case AgentKind::Api: break;
  }
  return std::nullopt;
}

namespace {
Locked<std::optional<stdfs::path>>& own_executable_override() {
  static Locked<std::optional<stdfs::path>> path;
  return path;
}
}  // namespace

void set_own_executable(stdfs::path path) {
  own_executable_override().with([&](auto& value) { value = std::move(path); });
}

Result<stdfs::path> own_executable() {
  if (auto set = own_executable_override().with([](const auto& value) { return value; })) return *set;
  std::error_code ec;
  stdfs::path self = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Failed to find Quorbelin: " + system::os_error_text(ec.value()));
  return self;
}

Result<process::Command> agent_command(AgentKind kind) {
  if (kind == AgentKind::Api) return bridge_command();
  auto path = program(kind);
  if (!path) return fail(std::string(missing_message(kind)));
  auto command = system::host::host_command(path->native());
  // For /home/u/.local/bin/claude and a search path of /usr/bin:/bin this gives
  // PATH=/home/u/.local/bin:/usr/bin:/bin, which lets a script find an interpreter installed
  // beside it, as under nvm. A bare name has no parent folder and a folder with a colon cannot be
  // joined; PATH then stays as host_command left it.
  if (stdfs::path parent = path->parent_path(); !parent.empty())
    if (auto value = path_with(parent)) command.set_env("PATH", *value);
  return command;
}

Result<process::Command> turn_command(AgentKind kind, uint32_t opencode_major) {
  // opencode_major matters for OpenCode alone: 1 runs its program, 2 runs the bridge. For Claude
  // or Codex any value leads to agent_command.
  bool bridge = kind == AgentKind::Api || (kind == AgentKind::OpenCode && opencode_major >= 2);
  if (!bridge) return agent_command(kind);
  auto command = TRY(bridge_command());
  if (kind == AgentKind::Api)
    for (const auto& [name, value] : *system::environment::login_env()) command.set_env(name, value);
  // PATH and the marker follow the login variables so that they are the last changes made; the
  // test relies on that order.
  if (auto search = system::environment::search_path()) command.set_env("PATH", *search);
  command.set_env("QUORBELIN_LOGIN_ENV", "1");
  return command;
}

process::Command user_command(std::string_view program) {
  auto found = find_binary(program);
  // An unfound name is passed on as text, so this cannot report a missing program; that shows when
  // the command is started.
  auto command = system::host::host_command(found ? found->native() : std::string(program));
  if (auto search = system::environment::search_path()) command.set_env("PATH", *search);
  return command;
}

std::optional<std::string> agent_shell(AgentKind kind) {
  using system::shells::find_shell;
  switch (kind) {
    case AgentKind::Claude:
      if (auto bash = find_shell("bash")) return bash;
      return find_shell("zsh");
    case AgentKind::Codex:
      if (auto shell = system::shells::login_shell(); shell && system::shells::is_posix(*shell)) return shell;
      return std::nullopt;
    case AgentKind::Antigravity:
    case AgentKind::OpenCode:
    case AgentKind::Api:
      break;
  }
  // /bin/sh is given without looking for it, so Antigravity, OpenCode and Api get a shell even
  // with nothing on the search path, while Claude and Codex can end with none.
  if (auto bash = find_shell("bash")) return bash;
  return std::string("/bin/sh");
}

}  // namespace quorbelin::provider::locate
