// Start-up of the desktop application beside the least a GTK + WebKitGTK program needs to show an
// equally small page (startup_baseline.cpp), both on one virtual display (Xvfb, started here), in
// turns, so that both see the same machine. Each run reports three phases from the process's start:
// start → window mapped, window → page committed (the web process has started and has the page),
// page → first paint; and the resident memory of the idle window: the application's own process, and
// with WebKit's web and network processes added.
//
// The goal: the application's median start-up to first paint at most 1.3 times the baseline's; the
// program fails when it is above. Beside it: the start-up of a helper process, which loads the same
// executable without a display.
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
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kTargetRatio = 1.3;
constexpr int kRuns = 7;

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

// The times a program printed ("<step>-epoch-ms <ms>"), read until its first paint.
std::optional<std::map<std::string, double>> read_times(int fd, std::chrono::seconds limit) {
  std::string buffer;
  std::map<std::string, double> times;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      std::string line = buffer.substr(0, end);
      size_t mark = line.find("-epoch-ms ");
      if (mark == std::string::npos) continue;
      times[line.substr(0, mark)] = std::stod(line.substr(mark + 10));
      if (line.starts_with("first-paint")) return times;
    }
  }
  return std::nullopt;
}

struct Phases {
  double to_window = 0, to_load = 0, to_paint = 0;
  double total() const { return to_window + to_load + to_paint; }
};

struct Samples {
  std::vector<double> window, load, paint, total;
  void add(const Phases& p) {
    window.push_back(p.to_window);
    load.push_back(p.to_load);
    paint.push_back(p.to_paint);
    total.push_back(p.total());
  }
};
Samples g_app, g_baseline;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Starts the program, waits for its first paint, and ends it; its phases, or a reason.
std::variant<Phases, std::string> start_once(const std::string& program, benchmark::State* state) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::string("pipe failed");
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
  pid_t pid = spawn({program}, env, out[1]);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return "could not start " + program;
  }
  auto times = read_times(out[0], 30s);
  std::variant<Phases, std::string> result = "the page did not report its first paint within 30 s";
  if (times && times->contains("window-mapped") && times->contains("load-committed")) {
    double window = (*times)["window-mapped"], load = (*times)["load-committed"], paint = (*times)["first-paint"];
    result = Phases{window - started, load - window, paint - load};
    if (state != nullptr) {
      std::this_thread::sleep_for(1s);  // let the page settle into its idle state
      auto [own, total] = resident(pid);
      state->counters["rss_app_MiB"] = static_cast<double>(own) / 1024.0;
      state->counters["rss_with_webkit_MiB"] = static_cast<double>(total) / 1024.0;
    }
  }
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return result;
}

// One turn: the application, then the baseline.
void BM_StartupToFirstPaint(benchmark::State& state) {
  for (auto _ : state) {
    auto app = start_once(QUORBELIN_EXECUTABLE, &state);
    if (auto* reason = std::get_if<std::string>(&app)) return state.SkipWithError(reason->c_str());
    auto baseline = start_once(BASELINE_EXECUTABLE, nullptr);
    if (auto* reason = std::get_if<std::string>(&baseline)) return state.SkipWithError(reason->c_str());
    const Phases& a = std::get<Phases>(app);
    const Phases& b = std::get<Phases>(baseline);
    g_app.add(a);
    g_baseline.add(b);
    state.SetIterationTime(a.total() / 1000.0);
    state.counters["start_to_window_ms"] = a.to_window;
    state.counters["window_to_load_ms"] = a.to_load;
    state.counters["load_to_paint_ms"] = a.to_paint;
    state.counters["baseline_ms"] = b.total();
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

  if (g_app.total.empty()) return 1;
  auto line = [](const char* who, const Samples& s) {
    std::printf("%-12s start→window %5.0f ms, window→load %5.0f ms, load→first paint %5.0f ms; first paint %5.0f ms\n",
                who, median(s.window), median(s.load), median(s.paint), median(s.total));
  };
  std::printf("start-up to first paint, medians over %zu runs in turns:\n", g_app.total.size());
  line("application", g_app);
  line("baseline", g_baseline);
  double ratio = median(g_app.total) / median(g_baseline.total);
  std::printf("ratio %.2f (goal at most %.1f)\n", ratio, kTargetRatio);
  if (ratio > kTargetRatio) {
    std::printf("bench_startup: the application starts more than %.1f times slower than the baseline\n", kTargetRatio);
    return 1;
  }
  return 0;
}
