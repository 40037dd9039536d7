/*
 * Exercises the cache with scripted fetchers and, where age matters, a clock moved by hand, so no
 * test waits for real minutes or reaches a real source. Most expectations pair the returned record
 * with the number of fetches made, since answering from the kept record and reading anew can look
 * alike. Two tests run a get on a second thread and hold its fetcher open, to pin down what a live
 * report does meanwhile.
 */
#include "usage/fetch/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/record.h"

namespace quorbelin::usage {
namespace {

using namespace std::chrono_literals;
using provider::types::AgentKind;

// Counts the fetches of each kind and answers what the test put up next.
struct Script {
  std::mutex mutex;
  int calls = 0;
  std::vector<Fetched> answers;  // taken from the front; the last one repeats
  int plan_reads = 0;
  Fetchers fetchers() {
    auto fetch = [this](ProviderUsage base) -> Fetched {
      std::lock_guard lock(mutex);
      ++calls;
      // With nothing put up, the fetch succeeds with the base record unchanged.
      Fetched next = answers.empty() ? Fetched(base) : answers.front();
      if (answers.size() > 1) answers.erase(answers.begin());
      // The records built by `figures` name no kind, so the one asked for is filled in, as later
      // comparisons of whole records need.
      if (next) next->kind = base.kind;
      return next;
    };
    return {.claude = fetch, .codex = fetch, .antigravity = fetch, .claude_plan = [this] {
              ++plan_reads;
              return std::optional<std::string>("pro");
            }};
  }
};

ProviderUsage figures(std::vector<UsageWindow> windows, std::optional<std::string> plan = "max",
                      uint64_t updated = 1000) {
  return {.plan = std::move(plan), .windows = std::move(windows), .updated_at = updated};
}
UsageWindow window(std::string label, double percent) { return {std::move(label), percent, std::nullopt}; }
Fetched refused(std::optional<std::chrono::seconds> wait = {}) { return std::unexpected(UsageFailure{"no luck", wait}); }

TEST(UsageCache, FetchesOnlyWhenTheKeptRecordIsStale) {
  clock::testing::Manual time;
  Script script;
  script.answers = {figures({window("Weekly", 5)})};
  UsageCache cache(script.fetchers());

  struct Step {
    clock::Duration after;
    bool refresh;
    int calls;
  };
  // A first get always fetches; without refresh the kept record is answered however old it is;
  // a refresh under 60 s is ignored, one after it fetches.
  const Step steps[] = {{0s, false, 1}, {1h, false, 1}, {30s, true, 2}, {30s, true, 2}, {61s, true, 3}};
  // `after` counts from the previous step and `calls` is the running total. At the third step the
  // record is an hour and 30 s old, so it is read anew; at the fourth it is 30 s old and kept; at
  // the fifth it is 91 s old.
  for (const auto& step : steps) {
    time.advance(step.after);
    auto got = cache.get(AgentKind::Claude, step.refresh);
    EXPECT_EQ(script.calls, step.calls);
    EXPECT_EQ(got.windows.size(), 1u);
  }
}

TEST(UsageCache, LiveRecordHoldsFiveMinutesAndMergesByLabel) {
  clock::testing::Manual time;
  Script script;
  script.answers = {figures({window("Session (5h)", 10), window("Weekly", 20)})};
  UsageCache cache(script.fetchers());
  cache.get(AgentKind::Claude, false);
  // This replaces the answers left over, so the next fetch fails and the live report has an error
  // to clear.
  script.answers = {refused()};
  time.advance(61s);
  cache.get(AgentKind::Claude, true);  // keeps the windows, adds the error

  cache.record(AgentKind::Claude, {window("Session (5h)", 42), window("Weekly · Opus", 7)});
  // The entry was reported at this very instant, so the refresh is answered from it and the count
  // stays at the two fetches before.
  auto live = cache.get(AgentKind::Claude, true);
  EXPECT_EQ(script.calls, 2);
  EXPECT_EQ(live.windows, (std::vector<UsageWindow>{window("Session (5h)", 42), window("Weekly", 20),
                                                     window("Weekly · Opus", 7)}));
  EXPECT_EQ(live.error, std::nullopt);
  EXPECT_EQ(live.plan, "max");
  EXPECT_EQ(live.updated_at, clock::wall_ms());
  EXPECT_EQ(script.plan_reads, 0) << "a kept record has its plan";

  // 299 s after the report is still inside the 300 s limit, though far beyond the 60 s a fetched
  // record gets; two more seconds make 301 and the third fetch.
  time.advance(299s);
  cache.get(AgentKind::Claude, true);
  EXPECT_EQ(script.calls, 2);
  time.advance(2s);
  cache.get(AgentKind::Claude, true);
  EXPECT_EQ(script.calls, 3);
}

TEST(UsageCache, FirstLiveRecordTakesTheClaudePlanOnlyForClaude) {
  clock::testing::Manual time;
  Script script;
  UsageCache cache(script.fetchers());
  // The first Claude report finds no entry and reads the plan; the second finds one and does not,
  // which leaves a single read. Codex never asks for it.
  cache.record(AgentKind::Codex, {window("Weekly", 1)});
  cache.record(AgentKind::Claude, {window("Weekly", 1)});
  cache.record(AgentKind::Claude, {window("Weekly", 2)});
  EXPECT_EQ(cache.get(AgentKind::Codex, false).plan, std::nullopt);
  EXPECT_EQ(cache.get(AgentKind::Claude, false).plan, "pro");
  EXPECT_EQ(script.plan_reads, 1);
  EXPECT_EQ(script.calls, 0);
}

TEST(UsageCache, BackOffFollowsRetryAfterAndEndsWithAPlainFailure) {
  struct Case {
    std::chrono::seconds wait;
    std::chrono::seconds back_off;
  };
  // A wait below the 60 s minimum, one exactly at it and one above it.
  for (auto [wait, back_off] : {Case{30s, 60s}, Case{60s, 60s}, Case{90s, 90s}}) {
    SCOPED_TRACE(wait.count());
    clock::testing::Manual time;
    Script script;
    script.answers = {refused(wait)};
    UsageCache cache(script.fetchers());
    auto failed = cache.get(AgentKind::Claude, true);
    // There were no earlier figures, so the failure is a bare record with the error and the retry
    // time.
    EXPECT_EQ(failed, (ProviderUsage{.kind = AgentKind::Claude, .error = "no luck",
                                     .retry_at = clock::wall_ms() + uint64_t(back_off.count()) * 1000}));
    // In the 90 s case this is 89 s after the fetch, when the 60 s rule has run out and only the
    // back-off can stop the refresh.
    time.advance(back_off - 1s);
    cache.get(AgentKind::Claude, true);
    EXPECT_EQ(script.calls, 1) << "a refresh while backing off fetches nothing";
    // Now exactly at the end of the wait: the comparison is strict, so the refresh goes through.
    time.advance(1s);
    script.answers = {refused()};
    auto plain = cache.get(AgentKind::Claude, true);
    EXPECT_EQ(script.calls, 2);
    EXPECT_EQ(plain.retry_at, std::nullopt) << "a failure without a wait clears the earlier one";
  }
}

TEST(UsageCache, FailureKeepsTheLastFiguresOnlyWhenTheyHadWindows) {
  clock::testing::Manual time;
  Script script;
  // Each get below takes the next answer. The 61 s steps between them get past the 60 s rule, and
  // these refusals name no wait that would block the next fetch.
  script.answers = {figures({window("Weekly", 5)}, "max", 77), refused(), figures({}, "pro", 88), refused()};
  UsageCache cache(script.fetchers());
  cache.get(AgentKind::Codex, true);
  time.advance(61s);
  // Plan, windows and the time 77 survive from the first answer; only the error is new.
  EXPECT_EQ(cache.get(AgentKind::Codex, true), (ProviderUsage{.kind = AgentKind::Codex, .plan = "max",
                                                              .windows = {window("Weekly", 5)}, .error = "no luck",
                                                              .updated_at = 77}));
  time.advance(61s);
  cache.get(AgentKind::Codex, true);  // figures without windows
  time.advance(61s);
  // The record with plan "pro" had no windows, so nothing of it is kept, neither plan nor time.
  EXPECT_EQ(cache.get(AgentKind::Codex, true), (ProviderUsage{.kind = AgentKind::Codex, .error = "no luck"}));
}

TEST(UsageCache, FixedAnswersForKindsWithoutPlans) {
  Script script;
  UsageCache cache(script.fetchers());
  // Comparing the whole text also pins the key names, their order and the nulls for absent values.
  EXPECT_EQ(json::to_text(cache.get(AgentKind::OpenCode, false)),
            R"({"kind":"opencode","plan":null,"windows":[],"error":"OpenCode has no plan limits to show",)"
            R"("updatedAt":null,"retryAt":null})");
  EXPECT_EQ(cache.get(AgentKind::Api, true).error, "API providers bill per token and have no plan limits to show");
  EXPECT_EQ(script.calls, 0);
}

TEST(UsageCache, LiveRecordDuringAFetchWinsAndStays) {
  clock::testing::Manual time;
  std::mutex mutex;
  std::condition_variable changed;
  bool fetching = false, release = false;
  Fetchers fetchers;
  // Signals that the fetch has begun, then blocks until the test lets it go, which fixes the order
  // of fetch and report.
  fetchers.claude = [&](ProviderUsage base) -> Fetched {
    std::unique_lock lock(mutex);
    fetching = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    base.windows = {window("Weekly", 1)};
    return base;
  };
  // The report arrives while there is no entry yet, so record calls this; an empty function would
  // be skipped as well.
  fetchers.claude_plan = [] { return std::optional<std::string>(); };
  UsageCache cache(fetchers);
  ProviderUsage got;
  std::thread getter([&] { got = cache.get(AgentKind::Claude, true); });
  {
    // Once the fetcher runs, get has already noted its start time, so the clock may be moved.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return fetching; });
  }
  // Without this step both instants would be equal, and get lets the report win only if it is
  // strictly later.
  time.advance(1s);  // the live report comes after the fetch began
  cache.record(AgentKind::Claude, {window("Session (5h)", 50)});
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  getter.join();
  // The fetched "Weekly" window is discarded whole, not merged, both in the answer and in the kept
  // entry.
  EXPECT_EQ(got.windows, std::vector<UsageWindow>{window("Session (5h)", 50)});
  EXPECT_EQ(cache.get(AgentKind::Claude, false).windows, got.windows);
}

TEST(UsageCache, RecordNeverWaitsForAFetch) {
  // A fetch that never ends while a turn keeps reporting: the reports still go in at once.
  std::atomic<bool> release = false;
  Fetchers fetchers;
  fetchers.codex = [&](ProviderUsage base) -> Fetched {
    while (!release) std::this_thread::sleep_for(1ms);
    return base;
  };
  UsageCache cache(fetchers);
  std::thread getter([&] { cache.get(AgentKind::Codex, true); });
  // Were the lock held during the fetch, this loop would hang, as the fetcher ends only after the
  // release below. The hundred reports share a label, so they leave one window holding the last
  // value, 99.
  for (int i = 0; i < 100; ++i) cache.record(AgentKind::Codex, {window("Weekly", i)});
  EXPECT_EQ(cache.get(AgentKind::Codex, false).windows, std::vector<UsageWindow>{window("Weekly", 99)});
  // Must come before the join, or a getter still in its fetch would never finish.
  release = true;
  getter.join();
}

TEST(WindowLabel, NamesWindowsByLength) {
  // 0 counts as a multiple of a day. 30 minutes is half an hour and rounds up to "1h"; 20 is a
  // third and rounds down to "0h".
  const std::pair<uint64_t, std::string_view> cases[] = {
      {300, "Session (5h)"}, {10080, "Weekly"}, {1440, "1-day"}, {2880, "2-day"}, {0, "0-day"},
      {60, "1h"},            {90, "2h"},        {30, "1h"},       {150, "3h"},    {20, "0h"}};
  for (auto [minutes, label] : cases) EXPECT_EQ(window_label(minutes), label) << minutes;
}

}  // namespace
}  // namespace quorbelin::usage
