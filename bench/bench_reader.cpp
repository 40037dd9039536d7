// The output reader's throughput: a child writes agent lines (streamed text deltas, with a tool
// call and its result every 50 lines) into a pipe, and the reader takes them through parsing, the
// store and the event callback of a real engine, into one reply. Beside it a plain getline loop
// reads the same lines from the same kind of pipe.
// The goal: 100,000 lines at 100,000 lines a second or more, and a line of them at most 2 times the
// cost of a line of 1,000 (a long reply must not make each line dearer); both for the median run.
// The program exits with 1 when the goal is missed.
#include <fmt/format.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include "engine/access.h"
#include "orchestration/output/ingest/read.h"
#include "orchestration/output/ingest/test_parser.h"
#include "report.h"
#include "server.h"
#include "system/process.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;
namespace fs = std::filesystem;
namespace sp = system::process;
namespace ingest = orchestration::output::ingest;

constexpr size_t kLong = 100'000;
constexpr size_t kShort = 1'000;
constexpr int kRuns = 5;

// The agent's output: stream-json text deltas in Claude Code's shape, each carrying the items the
// test parser reads; every 50th line a tool call starts and the next line finishes it.
void write_lines(const fs::path& path, size_t lines) {
  std::ofstream out(path);
  for (size_t i = 0; i < lines; ++i) {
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

struct Reader {
  fs::path root;
  std::shared_ptr<Server> server;
  int replies = 0;

  // The seconds the reader takes over `lines`, into a new reply of a new thread.
  double read(const fs::path& lines) {
    auto thread = server->create_thread({});
    if (!thread) throw std::runtime_error(thread.error());
    threads::messages::Message reply;
    reply.id = fmt::format("r{}", ++replies);
    reply.role = threads::messages::Role::Assistant;
    reply.status = threads::messages::MessageStatus::Streaming;
    (void)server->publish(thread->id, orchestration::output::events::MessageStarted{reply});

    auto start = std::chrono::steady_clock::now();
    auto child = cat(lines);
    orchestration::Turn turn;
    turn.thread_id = thread->id;
    turn.message_id = reply.id;
    turn.root = root.string();
    turn.kind = provider::types::AgentKind::Antigravity;
    turn.engine = server->engine_context();
    std::promise<std::string> no_tail;
    no_tail.set_value("");
    sp::Fd out = std::move(child.out);
    ingest::read::ingest(std::move(turn), std::move(child), std::move(out), no_tail.get_future(),
                         {.parse = ingest::testing::parse_items});
    return seconds_since(start);
  }
};

double getline_seconds(const fs::path& lines) {
  auto start = std::chrono::steady_clock::now();
  auto child = cat(lines);
  FILE* in = ::fdopen(child.out.release(), "r");
  char* line = nullptr;
  size_t size = 0;
  size_t count = 0;
  while (::getline(&line, &size, in) >= 0) ++count;
  ::free(line);
  ::fclose(in);
  child.wait();
  if (count == 0) throw std::runtime_error("no lines read");
  return seconds_since(start);
}

}  // namespace

int main() {
  system::testing::TempDir folder;
  const fs::path& root = folder.path();
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
  fs::create_directories(root / "runtime");
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  write_lines(root / "short.jsonl", kShort);
  write_lines(root / "long.jsonl", kLong);
  auto events = std::make_shared<std::atomic<uint64_t>>(0);
  system::dirs::Dirs dirs{.config = root / "config", .data = root / "data", .cache = root / "cache",
                          .state = root / "state", .logs = root / "logs"};
  auto opened = Server::open(dirs, root / "local", [events](const AgentEventEnvelope&) { events->fetch_add(1); });
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 2;
  }
  Reader reader{root, std::move(*opened)};

  std::vector<double> short_us, long_us, long_rate, getline_rate;
  for (int run = 0; run < kRuns; ++run) {
    short_us.push_back(reader.read(root / "short.jsonl") * 1e6 / kShort);
    long_us.push_back(reader.read(root / "long.jsonl") * 1e6 / kLong);
    long_rate.push_back(1e6 / long_us.back());
    getline_rate.push_back(kLong / getline_seconds(root / "long.jsonl"));
  }
  bench::Report report("bench_reader");
  report.beside("output reader, per line at 100,000 lines with a tool call every 50", "us", long_us,
                "per line at 1,000 lines", short_us, bench::Goal::at_most(2));
  report.figure("output reader, lines per second at 100,000 lines", "lines/s", long_rate,
                bench::Goal::at_least(100'000));
  report.figure("getline alone, lines per second (no goal)", "lines/s", getline_rate);
  std::printf("  events emitted: %llu\n", static_cast<unsigned long long>(events->load()));
  return report.finish();
}
