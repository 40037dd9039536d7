// The registry of terminal sessions.
//
// STAND-IN, to be replaced by the terminal subsystem. The registry holds no session yet (nothing
// opens terminals).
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

}  // namespace quorbelin::terminal
