// The requests for a secret that are waiting for the person, and the person's answer.
//
// The turn runner registers a request under the id of the approval that shows the card and waits
// on the receiving end; `answer_secret` (behind Server::answer_secret and the "answer_secret"
// command) saves the typed secret and hands the file's path over. Exactly one side removes an
// entry: the answer, or the waiting side when it gives up (`remove` returns false when an answer
// took the entry first and is on its way).
//
//   AnswerReceiver rx = waiters.add(approval_id, thread_id);
//   auto got = rx.recv_for(ask.timeout);
//   if (!got && !waiters.remove(approval_id)) got = rx.recv_for(5s);   // an answer is on its way
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.h"
#include "base/result.h"

namespace quorbelin::secrets {

// What an answer hands to the waiting request: the saved file, or nullopt when the person declined.
using Answer = std::optional<std::filesystem::path>;

using RecvError = channel::RecvError;

// The sending end of a one-shot answer channel; dropping its last copy closes the channel. Its
// `send` is false when the receiving end is gone: the answer is then not taken, and the caller
// still owns any file it names.
using AnswerSender = channel::Sender<Answer>;

// The receiving end. Move-only. Dropped while holding an answer it never took, it deletes the
// answer's file: nobody would ever be told where that secret is.
class AnswerReceiver {
 public:
  AnswerReceiver() = default;
  explicit AnswerReceiver(channel::Receiver<Answer> receiver) : receiver_(std::move(receiver)) {}
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  AnswerReceiver& operator=(AnswerReceiver&& other) noexcept;
  ~AnswerReceiver();

  // Blocks until the answer arrives or the channel closes; never TimedOut.
  std::expected<Answer, RecvError> recv() { return receiver_.recv(); }
  // Waits `limit` at most, by the engine's clock (base/clock.h).
  std::expected<Answer, RecvError> recv_for(std::chrono::milliseconds limit) { return receiver_.recv_for(limit); }

 private:
  void close();
  channel::Receiver<Answer> receiver_;
};

class Waiters {
 public:
  // Registers a request; an entry with the same request id is replaced (its receiver sees the
  // channel closed).
  AnswerReceiver add(std::string request_id, std::string thread_id);
  // True when the entry was there and is now gone.
  bool remove(std::string_view request_id);

 private:
  friend Status answer_secret(Waiters& waiters, std::string_view thread_id, std::string_view approval_id,
                              std::optional<std::string_view> secret);
  struct Entry {
    std::string thread_id;
    AnswerSender sender;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The person's answer to the request shown by approval `approval_id` of thread `thread_id`: a
// secret to save, or nullopt to decline. Fails with "This request is no longer waiting for an
// answer" (no such request, another thread's, or its waiter gave up meanwhile: the saved file is
// deleted again), "Enter the secret first" for an empty text, or the store's error; after those two
// the request keeps waiting so the person can answer again. Holds the table's lock from the lookup
// to the removal, so two answers to one request cannot both succeed.
Status answer_secret(Waiters& waiters, std::string_view thread_id, std::string_view approval_id,
                     std::optional<std::string_view> secret);

}  // namespace quorbelin::secrets
