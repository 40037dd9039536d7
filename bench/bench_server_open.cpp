// Opening the engine on a data folder of 2,000 threads with 50 messages each: the time and the
// resident memory it adds, beside the same for opening the store alone (reading the threads and
// what the thread list shows is most of the engine's start-up cost and memory floor).
//
// The cold figure is the application's own start: one open in a fresh process (this program started
// again), with the database's pages dropped from the page cache first; the warm figures repeat the
// open in this process.
//
// Counters: held_mb is the heap memory the opened object holds while it lives (the allocator's bytes
// in use, so pages freed by an earlier iteration and reused do not hide it); rss_mb is the process's
// resident memory with the object open.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/uuid.h"
#include "open_figures.h"
#include "orchestration/output/events/events.h"
#include "persistence/store.h"
#include "report.h"
#include "server.h"
#include "system/test_support.h"
#include "workspace_data.h"

namespace {

using namespace quorbelin;
namespace fs = std::filesystem;

constexpr int kThreads = 2000;
constexpr int kMessages = 50;

double heap_mb() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

persistence::Thread make_thread(int index) {
  persistence::Thread t;
  t.id = uuid::v4();
  t.title = fmt::format("Chat {} about the parser", index);
  t.created_at = 1700000000000 + static_cast<uint64_t>(index) * 60000;
  t.session_id = uuid::v4();
  for (int m = 0; m < kMessages; ++m)
    t.messages.push_back(bench::workspace_data::message(index, m, t.created_at + static_cast<uint64_t>(m) * 1000));
  return t;
}

// The data folder, filled once per process.
const fs::path& root() {
  static const fs::path dir = [] {
    static system::testing::TempDir folder;
    fs::path made = folder.path();
    auto store = persistence::Store::open(made / "data");
    if (!store) {
      std::fprintf(stderr, "cannot open the store: %s\n", store.error().c_str());
      std::abort();
    }
    for (int batch = 0; batch < kThreads / 100; ++batch) {
      std::vector<persistence::Thread> threads;
      for (int i = 0; i < 100; ++i) threads.push_back(make_thread(batch * 100 + i));
      if (auto ok = (*store)->insert_threads(std::move(threads)); !ok) {
        std::fprintf(stderr, "cannot fill the store: %s\n", ok.error().c_str());
        std::abort();
      }
    }
    ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    fs::create_directories(made / "runtime");
    ::setenv("XDG_RUNTIME_DIR", (made / "runtime").c_str(), 1);
    return made;
  }();
  return dir;
}

system::dirs::Dirs dirs(const fs::path& r = root()) {
  return {.config = r / "config", .data = r / "data", .cache = r / "cache", .state = r / "state", .logs = r / "logs"};
}

void BM_StoreOpen(benchmark::State& state) {
  const auto data = dirs().data;
  double held = 0, rss = 0;
  for (auto _ : state) {
    double before = heap_mb();
    auto store = persistence::Store::open(data);
    if (!store) state.SkipWithError(store.error().c_str());
    state.PauseTiming();
    held = heap_mb() - before;
    rss = rss_mb();
    store = fail("");  // closed outside the timing
    state.ResumeTiming();
  }
  state.counters["held_mb"] = held;
  state.counters["rss_mb"] = rss;
}
BENCHMARK(BM_StoreOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ServerOpen(benchmark::State& state) {
  const auto d = dirs();
  double held = 0, rss = 0;
  for (auto _ : state) {
    double before = heap_mb();
    auto server = Server::open(d, root() / "local", [](const AgentEventEnvelope&) {});
    if (!server) state.SkipWithError(server.error().c_str());
    state.PauseTiming();
    held = heap_mb() - before;
    rss = rss_mb();
    server = fail("");
    state.ResumeTiming();
  }
  state.counters["held_mb"] = held;
  state.counters["rss_mb"] = rss;
}
BENCHMARK(BM_ServerOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

// The store's and the engine's open in a fresh process, given the data folder `root` made.
[[maybe_unused]] const bool measured = [] {
  bench::add_measure("store-open", [](const std::vector<std::string>& args) {
    const auto d = dirs(args.at(0));
    return bench::measure_open(d.data / "quorbelin.db", [] { return 0; }, [&](int) {
      auto store = persistence::Store::open(d.data);
      return store ? std::shared_ptr<persistence::Store>(std::move(*store)) : nullptr;
    });
  });
  bench::add_measure("server-open", [](const std::vector<std::string>& args) {
    const fs::path r = args.at(0);
    const auto d = dirs(r);
    return bench::measure_open(d.data / "quorbelin.db", [] { return 0; }, [&](int) {
      auto server = Server::open(d, r / "local", [](const AgentEventEnvelope&) {});
      return server ? std::move(*server) : nullptr;
    });
  });
  return true;
}();

void cold(benchmark::State& state, const char* measure, double goal_ms, double goal_heap_mb) {
  for (auto _ : state) {
    auto f = bench::in_fresh_process(measure, {root()});
    state.SetIterationTime(f.wall_ms / 1e3);
    state.counters["cpu_ms"] = f.cpu_ms;
    state.counters["held_mb"] = f.heap_mb;
    if (f.wall_ms > goal_ms || f.heap_mb > goal_heap_mb)
      state.SetLabel(fmt::format("over the goal of {} ms and {} MB", goal_ms, goal_heap_mb));
  }
}

void BM_StoreOpen_Cold(benchmark::State& state) { cold(state, "store-open", 150, 30); }
BENCHMARK(BM_StoreOpen_Cold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ServerOpen_Cold(benchmark::State& state) { cold(state, "server-open", 150, 30); }
BENCHMARK(BM_ServerOpen_Cold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (auto code = bench::run_measure(argc, argv)) return *code;
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 3)) return 1;
  bench::Report report("bench_server_open");
  report.figure("store open, 2,000 × 50, warm", "ms", runs.of("BM_StoreOpen"));
  report.figure("engine open, 2,000 × 50, warm", "ms", runs.of("BM_ServerOpen"));
  for (auto [name, what] :
       {std::pair{"BM_StoreOpen_Cold", "store"}, std::pair{"BM_ServerOpen_Cold", "engine"}}) {
    report.figure(fmt::format("{} open, 2,000 × 50, cold in a fresh process", what), "ms", runs.of(name),
                  bench::Goal::at_most(150));
    report.figure(fmt::format("{} open, heap it holds", what), "MB", runs.of(name, "held_mb"),
                  bench::Goal::at_most(30));
  }
  return report.finish();
}
