// A value with the mutex that guards it, side by side: the shape of every guarded piece of
// engine state that several threads share. The value is reached only under its lock, through
// `with` for one short step or through a guard for a longer stretch:
//
//   auto queued = std::make_shared<Locked<std::vector<FollowUp>>>();
//   size_t n = queued->with([](auto& list) { return list.size(); });
//   {
//     auto list = queued->lock();   // held until `list` goes out of scope (or list.unlock())
//     list->push_back(...);
//   }
#pragma once

#include <mutex>
#include <utility>

namespace quorbelin {

template <class T>
class Locked {
 public:
  // The value, under the lock for as long as the guard holds it.
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Lets the lock go before the guard's scope ends; the value is not touched afterwards.
    void unlock() { lock_.unlock(); }

   private:
    friend class Locked;
    Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // Takes the lock and hands the value out through the guard.
  [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }

  // Runs `f` on the value under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace quorbelin
