// The secret scrubber on a realistic mixed log, line by line as the log writers call it, and on
// single texts of about 1 MB built to make a backtracking matcher slow: compare those with
// "Ordinary", 1 MB of the mixed log as one text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "logging/core/scrub.h"
#include "report.h"

namespace {

using quorbelin::logging::scrub::redact;

constexpr size_t kSize = 1 << 20;

std::string fill(std::string_view piece, size_t size = kSize) {
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

// Agent JSON lines, shell and compiler output, and now and then a secret.
std::string mixed_log(size_t size) {
  std::mt19937 rng(7);
  const std::string words[] = {"the",      "build",  "function", "returns", "error", "handler",
                               "config",   "update", "test",     "module",  "value", "request",
                               "response", "cache",  "thread",   "file"};
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + words[rng() % std::size(words)];
    return s;
  };
  std::string out;
  for (int line = 0; out.size() < size; ++line) {
    switch (line % 8) {
      case 0:
        out += fmt::format(
            R"({{"type":"assistant","message":{{"id":"msg_01{:08x}","role":"assistant","content":[{{"type":"text","text":"{}"}}]}},"session_id":"5f2c9a1e-8d1b-4c3a-9f00-{:012x}"}})",
            rng(), sentence(30), rng());
        break;
      case 1:
        out += fmt::format(
            R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"toolu_{:08x}","content":"{}"}}]}}}})",
            rng(), sentence(20));
        break;
      case 2:
        out += fmt::format("src/{}/{}.rs:{}:{}: warning: unused variable: `{}`", words[rng() % 16],
                           words[rng() % 16], rng() % 900, rng() % 80, words[rng() % 16]);
        break;
      case 3:
        out += fmt::format("   Compiling {} v0.{}.{} (/home/anna/work/{})", words[rng() % 16], rng() % 9,
                           rng() % 30, words[rng() % 16]);
        break;
      case 4:
        out += fmt::format("-rw-r--r-- 1 anna anna {:>8} Jun 3 12:{:02} {}.txt", rng() % 100000, rng() % 60,
                           sentence(1));
        break;
      case 5:
        out += fmt::format(
            R"({{"method":"item/completed","params":{{"item":{{"type":"commandExecution","command":"cargo test","exitCode":0,"aggregatedOutput":"{}"}}}}}})",
            sentence(25));
        break;
      case 6:
        out += fmt::format("test {}::{} ... ok", words[rng() % 16], words[rng() % 16]);
        break;
      default:
        if (line % 200 == 7)
          out += "export OPENAI_API_KEY=sk-proj-Ab3De6Gh9Jk2Mn5Pq8StVwXyZ012345";
        else if (line % 200 == 15)
          out += "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abcdefghijklmnop'";
        else
          out += "git status: " + sentence(8);
    }
    out += '\n';
  }
  return out;
}

void run(benchmark::State& state, const std::string& input) {
  for (auto _ : state) benchmark::DoNotOptimize(redact(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// As the log writers call it: once per line.
void BM_Redact_MixedLogByLine(benchmark::State& state) {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    std::string log = mixed_log(8 * kSize);
    for (size_t start = 0, end; start < log.size(); start = end + 1) {
      end = log.find('\n', start);
      out.push_back(log.substr(start, end - start));
    }
    return out;
  }();
  size_t bytes = 0;
  for (auto _ : state)
    for (const auto& line : lines) {
      benchmark::DoNotOptimize(redact(line));
      bytes += line.size() + 1;
    }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Redact_Ordinary(benchmark::State& state) {
  static const std::string log = mixed_log(kSize);
  run(state, log);
}

void BM_Redact_DottedWords(benchmark::State& state) {
  static const std::string input = fill("a.");
  run(state, input);
}

void BM_Redact_BeginLinesWithoutEnd(benchmark::State& state) {
  static const std::string input = [] {
    std::string out;
    for (int i = 0; i < 10000; ++i) out += "-----BEGIN RSA PRIVATE KEY-----\n";
    return out;
  }();
  run(state, input);
}

void BM_Redact_LongBase64(benchmark::State& state) {
  static const std::string input = [] {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::mt19937 rng(3);
    while (out.size() < kSize) out += alphabet[rng() % 64];
    return out;
  }();
  run(state, input);
}

// Token starts that share one long run of token characters.
void BM_Redact_RepeatedTokenStarts(benchmark::State& state) {
  static const std::string input = fill("eyJ-sk-");
  run(state, input);
}

// Names, schemes and authorization words each followed by a separator that never completes.
void BM_Redact_UnfinishedSeparators(benchmark::State& state) {
  static const std::string input = fill("token   \"x.password :a://b:c Bearer   ");
  run(state, input);
}

}  // namespace

BENCHMARK(BM_Redact_MixedLogByLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact_Ordinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact_DottedWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact_BeginLinesWithoutEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact_LongBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact_RepeatedTokenStarts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact_UnfinishedSeparators)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  quorbelin::bench::Runs runs;
  if (!quorbelin::bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  quorbelin::bench::Report report("bench_scrub");
  report.figure("the mixed log, line by line", "ms", runs.of("BM_Redact_MixedLogByLine"));
  for (const char* text :
       {"DottedWords", "BeginLinesWithoutEnd", "LongBase64", "RepeatedTokenStarts", "UnfinishedSeparators"})
    report.beside(std::string("1 MB built to be slow: ") + text, "ms",
                  runs.of(std::string("BM_Redact_") + text), "1 MB of the mixed log as one text",
                  runs.of("BM_Redact_Ordinary"));
  return report.finish();
}
