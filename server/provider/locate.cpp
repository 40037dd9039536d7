#include "provider/locate.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "provider/agent_paths.h"
#include "system/environment.h"
#include "system/host.h"
#include "system/os_error.h"

namespace quorbelin::provider::locate {

namespace stdfs = std::filesystem;

namespace {

struct Program {
  std::string_view name;
  std::string_view missing;
};

Program program_of(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude:
      return {"claude", "Claude Code is not installed"};
    case AgentKind::Codex:
      return {"codex", "Codex is not installed"};
    case AgentKind::Antigravity:
      return {"agy", "Antigravity CLI is not installed"};
    case AgentKind::OpenCode:
      return {"opencode", "OpenCode CLI is not installed"};
    case AgentKind::Api:
      break;
  }
  return {"", ""};
}

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// The login search path first, then the folders installers commonly use.
std::optional<stdfs::path> find_binary(std::string_view name) {
  if (auto found = system::environment::find_program(name)) return found;
  const char* home_env = std::getenv("HOME");
  if (!home_env) home_env = std::getenv("USERPROFILE");
  stdfs::path home = home_env ? home_env : "";
  std::vector<stdfs::path> folders{home / ".local/bin", home / ".cargo/bin", home / ".bun/bin", "/usr/local/bin",
                                   "/opt/homebrew/bin"};
  for (const auto& folder : folders)
    if (is_file(folder / name)) return folder / name;
  return std::nullopt;
}

std::optional<stdfs::path> locate(AgentKind kind) {
  if (auto configured = agent_path(kind)) {
    stdfs::path path(*configured);
    if (is_file(path)) return path;
    return std::nullopt;  // a configured path is never replaced by a search
  }
  Program program = program_of(kind);
  if (auto found = find_binary(program.name)) return found;
  if (kind == AgentKind::OpenCode) {
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    stdfs::path fallback = stdfs::path(home ? home : "") / ".opencode/bin/opencode";
    if (is_file(fallback)) return fallback;
  }
  return std::nullopt;
}

}  // namespace

Result<system::process::Command> agent_command(AgentKind kind) {
  if (kind == AgentKind::Api) {
    std::error_code ec;
    stdfs::path self = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Failed to find Quorbelin: " + system::os_error_text(ec.value()));
    return system::process::Command(self.native());
  }
  auto path = locate(kind);
  if (!path) return fail(std::string(program_of(kind).missing));
  auto command = system::host::host_command(path->native());
  stdfs::path parent = path->parent_path();
  if (!parent.empty()) {
    std::string value = parent.native();
    bool joinable = value.find(':') == std::string::npos;
    if (auto search = system::environment::search_path(); search && !search->empty()) value += ":" + *search;
    if (joinable) command.set_env("PATH", value);
  }
  return command;
}

}  // namespace quorbelin::provider::locate
