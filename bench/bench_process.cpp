// Starting a child and collecting its exit through the process layer, side by side with the bare
// posix_spawn + waitpid it must stay close to (at most 1.5 times as long).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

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

BENCHMARK_MAIN();
