/*
 * Captures the environment that a login shell sets up and answers lookups from it. `login_env`
 * runs the capture once: `read_login_env` picks a shell, `read_shell` runs it with one or more
 * sets of flags and merges the results, and `probe` does a single run whose output `parse` turns
 * into pairs. `login_var`, `search_path` and `find_program` all go through `login_env`, so the
 * first of them to be called can block for the whole capture. They must not be called from within
 * the capture itself.
 */
#include "system/environment.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "system/text.h"
#include "base/uuid.h"
#include "system/fs.h"
#include "system/host.h"
#include "logging/core/log.h"
#include "system/process.h"
#include "system/shells.h"

namespace quorbelin::system::environment {
namespace {

constexpr std::string_view kTarget = "quorbelin_server::system::environment";
using Clock = std::chrono::steady_clock;

struct Captured {
  std::once_flag once;
  std::shared_ptr<const Pairs> pairs;
};

Captured& captured() {
  static auto* value = new Captured;  // never destroyed: detached threads may read it at exit
  return *value;
}

std::optional<std::string> own_var(std::string_view name) {
  // The view need not end in a NUL, which getenv requires, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// Each search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.append(sep);
    out.append(p);
  }
  return out;
}

// Values already in `base` win and new names go to the end. PATH is joined instead: "/a:/b" merged
// with "/b:/c" gives "/a:/b:/c".
void merge(Pairs& base, const Pairs& more) {
  for (const auto& [name, value] : more) {
    auto it = std::find_if(base.begin(), base.end(), [&](const auto& p) { return p.first == name; });
    if (it == base.end()) {
      base.emplace_back(name, value);
    } else if (name == "PATH") {
      auto entries = text::split(it->second, ':');
      std::vector<std::string> merged(entries.begin(), entries.end());
      for (auto entry : text::split(value, ':')) {
        // `merged` grows during the loop, so an entry that `more` repeats is also added just once.
        bool known = std::ranges::any_of(merged, [&](const std::string& e) { return fs::same_path(e, std::string(entry)); });
        if (!known) merged.emplace_back(entry);
      }
      it->second = utf8::make_valid(join(merged, ":"));
    }
  }
}

}  // namespace

bool is_name(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Pairs parse(std::string_view printed) {
  Pairs pairs;
  // A single NUL shows that `env -0` worked. Pieces then end only at NULs, so line breaks inside a
  // value need no special care.
  if (printed.find('\0') != std::string_view::npos) {
    for (auto piece : text::split(printed, '\0')) {
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos) pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
  } else {
    auto lines = text::split(printed, '\n');
    // The final line break yields an empty last piece, which would otherwise be added to the last
    // value as an extra line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (auto line : lines) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t eq = line.find('=');
      // A line that does not begin with a valid name and "=" continues the value before it. Such a
      // line ahead of the first pair belongs to nothing and is dropped.
      if (eq != std::string_view::npos && is_name(line.substr(0, eq))) {
        pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      } else if (!pairs.empty()) {
        pairs.back().second.append("\n").append(line);
      }
    }
  }
  // Filtering comes last so that a dropped variable takes its continuation lines with it. Done
  // earlier, those lines would end up in the value of the variable before.
  std::erase_if(pairs, [](const auto& p) {
    const std::string& n = p.first;
    return !is_name(n) || n == "_" || n == "PWD" || n == "SHLVL" || n == "OLDPWD" || n == "ZSH_TMUX_AUTOSTART" ||
           n == "DISABLE_AUTO_UPDATE" || n == "ZSH_TMUX_AUTOSTARTED" || n.starts_with("QUORBELIN_");
  });
  return pairs;
}

// A profile may be in the middle of work that holds a lock (pyenv's rehash does): SIGTERM first
// lets the shell run its exit traps and release it. Killed outright, the lock stays behind and every
// later login shell waits on it, which makes the next read run out of time too.
namespace {
// Blocks for up to two seconds between the signals. Both go to the whole group, so jobs started by
// the profile get them too.
void end_shell(process::Child& child) {
  child.kill_group(SIGTERM);
  if (child.wait_for(std::chrono::seconds(2))) return;
  child.kill_group(SIGKILL);
  child.wait();
}
}  // namespace

std::optional<Pairs> probe(const std::string& shell, const std::vector<std::string>& flags, const ProbeLimits& limits) {
  // A new marker for each run keeps banners and other start-up output from passing for the start
  // or end of the environment.
  std::string marker = uuid::v4();
  std::erase(marker, '-');
  marker = "__QUORBELIN_ENV_" + marker + "__";
  // When `env -0` is not supported, plain `env` prints lines instead, and `parse` tells the two
  // apart. `command` bypasses a shell function called env.
  std::string script =
      fmt::format("printf '%s' {0}; command env -0 2>/dev/null || command env; printf '%s' {0}", marker);

  process::Command cmd = host::host_command(shell);
  if (auto home = std::getenv("HOME")) cmd.dir(home);
  else if (auto profile = std::getenv("USERPROFILE")) cmd.dir(profile);
  cmd.append(flags).arg(script);
  cmd.set_env("DISABLE_AUTO_UPDATE", "true").set_env("ZSH_TMUX_AUTOSTART", "false").set_env("ZSH_TMUX_AUTOSTARTED", "true");
  // In a session of its own an interactive shell has no controlling terminal to wait for or take
  // over, and it leads the group that `end_shell` signals.
  cmd.streams(process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null).new_session();
  auto started = process::spawn(cmd);
  if (!started || !started->out) return std::nullopt;
  process::Child child = std::move(*started);

  std::string buffer;
  // Waits up to `wait_ms` and reads at most one chunk. End of file or a real error closes the
  // pipe, which the loops below test; a timeout or an interrupted read leaves it open for another
  // try.
  auto read_some = [&](int wait_ms) {
    if (!child.out) return;
    pollfd p{child.out.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return;
    char chunk[16384];
    ssize_t n = ::read(child.out.get(), chunk, sizeof chunk);
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) child.out.reset();
  };

  auto deadline = Clock::now() + limits.deadline;
  for (;;) {
    // Tested before the deadline, so output that is complete still counts when time has just run
    // out.
    if (count(buffer, marker) >= 2) {
      // Both markers are in: let the shell finish on its own, but not forever (a shell that stays
      // after printing would otherwise keep its whole session alive).
      child.out.reset();
      // The child moves into the thread, so from here on only `buffer` may be used.
      std::thread([child = std::move(child), linger = limits.linger]() mutable {
        if (!child.wait_for(linger)) end_shell(child);
      }).detach();
      break;
    }
    // The shell has exited, but the pipe can still hold output, or a background job can keep it
    // open. Reading on for at most one second covers the first without hanging on the second.
    if (child.try_wait()) {
      auto grace = Clock::now() + std::chrono::seconds(1);
      while (child.out && Clock::now() < grace) read_some(10);
      break;
    }
    if (Clock::now() >= deadline) {
      end_shell(child);
      logging::log(logging::LogLevel::Warning, kTarget, fmt::format("{} {} did not print its environment in time", shell, join(flags, " ")));
      return std::nullopt;
    }
    if (child.out) read_some(10);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Repairing the text can change its length, so the markers are searched in the repaired copy and
  // not in `buffer`.
  std::string text = utf8::make_valid(buffer);
  size_t first = text.find(marker);
  if (first == std::string::npos) return std::nullopt;
  size_t begin = first + marker.size();
  size_t second = text.find(marker, begin);
  if (second == std::string::npos) return std::nullopt;
  return parse(std::string_view(text).substr(begin, second - begin));
}

// The runs follow one another and each has its own deadline. With the default 10 seconds, a bash
// that hangs every time costs three of them, plus the time to end each run.
std::optional<Pairs> read_shell(const std::string& shell, const ProbeLimits& limits) {
  std::vector<std::vector<std::string>> flag_sets{{"-l", "-i", "-c"}};
  // A bash login shell reads the profile files but not .bashrc, which an interactive shell that is
  // not a login shell does read.
  if (shells::shell_name(shell) == "bash") flag_sets.push_back({"-i", "-c"});
  std::vector<Pairs> results;
  for (const auto& flags : flag_sets)
    if (auto r = probe(shell, flags, limits)) results.push_back(std::move(*r));
  if (results.empty()) {
    if (auto r = probe(shell, {"-l", "-c"}, limits)) results.push_back(std::move(*r));
  }
  if (results.empty()) {
    logging::log(logging::LogLevel::Warning, kTarget, fmt::format("could not read the environment {} sets up", shell));
    return std::nullopt;
  }
  Pairs merged = std::move(results.front());
  for (size_t i = 1; i < results.size(); ++i) merge(merged, results[i]);
  logging::log(logging::LogLevel::Info, kTarget, fmt::format("read the {} variables {} sets up", merged.size(), shell));
  return merged;
}

// The list may name a shell twice, for example when the login shell is /bin/zsh; `read_login_env`
// skips the repeat.
std::vector<std::string> candidate_shells() {
  std::vector<std::string> candidates;
  if (auto login = shells::login_shell()) candidates.push_back(*login);
  else if (const char* shell = std::getenv("SHELL"); shell && utf8::is_valid(shell)) candidates.emplace_back(shell);
  for (const char* fallback : {"/bin/zsh", "/bin/bash", "/bin/sh"}) candidates.emplace_back(fallback);
  return candidates;
}

std::optional<Pairs> read_login_env(const std::vector<std::string>& candidates, const ProbeLimits& limits) {
  std::vector<std::string> tried;
  for (const auto& candidate : candidates) {
    std::string shell = candidate;
    if (!shells::is_posix(shell) && shells::shell_name(shell) != "fish") {
      // The login path is what is being captured, so bash is looked up on this process's own PATH.
      const char* own_path = std::getenv("PATH");
      // `find_program` would enter the call_once of `login_env` again from inside it and never
      // return.
      auto bash = process::find_executable("bash", own_path ? own_path : "");
      if (!bash) continue;
      shell = bash->native();
    }
    // Only shells that failed are in `tried`, as a success returns at once. This also stops two
    // replaced candidates from running the same bash twice.
    if (std::ranges::find(tried, shell) != tried.end() || !is_regular_file(shell)) continue;
    if (auto pairs = read_shell(shell, limits)) return pairs;
    tried.push_back(shell);
  }
  return std::nullopt;
}

std::shared_ptr<const Pairs> login_env() {
  auto& c = captured();
  std::call_once(c.once, [&] {
    std::optional<Pairs> pairs;
    if (!std::getenv("QUORBELIN_LOGIN_ENV")) pairs = read_login_env(candidate_shells());
    // A failed capture is stored as an empty set, so it is not tried again and callers never get a
    // null pointer.
    c.pairs = std::make_shared<const Pairs>(pairs ? std::move(*pairs) : Pairs{});
  });
  return c.pairs;
}

std::optional<std::string> login_var(std::string_view name) {
  auto env = login_env();
  for (const auto& [n, value] : *env) {
    if (n == name) return value.empty() ? std::nullopt : std::optional(value);
  }
  return own_var(name);
}

std::optional<std::string> search_path() {
  auto env = login_env();
  // An empty captured PATH falls back to this process's own, whereas `login_var` reports an empty
  // captured value as missing.
  for (const auto& [n, value] : *env)
    if (n == "PATH" && !value.empty()) return value;
  const char* own = std::getenv("PATH");
  return own ? std::optional<std::string>(own) : std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  auto path = search_path();
  if (!path) return std::nullopt;
  return process::find_executable(name, *path);
}

}  // namespace quorbelin::system::environment
