// Cold start of the application on the data folder of a long-used installation (workspace_data.h:
// 10,000 threads over 20 projects and 100 folders, the last open thread holding 200 messages), to an
// interactive window: from the process's start to the frame where the workspace shows its tree rows
// and the composer takes typing. Beside it, in turns in the same run, the bare window shell (the
// shell test's fixture, no engine, a near-empty page) from its start to its page's load. Both are
// launched by WebKitWebDriver as the tests launch them, through a stamp that records the exact start;
// the page's own timing marks say when it was ready, read through WebDriver.
//
// Then the resident memory of each idle window: the application's process with its web processes,
// and the engine's share (the application's process beyond the bare shell's).
//
// The goal: the application's median start to interactive under 1 s; the program fails above it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_process.h"
#include "open_figures.h"
#include "persistence/database.h"
#include "report.h"
#include "system/dirs.h"
#include "shell/webdriver.h"
#include "workspace_data.h"

namespace {

namespace fs = std::filesystem;
namespace wd = quorbelin::webdriver;
using namespace std::chrono_literals;
using quorbelin::bench::median;
using wd::json;

constexpr double kGoalMs = 1000;
constexpr int kRuns = 5;

fs::path g_home;
fs::path g_database;
std::string g_skip;
std::unique_ptr<wd::Driver> g_driver;

// One window's start, in milliseconds from the process's start, and its idle memory in KiB.
struct Opening {
  double to_navigation = 0;  // the page's navigation begins: window and web process are up
  double to_page = 0;        // the page's document is parsed and its scripts ran
  double to_threads = 0;     // the thread list is in the page's store (the application only)
  // The application's "list_threads" call: asked, answered (its text read), the reading alone.
  double list_asked = 0, list_answered = 0, list_parse = 0, list_mib = 0;
  double to_ready = 0;       // interactive (the application) or loaded (the bare shell)
  int rows = 0;              // tree rows shown
  json entries;              // the page's marks and measures: [name, at, duration]
  long own_kib = 0, total_kib = 0;
};

struct Series {
  std::vector<double> navigation, page, threads, ready, own, total, list_asked, list_answered, list_parse, list_mib;
  std::vector<json> entries;
  void add(const Opening& o) {
    entries.push_back(o.entries);
    navigation.push_back(o.to_navigation);
    list_asked.push_back(o.list_asked);
    list_answered.push_back(o.list_answered);
    list_parse.push_back(o.list_parse);
    list_mib.push_back(o.list_mib);
    page.push_back(o.to_page);
    threads.push_back(o.to_threads);
    ready.push_back(o.to_ready);
    own.push_back(static_cast<double>(o.own_kib) / 1024.0);
    total.push_back(static_cast<double>(o.total_kib) / 1024.0);
  }
};
Series g_app, g_shell;

constexpr const char* kAppReady = "return performance.getEntriesByName('boot:interactive', 'mark').length > 0";
constexpr const char* kShellReady =
    "const n = performance.getEntriesByType('navigation')[0]; return !!n && n.loadEventEnd > 0";
// Every time in milliseconds since the epoch, so that they compare with the stamp.
constexpr const char* kTimes = R"(
  const origin = performance.timeOrigin;
  const nav = performance.getEntriesByType('navigation')[0];
  const mark = (name) => { const e = performance.getEntriesByName(name, 'mark')[0]; return e ? origin + e.startTime : null; };
  const list = performance.getEntriesByName('ipc:list_threads', 'measure')[0];
  return { origin, page: origin + nav.domContentLoadedEventEnd, load: origin + nav.loadEventEnd,
           threads: mark('boot:threads-set'), interactive: mark('boot:interactive'),
           list: list ? { asked: origin + list.startTime, answered: origin + list.startTime + list.duration,
                          parse: list.detail?.parseMs ?? 0, bytes: list.detail?.bytes ?? 0 } : null,
           rows: document.querySelectorAll('[role="tree"] [role="treeitem"]').length,
           entries: performance.getEntries().filter((e) => e.entryType === 'mark' || e.entryType === 'measure')
                      .map((e) => [e.name, origin + e.startTime, e.duration]) };)";

// What the page shows when it never became ready, for the error.
constexpr const char* kSeen = R"(
  return { timing: localStorage.getItem('quorbelinProfile'),
           marks: performance.getEntriesByType('mark').map((m) => m.name),
           rows: document.querySelectorAll('[role="tree"] [role="treeitem"]').length,
           composer: document.querySelector('[aria-label="Message"]')?.getAttribute('contenteditable') ?? null };)";

double read_stamp(const fs::path& file) {
  std::ifstream in(file);
  double ms = 0;
  in >> ms;
  return ms;
}

void wait_gone(pid_t pid) {
  for (int i = 0; i < 200 && pid > 0 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
}

// Starts `program` through WebDriver, waits until it is ready and measures it; ends it again.
Opening open_once(const std::string& program, bool app) {
  fs::path stamp = g_home / "start-stamp";
  fs::remove(stamp);
  if (app) quorbelin::bench::drop_cached(g_database);
  g_driver->start(STAMP_EXECUTABLE, {program, "--automation"});
  try {
    g_driver->wait_until(app ? kAppReady : kShellReady, [](const json& v) { return v == true; }, 60s);
  } catch (const std::exception& e) {
    json seen = g_driver->script(kSeen);
    g_driver->stop();
    throw std::runtime_error(std::string(e.what()) + "; the page: " + seen.dump());
  }
  json t = g_driver->script(kTimes);
  double started = read_stamp(stamp);
  if (started <= 0) throw std::runtime_error("the start stamp was not written");
  Opening o;
  o.to_navigation = t["origin"].get<double>() - started;
  o.to_page = t["page"].get<double>() - started;
  o.to_threads = t["threads"].is_number() ? t["threads"].get<double>() - started : 0;
  o.to_ready = (app ? t["interactive"] : t["load"]).get<double>() - started;
  o.rows = t["rows"].get<int>();
  o.entries = t["entries"];
  for (auto& entry : o.entries) entry[1] = entry[1].get<double>() - started;
  if (const json& list = t["list"]; list.is_object()) {
    o.list_asked = list["asked"].get<double>() - started;
    o.list_answered = list["answered"].get<double>() - started;
    o.list_parse = list["parse"].get<double>();
    o.list_mib = list["bytes"].get<double>() / (1024.0 * 1024.0);
  }
  std::this_thread::sleep_for(1s);  // let the window settle into its idle state
  pid_t pid = quorbelin::bench::descendant_running(getpid(), fs::canonical(program).string());
  if (pid <= 0) throw std::runtime_error("the started window's process was not found");
  auto [own, total] = quorbelin::bench::resident(pid);
  o.own_kib = own;
  o.total_kib = total;
  g_driver->stop();
  wait_gone(pid);
  return o;
}

// One turn: the application, then the bare shell.
void BM_WorkspaceStartToInteractive(benchmark::State& state) {
  for (auto _ : state) {
    try {
      Opening a = open_once(QUORBELIN_EXECUTABLE, true);
      Opening s = open_once(FIXTURE_EXECUTABLE, false);
      if (a.rows == 0) return state.SkipWithError("the workspace showed no tree rows");
      g_app.add(a);
      g_shell.add(s);
      state.SetIterationTime(a.to_ready / 1000.0);
      state.counters["to_navigation_ms"] = a.to_navigation;
      state.counters["to_page_ms"] = a.to_page;
      state.counters["to_threads_ms"] = a.to_threads;
      state.counters["list_asked_ms"] = a.list_asked;
      state.counters["list_answered_ms"] = a.list_answered;
      state.counters["bare_shell_ms"] = s.to_ready;
      state.counters["rss_total_MiB"] = static_cast<double>(a.total_kib) / 1024.0;
      state.counters["bare_shell_rss_total_MiB"] = static_cast<double>(s.total_kib) / 1024.0;
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
  }
}
BENCHMARK(BM_WorkspaceStartToInteractive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns);

// The data folder, and one first run that switches the page's timing marks on (they are kept in the
// page's storage, which only the page can write).
std::string prepare() {
  g_home = fs::temp_directory_path() / ("quorbelin-bench-workspace-" + std::to_string(getpid()));
  wd::use_home(g_home);
  std::printf("preparing a data folder of 10,000 threads…\n");
  std::fflush(stdout);
  auto opened = quorbelin::bench::fill_workspace(g_home / "config", g_home / "data", g_home / "cache", g_home / "projects");
  if (!opened) return "the data folder could not be filled: " + opened.error();
  g_database = quorbelin::system::dirs::Dirs::make(g_home / "config", g_home / "data", g_home / "cache").data /
               quorbelin::persistence::kDatabaseFile;
  // WebKitWebDriver hands its own environment to the programs it starts.
  setenv("QUORBELIN_START_STAMP", (g_home / "start-stamp").c_str(), 1);
  g_driver = std::make_unique<wd::Driver>();
  if (!g_driver->launch_driver()) return "WebKitWebDriver did not start";
  g_driver->start(QUORBELIN_EXECUTABLE);
  g_driver->wait_until("return document.readyState === 'complete'", [](const json& v) { return v == true; }, 60s);
  g_driver->script("localStorage.setItem('quorbelinProfile', '1'); return true");
  std::this_thread::sleep_for(3s);  // the web storage is written to disk a moment later
  pid_t pid = quorbelin::bench::descendant_running(getpid(), fs::canonical(QUORBELIN_EXECUTABLE).string());
  g_driver->stop();
  wait_gone(pid);
  return {};
}

void print_summary() {
  auto ms = [](const std::vector<double>& v) { return median(v); };
  std::printf("\ncold start to an interactive window, medians over %zu runs in turns (ms from the process's start):\n",
              g_app.ready.size());
  std::printf("  application  navigation %5.0f, page parsed %5.0f, threads in the page %5.0f, interactive %5.0f\n",
              ms(g_app.navigation), ms(g_app.page), ms(g_app.threads), ms(g_app.ready));
  std::printf("  list_threads asked %5.0f, answered %5.0f (%.1f MiB of text, read in %.0f ms)\n", ms(g_app.list_asked),
              ms(g_app.list_answered), ms(g_app.list_mib), ms(g_app.list_parse));
  std::printf("  bare shell   navigation %5.0f, page parsed %5.0f, loaded %5.0f\n", ms(g_shell.navigation),
              ms(g_shell.page), ms(g_shell.ready));
  std::printf("  ratio %.2f; goal: under %.0f ms\n", ms(g_app.ready) / ms(g_shell.ready), kGoalMs);
  // The page's own marks and measures in the run nearest the median, to tell where the time went.
  if (!g_app.entries.empty()) {
    double mid = ms(g_app.ready);
    size_t at = 0;
    for (size_t i = 1; i < g_app.ready.size(); ++i)
      if (std::abs(g_app.ready[i] - mid) < std::abs(g_app.ready[at] - mid)) at = i;
    std::vector<json> timeline(g_app.entries[at].begin(), g_app.entries[at].end());
    std::sort(timeline.begin(), timeline.end(), [](const json& a, const json& b) { return a[1].get<double>() < b[1].get<double>(); });
    std::printf("  the page's marks in the median run (ms from the process's start, and how long):\n");
    for (const json& e : timeline)
      std::printf("    %6.0f %+6.0f  %s\n", e[1].get<double>(), e[2].get<double>(), e[0].get<std::string>().c_str());
  }
  std::printf("resident memory once interactive (MiB):\n");
  std::printf("  application  %6.1f (its process %.1f, web processes %.1f)\n", ms(g_app.total), ms(g_app.own),
              ms(g_app.total) - ms(g_app.own));
  std::printf("  bare shell   %6.1f (its process %.1f, web processes %.1f)\n", ms(g_shell.total), ms(g_shell.own),
              ms(g_shell.total) - ms(g_shell.own));
  std::printf("  ratio %.2f; the engine's share (the application's process beyond the bare shell's) %.1f\n",
              ms(g_app.total) / ms(g_shell.total), ms(g_app.own) - ms(g_shell.own));
}

}  // namespace

int main(int argc, char** argv) {
  if (!wd::under_display()) {
    if (std::string missing = wd::missing_display_tools(); !missing.empty()) {
      std::printf("bench_workspace_startup: skipped, %s\n", missing.c_str());
      return 0;
    }
    // The copy on the virtual display knows itself by this variable (it names no skip file here).
    setenv(wd::kUnderDisplay, "", 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    return wd::run_under_display(args);
  }
  benchmark::Initialize(&argc, argv);
  std::string problem;
  try {
    problem = prepare();
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem.empty()) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_driver.reset();
  fs::remove_all(g_home);
  if (!problem.empty()) {
    std::printf("bench_workspace_startup: %s\n", problem.c_str());
    return 1;
  }
  if (g_app.ready.empty()) return 1;
  print_summary();
  quorbelin::bench::Report report("bench_workspace_startup");
  using quorbelin::bench::Goal;
  report.beside("cold start to an interactive window, 10,000 threads of 20 messages", "ms", g_app.ready,
                "the bare window shell, loaded", g_shell.ready, Goal::at_most(1.5));
  report.figure("cold start to an interactive window", "ms", g_app.ready, Goal::at_most(kGoalMs));
  report.figure("the list_threads answer", "MiB", g_app.list_mib, Goal::at_most(2));
  report.beside("resident memory once interactive", "MiB", g_app.total, "the bare window shell", g_shell.total);
  return report.finish();
}
