// Start-up of the desktop application beside the least a GTK + WebKitGTK program needs to show an
// equally small page (startup_baseline.cpp), both on one virtual display (Xvfb, started here), in
// turns, so that both see the same machine. Each run reports three phases from the process's start:
// start → window mapped, window → page committed (the web process has started and has the page),
// page → first paint; the application's first real screen (the first frame that shows one of the
// interface's screens, here the set-up screen of a fresh data folder); the processor time each phase took in
// the program's own process, in WebKit's web process and in its other processes (watched: unlike the wall
// times it barely moves with the machine's load, so it shows which side a difference comes from); and the
// resident memory of the idle window: the application's own process, and with WebKit's web and network
// processes added.
//
// The goal: the application's start-up to first paint at most 1.3 times the baseline's in every run; the
// program fails when it is above. The first real screen is watched beside the baseline's first paint,
// with no goal. Beside it: the start-up of a helper process, which loads the same
// executable without a display.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop_process.h"
#include "report.h"

namespace {

namespace bench = quorbelin::bench;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::median;
using bench::resident;
using bench::spawn;
using bench::start_xvfb;

constexpr double kTargetRatio = 1.3;
constexpr int kRuns = 7;

std::string g_display;
// Each program has a home of its own, kept across its runs: what one program's first run leaves in
// its home (the graphics driver's compiled shaders, WebKit's stores, the application's data folder)
// must not speed up the other's first run, so that the first, cold run is cold on both sides alike.
fs::path g_homes;
fs::path home_of(const std::string& program) { return g_homes / fs::path(program).filename(); }

double now_epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Processor time (user and system, ms) used so far by a program and its descendants: by its own process,
// by WebKit's web processes, and by the others (the network process).
struct Cpu {
  double own = 0, web = 0, other = 0;
  Cpu operator-(const Cpu& o) const { return {own - o.own, web - o.web, other - o.other}; }
};

Cpu cpu_of(pid_t root) {
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  auto all = bench::all_processes();
  Cpu cpu;
  for (const auto& [pid, info] : all) {
    if (!bench::descends_from(all, pid, root)) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t name_end = text.rfind(')');  // the command name may hold spaces and brackets
    if (name_end == std::string::npos) continue;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i)
      if (i == 11 || i == 12) ticks += std::stod(field);  // utime, stime (all threads)
    double ms = ticks * tick_ms;
    if (pid == root) cpu.own += ms;
    else if (bench::is_web_process(info)) cpu.web += ms;
    else cpu.other += ms;
  }
  return cpu;
}

// The times a program printed ("<step>-epoch-ms <ms>"), read until its first paint and, when `screen`,
// its first real screen; `on_step` is told of each step as it is read.
std::optional<std::map<std::string, double>> read_times(int fd, std::chrono::seconds limit, bool screen,
                                                         const std::function<void(const std::string&)>& on_step) {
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
      on_step(line.substr(0, mark));
      if (times.contains("first-paint") && (!screen || times.contains("first-screen"))) return times;
    }
  }
  return std::nullopt;
}

struct Phases {
  double to_window = 0, to_load = 0, to_paint = 0;
  double to_screen = 0;  // from the start, when measured
  Cpu load_cpu, paint_cpu;  // processor time of window → load and of load → first paint
  double total() const { return to_window + to_load + to_paint; }
};

struct Samples {
  std::vector<double> window, load, paint, total, screen, load_to_screen;
  std::vector<Cpu> load_cpu, paint_cpu;
  void add(const Phases& p) {
    window.push_back(p.to_window);
    load.push_back(p.to_load);
    paint.push_back(p.to_paint);
    total.push_back(p.total());
    load_cpu.push_back(p.load_cpu);
    paint_cpu.push_back(p.paint_cpu);
    if (p.to_screen > 0) {
      screen.push_back(p.to_screen);
      load_to_screen.push_back(p.to_screen - p.to_window - p.to_load);
    }
  }
};
Samples g_app, g_baseline;

// Starts the program, waits for its first paint (and, with `screen`, its first real screen), and ends it;
// its phases, or a reason.
std::variant<Phases, std::string> start_once(const std::string& program, benchmark::State* state, bool screen) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::string("pipe failed");
  double started = now_epoch_ms();
  pid_t pid = spawn({program}, bench::window_environment(g_display, home_of(program)), out[1]);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return "could not start " + program;
  }
  std::map<std::string, Cpu> cpu;
  auto times = read_times(out[0], 30s, screen, [&](const std::string& step) {
    if ((step == "window-mapped" || step == "load-committed" || step == "first-paint") && !cpu.contains(step))
      cpu[step] = cpu_of(pid);
  });
  std::variant<Phases, std::string> result =
      screen ? "the page did not report its first paint and first screen within 30 s"
             : "the page did not report its first paint within 30 s";
  if (times && times->contains("window-mapped") && times->contains("load-committed")) {
    double window = (*times)["window-mapped"], load = (*times)["load-committed"], paint = (*times)["first-paint"];
    result = Phases{window - started, load - window, paint - load, screen ? (*times)["first-screen"] - started : 0,
                    cpu["load-committed"] - cpu["window-mapped"], cpu["first-paint"] - cpu["load-committed"]};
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
    auto app = start_once(QUORBELIN_EXECUTABLE, &state, true);
    if (auto* reason = std::get_if<std::string>(&app)) return state.SkipWithError(reason->c_str());
    auto baseline = start_once(BASELINE_EXECUTABLE, nullptr, false);
    if (auto* reason = std::get_if<std::string>(&baseline)) return state.SkipWithError(reason->c_str());
    const Phases& a = std::get<Phases>(app);
    const Phases& b = std::get<Phases>(baseline);
    g_app.add(a);
    g_baseline.add(b);
    state.SetIterationTime(a.total() / 1000.0);
    state.counters["start_to_window_ms"] = a.to_window;
    state.counters["window_to_load_ms"] = a.to_load;
    state.counters["load_to_paint_ms"] = a.to_paint;
    state.counters["first_screen_ms"] = a.to_screen;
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto xvfb = start_xvfb();
  if (!xvfb) {
    std::printf("bench_startup: skipped, Xvfb is not installed (package xvfb)\n");
    return 0;
  }
  g_display = xvfb->second;
  g_homes = fs::temp_directory_path() / ("quorbelin-bench-startup-" + std::to_string(getpid()));
  for (const char* program : {QUORBELIN_EXECUTABLE, BASELINE_EXECUTABLE}) {
    fs::create_directories(home_of(program) / "run");
    fs::permissions(home_of(program) / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(xvfb->first, SIGTERM);
  waitpid(xvfb->first, nullptr, 0);
  fs::remove_all(g_homes);

  if (g_app.total.empty()) return 1;
  auto line = [](const char* who, const Samples& s) {
    std::printf("%-12s start→window %5.0f ms, window→load %5.0f ms, load→first paint %5.0f ms; first paint %5.0f ms\n",
                who, median(s.window), median(s.load), median(s.paint), median(s.total));
    auto cpu_median = [](const std::vector<Cpu>& runs, double Cpu::*part) {
      std::vector<double> values;
      for (const Cpu& c : runs) values.push_back(c.*part);
      return median(values);
    };
    std::printf("%-12s processor time (ms): window→load own %4.0f, web %4.0f, other %4.0f; "
                "load→first paint own %4.0f, web %4.0f, other %4.0f\n",
                "", cpu_median(s.load_cpu, &Cpu::own), cpu_median(s.load_cpu, &Cpu::web),
                cpu_median(s.load_cpu, &Cpu::other), cpu_median(s.paint_cpu, &Cpu::own),
                cpu_median(s.paint_cpu, &Cpu::web), cpu_median(s.paint_cpu, &Cpu::other));
    if (!s.screen.empty())
      std::printf("%-12s load→first real screen %5.0f ms; first real screen %5.0f ms\n", "", median(s.load_to_screen),
                  median(s.screen));
  };
  std::printf("start-up to first paint, medians over %zu runs in turns:\n", g_app.total.size());
  line("application", g_app);
  line("baseline", g_baseline);
  bench::Report report("bench_startup");
  report.beside("start-up to first paint", "ms", g_app.total, "the minimal WebKitGTK window",
                g_baseline.total, bench::Goal::at_most_in_every_run(kTargetRatio));
  // What the person waits for: the interface's own first screen, not the document's start-up screen.
  report.beside("start-up to first real screen", "ms", g_app.screen, "the minimal WebKitGTK window's first paint",
                g_baseline.total);
  return report.finish();
}
