// The bounded-waits check runs before every shell call of an agent whose plug-ins turn it on, so its
// cost is paid constantly. Two comparisons, each side by side in one run:
//
// - the helper `quorbelin --hook boundedWaits claude` from start to exit on a typical input, beside a
//   minimal C++ program (minimal_program.cpp); at most 2 times;
// - the check of a script of 1 MB of nested commands beside one of 100 KB; at most 12 times, so that
//   its time grows in step with the text.
//
// The program fails when a ratio is above its goal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "plugins/builtin/bounded_waits.h"
#include "report.h"
#include "system/process.h"

namespace {

using namespace quorbelin;
namespace process = system::process;

constexpr const char* kTypical =
    R"({"session_id":"s","cwd":"/home/me/project","hook_event_name":"PreToolUse","tool_name":"Bash",)"
    R"("tool_input":{"command":"cd web && npm run build 2>&1 | tail -20 && timeout 60 sh -c 'until curl -s localhost:5173; do sleep 1; done'","description":"Build and wait"}})";

double run_ms(process::Command command, const std::string& input) {
  auto start = std::chrono::steady_clock::now();
  auto out = process::run(command, {.input = input});
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!out || !out->status.success()) std::fprintf(stderr, "a run failed\n");
  return ms;
}

process::Command helper() {
  process::Command cmd(QUORBELIN_EXECUTABLE);
  cmd.append({"--hook", "boundedWaits", "claude"});
  return cmd;
}

// About `size` bytes of commands as agents write them, nested in substitutions, shell scripts and
// loops with time limits, none of them refused.
std::string nested_script(size_t size) {
  const std::string unit =
      "cd \"$(git rev-parse --show-toplevel)\" && for f in $(ls src | grep -v test); do echo \"$f: `wc -l < src/$f`\"; "
      "done; timeout 30 bash -c 'while ! nc -z localhost 8080; do sleep 1; done' && "
      "FOO=1 env -u HOME nice -n 5 make -j4 2>&1 | tee build.log; cat <<EOF > notes.txt\nbuilt $(date)\nEOF\n";
  std::string script;
  while (script.size() < size) script += unit;
  return script;
}

double check_ms(const std::string& script) {
  auto start = std::chrono::steady_clock::now();
  auto refusal = plugins::builtin::bounded_waits::script(script, false, 0);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (refusal) std::fprintf(stderr, "the script was refused\n");
  return ms;
}

void BM_HookHelper(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_ms(helper(), kTypical));
}
void BM_MinimalProgram(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_ms(process::Command(MINIMAL_PROGRAM), ""));
}
void BM_Script(benchmark::State& state) {
  std::string script = nested_script(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(check_ms(script));
}
BENCHMARK(BM_HookHelper)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_MinimalProgram)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_Script)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::vector<double> hook, minimal, large, small;
  for (int i = 0; i < 41; ++i) {
    hook.push_back(run_ms(helper(), kTypical));
    minimal.push_back(run_ms(process::Command(MINIMAL_PROGRAM), ""));
  }
  std::string small_script = nested_script(100'000), large_script = nested_script(1'000'000);
  for (int i = 0; i < 7; ++i) {
    small.push_back(check_ms(small_script));
    large.push_back(check_ms(large_script));
  }
  bench::Report report("bench_bounded_waits");
  report.beside("--hook boundedWaits start-to-exit", "ms", hook, "a minimal C++ program", minimal,
                bench::Goal::at_most(2.0));
  report.beside("check of 1 MB of nested commands", "ms", large, "of 100 KB", small, bench::Goal::at_most(12.0));
  return report.finish();
}
