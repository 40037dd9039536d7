// A process-wide value that is set once, at start-up, and read from any thread afterwards.
//
// Reading before the value is set gives nullptr; a second `set` is refused and leaves the first
// value in place. Readers never take a lock: the value is published with release ordering.
// The value is never destroyed: threads nobody joins (a turn's closing hooks, a pool's restart)
// may still read it while the process ends and tears its statics down.
#pragma once

#include <atomic>
#include <mutex>

namespace quorbelin {

template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Stores the value; false when a value was already stored.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      ptr_.store(new T(std::move(value)), std::memory_order_release);
      stored = true;
    });
    return stored;
  }

  const T* get() const { return ptr_.load(std::memory_order_acquire); }
  bool is_set() const { return get() != nullptr; }

 private:
  std::once_flag once_;
  std::atomic<const T*> ptr_{nullptr};
};

}  // namespace quorbelin
