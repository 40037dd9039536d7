// Plan-usage figures per agent kind, cached between the interface's polls.
//
// STAND-IN, to be replaced by the usage subsystem: the cache keeps what the agents report while
// they run; nothing reads the figures from the vendors' endpoints yet.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "provider/types/kind.h"
#include "usage/types.h"

namespace quorbelin::usage {

class UsageCache {
 public:
  UsageCache() = default;
  UsageCache(const UsageCache&) = delete;
  UsageCache& operator=(const UsageCache&) = delete;

  bool empty() const {
    std::lock_guard lock(mutex_);
    return windows_.empty();
  }

  // Keeps the latest windows an agent kind reported, replacing the earlier ones.
  void record(provider::types::AgentKind kind, std::vector<types::UsageWindow> windows) {
    std::lock_guard lock(mutex_);
    windows_[kind] = std::move(windows);
  }

  // The latest windows the kind reported; none before its first report.
  std::optional<std::vector<types::UsageWindow>> windows(provider::types::AgentKind kind) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(kind);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<provider::types::AgentKind, std::vector<types::UsageWindow>> windows_;
};

}  // namespace quorbelin::usage
