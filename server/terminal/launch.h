// What a new terminal runs: the shell, its arguments, its start folder and its whole environment.
//
//   auto start = launch::launch(settings, project_folder, std::nullopt);   // the person's shell
//   if (!start) return start.error();                                      // "fish is not installed"
//
// The shell starts interactive, never as a login shell: the login environment comes from the one
// capture of the person's login shell that the host services make per run.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "settings/settings.h"

namespace quorbelin::terminal {

// The resolved start of one terminal. The shell gets exactly `env`, nothing else.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;
};

// One entry of the shell picker.
struct TerminalShell {
  std::string path;
  std::string name;
  bool operator==(const TerminalShell&) const = default;
};

namespace launch {

// `cwd` is the folder asked for (usually the project), `shell` a shell name or path asked for.
// Waits for the login-environment capture. Fails only with "<shell> is not installed".
Result<Launch> launch(const settings::Settings& settings, const std::optional<std::filesystem::path>& cwd,
                      const std::optional<std::string>& shell);

// The installed shells, the person's default first, one per program name.
std::vector<TerminalShell> shells();

// A path (anything with a folder part) when it is an existing file; a bare name on the login PATH.
std::optional<std::string> find_shell(std::string_view name);

// Expands "${env:NAME}" and "${workspaceFolder}" in a settings value.
std::string resolve(std::string_view text, const std::map<std::string, std::string>& env,
                    std::string_view workspace);

// The display name of a program: its last path component, or the whole path when it has none.
std::string file_name(const std::filesystem::path& path);

}  // namespace launch
}  // namespace quorbelin::terminal
