// The store's hot paths. Every stored agent event is one `update_thread`: a text delta on the reply
// being written, or a new message. Its cost must not grow with the thread: at 10,000 messages at
// most three times the cost at 10, and under a millisecond. Opening the store loads every message
// of every thread, so its time and memory are the application's start-up cost and memory floor.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "system/test_support.h"
#include "persistence/store.h"

namespace {

using namespace quorbelin;
using namespace quorbelin::threads::messages;
using persistence::Store;
using persistence::Thread;
namespace fs = std::filesystem;

using TempFolder = system::testing::TempDir;

std::unique_ptr<Store> open_store(const fs::path& folder) {
  auto store = Store::open(folder);
  if (!store) throw std::runtime_error(store.error());
  return std::move(*store);
}

// A message as a conversation holds them: the person's short request, or a reply with text, a
// tool call and its output.
Message message(const std::string& thread, size_t i) {
  Message m;
  m.id = fmt::format("{}-m{}", thread, i);
  m.created_at = 1700000000000 + i;
  if (i % 2 == 0) {
    m.role = Role::User;
    m.text = fmt::format("Please look at module {} and make the failing test pass without changing its API.", i);
    return m;
  }
  m.role = Role::Assistant;
  m.text = fmt::format("I read src/module_{}.cpp. The loop skipped its last element; I fixed the bound and ran the "
                       "tests again, which now pass.", i);
  ToolCall call{.id = fmt::format("tool-{}", i), .name = "Bash", .summary = "make test", .status = StepStatus::Done};
  call.output = std::string(300, 'o');
  m.tools.push_back(call);
  m.parts = {ToolPart{call.id}, TextPart{m.text}};
  m.finished_at = m.created_at + 100;
  return m;
}

Thread thread_with(const std::string& id, size_t messages) {
  Thread t;
  t.id = id;
  t.title = "A long conversation";
  t.created_at = 1700000000000;
  for (size_t i = 0; i < messages; ++i) t.messages.emplace_back(message(id, i));
  return t;
}

struct Fixture {
  TempFolder folder;
  std::unique_ptr<Store> store;
  explicit Fixture(size_t messages) : store(open_store(folder.path())) {
    if (!store->insert_threads({thread_with("t", messages)})) throw std::runtime_error("insert failed");
  }
};

void BM_UpdateThread_TextDelta(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto done = f.store->update_thread("t", [](Thread& t) { t.messages.back().mut().text += "delta "; });
    if (!done) state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_UpdateThread_TextDelta)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_UpdateThread_AppendMessage(benchmark::State& state) {
  const size_t base = static_cast<size_t>(state.range(0));
  Fixture f(base);
  size_t next = base;
  for (auto _ : state) {
    auto done = f.store->update_thread("t", [&](Thread& t) { t.messages.emplace_back(message("t", next)); });
    if (!done) state.SkipWithError(done.error().c_str());
    // Keep the thread near its size: drop the appended messages now and then, untimed.
    if (++next - base == 64) {
      state.PauseTiming();
      f.store->update_thread("t", [&](Thread& t) { t.messages.resize(base); });
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_UpdateThread_AppendMessage)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// 2,000 threads of 50 messages, written once by a child process, so that the memory it took is not
// still held by this one when the open is measured.
const fs::path& large_database() {
  static TempFolder folder;
  static bool made = [] {
    pid_t child = fork();
    if (child == 0) {
      auto store = open_store(folder.path());
      for (size_t batch = 0; batch < 20; ++batch) {
        std::vector<Thread> threads;
        for (size_t i = 0; i < 100; ++i) threads.push_back(thread_with(fmt::format("thread-{}-{}", batch, i), 50));
        if (!store->insert_threads(std::move(threads))) _exit(1);
      }
      store.reset();
      _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("could not write the database");
    return true;
  }();
  (void)made;
  return folder.path();
}

void BM_StoreOpen_2000x50(benchmark::State& state) {
  const fs::path& folder = large_database();
  double resident_mib = 0;
  for (auto _ : state) {
    size_t before = resident_bytes();
    auto store = open_store(folder);
    if (resident_mib == 0) resident_mib = static_cast<double>(resident_bytes() - before) / (1024.0 * 1024.0);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["resident_MiB"] = resident_mib;
  state.counters["database_MiB"] =
      static_cast<double>(fs::file_size(folder / "quorbelin.db")) / (1024.0 * 1024.0);
}
BENCHMARK(BM_StoreOpen_2000x50)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
