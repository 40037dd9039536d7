// An agent program's MCP call through the relay beside the same call made by the pool directly:
// 1,000 sequential "echo" calls of the reference server (tests/mcp), shared by the person, through
// the built executable as `--mcp-proxy`, the relay and the pooled connection, against 1,000 through
// `pool::call` on that same connection. Goal: at most 2 times the direct figure.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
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
const std::string kServer = std::string(QUORBELIN_MCP_PACKAGES) + "/@modelcontextprotocol/server-everything/dist/index.js";
const Json kArguments{{"message", "hello"}};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double direct() {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i)
    if (!pool::call("everything", "echo", kArguments, [] { return false; }))
      throw std::runtime_error("the pool's call failed");
  return seconds_since(start);
}

double through_proxy(const stdfs::path& relay_file) {
  process::Command cmd(QUORBELIN_EXECUTABLE);
  cmd.append({"--mcp-proxy", relay_file.string(), "everything"});
  cmd.streams(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null);
  auto child = process::spawn(cmd);
  if (!child) throw std::runtime_error(child.error().message);
  process::LineReader lines(child->out.get());
  auto ask = [&](uint64_t id, std::string method, Json params) {
    Json message{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
    system::fs::write_all(child->in.get(), json::write(message) + "\n");
    while (auto line = lines.next()) {
      Json answer = Json::parse(*line, nullptr, false);
      if (answer.is_object() && answer.contains("id")) {
        if (!answer.contains("result")) throw std::runtime_error("the relay answered " + *line);
        return;
      }
    }
    throw std::runtime_error("the proxy ended");
  };
  ask(1, "initialize", {{"protocolVersion", "2025-06-18"}});
  auto start = std::chrono::steady_clock::now();
  for (uint64_t id = 2; id < 2 + kCalls; ++id) ask(id, "tools/call", {{"arguments", kArguments}, {"name", "echo"}});
  double taken = seconds_since(start);
  child->in.reset();
  child->wait_for(30s);
  return taken;
}

stdfs::path* relay_file = nullptr;

void BM_Relay(benchmark::State& state) {
  for (auto _ : state) {
    double plain = direct();
    double relayed = through_proxy(*relay_file);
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

  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  bench::Report report("bench_mcp_relay");
  report.beside("1,000 echo calls through --mcp-proxy, the relay and the pool", "ms", runs.of("BM_Relay", "relayed_ms"),
                "the same calls through pool::call", runs.of("BM_Relay", "direct_ms"), bench::Goal::at_most(2.0));
  return report.finish();
}
