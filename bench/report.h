// How every benchmark program reports its figures, so that a run of `make bench` reads the same
// from program to program: each figure over its runs as min / median / max; a figure measured
// beside a baseline (both taken in turns in the same run, so both see the same machine) also as
// the ratio of each run to the baseline's run taken with it; and the goal, judged on the median or
// on every run. finish() prints the verdict and gives the program's exit code: non-zero when a
// goal was missed. The goals and why they are what they are: bench/README.md.
//
//   bench::Report report("bench_checkpoint");
//   report.beside("capture, 10,000 files", "ms", capture_ms, "git add -A + write-tree", plain_ms,
//                 bench::Goal::at_most(2.0));
//   return report.finish();
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelin::bench {

struct Spread {
  double min = 0, median = 0, max = 0;
};

// The spread of `runs` (none: all zero).
inline Spread spread(std::vector<double> runs) {
  if (runs.empty()) return {};
  std::sort(runs.begin(), runs.end());
  size_t n = runs.size();
  double median = n % 2 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
  return {runs.front(), median, runs.back()};
}

// A limit on a figure (or on its ratio to the baseline), judged on the median of the runs or on
// every run (the worst one).
struct Goal {
  bool upper = true;  // a limit from above (at most), or from below (at least)
  double limit = 0;
  bool every_run = false;

  static Goal at_most(double limit) { return {true, limit, false}; }
  static Goal at_least(double limit) { return {false, limit, false}; }
  static Goal at_most_in_every_run(double limit) { return {true, limit, true}; }
  static Goal at_least_in_every_run(double limit) { return {false, limit, true}; }

  // The value judged: the median, or the worst run.
  double judged(const Spread& s) const { return every_run ? (upper ? s.max : s.min) : s.median; }
  bool met(const Spread& s) const { return upper ? judged(s) <= limit : judged(s) >= limit; }
};

class Report {
 public:
  explicit Report(std::string program) : program_(std::move(program)) {}

  // A figure on its own: its value in each run.
  void figure(std::string_view name, std::string_view unit, const std::vector<double>& runs,
              std::optional<Goal> goal = std::nullopt) {
    if (runs.empty()) return;  // a filter left it out, or it failed and said so
    Spread s = spread(runs);
    std::printf("%s (%.*s): %s over %zu runs\n", std::string(name).c_str(), static_cast<int>(unit.size()),
                unit.data(), spread_text(s).c_str(), runs.size());
    if (goal) judge(name, unit, s, *goal, "");
  }

  // A figure beside its baseline, run i of each taken together: both spreads, the ratio of each
  // run to its baseline run, and the goal on that ratio.
  void beside(std::string_view name, std::string_view unit, const std::vector<double>& runs,
              std::string_view baseline, const std::vector<double>& baseline_runs,
              std::optional<Goal> goal = std::nullopt) {
    if (runs.empty() || baseline_runs.empty()) return;  // a filter left it out, or it failed and said so
    figure(name, unit, runs);
    std::printf("  baseline, %s (%.*s): %s\n", std::string(baseline).c_str(), static_cast<int>(unit.size()),
                unit.data(), spread_text(spread(baseline_runs)).c_str());
    std::vector<double> ratios;
    for (size_t i = 0; i < runs.size() && i < baseline_runs.size(); ++i)
      if (baseline_runs[i] > 0) ratios.push_back(runs[i] / baseline_runs[i]);
    std::string each;
    for (double r : ratios) each += fmt_number(r) + " ";
    Spread s = spread(ratios);
    std::printf("  ratio per run: %s→ %s\n", each.c_str(), spread_text(s).c_str());
    if (goal) judge(name, "×", s, *goal, "ratio ");
  }

  // Says that a figure could not be measured (what failed): a missed goal.
  void failed(std::string_view name, std::string_view why) {
    std::printf("%s: not measured, %s\n", std::string(name).c_str(), std::string(why).c_str());
    missed_.emplace_back(name);
  }

  // Prints the verdict; 0 when every goal was met, 1 otherwise.
  int finish() const {
    if (missed_.empty()) {
      if (met_ == 0)
        std::printf("%s: no goal to judge\n", program_.c_str());
      else
        std::printf("%s: %d goals met\n", program_.c_str(), met_);
      return 0;
    }
    std::string names;
    for (const auto& n : missed_) names += (names.empty() ? "" : "; ") + n;
    std::printf("%s: %d goals met, %zu missed: %s\n", program_.c_str(), met_, missed_.size(), names.c_str());
    return 1;
  }

 private:
  static std::string fmt_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
    return buf;
  }
  static std::string spread_text(const Spread& s) {
    return "min " + fmt_number(s.min) + ", median " + fmt_number(s.median) + ", max " + fmt_number(s.max);
  }

  void judge(std::string_view name, std::string_view unit, const Spread& s, const Goal& goal,
             const char* what) {
    bool met = goal.met(s);
    std::printf("  goal: %s%s %s %s%.*s → %s%.*s: %s\n", what, goal.every_run ? "every run" : "median",
                goal.upper ? "at most" : "at least", fmt_number(goal.limit).c_str(),
                static_cast<int>(unit.size()), unit.data(), fmt_number(goal.judged(s)).c_str(),
                static_cast<int>(unit.size()), unit.data(), met ? "met" : "MISSED");
    if (met)
      ++met_;
    else
      missed_.emplace_back(name);
  }

  std::string program_;
  int met_ = 0;
  std::vector<std::string> missed_;
};

// The usual console table, and beside it every run of every benchmark kept for the report: its
// time per iteration (real or manual, in the benchmark's unit) and its counters.
class Runs : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      auto& kept = kept_[name];
      kept["time"].push_back(run.GetAdjustedRealTime());
      for (const auto& [counter, value] : run.counters) kept[counter].push_back(value.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The value of `what` ("time", or a counter's name) in each run of `benchmark` (its function
  // name, with "/" and its arguments when it has any); none when it did not run.
  std::vector<double> of(const std::string& benchmark, const std::string& what = "time") const {
    auto found = kept_.find(benchmark);
    if (found == kept_.end()) return {};
    auto value = found->second.find(what);
    return value == found->second.end() ? std::vector<double>{} : value->second;
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> kept_;
};

// Runs the benchmarks the command line selects, each `repetitions` times unless the command line
// or its registration says otherwise, reporting to `runs`. False when the command line has
// arguments no benchmark takes.
inline bool run_benchmarks(int argc, char** argv, Runs& runs, int repetitions) {
  std::string flag = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + (argc > 0 ? 1 : 0), flag.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&runs);
  benchmark::Shutdown();
  return true;
}

// The same, the benchmarks taking turns repetition by repetition, so that a figure and its baseline
// see the same machine.
inline bool run_interleaved(int argc, char** argv, Runs& runs, int repetitions) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  return run_benchmarks(static_cast<int>(args.size()), args.data(), runs, repetitions);
}

}  // namespace quorbelin::bench
