// The thread list: 2,000 threads of 50 messages each, turned into their summaries under the
// store's one lock hold. The target is under 20 ms per list. Beside it, for comparison, the naive
// road of copying every thread whole and filtering afterwards.
//
// Beside them, the list written as the JSON text the page gets, and for comparison the same text
// written through a Json tree.
//
// Counter: messages_kept is how many messages the summaries hold (one per thread plus the few
// still pending); the summaries share those messages with the store's copy instead of cloning them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/json.h"
#include "base/record.h"
#include "base/uuid.h"
#include "engine/access.h"
#include "orchestration/output/events/events.h"
#include "engine.h"
#include "report.h"
#include "server.h"
#include "system/test_support.h"
#include "threads/ops.h"

namespace {

using ::quorbelin::testing::EngineAccess;

using namespace quorbelin;
namespace fs = std::filesystem;
using threads::messages::Approval;
using threads::messages::Message;
using threads::types::Thread;

constexpr int kThreads = 2000;
constexpr int kMessages = 50;

// One conversation: alternating short turns; every hundredth thread has an earlier reply that still
// waits for an approval, which the list must keep.
Thread conversation(int index) {
  Thread t;
  t.id = uuid::v4();
  t.title = fmt::format("Thread {}", index);
  t.created_at = 1'700'000'000'000 + static_cast<uint64_t>(index);
  t.position = -static_cast<int64_t>(t.created_at);
  for (int m = 0; m < kMessages; ++m) {
    Message msg;
    msg.id = uuid::v4();
    msg.role = m % 2 ? threads::messages::Role::Assistant : threads::messages::Role::User;
    msg.text = std::string(400, static_cast<char>('a' + m % 26));
    if (index % 100 == 0 && m == 10) msg.approvals.push_back(Approval{uuid::v4(), "Run tests?"});
    t.messages.emplace_back(std::move(msg));
  }
  return t;
}

std::shared_ptr<Server> engine() {
  static std::shared_ptr<Server> server = [] {
    static system::testing::TempDir folder;
    auto opened = bench::open_engine(folder.path());
    for (int batch = 0; batch < kThreads / 200; ++batch) {
      std::vector<Thread> threads;
      for (int i = 0; i < 200; ++i) threads.push_back(conversation(batch * 200 + i));
      if (auto ok = EngineAccess::store(*opened).insert_threads(std::move(threads)); !ok) {
        std::fprintf(stderr, "cannot fill the store: %s\n", ok.error().c_str());
        std::abort();
      }
    }
    return opened;
  }();
  return server;
}

void BM_ListThreads(benchmark::State& state) {
  auto server = engine();
  size_t kept = 0;
  for (auto _ : state) {
    auto list = server->list_threads();
    kept = 0;
    for (const auto& t : list) kept += t.messages.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["threads"] = kThreads;
  state.counters["messages_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ListThreads)->Unit(benchmark::kMillisecond);

// The list as the page gets it: written straight to JSON text, as the command answers it.
void BM_ListThreadsText(benchmark::State& state) {
  auto server = engine();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_text(server->list_threads());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListThreadsText)->Unit(benchmark::kMillisecond);

// For comparison only: the same text through a Json tree, as the answer was built before.
void BM_ListThreadsTextThroughATree(benchmark::State& state) {
  auto server = engine();
  for (auto _ : state) {
    std::string text = json::write(json::to_value(server->list_threads()));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListThreadsTextThroughATree)->Unit(benchmark::kMillisecond);

// For comparison only: a copy of every thread whole (message lists included), then the summary.
void BM_CopyAllThenSummarize(benchmark::State& state) {
  auto server = engine();
  for (auto _ : state) {
    auto all = EngineAccess::store(*server).threads();
    std::vector<Thread> list;
    list.reserve(all.size());
    for (const auto& t : all) list.push_back(threads::ops::thread_summary(t));
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_CopyAllThenSummarize)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  bench::Report report("bench_list_threads");
  report.figure("thread list of 2,000 threads × 50 messages", "ms", runs.of("BM_ListThreads"),
                bench::Goal::at_most(20.0));
  report.beside("thread list as JSON text", "ms", runs.of("BM_ListThreadsText"),
                "the same through a Json tree", runs.of("BM_ListThreadsTextThroughATree"));
  report.beside("thread list", "ms", runs.of("BM_ListThreads"), "every thread copied whole, then summarised",
                runs.of("BM_CopyAllThenSummarize"));
  return report.finish();
}
