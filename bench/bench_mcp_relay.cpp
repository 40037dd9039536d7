// An agent program's MCP call through the relay beside the same call made by the pool directly:
// 1,000 sequential "echo" calls of the reference server (tests/mcp), shared by the person, through
// the built executable as `--mcp-proxy`, the relay and the pooled connection, against 1,000 through
// `pool::call` on that same connection. Goal: at most 2 times the direct figure. Each run starts
// its own proxy, makes 50 untimed calls on each side, then times both sides' 1,000 calls in
// turns of 100, so that the ratio of a run compares the two under the same load. Nine runs: a
// wake-up delayed on a busy machine falls on one run, and the median of more runs moves less.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "provider/api/test_config.h"
#include "provider/mcp/config.h"
#include "provider/mcp/pool.h"
#include "provider/mcp/relay.h"
#include "report.h"
#include "system/fs.h"
#include "system/process.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;
using namespace quorbelin::provider::mcp;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace process = system::process;

constexpr int kCalls = 1'000;
// Each run's calls are made in this many turns per side, the side that goes first changing from
// turn to turn and the side of a run's first turn from run to run: a burst of other work on the
// machine then weighs on both sides of the run alike, where one side's 1,000 calls after the
// other's could take all of it on one side; and the first calls of a run, which were slower,
// fall on each side as often (timed one side after the other, runs with the pool's calls first
// gave a ratio about a fifth lower than runs with the relay's first).
constexpr int kTurns = 10;
// Calls on each side before a run is timed, which are not counted: the first calls of the run's
// fresh proxy process (its pages, its first wake-ups) would otherwise fall on whichever side comes
// first.
constexpr int kWarmUp = 50;
const std::string kServer = std::string(QUORBELIN_MCP_PACKAGES) + "/@modelcontextprotocol/server-everything/dist/index.js";
const Json kArguments{{"message", "hello"}};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void direct(int calls) {
  for (int i = 0; i < calls; ++i)
    if (!pool::call("everything", "echo", kArguments, [] { return false; }))
      throw std::runtime_error("the pool's call failed");
}

// One agent program's proxy process, started and initialised before anything is timed.
class Proxy {
 public:
  explicit Proxy(const stdfs::path& relay_file) {
    process::Command cmd(QUORBELIN_EXECUTABLE);
    cmd.append({"--mcp-proxy", relay_file.string(), "everything"});
    cmd.streams(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null);
    auto child = process::spawn(cmd);
    if (!child) throw std::runtime_error(child.error().message);
    child_ = std::move(*child);
    lines_.emplace(child_.out.get());
    ask("initialize", {{"protocolVersion", "2025-06-18"}});
  }
  ~Proxy() {
    child_.in.reset();
    child_.wait_for(30s);
  }

  void echo(int calls) {
    for (int i = 0; i < calls; ++i) ask("tools/call", {{"arguments", kArguments}, {"name", "echo"}});
  }

 private:
  void ask(std::string method, Json params) {
    Json message{
        {"id", next_id_++}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
    system::fs::write_all(child_.in.get(), json::write(message) + "\n");
    while (auto line = lines_->next()) {
      Json answer = Json::parse(*line, nullptr, false);
      if (answer.is_object() && answer.contains("id")) {
        if (!answer.contains("result")) throw std::runtime_error("the relay answered " + *line);
        return;
      }
    }
    throw std::runtime_error("the proxy ended");
  }

  process::Child child_;
  std::optional<process::LineReader> lines_;
  uint64_t next_id_ = 1;
};

stdfs::path* relay_file = nullptr;

// A whole run's calls, untimed, before the first timed run: the server and this process are still
// warming up well past the first hundred calls (the first run's calls took two to three times as
// long as the next runs' on both sides, the direct ones most), which made the first run's ratio
// the lowest of every invocation.
void warm_up() {
  Proxy proxy(*relay_file);
  for (int turn = 0; turn < kTurns; ++turn) {
    direct(kCalls / kTurns);
    proxy.echo(kCalls / kTurns);
  }
}

int runs_started = 0;

void BM_Relay(benchmark::State& state) {
  for (auto _ : state) {
    bool relayed_first = runs_started++ % 2 == 1;
    Proxy proxy(*relay_file);
    direct(kWarmUp);
    proxy.echo(kWarmUp);
    double plain = 0, relayed = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
      auto direct_turn = [&] {
        auto start = Clock::now();
        direct(kCalls / kTurns);
        plain += seconds_since(start);
      };
      auto relayed_turn = [&] {
        auto start = Clock::now();
        proxy.echo(kCalls / kTurns);
        relayed += seconds_since(start);
      };
      if ((turn % 2 == 1) == relayed_first) {
        direct_turn();
        relayed_turn();
      } else {
        relayed_turn();
        direct_turn();
      }
    }
    state.SetIterationTime(plain + relayed);
    state.counters["relayed_ms"] = relayed * 1000;
    state.counters["direct_ms"] = plain * 1000;
  }
}
BENCHMARK(BM_Relay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!stdfs::exists(kServer)) {
    std::fprintf(stderr, "bench_mcp_relay: %s is not installed (scripts/install-deps)\n", kServer.c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  system::testing::TempDir dir;
  provider::api::config::testing::start_empty();
  config::CONFIG_DIR.set(dir.path());
  system::fs::write_private(config::file("everything"),
                            config::file_text({.command = "node", .args = {kServer, "stdio"}, .share = true}));
  if (pool::live_servers().size() != 1) {
    std::fprintf(stderr, "bench_mcp_relay: the reference server did not connect\n");
    return 1;
  }
  relay::start(dir.path());
  if (!relay::wait_ready(30s)) return 1;
  stdfs::path file = dir.path() / "mcp-relay.json";
  relay_file = &file;
  try {
    warm_up();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mcp_relay: %s\n", e.what());
    return 1;
  }

  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 9)) return 1;
  bench::Report report("bench_mcp_relay");
  report.beside("1,000 echo calls through --mcp-proxy, the relay and the pool", "ms", runs.of("BM_Relay", "relayed_ms"),
                "the same calls through pool::call", runs.of("BM_Relay", "direct_ms"), bench::Goal::at_most(2.0));
  return report.finish();
}
