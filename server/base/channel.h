// The engine's one channel: values handed from threads that produce them to the one thread that
// takes them, in the order they were sent. Three shapes:
//
//   auto [tx, rx] = channel::unbounded<Json>();     // sends never wait
//   auto [tx, rx] = channel::bounded<Line>(256);    // a send waits while 256 values wait untaken
//   auto [tx, rx] = channel::one_shot<bool>();      // one value, then the channel is closed
//
//   tx.send(value);                 // false when the receiving end is gone: the value is dropped
//   auto got = rx.recv_for(180s);   // the value, or Disconnected / TimedOut
//
// The sending end is copyable; the channel disconnects when the last copy is dropped, and the
// receiver sees Disconnected once it has taken every value sent before. The receiving end is
// move-only; dropping it (or `close`) makes every later send fail and wakes a send that waits for
// room. Timed waits and waits without a limit run on the engine's clock (base/clock.h), so that a
// test moves them on instead of sleeping and sees a thread waiting here as at rest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace quorbelin::channel {

enum class RecvError {
  Disconnected,  // every sending end is gone (or the one-shot value was taken) and nothing waits
  TimedOut,      // the limit passed first
  Empty,         // try_recv: nothing waits now, though more may come
};

namespace detail {

template <class T>
struct State {
  State(size_t capacity, bool one_shot) : capacity(capacity), one_shot(one_shot) {}

  std::mutex mutex;
  std::condition_variable readable;  // a value arrived, or the last sender went
  std::condition_variable writable;  // room appeared, or the receiver went
  std::deque<T> queue;
  const size_t capacity;  // 0: no bound
  const bool one_shot;
  bool sent = false;  // a value went in (the end of a one-shot channel)
  size_t senders = 1;
  bool receiving = true;

  // Called with `mutex` held.
  bool closed_for_senders() const { return !receiving || (one_shot && sent); }
  bool disconnected() const { return queue.empty() && (senders == 0 || (one_shot && sent)); }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;  // `other` takes the old end away with it
  }
  ~Sender() { reset(); }

  // Hands the value over; on a bounded channel waits while it is full. False when the receiving
  // end is gone (even while waiting for room), when the one-shot value was sent already, or on an
  // empty Sender: the value is then dropped.
  bool send(T value) {
    if (!state_) return false;
    auto& s = *state_;
    {
      std::unique_lock lock(s.mutex);
      if (s.capacity > 0 && !s.closed_for_senders() && s.queue.size() >= s.capacity)
        clock::wait(s.writable, lock, [&] { return s.closed_for_senders() || s.queue.size() < s.capacity; });
      if (s.closed_for_senders()) return false;
      s.queue.push_back(std::move(value));
      s.sent = true;
    }
    s.readable.notify_all();
    return true;
  }

  // Whether the receiving end is still there (it may go right after the answer).
  bool connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiving;
  }

  // Drops this end now.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    bool last;
    {
      std::lock_guard lock(state->mutex);
      last = --state->senders == 0;
    }
    if (last) state->readable.notify_all();
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits without a limit for the next value; never TimedOut.
  std::expected<T, RecvError> recv() { return take(Wait::Forever, {}); }
  // Waits `limit` at most, by the engine's clock.
  std::expected<T, RecvError> recv_for(clock::Duration limit) { return take(Wait::Limit, limit); }
  // Does not wait: Empty when nothing waits but more may come.
  std::expected<T, RecvError> try_recv() { return take(Wait::None, {}); }

  // Closes the receiving end: later sends fail, and a send waiting for room wakes and fails. Gives
  // back the values that were sent but never taken, oldest first, so that the caller can release
  // what they hold.
  std::vector<T> close() {
    std::vector<T> left;
    if (!state_) return left;
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->receiving = false;
      for (auto& value : state->queue) left.push_back(std::move(value));
      state->queue.clear();
    }
    state->writable.notify_all();
    return left;
  }

 private:
  enum class Wait { None, Limit, Forever };

  std::expected<T, RecvError> take(Wait wait, clock::Duration limit) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    auto ready = [&] { return !s.queue.empty() || s.disconnected(); };
    if (!ready()) {
      if (wait == Wait::None) return std::unexpected(RecvError::Empty);
      if (wait == Wait::Forever)
        clock::wait(s.readable, lock, ready);
      else if (!clock::wait_for(s.readable, lock, limit, ready))
        return std::unexpected(RecvError::TimedOut);
    }
    if (s.queue.empty()) return std::unexpected(RecvError::Disconnected);
    T value = std::move(s.queue.front());
    s.queue.pop_front();
    bool room = s.capacity > 0;
    lock.unlock();
    if (room) s.writable.notify_all();
    return value;
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::State<T>>(0, false);
  return {Sender<T>(state), Receiver<T>(state)};
}

// `capacity` values wait untaken at most (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity, false);
  return {Sender<T>(state), Receiver<T>(state)};
}

// Carries one value: the first send that finds the receiver there wins, later ones fail, and once
// the value is taken the receiver sees Disconnected.
template <class T>
std::pair<Sender<T>, Receiver<T>> one_shot() {
  auto state = std::make_shared<detail::State<T>>(1, true);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorbelin::channel
