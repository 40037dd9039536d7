/*
 * Finds the shells of this machine and builds the command that runs a script in one. Choices rest
 * on shell_name, the lower-case stem of the path, and not on what the program really is.
 * shell_command ties the parts together: it finds bash or takes /bin/sh, adds the arguments for
 * that name, and then lays the environment on in layers, where later settings win.
 */
#include "system/shells.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/unicode.h"
#include "base/utf8.h"
#include "system/environment.h"
#include "system/fs.h"
#include "system/host.h"

namespace quorbelin::system::shells {
namespace stdfs = std::filesystem;

std::string shell_name(const stdfs::path& shell) {
  auto name = fs::file_name(shell);
  if (!name || !utf8::is_valid(*name)) return "";
  std::string stem = *name;
  size_t dot = stem.rfind('.');
  // A dot at the very start is no extension: ".sh" stays ".sh", while "pwsh.exe" becomes "pwsh".
  if (dot != std::string::npos && dot > 0) stem.resize(dot);
  return unicode::lower_ascii(stem);
}

bool is_posix(const stdfs::path& shell) {
  std::string name = shell_name(shell);
  return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh";
}

std::optional<std::string> login_shell() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A user without an entry is not an error here: the call returns 0 and leaves found null, so
  // both are checked.
  if (::getpwuid_r(::getuid(), &entry, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
  if (!found->pw_shell || !*found->pw_shell) return std::nullopt;
  // The entry's strings live in buf, so the shell is copied out before the function returns.
  std::string shell(found->pw_shell);
  if (!utf8::is_valid(shell)) return std::nullopt;
  return shell;
}

std::optional<std::string> find_shell(std::string_view name) {
  auto found = environment::find_program(name);
  if (!found) return std::nullopt;
  return utf8::make_valid(found->native());
}

std::vector<std::string> shell_args(const stdfs::path& shell, std::string script) {
  std::string name = shell_name(shell);
  if (name == "powershell" || name == "pwsh") return {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
  if (name == "cmd") return {"/C", std::move(script)};
  return {"-c", std::move(script)};
}

process::Command shell_command(std::string script) {
  std::string shell = find_shell("bash").value_or("/bin/sh");
  process::Command cmd = host::host_command(shell);
  // bash takes its long options only ahead of the single-letter ones, so these must come before
  // "-c".
  if (shell_name(shell) == "bash") cmd.append({"--noprofile", "--norc"});
  cmd.append(shell_args(shell, std::move(script)));
  // The login environment goes in first, so that the removals and fixed values below override what
  // it brings, such as its own PAGER.
  for (const auto& [name, value] : *environment::login_env()) cmd.set_env(name, value);
  cmd.remove_env("BASH_ENV").remove_env("ENV");
  cmd.set_env("TERM", "dumb").set_env("NO_COLOR", "1").set_env("PAGER", "cat").set_env("GIT_PAGER", "cat");
  if (auto path = environment::search_path()) cmd.set_env("PATH", *path);
  return cmd;
}

std::vector<std::string> available_shells(const stdfs::path& list) {
  auto text = fs::detail::read_utf8(list);
  if (!text) return {};
  struct Line {
    std::string text;
    stdfs::path resolved;
  };
  std::vector<Line> lines;
  size_t i = 0;
  // The bound includes the end of the text; there the line is empty and is skipped below.
  while (i <= text->size()) {
    size_t j = text->find('\n', i);
    if (j == std::string::npos) j = text->size();
    std::string line(unicode::trim(std::string_view(*text).substr(i, j - i)));
    i = j + 1;
    if (line.empty() || line.front() != '/') continue;
    struct stat st {};
    // stat follows links, so a link to a shell counts and a dangling one does not.
    if (::stat(line.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto last = fs::file_name(line);
    if (last && (*last == "git-shell" || *last == "systemd-home-fallback-shell")) continue;
    std::error_code ec;
    stdfs::path resolved = stdfs::canonical(line, ec);
    lines.push_back({line, ec ? stdfs::path(line) : resolved});
  }
  // Each program's representative: the first line that is its own canonical path, else the first.
  std::vector<std::string> representative(lines.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    const Line* pick = nullptr;
    for (const auto& other : lines) {
      if (!fs::same_path(other.resolved, lines[k].resolved)) continue;
      // If /bin leads to /usr/bin, "/bin/bash" is only a provisional pick, and "/usr/bin/bash"
      // replaces it wherever it stands in the list.
      if (fs::same_path(other.text, other.resolved)) {
        pick = &other;
        break;
      }
      if (!pick) pick = &other;
    }
    representative[k] = pick->text;
  }
  std::vector<std::string> result;
  // Lines are matched by their text, so a representative listed twice is kept twice.
  for (size_t k = 0; k < lines.size(); ++k)
    if (lines[k].text == representative[k]) result.push_back(lines[k].text);
  return result;
}

}  // namespace quorbelin::system::shells
