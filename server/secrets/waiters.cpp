#include "secrets/waiters.h"

#include <unistd.h>

#include <condition_variable>

#include "secrets/store.h"

namespace quorbelin::secrets {

namespace detail {
struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Answer> answer;
  bool sender_open = true;
  bool receiver_open = true;
};
}  // namespace detail

namespace {
constexpr std::string_view kNotWaiting = "This request is no longer waiting for an answer";
}

std::pair<AnswerSender, AnswerReceiver> answer_channel() {
  auto slot = std::make_shared<detail::Slot>();
  return {AnswerSender(slot), AnswerReceiver(slot)};
}

AnswerSender& AnswerSender::operator=(AnswerSender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

AnswerSender::~AnswerSender() { close(); }

void AnswerSender::close() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->sender_open = false;
  }
  slot_->ready.notify_all();
  slot_.reset();
}

bool AnswerSender::send(Answer answer) {
  if (!slot_) return false;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->receiver_open || slot_->answer) return false;
    slot_->answer = std::move(answer);
  }
  slot_->ready.notify_all();
  return true;
}

AnswerReceiver& AnswerReceiver::operator=(AnswerReceiver&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

AnswerReceiver::~AnswerReceiver() { close(); }

void AnswerReceiver::close() {
  if (!slot_) return;
  auto slot = std::move(slot_);  // outlives the lock below, even when it is the last reference
  std::lock_guard lock(slot->mutex);
  slot->receiver_open = false;
  if (slot->answer && *slot->answer) ::unlink((*slot->answer)->c_str());
  slot->answer.reset();
}

std::expected<Answer, RecvError> AnswerReceiver::recv() { return wait(std::nullopt); }

std::expected<Answer, RecvError> AnswerReceiver::recv_for(std::chrono::milliseconds limit) { return wait(limit); }

std::expected<Answer, RecvError> AnswerReceiver::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!slot_) return std::unexpected(RecvError::Closed);
  std::unique_lock lock(slot_->mutex);
  auto arrived = [&] { return slot_->answer || !slot_->sender_open; };
  if (!limit)
    slot_->ready.wait(lock, arrived);
  else if (!slot_->ready.wait_for(lock, *limit, arrived))
    return std::unexpected(RecvError::TimedOut);
  if (!slot_->answer) return std::unexpected(RecvError::Closed);
  Answer answer = std::move(*slot_->answer);
  slot_->answer.reset();
  return answer;
}

AnswerReceiver Waiters::add(std::string request_id, std::string thread_id) {
  auto [sender, receiver] = answer_channel();
  AnswerSender replaced;
  {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[std::move(request_id)];
    replaced = std::move(entry.sender);
    entry = Entry{std::move(thread_id), std::move(sender)};
  }
  return std::move(receiver);
}

bool Waiters::remove(std::string_view request_id) {
  AnswerSender dropped;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return false;
  dropped = std::move(it->second.sender);
  entries_.erase(it);
  return true;
}

Status answer_secret(Waiters& waiters, std::string_view thread_id, std::string_view approval_id,
                     std::optional<std::string_view> secret) {
  AnswerSender sender;
  Answer answer;
  {
    std::lock_guard lock(waiters.mutex_);
    auto it = waiters.entries_.find(approval_id);
    if (it == waiters.entries_.end() || it->second.thread_id != thread_id) return fail(std::string(kNotWaiting));
    if (secret) {
      if (secret->empty()) return fail("Enter the secret first");
      answer = TRY(store(*secret));
    }
    sender = std::move(it->second.sender);
    waiters.entries_.erase(it);
  }
  if (!sender.send(answer)) {
    if (answer) ::unlink(answer->c_str());
    return fail(std::string(kNotWaiting));
  }
  return {};
}

}  // namespace quorbelin::secrets
