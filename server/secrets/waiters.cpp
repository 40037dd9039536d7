/*
 * Connects a request that waits for a secret with the answer that arrives through another call.
 * add registers a sender and hands out the receiver, answer_secret stores the secret and sends its
 * path, and remove withdraws the entry; the entries are guarded by the mutex.
 */
#include "secrets/waiters.h"

#include <unistd.h>

#include "secrets/store.h"

namespace quorbelin::secrets {

namespace {
constexpr std::string_view kNotWaiting = "This request is no longer waiting for an answer";
}

AnswerReceiver& AnswerReceiver::operator=(AnswerReceiver&& other) noexcept {
  if (this != &other) {
    close();
    receiver_ = std::move(other.receiver_);
  }
  return *this;
}

AnswerReceiver::~AnswerReceiver() { close(); }

void AnswerReceiver::close() {
  // An answer that was sent but not taken still owns a file; closing the receiver deletes it,
  // since nobody will learn its path.
  for (const Answer& left : receiver_.close())
    if (left) ::unlink(left->c_str());
}

AnswerReceiver Waiters::add(std::string request_id, std::string thread_id) {
  auto [sender, receiver] = channel::one_shot<Answer>();
  AnswerSender replaced;
  {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[std::move(request_id)];
    replaced = std::move(entry.sender);
    entry = Entry{std::move(thread_id), std::move(sender)};
  }
  return AnswerReceiver(std::move(receiver));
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
      // A failed save returns with the entry still in place, so the person can answer again.
      answer = TRY(store(*secret));
    }
    sender = std::move(it->second.sender);
    waiters.entries_.erase(it);
  }
  // Sending fails when the waiting side has closed; the new file then has no reader and is
  // deleted.
  if (!sender.send(answer)) {
    if (answer) ::unlink(answer->c_str());
    return fail(std::string(kNotWaiting));
  }
  return {};
}

}  // namespace quorbelin::secrets
