// The log viewer and the export on logs of realistic size: the first read of a 100 MB log must
// cost about one page (1 MiB) of I/O whatever the file's size, a follow-up read only what was added,
// and the export of ten launch folders must hold one file in memory at a time: its peak resident
// size, reported beside the logs' total size, stays near twice the largest file (its bytes and
// their scrubbed copy).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "logging/export.h"
#include "logging/files.h"
#include "logging/read.h"
#include "report.h"

namespace {

namespace fs = std::filesystem;
namespace files = quorbelin::logging::files;

constexpr size_t kLogSize = 100 << 20;

void write_log(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (size_t written = 0, i = 0; written < size; written += line.size(), ++i) {
    line = fmt::format("2024-06-10 06:13:20.000 [debug] [pid 4242] out: line {} of the agent's output\n", i);
    out << line;
  }
}

// One logs folder for the whole program: the launch folder is fixed once per process.
const fs::path& logs() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "quorbelin-bench-XXXXXX").string();
    fs::path logs = mkdtemp(pattern.data());
    const fs::path& launch = files::session_dir(logs);
    write_log(launch / "agents.log", kLogSize);
    for (int i = 1; i <= 9; ++i) {
      fs::path older = logs / fmt::format("20240101T0000{:02}", i);
      fs::create_directories(older);
      for (const char* name : {"agents.log", "main.log", "window.log", "agent-claude.log"})
        write_log(older / name, 5 << 20);
    }
    return logs;
  }();
  return folder;
}

void FirstReadOfA100MBLog(benchmark::State& state) {
  logs();
  for (auto _ : state) {
    auto chunk = files::read("agents.log", 0);
    benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(files::kPage));
}
BENCHMARK(FirstReadOfA100MBLog)->Unit(benchmark::kMillisecond);

void FollowUpReadOfNothingNew(benchmark::State& state) {
  logs();
  auto first = files::read("agents.log", 0);
  for (auto _ : state) {
    auto chunk = files::read("agents.log", first->offset, first->file);
    benchmark::DoNotOptimize(chunk);
  }
}
BENCHMARK(FollowUpReadOfNothingNew)->Unit(benchmark::kMicrosecond);

void ExportOfTenLaunches(benchmark::State& state) {
  const fs::path& folder = logs();
  fs::path target = folder.parent_path() / (folder.filename().string() + ".zip");
  for (auto _ : state) {
    auto written = files::export_logs(target, nlohmann::ordered_json::object());
    if (!written) state.SkipWithError(written.error().c_str());
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["logs_mb"] = static_cast<double>(kLogSize + 9 * 4 * (5 << 20)) / (1 << 20);
  fs::remove(target);
}
BENCHMARK(ExportOfTenLaunches)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  quorbelin::bench::Runs runs;
  if (!quorbelin::bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  quorbelin::bench::Report report("bench_diagnostics");
  report.figure("first read of a 100 MB log", "ms", runs.of("FirstReadOfA100MBLog"));
  report.figure("follow-up read, nothing new", "µs", runs.of("FollowUpReadOfNothingNew"));
  report.figure("export of ten launches", "s", runs.of("ExportOfTenLaunches"));
  report.figure("export of ten launches, peak resident memory", "MiB",
                runs.of("ExportOfTenLaunches", "peak_rss_mb"));
  std::error_code ec;
  fs::remove_all(logs(), ec);
  return report.finish();
}
