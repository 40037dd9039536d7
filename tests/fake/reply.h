// What the fake model service answers and what it records: scripted replies in the shape of the
// three model APIs the agent programs speak, the recorded requests, and the rules that pick a reply
// for a request. Pure values and functions, no sockets: model_service.h serves them.
//
//   Reply::say({"Hel", "lo"})                              text in two streamed pieces
//   Reply::call({"toolu_1", "Bash", {{"command", "ls"}}})  one tool call in the API's own shape
//   Reply::error(429, "Slow down", 2)                     429 with retry-after: 2 and the API's error body
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quorbelin::fake_model {

// The three wire formats. Their names in scripts and request lines: "messages" (Anthropic Messages,
// POST /v1/messages), "responses" (OpenAI Responses, POST /v1/responses) and "chat" (OpenAI Chat
// Completions, POST /v1/chat/completions).
enum class Api { Messages, Responses, Chat };
inline constexpr Api kApis[] = {Api::Messages, Api::Responses, Api::Chat};
std::string_view api_name(Api api);
std::optional<Api> api_named(std::string_view name);
// The API served at a path (without query); nullopt for any other path.
std::optional<Api> api_at(std::string_view path);

struct ToolCall {
  std::string id;  // the call's id (tool_use id, call_id, tool_calls id); empty: one is made up
  std::string name;
  Json arguments = Json::object();
};

struct Usage {
  int64_t input = 12;
  int64_t output = 7;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
};

struct Reply {
  std::vector<std::string> thinking;  // pieces of one thinking (reasoning) block, streamed in order
  std::vector<std::string> text;      // pieces of one text block, streamed in order
  std::vector<ToolCall> tool_calls;   // each one's arguments stream in two pieces
  Usage usage;
  // Empty: what the API says after the content (tool_use or end_turn; tool_calls or stop). Another
  // text is passed as it stands (Responses: the reason of an incomplete response).
  std::string stop_reason;
  // An error reply: any status other than 200 answers with the API's error body and no stream.
  int status = 200;
  std::string error_message;         // empty: the API's usual sentence for the status
  std::optional<int> retry_after;    // seconds, sent as the retry-after header
  // A slow stream waits this long before each event.
  std::chrono::milliseconds event_delay{0};
  // A stream cut mid-way: the connection closes after this many events, without the stream's end.
  std::optional<size_t> cut_after;

  static Reply say(std::initializer_list<std::string> pieces);
  static Reply call(ToolCall call);
  static Reply error(int status, std::string message = {}, std::optional<int> retry_after = {});
};

// One recorded request.
struct Request {
  std::string method;
  std::string target;  // the path with its query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  Json body;                // the parsed body; null when it is not JSON
  std::optional<Api> api;   // nullopt for a path no API serves (answered 404)
  bool unscripted = false;  // answered with the stand-in text because nothing was scripted for it

  std::string path() const;  // without the query
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool streamed() const;     // "stream": true
  bool has_tools() const;    // a non-empty "tools" list
  // The output of every tool result the request carries, in order: call id and output text (text
  // parts joined), in whichever shape the request's API uses (tool_result blocks,
  // function_call_output items, "tool" messages).
  std::vector<std::pair<std::string, std::string>> tool_results() const;
  std::optional<std::string> tool_result(std::string_view call_id) const;
  // The request as one JSON line: {"method", "target", "api", "unscripted", "headers", "body"}.
  Json to_json() const;
};

// Which requests a rule answers; every member that is set must hold.
struct Match {
  std::optional<Api> api;
  std::optional<std::string> result_of;  // carries the result of this tool call
  std::optional<bool> has_tools;
  std::optional<std::string> contains;   // the body's JSON text contains this
  bool matches(const Request& request) const;
};

struct Rule {
  Match match;
  Reply reply;
  bool once = false;  // answers one request, then is dropped
};

// What a service answers: for each request the first matching rule, else the next reply queued for
// its API, else a short stand-in text (and the request is marked unscripted).
struct Script {
  std::vector<Rule> rules;
  std::deque<Reply> queues[std::size(kApis)];
  std::deque<Reply>& queue(Api api) { return queues[static_cast<int>(api)]; }
  // Takes the reply for `request` out of the script; nullopt when nothing is scripted for it.
  std::optional<Reply> take(const Request& request);
};

// Reads a script file:
//   {"messages": [reply...], "responses": [reply...], "chat": [reply...],
//    "rules": [{"api", "resultOf", "hasTools", "contains", "once", "reply"}]}
// A reply: {"text": "..." or [pieces], "thinking": same, "toolCalls": [{"id", "name", "arguments"}],
//   "usage": {"input", "output", "cacheRead", "cacheWrite"}, "stopReason", "status", "error",
//   "retryAfter", "delayMs", "cutAfter"}. Unknown keys are refused, so a misspelt key is not lost.
std::expected<Script, std::string> parse_script(std::string_view text);

// The wire forms of a reply to `request` (whose "model" is echoed). `serial` numbers the ids.
struct Event {
  std::string name;  // the SSE event name; empty for a data-only event
  std::string data;
  std::string frame() const;  // "event: NAME\ndata: DATA\n\n"
};
std::vector<Event> stream_events(Api api, const Reply& reply, const Json& request, int serial);
Json whole_body(Api api, const Reply& reply, const Json& request, int serial);
Json error_body(Api api, int status, std::string_view message);

}  // namespace quorbelin::fake_model
