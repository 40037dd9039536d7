/*
 * Answers usage requests from one entry per agent kind and merges live reports into the same
 * entries. A get looks under the lock, fetches with the lock released, then locks again and checks
 * what happened meanwhile before it stores. A fetched entry is dated by the start of its fetch and
 * a live one by its report, and comparing the two decides which is newer.
 */
#include "usage/fetch/cache.h"

#include <cmath>
#include <fmt/format.h>

#include "usage/fetch/antigravity.h"
#include "usage/fetch/claude.h"
#include "usage/fetch/codex.h"

namespace quorbelin::usage {

using provider::types::AgentKind;
using namespace std::chrono_literals;

namespace {

constexpr auto kFresh = 60s;        // a fetched record is kept this long, even when refreshed
constexpr auto kLiveFresh = 300s;   // and one a turn reported live this long
constexpr auto kLeastBackOff = 60s;

}  // namespace

Fetchers Fetchers::real() {
  return {.claude = claude::usage,
          .codex = codex::usage,
          .antigravity = antigravity::usage,
          .claude_plan = claude::stored_plan};
}

// The kinds without a fetcher return a successful record that carries an error text, so get stores
// it like any other figures.
Fetched UsageCache::fetch(AgentKind kind) const {
  ProviderUsage base = types::base_record(kind);
  switch (kind) {
    case AgentKind::Claude: return fetchers_.claude(std::move(base));
    case AgentKind::Codex: return fetchers_.codex(std::move(base));
    case AgentKind::Antigravity: return fetchers_.antigravity(std::move(base));
    case AgentKind::OpenCode: base.error = "OpenCode has no plan limits to show"; return base;
    case AgentKind::Api: base.error = "API providers bill per token and have no plan limits to show"; return base;
  }
  return base;
}

ProviderUsage UsageCache::get(AgentKind kind, bool refresh) {
  const clock::Instant started = clock::now();
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(kind); it != entries_.end()) {
      const Entry& entry = it->second;
      // Another thread may store an entry after `started` was read but before the lock was won;
      // its negative age is then taken as zero.
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
          std::max(started - entry.fetched_at, clock::Duration::zero()));
      bool backing_off = entry.retry_until && started < *entry.retry_until;
      // Failed reads are entries too, so even a failure without a wait is not retried within 60
      // seconds.
      if (!refresh || backing_off || elapsed < kFresh || (entry.live && elapsed < kLiveFresh)) return entry.usage;
    }
  }

  Fetched outcome = fetch(kind);

  std::lock_guard lock(mutex_);
  // Looked up afresh because the map may have changed while the lock was free.
  auto it = entries_.find(kind);
  // A turn reported live windows while this fetch ran: they are newer than what it brought.
  if (it != entries_.end() && it->second.live && it->second.fetched_at > started) return it->second.usage;
  if (outcome) {
    // Replacing the whole entry also drops its live mark and any earlier wait.
    entries_.insert_or_assign(kind, Entry{.usage = *outcome, .fetched_at = started});
    return *outcome;
  }
  ProviderUsage failed = it != entries_.end() && !it->second.usage.windows.empty() ? it->second.usage
                                                                                   : types::base_record(kind);
  failed.error = outcome.error().message;
  failed.retry_at.reset();
  std::optional<clock::Instant> retry_until;
  if (auto wait = outcome.error().retry_after) {
    // A wait of 30 s is raised to 60 s, one of 90 s stays. `retry_at` is wall time for the reader
    // of the record, while `retry_until` is the instant get compares with.
    auto back_off = std::max<std::chrono::seconds>(*wait, kLeastBackOff);
    failed.retry_at = clock::wall_ms() + static_cast<uint64_t>(std::chrono::milliseconds(back_off).count());
    retry_until = started + back_off;
  }
  entries_.insert_or_assign(kind, Entry{.usage = failed, .fetched_at = started, .retry_until = retry_until});
  return failed;
}

void UsageCache::record(AgentKind kind, std::vector<UsageWindow> windows) {
  // The plan a first live report starts from is read before the lock is taken (the keychain
  // program may be slow), and only for Claude Code: no other kind has a Claude plan.
  std::optional<std::string> plan;
  if (kind == AgentKind::Claude && fetchers_.claude_plan) {
    bool known;
    {
      std::lock_guard lock(mutex_);
      known = entries_.contains(kind);
    }
    // If an entry appears before the lock is taken again, this plan is simply not used.
    if (!known) plan = fetchers_.claude_plan();
  }

  std::lock_guard lock(mutex_);
  Entry entry;
  if (auto it = entries_.find(kind); it != entries_.end()) {
    // The old entry can be emptied because it is overwritten below under the same lock. Its wait
    // is carried over, so a live report does not end a back-off.
    entry.usage = std::move(it->second.usage);
    entry.retry_until = it->second.retry_until;
  } else {
    entry.usage = types::base_record(kind);
    entry.usage.plan = std::move(plan);
  }
  for (auto& window : windows) {
    auto same = std::ranges::find(entry.usage.windows, window.label, &UsageWindow::label);
    if (same != entry.usage.windows.end())
      *same = std::move(window);
    else
      entry.usage.windows.push_back(std::move(window));
  }
  entry.usage.error.reset();
  entry.usage.updated_at = clock::wall_ms();
  entry.fetched_at = clock::now();
  entry.live = true;
  entries_.insert_or_assign(kind, std::move(entry));
}

std::string window_label(uint64_t minutes) {
  // The two named lengths go first: 10080 is also a multiple of 1440 and would otherwise read
  // "7-day".
  if (minutes == 300) return "Session (5h)";
  if (minutes == 10080) return "Weekly";
  if (minutes % 1440 == 0) return fmt::format("{}-day", minutes / 1440);
  // Halves round away from zero, so 90 minutes gives "2h".
  return fmt::format("{}h", std::round(static_cast<double>(minutes) / 60.0));
}

}  // namespace quorbelin::usage
