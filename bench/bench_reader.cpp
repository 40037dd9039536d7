// The output reader's throughput: a child writes 100,000 agent lines (streamed text deltas, with a
// tool call and its result every 50 lines) into a pipe, and the reader takes them through parsing,
// the store and the event callback of a real engine. Beside it a plain getline loop reads the same
// lines from the same kind of pipe. Reported: lines per second of both and their ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "engine/access.h"
#include "orchestration/output/ingest/read.h"
#include "orchestration/output/ingest/test_parser.h"
#include "server.h"
#include "system/process.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;
namespace fs = std::filesystem;
namespace sp = system::process;
namespace ingest = orchestration::output::ingest;

constexpr size_t kLines = 100'000;

// The agent's output: stream-json text deltas in Claude Code's shape, each carrying the items the
// test parser reads; every 50th line a tool call starts and the next line finishes it.
void write_lines(const fs::path& path) {
  std::ofstream out(path);
  for (size_t i = 0; i < kLines; ++i) {
    if (i % 50 == 49) {
      out << fmt::format(
          R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"t{0}","name":"Bash","input":{{"command":"ls"}}}}]}},"items":[{{"toolStarted":{{"id":"t{0}","name":"Bash","summary":"ls {0}"}}}}]}})",
          i);
    } else if (i % 50 == 0 && i > 0) {
      out << fmt::format(
          R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"t{0}","content":"a.txt"}}]}},"items":[{{"toolFinished":{{"id":"t{0}","output":"a.txt"}}}}]}})",
          i - 1);
    } else {
      out << R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"the next few words "}},"items":[{"text":"the next few words "}]})";
    }
    out << '\n';
  }
}

sp::Child cat(const fs::path& path) {
  sp::Command cmd("/bin/cat");
  cmd.append({path.string()}).streams(sp::Stdio::Null, sp::Stdio::Pipe, sp::Stdio::Pipe).new_process_group();
  auto child = sp::spawn(cmd);
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(*child);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Reader_AgainstGetline(benchmark::State& state) {
  system::testing::TempDir folder;
  const fs::path& root = folder.path();
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
  fs::create_directories(root / "runtime");
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  write_lines(root / "lines.jsonl");
  auto events = std::make_shared<std::atomic<uint64_t>>(0);
  system::dirs::Dirs dirs{.config = root / "config", .data = root / "data", .cache = root / "cache",
                          .state = root / "state", .logs = root / "logs"};
  auto opened = Server::open(dirs, root / "local", [events](const AgentEventEnvelope&) { events->fetch_add(1); });
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  auto server = std::move(*opened);

  double reader_seconds = 0;
  double getline_seconds = 0;
  for (auto _ : state) {
    auto thread = server->create_thread({});
    if (!thread) {
      state.SkipWithError(thread.error().c_str());
      return;
    }
    threads::messages::Message reply;
    reply.id = "r1";
    reply.role = threads::messages::Role::Assistant;
    reply.status = threads::messages::MessageStatus::Streaming;
    (void)server->publish(thread->id, orchestration::output::events::MessageStarted{reply});

    auto start = std::chrono::steady_clock::now();
    {
      auto child = cat(root / "lines.jsonl");
      orchestration::Turn turn;
      turn.thread_id = thread->id;
      turn.message_id = "r1";
      turn.root = root.string();
      turn.kind = provider::types::AgentKind::Antigravity;
      turn.engine = server->engine_context();
      std::promise<std::string> no_tail;
      no_tail.set_value("");
      sp::Fd out = std::move(child.out);
      ingest::read::ingest(std::move(turn), std::move(child), std::move(out), no_tail.get_future(),
                           {.parse = ingest::testing::parse_items});
    }
    reader_seconds += seconds_since(start);

    start = std::chrono::steady_clock::now();
    {
      auto child = cat(root / "lines.jsonl");
      FILE* in = ::fdopen(child.out.release(), "r");
      char* line = nullptr;
      size_t size = 0;
      size_t lines = 0;
      while (::getline(&line, &size, in) >= 0) ++lines;
      ::free(line);
      ::fclose(in);
      child.wait();
      benchmark::DoNotOptimize(lines);
    }
    getline_seconds += seconds_since(start);
  }
  double iterations = static_cast<double>(state.iterations());
  double reader_rate = kLines * iterations / reader_seconds;
  double getline_rate = kLines * iterations / getline_seconds;
  state.counters["reader_lines_per_s"] = reader_rate;
  state.counters["getline_lines_per_s"] = getline_rate;
  state.counters["getline_over_reader"] = getline_rate / reader_rate;
  state.counters["events_emitted"] = static_cast<double>(events->load()) / iterations;
}

BENCHMARK(BM_Reader_AgainstGetline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
