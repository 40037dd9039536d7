// Streamed replies as a model service writes them, and what the request makes of each: one table
// that the line-by-line tests, the loopback tests through the fake service and the fuzz seeds share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quorbelin::harness::agent::request::cases {

// One row of the table: a response body with the `quiet` setting to read it under, and what must
// come out. Fields a row leaves out keep their defaults, so an omitted `calls` or `shown` expects
// none, and an omitted `tokens` expects 0.
struct StreamCase {
  std::string name;
  std::string body;  // the response body, byte for byte
  bool quiet = false;
  // What the reply holds.
  std::string text;
  std::string reasoning;
  std::vector<std::pair<std::string, std::string>> calls;  // name and arguments, in order
  // Runs parallel to `calls`: the id at a position belongs to the call at the same position,
  // counted after nameless calls are dropped.
  std::vector<std::string> ids;                            // the calls' ids; "call_*" for a made-up one
  // Prompt and completion tokens together, as in 100 + 20 = 120.
  uint64_t tokens = 0;
  bool reasoning_content = false;
  bool truncated = false;
  // The "api.text" / "api.reasoning" events, as "text:..." / "reasoning:...", in order.
  std::vector<std::string> shown;
  // Set: the attempt fails with this message (and the reply fields are not checked).
  std::optional<std::string> failure;
};

// Writes one choice as a "data: " line plus the blank line that ends an event. With a text or
// reasoning delta the result is read by `plain_chunk`; a null finish_reason there is present but
// has no text.
inline std::string chunk(const Json& delta, const Json& finish = nullptr) {
  Json choice = {{"delta", delta}, {"finish_reason", finish}, {"index", 0}};
  return "data: " + json::write(Json{{"choices", Json::array({choice})}, {"object", "chat.completion.chunk"}}) + "\n\n";
}
// The choices are empty, so `Stream::line` has to take the usage before it returns for want of a
// choice.
inline std::string usage_chunk(int prompt, int completion) {
  return "data: " +
         json::write(Json{{"choices", Json::array()}, {"usage", {{"completion_tokens", completion}, {"prompt_tokens", prompt}}}}) +
         "\n\n";
}
// Wraps a single piece, so each call makes a chunk of its own. The "tool_calls" key sends it
// through the whole parse.
inline std::string call_piece(const Json& piece) { return chunk({{"tool_calls", Json::array({piece})}}); }

// Builds the table afresh on each call. The expected failure messages name the provider "Fake", so
// a stream reading these bodies must be given that name.
inline std::vector<StreamCase> stream_cases() {
  auto text = [](const char* t) { return chunk({{"content", t}}); };
  std::vector<StreamCase> cases;
  auto add = [&](StreamCase c) { cases.push_back(std::move(c)); };

  // "[DONE]" ends the stream in every spelling; what follows it is not read.
  for (const char* done : {"data: [DONE]\n", "data:[DONE]\n", "data: [DONE] \r\n", "data:\t[DONE]\r\n"})
    add({.name = std::string("done ") + json::write(done), .body = text("Hi") + done + text("after"),
         .text = "Hi", .shown = {"text:Hi"}});
  // `line` never returns Done here; the reply has to be taken with `finish` once the lines run
  // out.
  add({.name = "no [DONE]: the end of the body ends the reply", .body = text("Hi") + text(" there"),
       .text = "Hi there", .shown = {"text:Hi", "text: there"}});
  // Built by hand because `chunk` would add line feeds. It also leaves out finish_reason, which
  // the reader must accept as absent.
  add({.name = "a last line without a line feed counts",
       .body = text("a") + "data: " + json::write(Json{{"choices", Json::array({{{"delta", {{"content", "b"}}}}})}}),
       .text = "ab", .shown = {"text:a", "text:b"}});
  // Covers two ways of being skipped: lines that yield no data, and data that does not parse.
  add({.name = "comments, events, ids, bare data and other lines are skipped",
       .body = ": keep-alive\n\nevent: message\nid: 7\ndata\ndata: not json\nretry: 10\n" + text("x") + "data: [DONE]\n",
       .text = "x", .shown = {"text:x"}});
  add({.name = "usage only in a chunk without choices; a later null usage keeps it",
       .body = text("x") + usage_chunk(100, 20) + "data: {\"choices\":[],\"usage\":null}\n\ndata: [DONE]\n",
       .text = "x", .tokens = 120, .shown = {"text:x"}});
  // 10 + 5 = 15, where adding both objects up would give 17. The first usage also comes before any
  // text.
  add({.name = "a later usage object replaces the earlier",
       .body = usage_chunk(1, 1) + text("x") + usage_chunk(10, 5), .text = "x", .tokens = 15, .shown = {"text:x"}});
  // Both members sit in one delta, so "no" must turn up neither in the reply nor among the events.
  add({.name = "reasoning_content wins over reasoning",
       .body = chunk({{"reasoning", "no"}, {"reasoning_content", "think"}}) + text("ok"),
       .text = "ok", .reasoning = "think", .reasoning_content = true, .shown = {"reasoning:think", "text:ok"}});
  // `reasoning_content` stays false here, since the flag follows the member whose text was used
  // and not the one that was merely sent.
  add({.name = "an empty reasoning_content gives way to reasoning",
       .body = chunk({{"reasoning", "hmm"}, {"reasoning_content", ""}}) + text("ok"),
       .text = "ok", .reasoning = "hmm", .shown = {"reasoning:hmm", "text:ok"}});
  // Three kinds of nothing: an empty string, a missing member and a null.
  add({.name = "empty deltas add nothing and show nothing",
       .body = chunk({{"content", ""}, {"role", "assistant"}}) + chunk(Json::object()) + chunk({{"content", nullptr}}) + text("x"),
       .text = "x", .shown = {"text:x"}});
  // The finish reason comes with an empty delta, so it must be read even when the chunk has no
  // text.
  add({.name = "finish_reason length marks the reply truncated",
       .body = text("cut") + chunk(Json::object(), "length"), .text = "cut", .truncated = true, .shown = {"text:cut"}});
  // `shown` is left empty on purpose: the reply fills up as usual while no text or reasoning event
  // goes out.
  add({.name = "quiet: collected, not shown",
       .body = chunk({{"reasoning_content", "r"}}) + text("t"), .quiet = true,
       .text = "t", .reasoning = "r", .reasoning_content = true});
  // The pieces join to {"path":1}; neither half is valid JSON alone, so arguments can only be
  // judged once the reply is complete.
  add({.name = "one call in two argument pieces by index",
       .body = call_piece({{"function", {{"arguments", "{\"pa"}, {"name", "read_file"}}}, {"id", "c1"}, {"index", 0}}) +
               call_piece({{"function", {{"arguments", "th\":1}"}}}, {"index", 0}}),
       .calls = {{"read_file", "{\"path\":1}"}}, .ids = {"c1"}});
  // The last piece repeats "y", which is already known, so it continues the second call and does
  // not start a third.
  add({.name = "calls without index: a new id starts a call, none continues the last",
       .body = call_piece({{"function", {{"name", "a"}}}, {"id", "x"}}) +
               call_piece({{"function", {{"arguments", "{}"}}}}) +
               call_piece({{"function", {{"name", "b"}}}, {"id", "y"}}) +
               call_piece({{"function", {{"arguments", "[1]"}}}, {"id", "y"}}),
       .calls = {{"a", "{}"}, {"b", "[1]"}}, .ids = {"x", "y"}});
  // The list grows to three at once. Position 0 then gets arguments but no name and position 1
  // gets nothing, so only the third survives `finish`.
  add({.name = "index 2 first: the calls before it without a name are dropped, as is one with only arguments",
       .body = call_piece({{"function", {{"name", "late"}}}, {"id", "z"}, {"index", 2}}) +
               call_piece({{"function", {{"arguments", "{}"}}}, {"index", 0}}),
       .calls = {{"late", ""}}, .ids = {"z"}});
  // The made-up id differs from run to run, hence the "call_*" pattern. The third piece carries
  // only an empty id, which `merge` passes over, so "k" stays.
  add({.name = "a call that never got an id gets call_ and 32 hex digits; an empty id does not replace one",
       .body = call_piece({{"function", {{"name", "n"}}}, {"index", 0}}) +
               call_piece({{"function", {{"name", "m"}}}, {"id", "k"}, {"index", 1}}) +
               call_piece({{"id", ""}, {"index", 1}}),
       .calls = {{"n", ""}, {"m", ""}}, .ids = {"call_*", "k"}});
  // The list grows to its full 256 entries, and `finish` drops the 255 nameless ones before it.
  add({.name = "position 255 is the last call a reply may have",
       .body = call_piece({{"function", {{"name", "last"}}}, {"id", "l"}, {"index", 255}}),
       .calls = {{"last", ""}}, .ids = {"l"}});
  // One past the limit. The text "x" was received before the failure, which does not take it back.
  add({.name = "position 256 ends the attempt",
       .body = text("x") + call_piece({{"function", {{"name", "far"}}}, {"index", 256}}),
       .failure = "Fake sent more than 256 tool calls in one reply"});
  // The index would fit `size_t`, so only the limit check keeps `merge` from a resize to that many
  // calls.
  add({.name = "a huge position ends the attempt without growing the list",
       .body = call_piece({{"function", {{"name", "far"}}}, {"index", 1000000000000000LL}}),
       .failure = "Fake sent more than 256 tool calls in one reply"});
  // The message alone is expected; the code 502 does not show up in it.
  add({.name = "an error chunk ends the attempt with its message",
       .body = text("x") + "data: {\"error\":{\"message\":\"Upstream overloaded\",\"code\":502}}\n\n",
       .failure = "Upstream overloaded"});
  add({.name = "an error chunk whose error is a string", .body = "data: {\"error\":\"boom\"}\n\n", .failure = "boom"});
  // The "error" key makes `plain_chunk` give up, so this text arrives through the whole parse,
  // where null is told from a real error.
  add({.name = "an error of null is no error", .body = "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n",
       .text = "ok", .shown = {"text:ok"}});
  return cases;
}

}  // namespace quorbelin::harness::agent::request::cases
