// What the fake model service answers and what it records: scripted replies in the shape of the
// three model APIs the agent programs speak, the recorded requests, and the rules that pick a reply
// for a request. Pure values and functions, no sockets: model_service.h serves them.
//
//   Reply::say({"Hel", "lo"})                              text in two streamed pieces
//   Reply::call({"toolu_1", "Bash", {{"command", "ls"}}})  one tool call in the API's own shape
//   Reply::error(429, "Slow down", 2)                     429 with retry-after: 2 and the API's error body
//   Reply::error(503, {}, system_clock::now() + 30s)      503 with retry-after as an HTTP date
//   Reply::raw(400, "context length exceeded")            exactly this status and body
//   Reply::words(20000)                                   20,000 one-word text pieces
//
// A stream that a client must survive is scripted line by line, byte for byte:
//
//   Reply::lines({"data:" + chat::text("Hel"),            no space after the colon
//                 ": keep-alive", "event: delta",         lines a reader skips
//                 stall(5s),                              silence, the connection kept open
//                 "data: " + chat::error("Overloaded")},  an error chunk mid-stream
//                "\r\n")                                  every line ended by CR LF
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
  // Responses: the namespace the tool was offered in (a program's MCP server, "mcp__docs"), sent
  // as the call's "namespace" beside the tool's own name; empty for a tool offered on its own.
  std::string tool_namespace;
};

struct Usage {
  int64_t input = 12;
  int64_t output = 7;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
};

// The retry-after header of an error reply: whole seconds, an HTTP date, or any text as it stands
// ("1.5", "2 s").
struct RetryAfter {
  RetryAfter(int64_t seconds);
  RetryAfter(std::chrono::system_clock::time_point at);
  RetryAfter(std::string value) : value(std::move(value)) {}
  RetryAfter(const char* value) : value(value) {}
  std::string value;
  bool operator==(const RetryAfter&) const = default;
};

// An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT"), the second of `at`.
std::string http_date(std::chrono::system_clock::time_point at);

// One entry of a stream scripted line by line: a line, sent followed by the reply's line end, or a
// stall, a silence of the given length with the connection kept open.
struct Line {
  Line(std::string text) : text(std::move(text)) {}
  Line(const char* text) : text(text) {}
  explicit Line(std::chrono::milliseconds stall) : stall(stall) {}
  std::optional<std::string> text;  // nullopt: a stall
  std::chrono::milliseconds stall{0};
  bool operator==(const Line&) const = default;
};
inline Line stall(std::chrono::milliseconds length) { return Line(length); }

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
  std::optional<RetryAfter> retry_after;
  // A slow stream waits this long before each event (or entry of `raw_lines`).
  std::chrono::milliseconds event_delay{0};
  // A stream cut mid-way: the connection closes after this many events (or entries of `raw_lines`),
  // without the stream's end.
  std::optional<size_t> cut_after;
  // Chat Completions: the delta member that carries the thinking pieces; some services say
  // "reasoning".
  std::string reasoning_key = "reasoning_content";
  // A stream scripted line by line: when not empty, the answer (to any request of any API) is an
  // event stream of exactly these lines, each followed by `line_end`, with `status`, in place of
  // the events made from the fields above.
  std::vector<Line> raw_lines;
  std::string line_end = "\n";
  // An answer with exactly this status and body (empty included), in place of anything the fields
  // above make, whether the request asks for a stream or not. Its content type is
  // application/json when the body is JSON, else text/plain.
  std::optional<std::string> body;

  static Reply say(std::initializer_list<std::string> pieces);
  static Reply call(ToolCall call);
  static Reply error(int status, std::string message = {}, std::optional<RetryAfter> retry_after = {});
  static Reply raw(int status, std::string body);
  static Reply lines(std::vector<Line> lines, std::string line_end = "\n");
  // `count` text pieces of one word each: "w1", " w2", " w3" ...
  static Reply words(size_t count);
};

// The data of Chat Completions stream chunks, for scripted lines ("data: " + chat::text("Hi")).
// Each is one compact JSON chunk with the id "chatcmpl-fake" and the model "fake-model".
namespace chat {
// One choice (index 0) with this delta and finish reason.
std::string chunk(const Json& delta, const Json& finish_reason = nullptr);
std::string text(std::string_view piece);
std::string reasoning(std::string_view piece, std::string_view key = "reasoning_content");
// A delta of one tool call, as given: {"index": 0, "id": "c1", "function": {"name": "ba"}}.
std::string tool(const Json& call);
std::string finish(std::string_view reason);
// A chunk with no choices and this "usage" member as it stands (null included).
std::string usage(const Json& usage);
// The usage object the service reports for `usage`: "prompt_tokens" counts the cache reads and
// writes too, which "prompt_tokens_details" names ("cache_write_tokens" only when there are any).
Json usage_of(const Usage& usage);
// {"error": {"message", "type", "param", "code"}}, as the service sends one mid-stream.
std::string error(std::string_view message, int status = 500);
}  // namespace chat

// One recorded request.
struct Request {
  std::string method;
  std::string target;  // the path with its query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, repeats kept
  std::string text;         // the body as sent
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
  // Every value of the header `name` (case-insensitive), in the order sent.
  std::vector<std::string> header_values(std::string_view name) const;
  // The request as one JSON line: {"method", "target", "api", "unscripted", "headers", "body"},
  // "headers" a list of [name, value] pairs in the order sent.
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
//   "retryAfter" (seconds, or a text sent as it stands), "delayMs", "cutAfter", "reasoningKey",
//   "words" (a count: that many one-word text pieces), "body" (a text sent as it stands),
//   "lines": [line...], "lineEnd"}. A line is a text sent as it stands, {"data": text or any JSON
//   value} for "data: " and the text or the compact JSON, or {"stallMs": n}. Unknown keys are
//   refused, so a misspelt key is not lost.
std::expected<Script, std::string> parse_script(std::string_view text);

// The wire forms of a reply to `request` (whose "model" is echoed). `serial` numbers the ids.
struct Event {
  std::string name;  // the SSE event name; empty for a data-only event
  std::string data;
  std::string frame() const;  // "event: NAME\ndata: DATA\n\n"
};
std::vector<Event> stream_events(Api api, const Reply& reply, const Json& request, int serial);
// A streamed answer as it goes out: each event's frame, or each scripted line with its line end,
// after its silence (a stall: no bytes, only the silence).
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};
std::vector<Piece> stream_pieces(Api api, const Reply& reply, const Json& request, int serial);
Json whole_body(Api api, const Reply& reply, const Json& request, int serial);
Json error_body(Api api, int status, std::string_view message);

}  // namespace quorbelin::fake_model
