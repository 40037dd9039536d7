// Memory of the idle desktop application, 10 s after its start, beside the least a GTK + WebKitGTK
// program needs to show a small page (startup_baseline.cpp), both on one virtual display (Xvfb,
// started here), in turns, so that both see the same machine. The application opens on a generated
// data folder (workspace_data.h): 2,000 threads of 50 messages, the same with 20 threads, and an
// empty folder (the first-run screen).
//
// Two sums are taken over the program and every process it started (WebKit's web and network
// processes, and whatever else it runs), from /proc/<pid>/smaps_rollup. The goal is judged on the sum
// of resident sizes (Rss): it is the measure the goal was set on, and it holds still from run to run,
// because both sides count the same way: each process with every page it maps, so the WebKit and GTK
// libraries that the window's process, its web process and its network process all map count three
// times on both sides alike. The sum of proportional set sizes (Pss) is printed beside it, watched:
// it counts a shared page once, in shares, which is fairer to what the machine pays, but those shares
// are also split with processes outside the program (another WebKit window on the machine), so the
// baseline, which is mostly shared library pages, moves by a fifth with what else runs, while the
// application's own heap does not.
//
// The goal: with 2,000 × 50 threads, the median ratio of the resident sums at most 1.3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop_process.h"
#include "report.h"
#include "workspace_data.h"

namespace {

namespace bench = quorbelin::bench;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kTargetRatio = 1.3;
constexpr int kRuns = 5;
constexpr auto kSettle = 10s;  // from the start to the measurement

std::string g_display;
fs::path g_root;
bool g_failed = false;  // a window did not paint, or a data folder could not be filled

struct Case {
  const char* name;
  const char* home;  // under g_root
  int threads;       // -1: no data folder at all
};
const Case kCases[] = {
    {"the application, 2,000 threads × 50 messages", "threads-2000", 2000},
    {"the application, 20 threads × 50 messages", "threads-20", 20},
    {"the application, empty data folder", "empty", -1},
};
const char* const kBaseline = "the minimal WebKitGTK window";

// Whether the program printed its first paint ("first-paint-epoch-ms …") before `deadline`.
bool painted(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    seen.append(chunk, static_cast<size_t>(n));
    if (seen.find("first-paint-epoch-ms") != std::string::npos) return true;
  }
  return false;
}

// Starts `program` in `home`, measures it and its processes 10 s after the start, ends it.
std::optional<bench::Memory> measure(const std::string& program, const fs::path& home, std::string& why) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    why = "pipe failed";
    return std::nullopt;
  }
  auto started = std::chrono::steady_clock::now();
  pid_t pid = bench::spawn({program}, bench::window_environment(g_display, home), out[1]);
  close(out[1]);
  std::optional<bench::Memory> memory;
  if (pid < 0) {
    why = "could not start " + program;
  } else if (!painted(out[0], started + 30s)) {
    why = program + " did not report its first paint within 30 s";
  } else {
    std::this_thread::sleep_until(started + kSettle);
    memory = bench::memory_of(pid);
  }
  bench::end_group(pid);
  close(out[0]);
  return memory;
}

void record(benchmark::State& state, const std::string& prefix, const bench::Memory& m) {
  state.counters[prefix + "pss_MiB"] = static_cast<double>(m.pss_kib) / 1024.0;
  state.counters[prefix + "rss_MiB"] = static_cast<double>(m.rss_kib) / 1024.0;
  state.counters[prefix + "own_pss_MiB"] = static_cast<double>(m.own_pss_kib) / 1024.0;
  state.counters[prefix + "processes"] = m.processes;
  state.counters[prefix + "web_rss_MiB"] = static_cast<double>(m.web_rss_kib) / 1024.0;
  state.counters[prefix + "web_anonymous_MiB"] = static_cast<double>(m.web_anonymous_kib) / 1024.0;
}

// One run: the baseline, then the application on each data folder.
void BM_IdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    auto baseline = measure(BASELINE_EXECUTABLE, g_root / "baseline", why);
    if (!baseline) {
      g_failed = true;
      return state.SkipWithError(why.c_str());
    }
    record(state, "baseline_", *baseline);
    for (const auto& c : kCases) {
      auto app = measure(QUORBELIN_EXECUTABLE, g_root / c.home, why);
      if (!app) {
        g_failed = true;
        return state.SkipWithError(why.c_str());
      }
      record(state, std::string(c.home) + "_", *app);
    }
    state.SetIterationTime(0);
  }
}

std::string prepare() {
  g_root = fs::temp_directory_path() / ("quorbelin-bench-memory-" + std::to_string(getpid()));
  for (const char* home : {"baseline", "threads-2000", "threads-20", "empty"}) {
    fs::create_directories(g_root / home / "run");
    fs::permissions(g_root / home / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  for (const auto& c : kCases) {
    if (c.threads < 0) continue;
    std::printf("preparing a data folder of %d threads…\n", c.threads);
    std::fflush(stdout);
    fs::path home = g_root / c.home;
    bench::WorkspaceShape shape;
    shape.threads = c.threads;
    shape.messages = 50;
    shape.open_thread_messages = 50;
    auto filled = bench::fill_workspace(home / "config", home / "data", home / "cache", home / "projects", shape);
    if (!filled) return "the data folder could not be filled: " + filled.error();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto xvfb = bench::start_xvfb();
  if (!xvfb) {
    std::printf("bench_memory: skipped, Xvfb is not installed (package xvfb)\n");
    return 0;
  }
  g_display = xvfb->second;
  std::string problem = prepare();
  bench::Runs runs;
  bool ran = problem.empty() && [&] {
    benchmark::RegisterBenchmark("BM_IdleMemory", BM_IdleMemory)->UseManualTime()->Iterations(1);
    return bench::run_benchmarks(argc, argv, runs, kRuns);
  }();
  bench::end_group(xvfb->first);
  fs::remove_all(g_root);
  if (!problem.empty()) {
    std::printf("bench_memory: %s\n", problem.c_str());
    return 1;
  }
  if (!ran) return 1;

  bench::Report report("bench_memory");
  if (g_failed) report.failed("idle memory", "a window did not paint (see above)");
  for (const auto& c : kCases) {
    std::string prefix = std::string(c.home) + "_";
    std::optional<bench::Goal> goal;
    if (c.threads == 2000) goal = bench::Goal::at_most(kTargetRatio);
    report.beside(std::string(c.name) + ", resident 10 s after start", "MiB", runs.of("BM_IdleMemory", prefix + "rss_MiB"),
                  kBaseline, runs.of("BM_IdleMemory", "baseline_rss_MiB"), goal);
    report.beside(std::string(c.name) + ", Pss", "MiB", runs.of("BM_IdleMemory", prefix + "pss_MiB"), kBaseline,
                  runs.of("BM_IdleMemory", "baseline_pss_MiB"));
    report.figure(std::string(c.name) + ", its own process's Pss", "MiB",
                  runs.of("BM_IdleMemory", prefix + "own_pss_MiB"));
    // Where the rest lies: most of the difference to the baseline is the web process's anonymous
    // memory (the page's script heap, its layout and its painted layers), not libraries.
    report.beside(std::string(c.name) + ", its web process's Rss", "MiB", runs.of("BM_IdleMemory", prefix + "web_rss_MiB"),
                  kBaseline, runs.of("BM_IdleMemory", "baseline_web_rss_MiB"));
    report.beside(std::string(c.name) + ", its web process's anonymous memory", "MiB",
                  runs.of("BM_IdleMemory", prefix + "web_anonymous_MiB"), kBaseline,
                  runs.of("BM_IdleMemory", "baseline_web_anonymous_MiB"));
  }
  return report.finish();
}
