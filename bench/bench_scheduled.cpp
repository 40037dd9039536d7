// The due-task pass that runs every 30 seconds: a pass over 1,000 stored tasks of which none is due
// (three in four enabled and due tomorrow, one in four disabled; each with three recorded runs),
// beside reading the same tasks from the store alone. A task that is not due may cost no further
// store or runner call, so the pass is at most 1.5 times the read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "engine/access.h"
#include "engine.h"
#include "report.h"
#include "server.h"
#include "system/test_support.h"

namespace {

using ::quorbelin::testing::EngineAccess;
using namespace quorbelin;
namespace fs = std::filesystem;

constexpr int kTasks = 1000;

std::shared_ptr<Server> engine() {
  static std::shared_ptr<Server> server = [] {
    static system::testing::TempDir folder;
    auto opened = bench::open_engine(folder.path());
    auto& store = EngineAccess::store(*opened);
    for (int i = 0; i < kTasks; ++i) {
      auto saved = store.save_scheduled_task({.name = fmt::format("Task {}", i), .prompt = "Look at the logs",
                                              .schedule = scheduled::Daily{"03:00"}, .enabled = i % 4 != 0,
                                              .created_at = i});
      if (!saved) {
        std::fprintf(stderr, "cannot save a task: %s\n", saved.error().c_str());
        std::abort();
      }
      for (int run = 0; run < 3; ++run) {
        // Recorded runs move "nextRunAt" on: keep it a day ahead.
        auto ran = store.scheduled_task_ran(saved->id, run, saved->next_run_at, fmt::format("thread-{}-{}", i, run));
        if (!ran) {
          std::fprintf(stderr, "cannot record a run: %s\n", ran.error().c_str());
          std::abort();
        }
      }
    }
    return opened;
  }();
  return server;
}

void BM_DuePassNoneDue(benchmark::State& state) {
  auto server = engine();
  for (auto _ : state) {
    auto started = server->run_due_scheduled_tasks();
    if (!started.empty()) state.SkipWithError("a task was due");
    benchmark::DoNotOptimize(started);
  }
}
BENCHMARK(BM_DuePassNoneDue)->Unit(benchmark::kMillisecond);

void BM_StoreReadTasks(benchmark::State& state) {
  auto server = engine();
  for (auto _ : state) {
    auto tasks = EngineAccess::store(*server).scheduled_tasks();
    if (tasks.size() != kTasks) state.SkipWithError("the tasks are not all there");
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(BM_StoreReadTasks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::Runs runs;
  if (!bench::run_interleaved(argc, argv, runs, 9)) return 1;
  bench::Report report("bench_scheduled");
  report.beside("due-task pass, 1,000 tasks, none due", "ms", runs.of("BM_DuePassNoneDue"), "Store::scheduled_tasks",
                runs.of("BM_StoreReadTasks"), bench::Goal::at_most(1.5));
  return report.finish();
}
