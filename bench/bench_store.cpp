// The store's hot paths and its open. Every stored agent event is one `update_thread`: a text delta
// on the reply being written, or a new message; its cost must not grow with the thread (at 10,000
// messages at most 1.5 times the cost at 10, which is under 100 µs of CPU). Opening the store reads
// the thread rows and the messages the thread list shows: in a fresh process with the database
// cold, 2,000 threads of 50 messages open in under 150 ms and 30 MB of heap, 20,000 in under 1 s
// and 150 MB; a 5,000-message conversation is read the first time in under 100 ms. Beside each
// open stands the floor measured in the same run: SQLite alone reading every thread row, and every
// message column.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <tuple>
#include <utility>

#include "open_figures.h"
#include "report.h"
#include "persistence/store.h"
#include "system/test_support.h"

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
  // The reply keeps its length: each delta takes the place of the one before, so that every
  // iteration writes a message of the same size, and the figures differ only in the thread's.
  const size_t length = f.store->thread("t")->messages.back()->text.size();
  bool odd = false;
  for (auto _ : state) {
    odd = !odd;
    auto done = f.store->update_thread("t", [&](Thread& t) {
      std::string& text = t.messages.back().mut().text;
      text.resize(length);
      text += odd ? "delta " : "delts ";
    });
    if (!done) state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_UpdateThread_TextDelta)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_UpdateThread_AppendMessage(benchmark::State& state) {
  const size_t base = static_cast<size_t>(state.range(0));
  Fixture f(base);
  for (auto _ : state) {
    auto done = f.store->update_thread("t", [&](Thread& t) { t.messages.emplace_back(message("t", base)); });
    if (!done) state.SkipWithError(done.error().c_str());
    // The thread keeps the size the benchmark names: the appended message goes again, untimed.
    state.PauseTiming();
    f.store->update_thread("t", [&](Thread& t) { t.messages.resize(base); });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UpdateThread_AppendMessage)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A data folder of `threads` threads of `messages` messages each, made once per run. The first
// hundred threads are written by the store in a child process (so the memory that takes is not
// held by this one); the rest are copies of them made by SQL, quicker and read back the same.
fs::path filled(size_t threads, size_t messages) {
  static std::map<std::pair<size_t, size_t>, std::unique_ptr<TempFolder>> made;
  auto& slot = made[{threads, messages}];
  if (slot) return slot->path();
  slot = std::make_unique<TempFolder>();
  const fs::path folder = slot->path();
  const size_t written = std::min<size_t>(threads, 100);
  pid_t child = fork();
  if (child == 0) {
    auto store = open_store(folder);
    std::vector<Thread> batch;
    for (size_t i = 0; i < written; ++i) batch.push_back(thread_with(fmt::format("thread-{}", i), messages));
    if (!store->insert_threads(std::move(batch))) _exit(1);
    store.reset();
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("could not write the database");
  if (threads > written) {
    SQLite::Database db((folder / "quorbelin.db").string(), SQLite::OPEN_READWRITE);
    auto columns = [&](const char* table) {
      std::vector<std::string> names;
      SQLite::Statement info(db, fmt::format("SELECT name FROM pragma_table_info('{}')", table));
      while (info.executeStep()) names.push_back(info.getColumn(0).getString());
      return names;
    };
    auto copy = [&](const char* table) {
      std::string into, select;
      for (const auto& name : columns(table)) {
        into += (into.empty() ? "" : ", ") + name;
        std::string value = name == "id" || name == "thread_id" ? name + " || '-c' || k.i" : name;
        select += (select.empty() ? "" : ", ") + value;
      }
      db.exec(fmt::format("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {}) "
                          "INSERT INTO {} ({}) SELECT {} FROM {}, k",
                          threads / written - 1, table, into, select, table));
    };
    SQLite::Transaction tx(db);
    copy("threads");
    copy("messages");
    tx.commit();
  }
  return folder;
}

std::string shape(size_t threads, size_t messages) { return fmt::format("{}x{}", threads, messages); }

void report(benchmark::State& state, const bench::Figures& f, double goal_ms, double goal_heap_mb) {
  state.SetIterationTime(f.wall_ms / 1e3);
  state.counters["cpu_ms"] = f.cpu_ms;
  state.counters["heap_MB"] = f.heap_mb;
  if (f.wall_ms > goal_ms || (goal_heap_mb > 0 && f.heap_mb > goal_heap_mb))
    state.SetLabel(fmt::format("over the goal of {} ms{}", goal_ms,
                               goal_heap_mb > 0 ? fmt::format(" and {} MB", goal_heap_mb) : ""));
}

// What the fresh processes measure, given the data folder (and the floor's query).
[[maybe_unused]] const bool measures = [] {
  bench::add_measure("store-open", [](const std::vector<std::string>& args) {
    const fs::path folder = args.at(0);
    return bench::measure_open(folder / "quorbelin.db", [] { return 0; },
                               [&](int) { return std::shared_ptr<Store>(open_store(folder)); });
  });
  bench::add_measure("floor", [](const std::vector<std::string>& args) {
    const fs::path database = fs::path(args.at(0)) / "quorbelin.db";
    return bench::measure_open(database, [] { return 0; },
                               [&](int) { return bench::read_every_column(database, args.at(1).c_str()); });
  });
  bench::add_measure("first-read", [](const std::vector<std::string>& args) {
    const fs::path folder = args.at(0);
    return bench::measure_open(
        folder / "quorbelin.db", [&] { return std::shared_ptr<Store>(open_store(folder)); },
        [](const std::shared_ptr<Store>& store) {
          auto t = store->thread("thread-0");
          return t && t->messages.size() == 5000 ? std::make_shared<Thread>(std::move(*t)) : nullptr;
        });
  });
  return true;
}();

// Opening the store as the application does once: a fresh process, the database cold.
void open_cold(benchmark::State& state, size_t threads, double goal_ms, double goal_heap_mb) {
  const fs::path folder = filled(threads, 50);
  for (auto _ : state) report(state, bench::in_fresh_process("store-open", {folder}), goal_ms, goal_heap_mb);
  state.counters["database_MB"] = static_cast<double>(fs::file_size(folder / "quorbelin.db")) / (1024.0 * 1024.0);
}

// The floor beside it: SQLite alone reading the same file cold.
void floor_cold(benchmark::State& state, size_t threads, const char* sql) {
  const fs::path folder = filled(threads, 50);
  for (auto _ : state) {
    auto f = bench::in_fresh_process("floor", {folder, sql});
    state.SetIterationTime(f.wall_ms / 1e3);
    state.counters["cpu_ms"] = f.cpu_ms;
  }
}

// The same open again and again in this process: the database and the allocator are warm.
void open_warm(benchmark::State& state, size_t threads) {
  const fs::path folder = filled(threads, 50);
  double held = 0;
  for (auto _ : state) {
    double before = bench::heap_mb();
    auto store = open_store(folder);
    state.PauseTiming();
    held = bench::heap_mb() - before;
    store.reset();
    state.ResumeTiming();
  }
  state.counters["heap_MB"] = held;
}

// Reading one long conversation for the first time, after a cold open.
void first_read(benchmark::State& state) {
  const fs::path folder = filled(1, 5000);
  for (auto _ : state) report(state, bench::in_fresh_process("first-read", {folder}), 100, 0);
}

constexpr const char* kEveryThreadRow = "SELECT * FROM threads";
constexpr const char* kEveryMessageColumn = "SELECT * FROM messages";

[[maybe_unused]] const bool registered = [] {
  for (auto [threads, goal_ms, goal_mb] : {std::tuple{size_t{2000}, 150.0, 30.0}, std::tuple{size_t{20000}, 1000.0, 150.0}}) {
    auto name = shape(threads, 50);
    benchmark::RegisterBenchmark(("BM_StoreOpen_Cold/" + name).c_str(),
                                 [=](benchmark::State& s) { open_cold(s, threads, goal_ms, goal_mb); })
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark(("BM_Floor_ThreadRows_Cold/" + name).c_str(),
                                 [=](benchmark::State& s) { floor_cold(s, threads, kEveryThreadRow); })
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark(("BM_Floor_MessageColumns_Cold/" + name).c_str(),
                                 [=](benchmark::State& s) { floor_cold(s, threads, kEveryMessageColumn); })
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  benchmark::RegisterBenchmark("BM_StoreOpen_Warm/2000x50", [](benchmark::State& s) { open_warm(s, 2000); })
      ->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("BM_FirstRead_Cold/1x5000", first_read)
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  if (auto code = bench::run_measure(argc, argv)) return *code;
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 3)) return 1;
  bench::Report figures("bench_store");
  for (auto [name, what] : {std::pair{"BM_UpdateThread_TextDelta", "a text delta"},
                            std::pair{"BM_UpdateThread_AppendMessage", "appending a message"}}) {
    figures.beside(fmt::format("{} in a thread of 10,000 messages", what), "us", runs.of(fmt::format("{}/10000", name)),
                   "in a thread of 10", runs.of(fmt::format("{}/10", name)), bench::Goal::at_most(1.5));
    figures.figure(fmt::format("{} in a thread of 1,000 messages", what), "us", runs.of(fmt::format("{}/1000", name)));
  }
  for (auto [threads, goal_ms, goal_mb] : {std::tuple{size_t{2000}, 150.0, 30.0}, std::tuple{size_t{20000}, 1000.0, 150.0}}) {
    auto name = shape(threads, 50);
    figures.figure(fmt::format("store open, {}, cold in a fresh process", name), "ms",
                   runs.of("BM_StoreOpen_Cold/" + name), bench::Goal::at_most(goal_ms));
    figures.figure(fmt::format("beside it, SQLite reading every thread row, {}", name), "ms",
                   runs.of("BM_Floor_ThreadRows_Cold/" + name));
    figures.figure(fmt::format("beside it, SQLite reading every message column, {}", name), "ms",
                   runs.of("BM_Floor_MessageColumns_Cold/" + name));
    figures.figure(fmt::format("store open, {}, heap it holds", name), "MB",
                   runs.of("BM_StoreOpen_Cold/" + name, "heap_MB"), bench::Goal::at_most(goal_mb));
  }
  figures.figure("store open, 2000x50, warm", "ms", runs.of("BM_StoreOpen_Warm/2000x50"));
  figures.figure("first read of a 5,000-message conversation, cold", "ms", runs.of("BM_FirstRead_Cold/1x5000"),
                 bench::Goal::at_most(100));
  return figures.finish();
}
