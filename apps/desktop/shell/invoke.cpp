/*
 * Carries answers, events and channel messages from native code towards the page. Copies of a
 * responder share one state, whose atomic flag lets the first answer through. The outbox formats
 * events and channel messages as script calls, queues them under a mutex and wakes its owner when
 * the queue stops being empty; take then returns the batch as one script. Channels are parsed from
 * call arguments and tied to the calling page's generation, so new_page has to mark each page load
 * for older channels to stop.
 */
#include "shell/invoke.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace quorbelin::desktop::shell {

struct Responder::State {
  Deliver deliver;
  DeliverText deliver_text;
  std::atomic<bool> done{false};

  // Runs when the last responder copy goes; the flag keeps it silent if an answer was already
  // given.
  ~State() {
    if (!done.exchange(true) && deliver) deliver(std::unexpected(std::string("The command ended without an answer")));
  }
};

Responder::Responder(Deliver deliver, DeliverText deliver_text) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  state_->deliver_text = std::move(deliver_text);
}

void Responder::answer(Answer answer) const {
  // The exchange sets the flag and reads its old value in one step, so of two threads answering
  // together one goes on. A default-constructed responder has no state and ignores the answer.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->deliver) state_->deliver(std::move(answer));
}

void Responder::resolve(Json value) const { answer(std::move(value)); }

void Responder::resolve_text(std::string text) const {
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->deliver_text) return state_->deliver_text(std::move(text));
  if (!state_->deliver) return;
  // The flag is already set here, so the parsed value or the error goes straight to deliver;
  // answer would discard it.
  auto value = json::parse(text);
  if (value) state_->deliver(std::move(*value));
  else state_->deliver(std::unexpected(fmt::format("The answer was not JSON: {}", value.error())));
}

void Responder::reject(std::string message) const { answer(std::unexpected(std::move(message))); }

bool Responder::answered() const { return state_ && state_->done.load(); }

Outbox::Outbox(std::function<void()> wake) : wake_(std::move(wake)) {}

void Outbox::event(std::string_view name, const Json& payload) { event_text(name, json::write(payload)); }

void Outbox::event_text(std::string_view name, std::string_view payload) {
  // The name is encoded as a JSON string, but the payload is inserted as it stands and must be one
  // complete JSON value. Event "saved" with {"id":7} becomes q.e("saved",{"id":7});
  std::string call = fmt::format("q.e({},{});", json::write(Json(std::string(name))), payload);
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    was_empty = items_.empty();
    items_.push_back({0, std::move(call)});
  }
  // Called after the lock is released, so wake may use the outbox itself. Items added to a queue
  // that is not empty join the batch already announced.
  if (was_empty && wake_) wake_();
}

bool Outbox::channel(uint64_t id, uint64_t page, const Json& message) {
  std::string payload = json::write(message);
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that new_page takes, so the page cannot change between this test
    // and the push.
    if (page != page_) return false;
    // A new channel starts at 0. Numbering and queuing share one lock, so messages from several
    // threads sit in the queue in sequence order.
    uint64_t seq = next_seq_[id]++;
    was_empty = items_.empty();
    items_.push_back({page, fmt::format("q.c({},{},{});", id, seq, payload)});
  }
  if (was_empty && wake_) wake_();
  return true;
}

uint64_t Outbox::page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

void Outbox::new_page() {
  std::lock_guard lock(mutex_);
  ++page_;
  // Numbering starts again at 0 for the new page, even if it uses the same channel ids.
  next_seq_.clear();
  // Events carry page 0 and stay queued; page_ starts at 1, so a queued channel message does not
  // carry 0.
  std::erase_if(items_, [](const Item& item) { return item.page != 0; });
}

std::string Outbox::take() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short and leaves the queue empty, so the next item queued wakes the
    // owner again.
    items.swap(items_);
  }
  if (items.empty()) return {};
  // One evaluation for the whole batch; nothing runs before the page's dispatcher exists.
  std::string script = "(q=>{if(!q||!q.e||!q.c)return;";
  for (const Item& item : items) script += item.call;
  script += "})(window.__quorbelin)";
  return script;
}

Channel::Channel(std::shared_ptr<Outbox> outbox, uint64_t id, uint64_t page)
    : outbox_(std::move(outbox)), id_(id), page_(page) {}

bool Channel::send(const Json& message) const { return outbox_ && outbox_->channel(id_, page_, message); }

std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

Result<Channel> channel_arg(const Call& call, std::string_view key) {
  auto it = call.args.find(std::string(key));
  // A missing key and a null value are treated alike. For key "ch" of command "run" the text ends
  // in "command run missing required key ch".
  if (it == call.args.end() || it->is_null()) return fail(invalid_args(key, call.command, missing_key(call.command, key)));
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!it->is_string())
    return fail(invalid_args(key, call.command, fmt::format("invalid type: {}, expected a string", json::describe(*it))));
  std::string shown = it->get<std::string>();
  {
    std::string_view text = it->get_ref<const std::string&>();
    uint64_t id = 0;
    if (text.starts_with(kPrefix)) {
      std::string_view digits = text.substr(kPrefix.size());
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      // The digits must be present, fit 64 bits and reach the end of the text: "__CHANNEL__:12"
      // gives 12, while "__CHANNEL__:", "__CHANNEL__:12x" and "__CHANNEL__:-1" fall through to the
      // error.
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size())
        return Channel(call.outbox, id, call.page.generation);
    }
  }
  return fail(invalid_args(
      key, call.command,
      fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", shown)));
}

}  // namespace quorbelin::desktop::shell
