// Taking a turn's checkpoint, side by side with the plain git it stands on: the repository's index
// copied to a scratch file (its modification time kept, as the checkpoint keeps it), then
// `git add -A && git write-tree` on that copy. The checkpoint adds the repository lookup, the
// filter-driver lookup and the ref update around the same two commands, and must stay within twice
// the plain run's time. Three repositories: 10,000 tracked files with 200 edited ones, once with the
// index written after every file and once with the index older than the edits, and 100 files with
// 2 edited ones, where the fixed cost of each git process weighs most. Both sides run in turns in
// the same process on the same repository; the program fails when a goal is missed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "git_repository.h"
#include "orchestration/changes/checkpoint.h"
#include "report.h"

namespace {
namespace stdfs = std::filesystem;
using namespace quorbelin;

constexpr std::string_view kThread = "0b7b1f0e-0c1e-4f51-9d4e-1f6f1c2b3a40";
constexpr std::string_view kMessage = "5e0f6c8a-1d2b-4c3d-8e9f-0a1b2c3d4e5f";
constexpr int kRuns = 5;

struct Case {
  const char* name;
  int files;
  int edited;
  bench::Timestamps times;
  int rounds;  // of each side, per run
};
const Case kCases[] = {
    {"capture, 10,000 files, index newer than every file", 10000, 200, bench::Timestamps::IndexNewer, 10},
    {"capture, 10,000 files, index older than the edits", 10000, 200, bench::Timestamps::IndexOlder, 10},
    {"capture, 100 files", 100, 2, bench::Timestamps::IndexNewer, 40},
};

bool failed = false;  // a capture took no checkpoint

// Each round runs the plain commands and then the checkpoint, timing each, so a busy moment of the
// machine weighs on both alike. One call of this function is one run.
void capture_beside_plain_git(benchmark::State& state, int which) {
  const Case& c = kCases[which];
  auto root = bench::tracked_repository(c.edited, 0, true, c.files, c.times);
  stdfs::path index = root / ".git" / "index";
  stdfs::path scratch = root / ".git" / "bench-scratch-index";
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double, std::milli> plain{}, capture{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    stdfs::copy_file(index, scratch, stdfs::copy_options::overwrite_existing);
    stdfs::last_write_time(scratch, stdfs::last_write_time(index));
    bench::run_git(root, {"add", "-A"}, scratch);
    bench::run_git(root, {"write-tree"}, scratch);
    stdfs::remove(scratch);
    auto t1 = Clock::now();
    orchestration::changes::checkpoint::capture(root, kThread, kMessage);
    auto t2 = Clock::now();
    plain += t1 - t0;
    capture += t2 - t1;
  }
  if (!stdfs::exists(root / ".git/refs/quorbelin/checkpoints" / kThread / kMessage)) {
    state.SkipWithError("no checkpoint");
    failed = true;
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain.count() / n;
  state.counters["capture_ms"] = capture.count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  // Registered here: each case has its own number of rounds per run.
  for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i)
    benchmark::RegisterBenchmark(kCases[i].name, capture_beside_plain_git, i)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(kCases[i].rounds)
        ->Repetitions(kRuns);
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, kRuns)) return 1;
  bench::Report report("bench_checkpoint");
  if (failed) report.failed("capture", "a capture took no checkpoint");
  for (const auto& c : kCases) {
    auto capture = runs.of(c.name, "capture_ms");
    if (capture.empty()) continue;  // a filter left it out
    report.beside(c.name, "ms", capture, "git add -A + write-tree", runs.of(c.name, "plain_ms"),
                  bench::Goal::at_most(2.0));
  }
  return report.finish();
}
