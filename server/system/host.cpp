/*
 * Works out how a child program's environment must differ from this process's and delivers it in
 * two forms: as a list of changes attached to a command, or as a finished list of variables. Both
 * start from process_env and share host_env_changes. The order of the changes matters, because
 * host_env lets the last change for a name win.
 */
#include "system/host.h"

#include <algorithm>

#include "base/utf8.h"
#include "system/text.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quorbelin::system::host {
namespace {

bool is_session_var(std::string_view name) {
  if (name == "CLAUDECODE" || name == "CLAUDE_PID" || name == "CLAUDE_EFFORT") return true;
  if (name.starts_with("CLAUDE_AGENT_SDK_")) return true;
  return name.starts_with("CLAUDE_CODE_") && !name.starts_with("CLAUDE_CODE_USE_") &&
         name != "CLAUDE_CODE_OAUTH_TOKEN";
}

// Whole path components are tested, so "/tmp/.mount_ab/usr/lib" matches and "/tmp/x.mount_ab" does
// not.
bool in_mount(std::string_view entry) {
  return std::ranges::any_of(text::split(entry, '/'), [](std::string_view c) { return c.starts_with(".mount_"); });
}

}  // namespace

EnvList process_env() {
  EnvList env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The split is at the first '=', so a value may hold more of them: "A=b=c" gives A and "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::vector<process::EnvChange> host_env_changes(const EnvList& env) {
  std::string appdir;
  for (const auto& [name, value] : env)
    if (name == "APPDIR" && utf8::is_valid(value)) appdir = value;
  auto inside = [&](std::string_view entry) {
    // The emptiness test is needed because every string starts with the empty string; without it
    // an unset APPDIR would mark all entries as inside.
    return (!appdir.empty() && entry.starts_with(appdir)) || in_mount(entry);
  };

  std::vector<process::EnvChange> changes;
  for (const auto& [name, raw] : env) {
    std::string value = utf8::make_valid(raw);
    auto entries = text::split(value, ':');
    // A variable with no entry inside the image gets no change, so its value stays exactly as it
    // was.
    if (std::ranges::none_of(entries, inside)) continue;
    std::string kept;
    for (auto entry : entries) {
      // Empty entries go as well once a value is rewritten: "/tmp/.mount_x/bin:/usr/bin::/bin"
      // becomes "/usr/bin:/bin".
      if (entry.empty() || inside(entry)) continue;
      if (!kept.empty()) kept.push_back(':');
      kept.append(entry);
    }
    changes.push_back({name, kept.empty() ? std::nullopt : std::optional(kept)});
  }
  for (const char* name : {"APPDIR", "APPIMAGE", "ARGV0", "OWD"}) changes.push_back({name, std::nullopt});
  // Without CLAUDECODE the other session names are left alone, even if present.
  if (std::ranges::any_of(env, [](const auto& v) { return v.first == "CLAUDECODE"; })) {
    std::vector<std::string> names;
    for (const auto& v : env) names.push_back(v.first);
    for (auto& name : claude_session_vars(names)) changes.push_back({std::move(name), std::nullopt});
  }
  return changes;
}

std::vector<process::EnvChange> host_env_changes() { return host_env_changes(process_env()); }

process::Command host_command(std::string program) {
  process::Command cmd(std::move(program));
  cmd.env_changes = host_env_changes();
  return cmd;
}

EnvList host_env() {
  EnvList env = process_env();
  auto changes = host_env_changes(env);
  EnvList result;
  for (auto& [name, value] : env) {
    // Searched from the back because a name can occur twice: ARGV0 may first get a cleaned value
    // and then be removed, and the removal must win.
    auto change = std::find_if(changes.rbegin(), changes.rend(), [&](const auto& c) { return c.name == name; });
    if (change == changes.rend()) result.emplace_back(std::move(name), std::move(value));
    else if (change->value) result.emplace_back(std::move(name), *change->value);
  }
  return result;
}

std::vector<std::string> claude_session_vars(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& name : names)
    if (is_session_var(name)) kept.push_back(name);
  return kept;
}

}  // namespace quorbelin::system::host
