// The built-in agent's search tools and its web page reader, each beside a baseline in the same run:
//
// - `grep` over a git repository of 10,000 source-like files (1 to 20 KB each) beside a build folder
//   of another 10,000 that .gitignore leaves out, once for a pattern that matches about 100 lines
//   and once for one that matches none, beside `rg -j1 --no-config` with the same pattern on the
//   same tree (ripgrep searches on one thread, as the tool does): at most 2×.
// - `glob` "**/*.ts" beside `rg -j1 --no-config --files -g '*.ts'`: at most 2×.
// - The HTML-to-text scan of 300,000 bytes of hostile markup ("<" without ">", thousands of
//   references) beside 300,000 bytes of plain paragraphs: at most 3×, so the scan stays linear.
//
// - Reading (the first lines and the count of the rest) and searching a 256 MiB text file: the
//   process's peak resident memory grows by less than 64 MiB for either.
//
// The tree is written once per program and searched first untimed, so every figure is taken with
// warm caches.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <random>
#include <string>

#include "git_repository.h"
#include "harness/tools/files.h"
#include "harness/tools/search.h"
#include "harness/tools/web.h"
#include "report.h"
#include "system/host.h"
#include "system/process.h"
#include "system/test_support.h"

namespace {
namespace stdfs = std::filesystem;
using namespace quorbelin;
namespace search = harness::tools::search;

constexpr int kFiles = 10'000;
constexpr int kMatchingLines = 100;
constexpr const char* kMatch = "needle_[0-9]+_marker";
constexpr const char* kNone = "absent_[0-9]+_marker";
constexpr const char* kExtensions[] = {".ts", ".cpp", ".py", ".rs", ".go"};

// A line of made-up source code, 20 to 80 characters.
std::string source_line(std::mt19937& random) {
  static const char* words[] = {"const", "value", "return", "if", "else", "for", "item", "count", "result",
                                "let", "function", "self", "data", "index", "=", "+", "(", ")", "{", "}"};
  std::string line(static_cast<size_t>(random() % 4) * 2, ' ');
  size_t length = 20 + random() % 60;
  while (line.size() < length) {
    line += words[random() % std::size(words)];
    line += ' ';
  }
  return line;
}

// Files of 1 to 20 KB in folders of 100 under `folder`; every `marked`-th line asked for by the
// caller's counter holds the matching word.
void write_tree(const stdfs::path& folder, std::mt19937& random, int& marks_left) {
  for (int i = 0; i < kFiles; ++i) {
    std::string text;
    size_t size = 1024 + random() % (19 * 1024);
    while (text.size() < size) {
      if (marks_left > 0 && random() % 2000 == 0) {
        text += "  // needle_" + std::to_string(marks_left) + "_marker here\n";
        --marks_left;
        continue;
      }
      text += source_line(random) + '\n';
    }
    auto path = folder / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + kExtensions[i % 5]);
    bench::write_file(path, text);
  }
}

// The repository, made once: sources, a build folder that .gitignore leaves out, nothing committed.
const stdfs::path& repository() {
  static const stdfs::path root = [] {
    static system::testing::TempDir temp;
    stdfs::path dir = temp / "repo";
    stdfs::create_directories(dir);
    bench::run_git(dir, {"init", "-q"});
    bench::write_file(dir / ".gitignore", "/build/\n");
    std::mt19937 random(7);
    int marks = kMatchingLines;
    write_tree(dir / "src", random, marks);
    int no_marks = 0;
    write_tree(dir / "build", random, no_marks);
    return dir;
  }();
  return root;
}

// Runs ripgrep on the repository; false when it did not run.
bool ripgrep(std::initializer_list<std::string_view> args) {
  auto cmd = system::host::host_command("rg").append({"-j1", "--no-config"}).append(args).dir(repository());
  auto out = system::process::run(cmd);
  // 1 is ripgrep's "nothing found".
  return out && (out->status.success() || out->status.code() == 1);
}

void BM_Grep(benchmark::State& state) {
  const char* pattern = state.range(0) ? kMatch : kNone;
  const auto& root = repository();
  for (auto _ : state) {
    auto found = search::grep(pattern, root, std::nullopt, false, root);
    if (!found) state.SkipWithError(found.error().c_str());
    benchmark::DoNotOptimize(found);
  }
}

void BM_RipgrepSearch(benchmark::State& state) {
  const char* pattern = state.range(0) ? kMatch : kNone;
  for (auto _ : state)
    if (!ripgrep({pattern, "."})) state.SkipWithError("rg did not run");
}

void BM_Glob(benchmark::State& state) {
  const auto& root = repository();
  for (auto _ : state) {
    auto found = search::glob("**/*.ts", root, root);
    if (!found) state.SkipWithError(found.error().c_str());
    benchmark::DoNotOptimize(found);
  }
}

void BM_RipgrepFiles(benchmark::State& state) {
  for (auto _ : state)
    if (!ripgrep({"--files", "-g", "*.ts"})) state.SkipWithError("rg did not run");
}

constexpr size_t kPage = 300'000;

// Thousands of tags and references, then "<" after "<" that no ">" ever closes.
std::string hostile_page() {
  std::string page;
  while (page.size() < kPage * 2 / 3) page += "<b>&amp;lt;&lt;x&gt;&#39;&nbsp;&quot;</b><p <i>&&;&#;\n";
  while (page.size() < kPage) page += "a<b <script <style x<";
  page.resize(kPage);
  return page;
}

std::string plain_page() {
  std::string page;
  while (page.size() < kPage) page += "<p>A paragraph of plain words, as an article has them.</p>\n";
  page.resize(kPage);
  return page;
}

void BM_HtmlText(benchmark::State& state) {
  const std::string page = state.range(0) ? hostile_page() : plain_page();
  for (auto _ : state) benchmark::DoNotOptimize(harness::tools::web::html_to_text(page));
}

// Each figure is the best of a few calls, repeated; both sides warm their caches first.
BENCHMARK(BM_RipgrepSearch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Grep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RipgrepFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Glob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HtmlText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
double status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  return 0;
}

// How much the peak resident memory grows, in MiB, while `work` runs: the peak is set back to
// what is resident now first (writing 5 to clear_refs).
template <typename Work>
double peak_growth_mib(Work work) {
  std::ofstream("/proc/self/clear_refs") << "5";
  double before = status_kib("VmRSS");
  work();
  return (status_kib("VmHWM") - before) / 1024.0;
}

void measure_huge_file(bench::Report& report) {
  system::testing::TempDir temp;
  auto path = temp / "huge.log";
  {
    std::ofstream out(path, std::ios::binary);
    std::string line = "2026-12-16 12:00:00 INFO a line of a long log as services write them, one after another\n";
    for (size_t written = 0; written < (256u << 20); written += line.size()) out << line;
    out << "the needle at the very end\n";
  }
  std::vector<double> read_growth, search_growth;
  for (int run = 0; run < 3; ++run) {
    read_growth.push_back(peak_growth_mib([&] {
      auto shown = harness::tools::files::read_file(path, 0, 2000);
      if (!shown) std::printf("read_file: %s\n", shown.error().c_str());
    }));
    search_growth.push_back(peak_growth_mib([&] {
      auto found = search::grep("needle", path, std::nullopt, false, temp.path());
      if (!found || found->find("needle") == std::string::npos) std::printf("grep found nothing\n");
    }));
  }
  report.figure("read_file of a 256 MiB file, peak memory growth", "MiB", read_growth, bench::Goal::at_most(64));
  report.figure("grep of a 256 MiB file, peak memory growth", "MiB", search_growth, bench::Goal::at_most(64));
}

}  // namespace

int main(int argc, char** argv) {
  if (!ripgrep({"--version"})) {
    std::printf("bench_file_tools: not measured, ripgrep (rg) is not installed\n");
    return 1;
  }
  // Warm the page cache for both sides before anything is timed.
  (void)search::grep(kNone, repository(), std::nullopt, false, repository());
  (void)ripgrep({kNone, "."});
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  bench::Report report("bench_file_tools");
  report.beside("grep, about 100 matching lines", "ms", runs.of("BM_Grep/1"), "rg -j1", runs.of("BM_RipgrepSearch/1"),
                bench::Goal::at_most(2.0));
  report.beside("grep, no match", "ms", runs.of("BM_Grep/0"), "rg -j1", runs.of("BM_RipgrepSearch/0"),
                bench::Goal::at_most(2.0));
  report.beside("glob **/*.ts", "ms", runs.of("BM_Glob"), "rg -j1 --files -g '*.ts'", runs.of("BM_RipgrepFiles"),
                bench::Goal::at_most(2.0));
  report.beside("HTML to text, 300,000 bytes of hostile markup", "ms", runs.of("BM_HtmlText/1"),
                "300,000 bytes of plain paragraphs", runs.of("BM_HtmlText/0"), bench::Goal::at_most(3.0));
  measure_huge_file(report);
  return report.finish();
}
