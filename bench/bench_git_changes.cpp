// The changed-files list of the working-tree view on a repository of 10,000 tracked files with 200
// changed ones, side by side with a plain `git status --porcelain` on the same repository. The
// view runs status and one numstat diff, and counts untracked lines from its cache: it must stay
// within 3 times the plain status.
//
// Shapes (arguments): edited tracked files, new untracked files, and whether the objects are packed
// as in a cloned repository (1) or loose as right after a commit (0). The numstat diff reads each
// edited file's old content from the object store, which costs more with loose objects.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "git_repository.h"
#include "report.h"
#include "system/host.h"
#include "system/process.h"
#include "workspace/git.h"

namespace {
namespace stdfs = std::filesystem;
using namespace quorbelin;

// CPU time of finished children, in milliseconds: on a busy machine a steadier measure than wall time.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_GitChanges(benchmark::State& state) {
  auto root = bench::tracked_repository(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  double cpu = children_cpu_ms();
  for (auto _ : state) {
    auto changes = workspace::git::git_changes(root);
    if (!changes || changes->size() != static_cast<size_t>(state.range(0) + state.range(1)))
      state.SkipWithError("unexpected changes");
    benchmark::DoNotOptimize(changes);
  }
  state.counters["git_cpu_ms"] = benchmark::Counter((children_cpu_ms() - cpu) / static_cast<double>(state.iterations()));
}

void BM_PlainGitStatus(benchmark::State& state) {
  auto root = bench::tracked_repository(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  auto cmd = system::host::host_command("git").append({"status", "--porcelain"}).dir(root);
  double cpu = children_cpu_ms();
  for (auto _ : state) {
    auto out = system::process::run(cmd);
    if (!out || !out->status.success()) state.SkipWithError("git status");
    benchmark::DoNotOptimize(out);
  }
  state.counters["git_cpu_ms"] = benchmark::Counter((children_cpu_ms() - cpu) / static_cast<double>(state.iterations()));
}

// 200 edited tracked files, packed and loose; then 100 edited and 100 new ones (line counts served
// from the cache).
BENCHMARK(BM_PlainGitStatus)->Args({200, 0, 1})->Args({200, 0, 0})->Args({100, 100, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitChanges)->Args({200, 0, 1})->Args({200, 0, 0})->Args({100, 100, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  bench::Report report("bench_git_changes");
  for (const char* shape : {"200/0/1", "200/0/0", "100/100/1"}) {
    std::string name = std::string("changed files (edited/new/packed ") + shape + ")";
    report.beside(name, "ms", runs.of(std::string("BM_GitChanges/") + shape), "git status --porcelain",
                  runs.of(std::string("BM_PlainGitStatus/") + shape), bench::Goal::at_most(3.0));
  }
  return report.finish();
}
