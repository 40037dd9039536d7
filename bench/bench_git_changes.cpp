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

#include "system/host.h"
#include "system/process.h"
#include "workspace/git.h"

namespace {
namespace stdfs = std::filesystem;
using namespace quorbelin;

void run_or_die(const stdfs::path& dir, std::initializer_list<std::string_view> args) {
  auto out = system::process::run(system::process::Command("git").append(args).dir(dir));
  if (!out || !out->status.success()) {
    fprintf(stderr, "git failed: %s\n", out ? out->err.c_str() : out.error().message.c_str());
    std::exit(1);
  }
}

void write(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// 100 folders of 100 files of 20 lines, committed; then `modified` of them edited and `untracked`
// new files beside them. Made once per shape, removed at exit.
stdfs::path repository(int modified, int untracked, bool packed) {
  // A HOME of its own keeps the person's git configuration out of the measurement.
  static struct Home {
    std::string path = (stdfs::temp_directory_path() / "bench-git-home-XXXXXX").native();
    Home() {
      if (!::mkdtemp(path.data())) std::exit(1);
      ::setenv("HOME", path.c_str(), 1);
      ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    }
    ~Home() {
      std::error_code ec;
      stdfs::remove_all(path, ec);
    }
  } home;
  stdfs::path root = stdfs::path(home.path) / ("repo-" + std::to_string(modified) + "-" + std::to_string(untracked) + (packed ? "-packed" : "-loose"));
  if (stdfs::exists(root)) return root;
  std::string body;
  for (int line = 0; line < 20; ++line) body += "line " + std::to_string(line) + " of a tracked source file\n";
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 100; ++f) write(root / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt"), body);
  run_or_die(root, {"init", "-q", "-b", "main"});
  run_or_die(root, {"add", "-A"});
  run_or_die(root, {"-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "tracked"});
  if (packed) run_or_die(root, {"gc", "-q"});
  for (int i = 0; i < modified; ++i)
    write(root / ("dir" + std::to_string(i % 100)) / ("file" + std::to_string(i / 100) + ".txt"), body + "added line\n");
  for (int i = 0; i < untracked; ++i) write(root / "new" / ("file" + std::to_string(i) + ".txt"), body);
  run_or_die(root, {"status", "--porcelain"});  // settle the index once, as a person's own git would
  return root;
}

// CPU time of finished children, in milliseconds: on a busy machine a steadier measure than wall time.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_GitChanges(benchmark::State& state) {
  auto root = repository(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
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
  auto root = repository(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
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

BENCHMARK_MAIN();
