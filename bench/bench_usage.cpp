// The plan-usage code on its hot paths, each beside the least the same work could cost:
// - the backward scan of a 1 GiB Codex session file whose last report lies 10 KB before its end,
//   beside one 256 KiB pread and the parse of that line (goal: at most 2×);
// - the scan of 30 report-less session files of 32 MiB, beside reading them whole with read(2)
//   (goal: at most 1.3×);
// - live reports from 8 threads while a get waits on a slow fetch, beside the same reports with
//   no fetch going (goal: at most 1.5×: the cache's lock never spans a fetch).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "report.h"
#include "system/test_support.h"
#include "usage/fetch/cache.h"
#include "usage/fetch/codex.h"

namespace {

using namespace quorbelin;
namespace stdfs = std::filesystem;

const std::string kReport =
    R"({"timestamp":"2026-12-16T10:00:00Z","type":"event_msg","payload":{"type":"token_count","rate_limits":)"
    R"({"primary":{"used_percent":12.5,"window_minutes":300,"resets_at":1900000000},"plan_type":"plus"}}})";

std::string filler_line(size_t size) {
  std::string line = R"({"timestamp":"2026-12-16T09:00:00Z","payload":{"type":"message","text":")";
  line.append(size - line.size() - 4, 'w');
  return line + "\"}}\n";
}

// Writes `size` bytes of message lines, with `tail` appended at the end.
void write_session(const stdfs::path& path, uint64_t size, const std::string& tail) {
  std::ofstream out(path, std::ios::binary);
  const std::string line = filler_line(4096);
  for (uint64_t written = 0; written + line.size() + tail.size() <= size; written += line.size()) out << line;
  out << tail;
}

system::testing::TempDir& folder() {
  static system::testing::TempDir dir;
  return dir;
}

stdfs::path big_file() {
  static stdfs::path path = [] {
    auto p = folder() / "big.jsonl";
    std::string tail = kReport + "\n";
    while (tail.size() < 10'000) tail += filler_line(2000);
    write_session(p, uint64_t(1) << 30, tail);
    return p;
  }();
  return path;
}

const std::vector<stdfs::path>& plain_files() {
  static std::vector<stdfs::path> files = [] {
    std::vector<stdfs::path> out;
    for (int i = 0; i < 30; ++i) {
      out.push_back(folder() / fmt::format("plain{}.jsonl", i));
      write_session(out.back(), 32u << 20, "");
    }
    return out;
  }();
  return files;
}

void BM_LatestLimits_Big(benchmark::State& state) {
  auto path = big_file();
  for (auto _ : state) benchmark::DoNotOptimize(usage::codex::latest_limits(path));
}

void BM_OnePreadAndParse(benchmark::State& state) {
  auto path = big_file();
  std::string buffer(262'144, '\0');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    off_t size = ::lseek(fd, 0, SEEK_END);
    benchmark::DoNotOptimize(::pread(fd, buffer.data(), buffer.size(), size - off_t(buffer.size())));
    ::close(fd);
    benchmark::DoNotOptimize(json::parse(kReport));
  }
}

// The files are written before the first timed pass, so no pass counts their writing.
void BM_LatestLimits_Plain(benchmark::State& state) {
  const auto& files = plain_files();
  for (auto _ : state)
    for (const auto& path : files) benchmark::DoNotOptimize(usage::codex::latest_limits(path));
}

void BM_ReadWhole_Plain(benchmark::State& state) {
  const auto& files = plain_files();
  std::string buffer(1 << 20, '\0');
  for (auto _ : state)
    for (const auto& path : files) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
      ::close(fd);
    }
}

// 8 threads each reporting 2,000 times; with `slow`, a get waits on a fetch the whole time.
void reports(benchmark::State& state, bool slow) {
  for (auto _ : state) {
    std::atomic<bool> fetching = false;
    std::atomic<bool> release = false;
    usage::Fetchers fetchers;
    fetchers.codex = [&](usage::ProviderUsage base) -> usage::Fetched {
      fetching = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return base;
    };
    usage::UsageCache cache(fetchers);
    std::thread getter;
    if (slow) {
      // The reports start only once the get is inside its fetch.
      getter = std::thread([&] { cache.get(provider::types::AgentKind::Codex, true); });
      while (!fetching) std::this_thread::yield();
    }
    auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i)
          cache.record(provider::types::AgentKind::Codex, {{fmt::format("w{}", t), double(i), std::nullopt}});
      });
    for (auto& thread : threads) thread.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    release = true;
    if (getter.joinable()) getter.join();
  }
}
void BM_Record_WhileFetching(benchmark::State& state) { reports(state, true); }
void BM_Record_Alone(benchmark::State& state) { reports(state, false); }

}  // namespace

BENCHMARK(BM_LatestLimits_Big)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OnePreadAndParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LatestLimits_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWhole_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Record_WhileFetching)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Record_Alone)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  quorbelin::bench::Runs runs;
  if (!quorbelin::bench::run_interleaved(argc, argv, runs, 5)) return 1;
  quorbelin::bench::Report report("bench_usage");
  report.beside("last report of a 1 GiB session file", "µs", runs.of("BM_LatestLimits_Big"),
                "one 256 KiB pread and the parse of the line", runs.of("BM_OnePreadAndParse"),
                quorbelin::bench::Goal::at_most(2.0));
  report.beside("30 report-less session files of 32 MiB", "ms", runs.of("BM_LatestLimits_Plain"),
                "reading them with read(2)", runs.of("BM_ReadWhole_Plain"), quorbelin::bench::Goal::at_most(1.3));
  report.beside("16,000 live reports from 8 threads while a get fetches", "ms", runs.of("BM_Record_WhileFetching"),
                "the same with no fetch going", runs.of("BM_Record_Alone"), quorbelin::bench::Goal::at_most(1.5));
  return report.finish();
}
