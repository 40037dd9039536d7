// The plumbing of the log writers: the queue between the loggers and a log's writer thread
// (unbounded, many senders, one receiver; sending waits for nothing but the queue's own short
// lock), the writer thread itself, the flush barrier, and the state every log of a launch shares.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "logging/core/record.h"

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

// How long a writer lets records gather after it has written a batch.
inline constexpr std::chrono::milliseconds kGather{2};

// Starts the detached writer thread of a log. The thread owns `writer`, which takes every item of
// the channel but the barriers (`handle`) and writes its buffers out (`flush`) whenever the queue
// has run empty and before it answers a barrier, then lets the next records gather for kGather. It
// never ends; the channel must outlive it.
template <class T, class Writer>
void start_writer(Channel<T>& channel, Writer writer) {
  auto handle = [](Writer& w, T& item) {
    std::visit(
        [&](auto& alternative) {
          if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, Barrier>) {
            w.flush();
            alternative.done.set_value();
          } else {
            w.handle(alternative);
          }
        },
        item);
  };
  try {
    std::thread([&channel, writer = std::move(writer), handle]() mutable {
      std::deque<T> batch;
      for (;;) {
        channel.receive_all(batch);
        do {
          for (; !batch.empty(); batch.pop_front()) handle(writer, batch.front());
        } while (channel.try_receive_all(batch));
        writer.flush();
        // Waking this thread costs a sender more than handing it a record: the records of a burst
        // (an agent prints thousands of lines a second) gather for a moment and come in one batch.
        std::this_thread::sleep_for(kGather);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No writer thread: items queue up unhandled, and logging still never fails its caller.
  }
}

// What the debug logs and the chat log share: a level byte and the once-set state that holds the
// log's channel (`State::channel`).
template <class State>
class LaunchLog {
 public:
  LaunchLog(const LaunchLog&) = delete;
  LaunchLog& operator=(const LaunchLog&) = delete;

  bool started() const { return state_.get() != nullptr; }
  void set_level(LogLevel level) { level_.store(static_cast<uint8_t>(level), std::memory_order_relaxed); }
  LogLevel level() const { return level_from_byte(level_.load(std::memory_order_relaxed)); }
  // Whether a record of `level` passes the log's level.
  bool admits(LogLevel level) const { return passes(level, level_.load(std::memory_order_relaxed)); }

  // Waits until everything sent before has been written and flushed; false on timeout. True at
  // once when the log was never started.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    State* state = state_.get();
    return !state || wait_for_writer(state->channel, timeout);
  }

 protected:
  constexpr LaunchLog() = default;

  std::atomic<uint8_t> level_{0};
  Installed<State> state_;
};

}  // namespace quorbelin::logging::detail
