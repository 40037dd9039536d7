// Start-up of the desktop application: from starting the process to the page's first paint, on a
// virtual display (Xvfb, started here), with the resident memory of the idle window beside it: the
// application's own process, and with WebKit's web and network processes added.
//
// The application prints the wall-clock time of the first paint when QUORBELIN_REPORT_FIRST_PAINT
// is "1". The median of the runs must stay below one second; the program fails when it does not.
// Beside it: the start-up of a helper process, which loads the same executable without a display.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kTargetMs = 1000;
constexpr int kRuns = 7;

std::vector<double> g_samples;
std::string g_display;
fs::path g_home;

double now_epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdout_fd) {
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

// The resident set of a process in KiB, and its parent.
std::pair<long, int> rss_and_parent(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = 0;
  int parent = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("PPid:")) parent = std::stoi(line.substr(5));
  }
  return {rss, parent};
}

// KiB of the process alone, and of the process with all its descendants.
std::pair<long, long> resident(int root) {
  std::map<int, std::pair<long, int>> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (std::all_of(name.begin(), name.end(), ::isdigit)) all[std::stoi(name)] = rss_and_parent(std::stoi(name));
  }
  long own = all[root].first, total = 0;
  for (const auto& [pid, info] : all) {
    for (int p = pid; p > 1; p = all.count(p) ? all[p].second : 0)
      if (p == root) {
        total += info.first;
        break;
      }
  }
  return {own, total};
}

std::optional<double> first_paint(int fd, std::chrono::seconds limit) {
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
    if (size_t at = buffer.find("first-paint-epoch-ms "); at != std::string::npos) {
      size_t end = buffer.find('\n', at);
      if (end != std::string::npos) return std::stod(buffer.substr(at + 21, end - at - 21));
    }
  }
  return std::nullopt;
}

void BM_StartupToFirstPaint(benchmark::State& state) {
  for (auto _ : state) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
    std::vector<std::string> env = {
        "DISPLAY=" + g_display,
        "HOME=" + g_home.string(),
        "XDG_DATA_HOME=" + (g_home / "data").string(),
        "XDG_CONFIG_HOME=" + (g_home / "config").string(),
        "XDG_CACHE_HOME=" + (g_home / "cache").string(),
        "XDG_RUNTIME_DIR=" + (g_home / "run").string(),
        "PATH=/usr/bin:/bin",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "QUORBELIN_REPORT_FIRST_PAINT=1",
    };
    double started = now_epoch_ms();
    pid_t pid = spawn({QUORBELIN_EXECUTABLE}, env, out[1]);
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      return state.SkipWithError("could not start the application");
    }
    auto painted = first_paint(out[0], 30s);
    if (painted) {
      double ms = *painted - started;
      state.SetIterationTime(ms / 1000.0);
      g_samples.push_back(ms);
      std::this_thread::sleep_for(1s);  // let the page settle into its idle state
      auto [own, total] = resident(pid);
      state.counters["rss_app_MiB"] = static_cast<double>(own) / 1024.0;
      state.counters["rss_with_webkit_MiB"] = static_cast<double>(total) / 1024.0;
    }
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    if (!painted) return state.SkipWithError("the page did not report its first paint within 30 s");
  }
}
BENCHMARK(BM_StartupToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns);

// A helper process (the permission hook runs as one on every tool call of an agent): from start to
// exit, with no display, and its peak resident memory.
void BM_HelperStartup(benchmark::State& state) {
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    pid_t pid = spawn({QUORBELIN_EXECUTABLE, "--api-bridge"}, {"PATH=/usr/bin:/bin"}, -1);
    if (pid < 0) return state.SkipWithError("could not start the helper");
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
}
BENCHMARK(BM_HelperStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

// Starts Xvfb on a free display; its display name, or nothing when Xvfb is missing.
std::optional<std::pair<pid_t, std::string>> start_xvfb() {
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto xvfb = start_xvfb();
  if (!xvfb) {
    std::printf("bench_startup: skipped, Xvfb is not installed (package xvfb)\n");
    return 0;
  }
  g_display = xvfb->second;
  g_home = fs::temp_directory_path() / ("quorbelin-bench-startup-" + std::to_string(getpid()));
  fs::create_directories(g_home / "run");
  fs::permissions(g_home / "run", fs::perms::owner_all, fs::perm_options::replace);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(xvfb->first, SIGTERM);
  waitpid(xvfb->first, nullptr, 0);
  fs::remove_all(g_home);

  if (g_samples.empty()) return 1;
  std::sort(g_samples.begin(), g_samples.end());
  double median = g_samples[g_samples.size() / 2];
  std::printf("start-up to first paint: median %.0f ms over %zu runs (target below %.0f ms)\n", median,
              g_samples.size(), kTargetMs);
  if (median >= kTargetMs) {
    std::printf("bench_startup: the median start-up is above its target\n");
    return 1;
  }
  return 0;
}
