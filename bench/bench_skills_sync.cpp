// Bringing an agent's copies of the skills up to date when nothing changed: it runs before every
// Claude Code, Codex and OpenCode turn, so it should cost little more than reading each file and
// its copy once, and must write nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "report.h"
#include "settings/settings.h"
#include "skills/skills.h"
#include "system/dirs.h"
#include "system/test_support.h"

namespace {
namespace stdfs = std::filesystem;
using namespace quorbelin;

constexpr int kRuns = 5;
constexpr int kSkills = 50;
constexpr int kFiles = 20;  // per skill, SKILL.md among them

// Set in any repetition and never cleared, so one rewritten copy is enough for main to report the
// failure.
bool rewritten = false;  // a copy's modification time moved

// A file that cannot be opened reads as empty, so a missing copy counts as different from its
// non-empty source instead of stopping the run.
std::string read_whole(const stdfs::path& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
  }
  return bytes;
}

// The floor: every source file and its copy read once and compared.
size_t read_both(const stdfs::path& skills, const stdfs::path& copies) {
  size_t same = 0;
  // The path relative to the skills folder finds the copy, so the copies must keep the same tree.
  // The count is returned to give the caller a result that depends on every read.
  for (const auto& entry : stdfs::recursive_directory_iterator(skills))
    if (entry.is_regular_file()) same += read_whole(entry.path()) == read_whole(copies / stdfs::relative(entry.path(), skills));
  return same;
}

void sync_beside_reading(benchmark::State& state) {
  system::testing::TempDir dir;
  system::dirs::init({.config = dir / "config", .data = dir / "data", .cache = dir / "cache", .state = dir / "state",
                      .logs = dir / "logs"});
  stdfs::path skills = dir / "skills";
  for (int s = 0; s < kSkills; ++s) {
    stdfs::path folder = skills / ("skill-" + std::to_string(s));
    system::testing::write_file(folder / "SKILL.md", "---\nname: skill-" + std::to_string(s) + "\n---\nDo it.\n");
    // Counting starts at 1 because SKILL.md is the first of the twenty. Dividing by 5 spreads the
    // rest over part0 to part3, and sizes run from 2,037 to 2,703 bytes: file 11 lands in part2
    // with 2,407 bytes of 'l'.
    for (int f = 1; f < kFiles; ++f)
      system::testing::write_file(folder / ("part" + std::to_string(f / 5)) / ("file-" + std::to_string(f) + ".md"),
                                  std::string(2000 + 37 * f, static_cast<char>('a' + f % 26)));
  }
  settings::Settings settings;
  settings.skills_dir = skills.string();
  // This untimed sync creates the copies, so the timed ones below find nothing changed.
  auto launch = skills::sync(settings, "codex");
  if (!launch) return state.SkipWithError("the first sync failed");
  stdfs::path copies = *launch / "skills";
  stdfs::path probe = copies / "skill-7/part2/file-11.md";
  auto before = stdfs::last_write_time(probe);

  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double, std::milli> plain{}, sync{};
  // Both halves are timed in the same iteration, so a change in the machine's load touches both.
  // Reading goes first, which leaves the files in the page cache for the sync.
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(read_both(skills, copies));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(skills::sync(settings, "codex"));
    auto t2 = Clock::now();
    plain += t1 - t0;
    sync += t2 - t1;
  }
  if (stdfs::last_write_time(probe) != before) rewritten = true;
  // The counters are means per iteration. The benchmark's own time covers both halves together, so
  // main reports these instead.
  auto n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain.count() / n;
  state.counters["sync_ms"] = sync.count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("sync, 50 unchanged skills of 20 files", sync_beside_reading)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(20)
      ->Repetitions(kRuns);
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, kRuns)) return 1;
  bench::Report report("bench_skills_sync");
  if (rewritten) report.failed("sync", "an unchanged copy was written again");
  // The name must match the registered one exactly, and the counters those set above. With 10 ms
  // of plain reading, the goal allows the sync 15 ms.
  report.beside("sync, 50 unchanged skills of 20 files", "ms", runs.of("sync, 50 unchanged skills of 20 files", "sync_ms"),
                "reading every file and its copy", runs.of("sync, 50 unchanged skills of 20 files", "plain_ms"),
                bench::Goal::at_most(1.5));
  return report.finish();
}
