// How much the built-in agent's bridge process adds to each streamed delta. The fake model service
// streams a reply of 20,000 one-word text deltas; two programs read it in turns, each writing one
// line per delta to its standard output, which this benchmark reads:
//
// - the real `quorbelin --api-bridge`, given a turn request line on its standard input: its reader
//   thread, the bounded channel, the per-line step and one "api.text" event line per delta, timed
//   from its start until the last "api.text" line reaches this end of the pipe;
// - the floor: a bare libcurl program (api_stream_bare) that posts the same request, splits the
//   stream into its data payloads and writes each as a line, timed from its start to its end.
//
// Goal: at most 2× the bare read per delta (median of the runs). The overhead per delta in µs is
// printed beside it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake/model_service.h"
#include "report.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;

constexpr size_t kDeltas = 20000;
constexpr int kRuns = 9;

constexpr char kBody[] =
    R"({"model":"fake-model","messages":[{"content":"","role":"system"},{"content":"Go.","role":"user"}],)"
    R"("stream":true,"stream_options":{"include_usage":true}})";

// Starts `args` with its standard input and output on pipes (standard error to /dev/null), writes
// `input` and closes it, then reads the output until `enough` says so for a line or the output
// ends; the milliseconds from the start to then, or -1 when it never got there.
double run_ms(const std::vector<std::string>& args, const std::string& input,
              const std::function<bool(std::string_view)>& enough) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  std::string_view rest = input;
  while (!rest.empty()) {
    ssize_t n = ::write(in[1], rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(in[1]);
  double ms = -1;
  std::string pending;
  char buffer[65536];
  bool done = false;
  while (!done) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; !done && (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
      done = enough(std::string_view(pending).substr(from, nl - from));
    pending.erase(0, from);
  }
  auto end = std::chrono::steady_clock::now();
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (done) ms = std::chrono::duration<double, std::milli>(end - start).count();
  return ms;
}

struct Bench {
  fake_model::Service service;
  system::testing::TempDir dir;

  double bridge_ms() {
    service.push(fake_model::Api::Chat, fake_model::Reply::words(kDeltas));
    nlohmann::json request = {
        {"apiKey", nullptr}, {"baseUrl", service.url() + "/v1"}, {"headers", nlohmann::json::object()},
        {"model", "fake-model"}, {"provider", "Fake"}, {"preset", "custom"}, {"systemPrompt", ""},
        {"root", dir.path().string()}, {"sessionsDir", (dir / "sessions").string()}, {"sessionId", nullptr},
        {"text", "Go."}, {"images", nlohmann::json::array()}, {"imagesOk", true}, {"vision", nullptr},
        {"mode", "supervised"}, {"plan", false}, {"effort", nullptr}, {"compactWindow", 0},
        {"instructions", nullptr}, {"command", nullptr}, {"mcpTools", nlohmann::json::array()},
        {"hooks", nlohmann::json::array()}};
    size_t texts = 0;
    return run_ms({QUORBELIN_EXECUTABLE, "--api-bridge"}, request.dump() + "\n", [&](std::string_view line) {
      if (line.find("\"type\":\"api.text\"") != std::string_view::npos) ++texts;
      return texts == kDeltas;
    });
  }

  double bare_ms() {
    service.push(fake_model::Api::Chat, fake_model::Reply::words(kDeltas));
    size_t lines = 0;
    double ms = run_ms({BARE_EXECUTABLE, service.url() + "/v1/chat/completions", kBody}, "",
                       [&](std::string_view) { return ++lines == kDeltas; });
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
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Bench bench;
  g_bench = &bench;
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 1)) return 2;

  bench::Report report("bench_api_bridge");
  std::vector<double> sent, bare, overhead;
  for (int i = 0; i < kRuns; ++i) {
    double s = bench.bridge_ms();
    double b = bench.bare_ms();
    if (s < 0 || b < 0) {
      report.failed("per delta through the bridge", s < 0 ? "the bridge never showed every delta" : "the bare read failed");
      return report.finish();
    }
    sent.push_back(s * 1000 / kDeltas);
    bare.push_back(b * 1000 / kDeltas);
    overhead.push_back((s - b) * 1000 / kDeltas);
  }
  report.beside("per delta through quorbelin --api-bridge, 20,000 deltas", "µs", sent,
                "bare libcurl program reading the same stream", bare, bench::Goal::at_most(2.0));
  report.figure("overhead per delta (bridge less bare)", "µs", overhead);
  return report.finish();
}
