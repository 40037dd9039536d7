// How native code and the page talk, without GTK: calls from the page with their one answer,
// window events and channel messages to the page, and the shell's state shared by type.
//
// A call carries a command name, one JSON object of arguments, the page it came from and a
// responder that answers it exactly once, from any thread. The router given to the shell decides
// whether it knows the command; the shell answers unknown names itself.
//
// Events go to every page; a channel goes to the page that made it, for as long as that page
// lives. Both are queued in one outbox, in the order in which native code sent them, and reach the
// page as script calls of `window.__quorbelin.e(name, payload)` and
// `window.__quorbelin.c(id, seq, payload)`, where seq counts 0, 1, 2, ... per channel.
#pragma once

// Calls carry their arguments by value, and every command body builds JSON: the full header.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/json.h"
#include "base/result.h"

namespace quorbelin::desktop::shell {

// A command's answer: a JSON value, or the sentence the page's call is rejected with.
using Answer = std::expected<Json, std::string>;

// The page a call came from. `generation` counts the page loads of the web view, so that a
// channel made by a page that has since been reloaded delivers nothing.
struct Page {
  std::string window_label;
  std::string webview_label;
  uint64_t generation = 0;
};

// Answers one call, exactly once, from any thread; later answers are ignored. Copies share the
// call. When the last copy goes away unanswered, the call is rejected rather than left hanging.
//
// A value may also arrive already written as compact JSON text (`resolve_text`): a result of many
// megabytes is written straight from its records, without a Json tree that would take several
// times its size and most of the time. A responder made without `deliver_text` reads such text
// back into a value, so that whoever made it sees a value either way.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;
  using DeliverText = std::function<void(std::string)>;

  Responder() = default;
  explicit Responder(Deliver deliver, DeliverText deliver_text = {});

  void answer(Answer answer) const;
  void resolve(Json value) const;
  // `text` is one JSON value, as json::to_text writes it.
  void resolve_text(std::string text) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Window events and channel messages waiting for the main loop to hand them to the page.
class Outbox {
 public:
  // `wake` is called, from the sending thread, when something is queued into an empty outbox; the
  // shell then takes the script on its main loop.
  explicit Outbox(std::function<void()> wake = {});

  void event(std::string_view name, const Json& payload);
  // The same with the payload already written as compact JSON text (json::to_text), for events
  // that come often enough that building a Json tree for each would cost more than the event.
  void event_text(std::string_view name, std::string_view payload);

  // Queues a channel message for the page of that generation; false when that page is gone.
  bool channel(uint64_t id, uint64_t page, const Json& message);

  uint64_t page() const;
  // A new page starts loading: channels of the earlier one stop, and their unsent messages go.
  void new_page();

  // The script for everything queued, in order, or "" when nothing is.
  std::string take();

 private:
  struct Item {
    uint64_t page;  // 0 for events, which go to whatever page is there
    std::string call;
  };
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::vector<Item> items_;
  std::map<uint64_t, uint64_t> next_seq_;
  uint64_t page_ = 1;
};

// A stream of JSON messages to the page that passed it as a command argument.
class Channel {
 public:
  Channel(std::shared_ptr<Outbox> outbox, uint64_t id, uint64_t page);

  uint64_t id() const { return id_; }
  // False once the page that made the channel is gone; the message is then dropped.
  bool send(const Json& message) const;

 private:
  std::shared_ptr<Outbox> outbox_;
  uint64_t id_;
  uint64_t page_;
};

struct Call {
  std::string command;
  Json args;  // always an object
  Page page;
  Responder responder;
  std::shared_ptr<Outbox> outbox;
};

// Takes a call it knows (answering it now or later) and returns true; returns false for a name it
// does not know, leaving the call untouched.
using Router = std::function<bool(Call& call)>;

// The texts with which the shell rejects calls it cannot run.
std::string not_found(std::string_view command);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string state_not_managed(std::string_view field, std::string_view command);

// The channel passed under `key` ("__CHANNEL__:<number>"), or the invalid-arguments sentence.
Result<Channel> channel_arg(const Call& call, std::string_view key);

// The state the shell shares by type: one value per type, put in once (usually by the set-up step)
// and read from any thread. Reading a type that is not there yet gives nullptr. Keyed by the
// pointer type, so that a type only declared (the engine, for the command layer) can be read.
class SharedState {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return values_.emplace(std::type_index(typeid(T*)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T*)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quorbelin::desktop::shell
