// The permission-hook helper runs before every tool call of every agent, so its cost is paid
// constantly. Two comparisons, each side by side in one run so that both see the same machine:
//
// - the relay's share: the helper on a guarded call (start, relay round trip with a handler that
//   answers at once, printed answer) beside the same helper on an input it need not check; the
//   relay may add at most 50%;
// - the helper's start-to-exit beside a minimal C++ program (minimal_program.cpp); at most 3 times.
//
// The program fails when a ratio is above its goal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "permissions/hook/hook.h"
#include "provider/mcp/relay.h"
#include "report.h"
#include "system/process.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;
namespace relay = provider::mcp::relay;
namespace process = system::process;

constexpr const char* kGuarded = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";
constexpr const char* kUnguarded = R"({"tool_name":"TodoWrite","tool_input":{}})";

std::string g_variable;

double run_ms(process::Command command, const std::string& input) {
  auto start = std::chrono::steady_clock::now();
  auto out = process::run(command, {.input = input});
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!out || !out->status.success()) std::fprintf(stderr, "a run failed\n");
  return ms;
}

process::Command helper() {
  process::Command cmd(QUORBELIN_EXECUTABLE);
  cmd.append({"--permission-hook", "claude"}).set_env("QUORBELIN_PERMISSION_HOOK", g_variable);
  return cmd;
}

void BM_HookGuarded(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_ms(helper(), kGuarded));
}
void BM_HookUnguarded(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_ms(helper(), kUnguarded));
}
void BM_MinimalProgram(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_ms(process::Command(MINIMAL_PROGRAM), ""));
}
BENCHMARK(BM_HookGuarded)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_HookUnguarded)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_MinimalProgram)->Unit(benchmark::kMillisecond)->Iterations(40);

// Runs taken in turns, in milliseconds.
struct Turns {
  std::vector<double> guarded, unguarded, minimal;
};
Turns in_turns(int runs) {
  Turns t;
  for (int i = 0; i < runs; ++i) {
    t.guarded.push_back(run_ms(helper(), kGuarded));
    t.unguarded.push_back(run_ms(helper(), kUnguarded));
    t.minimal.push_back(run_ms(process::Command(MINIMAL_PROGRAM), ""));
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  system::testing::TempDir state;
  relay::set_hook_handler([](const Json&) { return Json::object(); });
  relay::start(state.path());
  if (!relay::wait_ready(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  auto hook = permissions::hook::env(provider::types::AgentKind::Claude, "bench", state.path().string());
  g_variable = hook.vars.at(0).second;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Turns t = in_turns(41);
  bench::Report report("bench_hook_helper");
  report.beside("relay round trip: the helper on a guarded call", "ms", t.guarded,
                "the helper on an unchecked call", t.unguarded, bench::Goal::at_most(1.5));
  report.beside("helper start-to-exit", "ms", t.unguarded, "a minimal C++ program", t.minimal,
                bench::Goal::at_most(3.0));
  return report.finish();
}
