// Starting a child and collecting its exit through the process layer, side by side with the bare
// posix_spawn + waitpid it must stay close to (at most 1.5 times as long).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "report.h"
#include "system/process.h"
#include "system/scope.h"

extern char** environ;

namespace {
using namespace quorbelin::system;

void BM_PosixSpawnTrue(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    int status;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_PosixSpawnTrue)->UseRealTime();

void BM_ProcessSpawnTrue(benchmark::State& state) {
  process::Command cmd("/bin/true");
  for (auto _ : state) {
    auto child = process::spawn(cmd);
    if (!child) state.SkipWithError("spawn");
    benchmark::DoNotOptimize(child->wait());
  }
}
BENCHMARK(BM_ProcessSpawnTrue)->UseRealTime();

// What contained commands and agents pay: a looked-up program, environment changes, a new group,
// the out-of-memory step and captured output.
void BM_ProcessRunTrueContained(benchmark::State& state) {
  process::Command cmd("true");
  cmd.set_env("NO_COLOR", "1").new_process_group().before_exec(&scope::raise_oom_score);
  for (auto _ : state) {
    auto out = process::run(cmd);
    if (!out) state.SkipWithError("run");
    benchmark::DoNotOptimize(out->status);
  }
}
BENCHMARK(BM_ProcessRunTrueContained)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  namespace bench = quorbelin::bench;
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  auto us = [&](const char* name) {
    auto values = runs.of(name);  // in nanoseconds, the benchmarks' unit
    for (auto& v : values) v /= 1e3;
    return values;
  };
  bench::Report report("bench_process");
  report.beside("spawn and wait, the process layer", "µs", us("BM_ProcessSpawnTrue"), "posix_spawn + waitpid",
                us("BM_PosixSpawnTrue"), bench::Goal::at_most(1.5));
  report.beside("run a contained command", "µs", us("BM_ProcessRunTrueContained"), "posix_spawn + waitpid",
                us("BM_PosixSpawnTrue"));
  return report.finish();
}
