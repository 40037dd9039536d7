// Which shells the person has and how a script runs in one.
//
//   auto cmd = shells::shell_command("npm test").dir(root);   // bash --noprofile --norc -c, or /bin/sh -c
//
// `shell_command` is how the engine runs a script non-interactively (project checks, plug-in
// hooks, the built-in agent's shell tool): the login environment, no start-up files, a dumb
// terminal and no pager.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/process.h"

namespace quorbelin::system::shells {

// The file stem of the last component in ASCII lower case: "/usr/bin/Bash" -> "bash",
// "/opt/pwsh.exe" -> "pwsh"; "" for "/" or a name that is not UTF-8.
std::string shell_name(const std::filesystem::path& shell);

// sh, bash, dash, zsh or ksh.
bool is_posix(const std::filesystem::path& shell);

// The shell field of this user's password entry; nullopt when missing, empty or not UTF-8.
std::optional<std::string> login_shell();

// The shell program `name` on the login search path, as text.
std::optional<std::string> find_shell(std::string_view name);

// The arguments that run `script` once in `shell`: "-c" script, or the PowerShell and cmd forms.
std::vector<std::string> shell_args(const std::filesystem::path& shell, std::string script);

// A command running `script` with bash (found on the login search path; else /bin/sh), with the
// login environment, BASH_ENV and ENV removed, TERM=dumb, NO_COLOR=1, PAGER=GIT_PAGER=cat and
// the login PATH. Waits for the login-environment capture. The caller adds the working folder,
// streams and further variables.
process::Command shell_command(std::string script);

// The usable shells listed in `list` (normally /etc/shells), in file order, one entry per program
// (a line that is its own canonical path wins over links to it); git-shell and missing files left
// out. Empty when the file cannot be read.
std::vector<std::string> available_shells(const std::filesystem::path& list = "/etc/shells");

}  // namespace quorbelin::system::shells
