// The registry of terminal sessions, and the sweep of shells an earlier run left behind.
//
// STAND-IN, to be replaced by the terminal subsystem. The registry holds no session yet (nothing
// opens terminals), and the sweep has nothing of this build's to clear.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace quorbelin::terminal {

class Terminals {
 public:
  Terminals() = default;
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // The number of open sessions.
  size_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  size_t count_ = 0;
};

namespace range {
// Clears away the terminal shells an earlier run left behind. Run on a thread of its own.
inline void sweep() {}
}  // namespace range

}  // namespace quorbelin::terminal
