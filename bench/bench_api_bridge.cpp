// How much the built-in agent's bridge adds to each streamed delta. The fake model service streams
// a reply of 20,000 one-word text deltas; two readers take it in turns, each a process of its own
// whose standard output this program reads through a pipe:
//
// - the real executable as `quorbelin --api-bridge`, given a turn request for the fake service,
//   until its "api.text" line of the last word arrives;
// - the floor: a bare libcurl program (bench_api_bridge_bare.cpp) that splits the same stream into
//   its data payloads and writes each as a line, until the payload with the last word arrives.
//
// Both times run from the start of the process, so the bridge's start-up and its request set-up
// count against it. Goal: at most 2× the bare read per delta (median of the runs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake/model_service.h"
#include "report.h"
#include "system/process.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;
namespace process = system::process;

constexpr size_t kDeltas = 20000;
constexpr int kRuns = 7;

fake_model::Reply long_reply() {
  fake_model::Reply reply;
  for (size_t i = 0; i + 1 < kDeltas; ++i) reply.text.push_back("word ");
  reply.text.push_back("zzend");
  return reply;
}

// Reads the child's output until `marker` shows; the milliseconds since `start`, or -1.
double read_until(process::Child& child, const std::string& marker, std::chrono::steady_clock::time_point start) {
  std::string seen;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(child.out.get(), buffer, sizeof buffer);
    if (n <= 0) return -1;
    // Only the tail can hold a marker that began in an earlier read.
    size_t from = seen.size() > marker.size() ? seen.size() - marker.size() : 0;
    seen.append(buffer, static_cast<size_t>(n));
    if (seen.find(marker, from) != std::string::npos)
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (seen.size() > (1 << 20)) seen.erase(0, seen.size() - marker.size());
  }
}

struct Bench {
  fake_model::Service service;
  system::testing::TempDir folder;
  fake_model::Reply reply = long_reply();

  double bridge_ms() {
    service.push(fake_model::Api::Chat, reply);
    Json request = {{"baseUrl", service.url() + "/v1"}, {"model", "fake-model"}, {"provider", "Fake"},
                    {"root", folder.path().string()}, {"sessionsDir", (folder.path() / "sessions").string()},
                    {"text", "Go."}, {"imagesOk", true}, {"mode", "full-access"}, {"plan", false}};
    process::Command command(QUORBELIN_EXECUTABLE);
    command.arg("--api-bridge");
    command.streams(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null);
    auto start = std::chrono::steady_clock::now();
    auto child = process::spawn(command);
    if (!child) return -1;
    std::string line = json::write(request) + "\n";
    if (::write(child->in.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
    double ms = read_until(*child, "{\"delta\":\"zzend\",\"type\":\"api.text\"}", start);
    child->in.reset();
    child->kill();
    child->wait();
    return ms;
  }

  double bare_ms() {
    service.push(fake_model::Api::Chat, reply);
    std::string body = R"({"model":"fake-model","messages":[{"content":"Go.","role":"user"}],"stream":true,)"
                       R"("stream_options":{"include_usage":true}})";
    process::Command command(BARE_EXECUTABLE);
    command.append({service.url() + "/v1/chat/completions", body});
    command.streams(process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null);
    auto start = std::chrono::steady_clock::now();
    auto child = process::spawn(command);
    if (!child) return -1;
    double ms = read_until(*child, "\"content\":\"zzend\"", start);
    child->wait();
    return ms;
  }
};

Bench* g_bench = nullptr;

void BM_Bridge(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_bench->bridge_ms());
}
void BM_BareRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_bench->bare_ms());
}
BENCHMARK(BM_Bridge)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  g_bench = &bench;
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 1)) return 2;

  bench::Report report("bench_api_bridge");
  std::vector<double> bridge, bare, overhead;
  for (int i = 0; i < kRuns; ++i) {
    double b = bench.bridge_ms();
    double f = bench.bare_ms();
    if (b < 0 || f < 0) {
      report.failed("per delta through the bridge", b < 0 ? "the bridge gave no last delta" : "the bare read failed");
      return report.finish();
    }
    bridge.push_back(b * 1000 / kDeltas);
    bare.push_back(f * 1000 / kDeltas);
    overhead.push_back((b - f) * 1000 / kDeltas);
  }
  report.beside("per delta, quorbelin --api-bridge, 20,000 deltas", "µs", bridge, "bare libcurl read of the same stream",
                bare, bench::Goal::at_most(2.0));
  report.figure("overhead per delta (bridge less bare)", "µs", overhead);
  return report.finish();
}
