// The queue between the loggers and a log's writer thread: unbounded, many senders, one receiver.
// Sending never waits for anything but the queue's own short lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace quorbelin::logging::detail {

template <class T>
class Channel {
 public:
  void send(T item) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // Waits until something is queued, then moves everything queued into `out`.
  void receive_all(std::deque<T>& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty(); });
    out.swap(queue_);
  }

  // Moves everything queued into `out` without waiting; false when nothing was queued.
  bool try_receive_all(std::deque<T>& out) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    out.swap(queue_);
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
};

// The once-set state of a log, above all its sending end: installed by the log's first init and
// read by every sender without a lock. It lives for the rest of the process, like the writer thread
// that drains its channel.
template <class State>
class Installed {
 public:
  // A new state built from `args`, or nullptr when one was installed before.
  template <class... Args>
  State* install(Args&&... args) {
    auto* fresh = new State{std::forward<Args>(args)...};
    State* expected = nullptr;
    if (!state_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      delete fresh;
      return nullptr;
    }
    return fresh;
  }
  State* get() const { return state_.load(std::memory_order_acquire); }

 private:
  std::atomic<State*> state_{nullptr};
};

// A point in a log's queue: the writer fulfils it once everything sent before it is on disk.
struct Barrier {
  std::promise<void> done;
};

// Sends a barrier and waits for the writer to reach it.
template <class T>
bool wait_for_writer(Channel<T>& channel, std::chrono::milliseconds timeout) {
  Barrier barrier;
  auto reached = barrier.done.get_future();
  channel.send(T{std::move(barrier)});
  return reached.wait_for(timeout) == std::future_status::ready;
}

// The loop of a writer thread: handle each burst of queued items in order, then call `idle`
// (which flushes the files) whenever the queue has run empty. Never returns.
template <class T, class Handle, class Idle>
[[noreturn]] void run_writer(Channel<T>& channel, Handle handle, Idle idle) {
  std::deque<T> batch;
  for (;;) {
    channel.receive_all(batch);
    do {
      while (!batch.empty()) {
        T item = std::move(batch.front());
        batch.pop_front();
        handle(item);
      }
    } while (channel.try_receive_all(batch));
    idle();
  }
}

}  // namespace quorbelin::logging::detail
