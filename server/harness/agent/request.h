// How the built-in agent asks its model service for the next step: one OpenAI Chat Completions
// request with a streamed reply, tried up to six times. Text and reasoning go on to the application
// delta by delta as they arrive (through `Emit`); what comes back is the whole reply, or a failure
// that says whether the conversation was too long or held pictures the model refused, so that the
// turn loop can shrink it and ask again.
//
//   auto reply = request::send(connection, system_prompt, history, tools, std::nullopt, false, emit);
//   if (!reply && reply.error().kind == request::Failure::Kind::ContextOverflow) ... shrink, ask again
//
// The request knows nothing of the agent record: the caller passes what the request reads of it.
// Each attempt reads its stream on a thread of its own that hands lines over through a bounded
// channel; a service that falls silent for `Waits::silence` loses the attempt, and the thread and
// its connection end by themselves soon after.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "system/http.h"

namespace quorbelin::harness::agent::request {

// One tool call of a reply, put together from the pieces the stream brings.
struct Call {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, as the model wrote it
};

struct Reply {
  std::string text;
  std::string reasoning;
  std::vector<Call> calls;  // in the model's order; each has a name and an id
  uint64_t tokens = 0;      // prompt plus completion tokens of the usage report; 0 without one
  // The reasoning came under "reasoning_content", so it goes back to the model under that key.
  bool reasoning_content = false;
  bool truncated = false;  // the model stopped at its output limit
};

struct Failure {
  enum class Kind {
    ContextOverflow,  // the conversation is too long for the model
    ImagesRejected,   // the model takes no pictures
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;  // the sentence to show
};

// What a request reads of the turn request and the agent.
struct Connection {
  std::string base_url;
  std::optional<std::string> api_key;
  system::http::Headers headers;  // the person's extra headers, sent in this order
  std::string model;
  std::string provider;  // the service's name as the person knows it, for the messages
  std::optional<std::string> effort;
  bool images_ok = true;  // false: pictures are replaced by a note in what is sent
  std::string session_id;
};

// The waits of a request. Tests shorten or record them; unset functions are the real ones.
struct Waits {
  // Longest wait for the next line of a streamed reply.
  std::chrono::milliseconds silence{std::chrono::seconds(180)};
  // Sleeps between attempts; unset: the engine's clock (base/clock.h).
  std::function<void(std::chrono::milliseconds)> sleep;
  // New random UUIDs (usage report ids, made-up call ids, the jitter of retry waits).
  std::function<std::string()> uuid;
};

// Where the events of a model request go: each as one event line (an object whose members are in
// ascending order of their names). Text and reasoning deltas come by the thousand in a long reply,
// so a writer may take them as their two texts ("api.text" or "api.reasoning", and the delta) and
// write {"delta":…,"type":…} without building a JSON value; without one they go as values too.
struct Emit {
  using Event = std::function<void(const Json&)>;
  using Delta = std::function<void(std::string_view type, std::string_view delta)>;

  template <class F>
    requires(std::is_invocable_v<F, const Json&> && !std::is_same_v<std::remove_cvref_t<F>, Emit>)
  Emit(F event) : event(std::move(event)) {}
  Emit(Event event, Delta delta) : event(std::move(event)), delta(std::move(delta)) {}

  void operator()(const Json& value) const { event(value); }
  void text(std::string_view type, std::string_view text) const;

  Event event;
  Delta delta;
};

// Sends the conversation and reads the reply. `history` is the conversation as the agent keeps it
// (Chat Completions messages); `tools` the tool definitions offered, if any; history messages
// before `reasoning_from` (default: the last user message) go without their "reasoning_content".
// With `quiet`, no "api.text" or "api.reasoning" event is written (a summary being made).
std::expected<Reply, Failure> send(const Connection& connection, std::string_view system,
                                   const std::vector<Json>& history, const std::optional<Json>& tools,
                                   std::optional<size_t> reasoning_from, bool quiet, const Emit& emit,
                                   const Waits& waits = {});

// Writes the "api.usage" event of a reply's usage object; gives prompt plus completion tokens.
uint64_t emit_usage(const Json& usage, const Emit& emit, const Waits& waits = {});

// The seconds a "retry-after" header asks for: a whole number of seconds or an HTTP date (0 once
// past); nullopt for anything else.
std::optional<uint64_t> parse_retry_after(std::string_view value);

// Puts the prompt-cache mark on the last text part of a message (a text content becomes one text
// part carrying it); a message without text stays as it is.
void mark_text(Json& message, const Json& mark);

}  // namespace quorbelin::harness::agent::request
