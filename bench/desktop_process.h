// What the benchmarks of the desktop window share: starting a program in a process group of its own
// with a given environment, a virtual display to start it on, and the resident memory of a process
// with the processes it started (WebKit's web and network processes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report.h"

namespace quorbelin::bench {

// Starts `args` with exactly `env`, standard output to `stdout_fd` (unless negative) and standard
// error to /dev/null, as the leader of a new process group; its id, or -1.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdout_fd) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(devnull);
  return pid;
}

// The environment a window benchmark starts a program with: the virtual display, a home of its
// own with the data, configuration, cache and runtime folders under it, and the first-paint report.
inline std::vector<std::string> window_environment(const std::string& display, const std::filesystem::path& home) {
  return {
      "DISPLAY=" + display,
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "PATH=/usr/bin:/bin",
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "QUORBELIN_REPORT_FIRST_PAINT=1",
  };
}

// Ends a process group started by `spawn` and reaps its leader.
inline void end_group(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

struct ProcessInfo {
  long rss_kib = 0;
  int parent = 0;
  std::string exe;
};

inline ProcessInfo process_info(int pid) {
  ProcessInfo info;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) info.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("PPid:")) info.parent = std::stoi(line.substr(5));
  }
  std::error_code ec;
  info.exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  return info;
}

// WebKit's web process, the one that runs the page.
inline bool is_web_process(const ProcessInfo& info) { return info.exe.ends_with("/WebKitWebProcess"); }

// Every process now running, by id.
inline std::map<int, ProcessInfo> all_processes() {
  std::map<int, ProcessInfo> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (std::all_of(name.begin(), name.end(), ::isdigit)) all[std::stoi(name)] = process_info(std::stoi(name));
  }
  return all;
}

inline bool descends_from(const std::map<int, ProcessInfo>& all, int pid, int root) {
  for (int p = pid; p > 1;) {
    if (p == root) return true;
    auto it = all.find(p);
    if (it == all.end()) return false;
    p = it->second.parent;
  }
  return false;
}

// KiB of the process alone, and of the process with all its descendants.
inline std::pair<long, long> resident(int root) {
  auto all = all_processes();
  long own = all.count(root) ? all[root].rss_kib : 0, total = 0;
  for (const auto& [pid, info] : all)
    if (descends_from(all, pid, root)) total += info.rss_kib;
  return {own, total};
}

// The memory of a process with all its descendants, from /proc/<pid>/smaps_rollup (KiB): the sum of
// proportional set sizes (a page shared by n processes counts 1/n in each, so libraries and buffers
// the processes share count once in the sum), the process's own share, and the plain sum of
// resident sizes (shared pages counted in every process that maps them).
struct Memory {
  long pss_kib = 0, own_pss_kib = 0, rss_kib = 0;
  // WebKit's web process alone: its resident size and the part of it that is the page's own
  // (anonymous: script heap, layout, painted tiles) rather than mapped libraries.
  long web_rss_kib = 0, web_anonymous_kib = 0;
  int processes = 0;
};

inline Memory memory_of(int root) {
  auto all = all_processes();
  Memory m;
  for (const auto& [pid, info] : all) {
    if (!descends_from(all, pid, root)) continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long pss = 0, rss = 0, anonymous = 0;
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) pss = std::stol(line.substr(4));
      if (line.starts_with("Rss:")) rss = std::stol(line.substr(4));
      if (line.starts_with("Anonymous:")) anonymous = std::stol(line.substr(10));
    }
    m.pss_kib += pss;
    m.rss_kib += rss;
    if (pid == root) m.own_pss_kib = pss;
    if (is_web_process(info)) {
      m.web_rss_kib += rss;
      m.web_anonymous_kib += anonymous;
    }
    ++m.processes;
  }
  return m;
}

// The first descendant of `root` running the executable `exe`, or 0.
inline int descendant_running(int root, const std::string& exe) {
  auto all = all_processes();
  for (const auto& [pid, info] : all)
    if (pid != root && info.exe == exe && descends_from(all, pid, root)) return pid;
  return 0;
}

inline double median(std::vector<double> values) { return spread(std::move(values)).median; }

// Starts Xvfb on a free display; its process and display name, or nothing when Xvfb is missing.
inline std::optional<std::pair<pid_t, std::string>> start_xvfb() {
  for (const char* path : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
    if (access(path, X_OK) != 0) continue;
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t pid = spawn({path, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                      {"PATH=/usr/bin:/bin"}, -1);
    close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (pid < 0 || number.empty()) return std::nullopt;
    return std::pair{pid, ":" + number};
  }
  return std::nullopt;
}

}  // namespace quorbelin::bench
