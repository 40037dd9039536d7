// Plan-usage figures per agent kind, cached between the interface's polls.
//
// STAND-IN, to be replaced by the usage subsystem: the cache starts empty and nothing fills it yet.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace quorbelin::usage {

class UsageCache {
 public:
  UsageCache() = default;
  UsageCache(const UsageCache&) = delete;
  UsageCache& operator=(const UsageCache&) = delete;

  bool empty() const {
    std::lock_guard lock(mutex_);
    return figures_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> figures_;  // agent kind to its figures
};

}  // namespace quorbelin::usage
