// One value handed from one thread to another that waits for it: a one-slot channel. Its waits run
// on the engine's clock (base/clock.h), so that a test moves them on instead of sleeping.
//
//   auto [sender, receiver] = handoff::channel<bool>();
//   table.emplace(id, std::move(sender));         // whoever answers: sender.send(true)
//   auto got = receiver.recv_for(slice);          // the value, or Closed / TimedOut
//
// Each end is move-only, and dropping it closes the channel: a receiver sees Closed once the sender
// went without sending, and a send to a receiver that went fails, leaving the value with the caller.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace quorbelin::handoff {

enum class RecvError {
  Closed,    // the sending end was dropped without a value
  TimedOut,  // the limit passed first
};

namespace detail {
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_open = true;
  bool receiver_open = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Puts the value into the slot without blocking. False when the receiving end is gone or a value
  // was sent already: the value is then not taken.
  bool send(T value) {
    if (!slot_) return false;
    {
      std::lock_guard lock(slot_->mutex);
      if (!slot_->receiver_open || slot_->value) return false;
      slot_->value = std::move(value);
    }
    slot_->ready.notify_all();
    return true;
  }

 private:
  void close() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->sender_open = false;
    }
    slot_->ready.notify_all();
    slot_.reset();
  }

  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until the value arrives or the channel closes; never TimedOut.
  std::expected<T, RecvError> recv() { return wait(std::nullopt); }
  // Waits `limit` at most, by the engine's clock.
  std::expected<T, RecvError> recv_for(clock::Duration limit) { return wait(limit); }

  // Closes the receiving end: later sends fail. Gives back a value that was sent but never taken.
  std::optional<T> close() {
    if (!slot_) return std::nullopt;
    auto slot = std::move(slot_);  // outlives the lock below, even when it is the last reference
    std::lock_guard lock(slot->mutex);
    slot->receiver_open = false;
    return std::exchange(slot->value, std::nullopt);
  }

 private:
  std::expected<T, RecvError> wait(std::optional<clock::Duration> limit) {
    if (!slot_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(slot_->mutex);
    auto arrived = [&] { return slot_->value || !slot_->sender_open; };
    if (!limit)
      slot_->ready.wait(lock, arrived);
    else if (!clock::wait_for(slot_->ready, lock, *limit, arrived))
      return std::unexpected(RecvError::TimedOut);
    if (!slot_->value) return std::unexpected(RecvError::Closed);
    return std::exchange(slot_->value, std::nullopt).value();
  }

  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto slot = std::make_shared<detail::Slot<T>>();
  return {Sender<T>(slot), Receiver<T>(slot)};
}

}  // namespace quorbelin::handoff
