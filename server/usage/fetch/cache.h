// The engine's plan-usage cache: the last figures of each agent kind, when to read them anew, the
// wait after the usage service refused a check, and the windows a running turn reports live.
//
//   auto figures = cache.get(AgentKind::Claude, /*refresh=*/true);   // may fetch: off the UI thread
//   cache.record(AgentKind::Claude, windows);                        // from a turn's output reader
//
// The one mutex covers only the look-up, the copy and the store of an entry: a fetch (HTTPS
// requests, session files, a CLI run) always runs outside it, so a slow usage service never holds
// up a turn's output reader.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "provider/types/kind.h"
#include "usage/types.h"

namespace quorbelin::usage {

using types::ProviderUsage;
using types::UsageFailure;
using types::UsageWindow;

// What a fetcher gives: the completed record, or why there are none.
using Fetched = std::expected<ProviderUsage, UsageFailure>;
using Fetcher = std::function<Fetched(ProviderUsage base)>;

// The sources the cache reads from. The defaults are the real ones; tests hand in their own.
struct Fetchers {
  Fetcher claude;
  Fetcher codex;
  Fetcher antigravity;
  // The plan a live report of Claude Code starts from when nothing was fetched yet.
  std::function<std::optional<std::string>()> claude_plan;
  static Fetchers real();
};

class UsageCache {
 public:
  UsageCache() : UsageCache(Fetchers::real()) {}
  explicit UsageCache(Fetchers fetchers) : fetchers_(std::move(fetchers)) {}
  UsageCache(const UsageCache&) = delete;
  UsageCache& operator=(const UsageCache&) = delete;

  // The kind's figures. Without `refresh` the kept record is answered whenever there is one;
  // with it, the kind is read anew unless its record is under 60 seconds old, was reported live
  // under 300 seconds ago, or the usage service asked to wait. Never fails: a failed read is the
  // record's error, shown beside the last figures that had windows. May block as long as a fetch.
  ProviderUsage get(provider::types::AgentKind kind, bool refresh);

  // Merges windows a running turn reported: a window of the same label is replaced in place,
  // others are appended; the record's error goes and its time is now.
  void record(provider::types::AgentKind kind, std::vector<UsageWindow> windows);

 private:
  struct Entry {
    ProviderUsage usage;
    clock::Instant fetched_at;
    std::optional<clock::Instant> retry_until;
    bool live = false;
  };
  Fetched fetch(provider::types::AgentKind kind) const;

  Fetchers fetchers_;
  std::mutex mutex_;
  std::map<provider::types::AgentKind, Entry> entries_;
};

// A window's name from its length in minutes: "Session (5h)", "Weekly", "2-day", "3h".
std::string window_label(uint64_t minutes);

}  // namespace quorbelin::usage
