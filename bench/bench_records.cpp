// The record codec on a large reply (500 parts, 200 tool calls with 16 KiB outputs) beside a plain
// nlohmann parse and dump of the same text. Every stored message and every event sent to the
// interface goes through this codec, so it should cost at most twice the plain library.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "report.h"
#include "threads/messages.h"

namespace {

using namespace quorbelin;
using namespace quorbelin::threads::messages;

// Tool output as it looks in practice: source lines with indentation, quotes, a backslash now and
// then and some non-ASCII text.
std::string tool_output(size_t index) {
  std::string out;
  size_t line = 0;
  while (out.size() < 16 * 1024) {
    out += fmt::format("{:4}\tif (value_{} == \"caf\xC3\xA9 {}\") {{ path = \"C:\\\\tmp\\\\{}\"; }}  // \xE2\x9C\x93\n",
                       line, index, line, index);
    ++line;
  }
  out.resize(16 * 1024);
  return out;
}

Message large_reply() {
  Message m;
  m.id = "5b0e3c1a-8f7d-4c2e-9a61-3d4b5c6d7e8f";
  m.role = Role::Assistant;
  m.created_at = 1700000000000;
  m.status = MessageStatus::Complete;
  m.finished_at = 1700000600000;
  for (size_t i = 0; i < 200; ++i) {
    ToolCall call;
    call.id = fmt::format("toolu_{:020}", i);
    call.name = i % 3 == 0 ? "Bash" : i % 3 == 1 ? "Read" : "Edit";
    call.summary = fmt::format("src/module_{}/file_{}.cpp", i % 17, i);
    call.status = StepStatus::Done;
    call.started_at = 1700000000000 + i * 1000;
    call.ended_at = 1700000000500 + i * 1000;
    call.output = tool_output(i);
    if (call.name == "Edit") call.lines = EditLines{static_cast<uint32_t>(i), 3};
    m.tools.push_back(std::move(call));
  }
  // 500 parts: every tool call, with text and thinking between them.
  size_t tool = 0;
  for (size_t i = 0; i < 500; ++i) {
    if (i % 5 < 2 && tool < m.tools.size()) {
      m.parts.emplace_back(ToolPart{m.tools[tool++].id});
    } else if (i % 5 == 2) {
      m.parts.emplace_back(ThinkingPart{fmt::format("Considering step {}: the caller passes a \"path\" that...", i),
                                        1700000000000 + i, 1700000000100 + i});
    } else {
      std::string text = fmt::format("Step {} done. I changed `file_{}.cpp` so that it handles the empty case.\n", i, i);
      m.text += text;
      m.parts.emplace_back(TextPart{std::move(text)});
    }
  }
  while (tool < m.tools.size()) m.parts.emplace_back(ToolPart{m.tools[tool++].id});
  m.usage = TokenUsage{120000, 90000, 4000, 8000, 150000};
  return m;
}

const Message& reply() {
  static const Message m = large_reply();
  return m;
}
const std::string& reply_text() {
  static const std::string text = json::to_text(reply());
  return text;
}

void BM_RecordWrite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::to_text(reply()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply_text().size()));
}

void BM_PlainDump(benchmark::State& state) {
  auto value = nlohmann::ordered_json::parse(reply_text());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply_text().size()));
}

void BM_RecordRead(benchmark::State& state) {
  for (auto _ : state) {
    auto m = json::from_text<Message>(reply_text());
    if (!m) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply_text().size()));
}

void BM_PlainParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(reply_text()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply_text().size()));
}

BENCHMARK(BM_RecordWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  std::printf("reply: %zu bytes of JSON\n", reply_text().size());
  bench::Report report("bench_records");
  report.beside("record writer", "ms", runs.of("BM_RecordWrite"), "plain nlohmann dump",
                runs.of("BM_PlainDump"), bench::Goal::at_most(2.0));
  report.beside("record reader", "ms", runs.of("BM_RecordRead"), "plain nlohmann parse",
                runs.of("BM_PlainParse"), bench::Goal::at_most(2.0));
  return report.finish();
}
