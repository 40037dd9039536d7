// The permission decision for one typical shell command line, against the built-in rules plus a
// growing number of the person's own rules. Every tool call an agent makes pays for one decision.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "permissions/decide.h"
#include "permissions/defaults.h"
#include "report.h"

namespace {

using namespace quorbelin::permissions;
using types::Effect;
using types::PermissionKind;

// `count` rules the way a person writes them: mostly commands, some folders, hosts and MCP
// servers, with all three effects. They stand in the everywhere scope before the built-in rules,
// so a command the built-in rules allow is tested against every one of them first.
types::PermissionSettings settings_with(int count) {
  types::PermissionSettings s;
  for (int i = 0; i < count; ++i) {
    Effect effect = i % 5 == 0 ? Effect::Deny : i % 5 == 1 ? Effect::Ask : Effect::Allow;
    std::string id = "rule-" + std::to_string(i);
    switch (i % 10) {
      case 6:
      case 7:
        s.everywhere.rules.push_back(
            {id, PermissionKind::Folder, "/data/folder" + std::to_string(i), effect});
        break;
      case 8:
        s.everywhere.rules.push_back(
            {id, PermissionKind::Web, "*.host" + std::to_string(i) + ".example", effect});
        break;
      case 9:
        s.everywhere.rules.push_back({id, PermissionKind::Mcp, "server" + std::to_string(i), effect});
        break;
      default:
        s.everywhere.rules.push_back(
            {id, PermissionKind::Command, "tool" + std::to_string(i) + " run", effect});
    }
  }
  defaults::seed(s);
  return s;
}

const decide::Target& typical_line() {
  static const auto t = decide::Target::of(
      PermissionKind::Command,
      "cd server && git status --short && git diff --stat HEAD~1 | grep -v test | head -n 20 2>/dev/null");
  return t;
}

void BM_Decision(benchmark::State& state) {
  auto settings = settings_with(static_cast<int>(state.range(0)));
  std::optional<std::string> project = "p1";
  // The line is allowed by the built-in rules, so every unit walks all the person's rules.
  auto v = decide::answer(settings, project, "/work/p", typical_line(), {});
  if (!v.decided() || !v.decided()->allowed) {
    std::fprintf(stderr, "the typical line was not allowed\n");
    std::abort();
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(decide::answer(settings, project, "/work/p", typical_line(), {}));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Decision)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  quorbelin::bench::Runs runs;
  if (!quorbelin::bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  quorbelin::bench::Report report("bench_permissions");
  for (const char* rules : {"10", "100", "1000"})
    report.figure(std::string("one decision, ") + rules + " rules of the person's", "µs",
                  runs.of(std::string("BM_Decision/") + rules));
  return report.finish();
}
