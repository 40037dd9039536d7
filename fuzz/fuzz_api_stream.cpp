// Feeds arbitrary bytes, as the body of a streamed Chat Completions reply, through the line
// splitter and the built-in agent's per-line step, then finishes the reply. Nothing may crash; the
// calls never pass the cap, whatever position a piece names; the shown deltas are exactly the
// collected text and reasoning; every finished call has a name and an id. A chunk the lean reader
// reads must read the same through the whole parse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "fault.h"
#include "harness/agent/request_steps.h"
#include "system/sse.h"

namespace {

using namespace quorbelin;
using namespace quorbelin::harness::agent::request;

std::optional<std::string> text_of(const Json& object, std::string_view key) {
  if (const std::string* text = json::text_at(object, key)) return *text;
  return std::nullopt;
}

void check_plain(std::string_view line) {
  auto payload = system::sse::data(line);
  if (!payload) return;
  auto plain = plain_chunk(*payload);
  if (!plain) return;
  auto parsed = json::parse(*payload);
  if (!parsed || !parsed->is_object()) fault("lean reader took what the parse refuses", *payload);
  if (parsed->contains("error") || parsed->contains("usage")) fault("lean reader took an error or usage", *payload);
  const Json& choices = json::member(*parsed, "choices");
  bool choice = choices.is_array() && !choices.empty() && choices.front().is_object();
  if (choice != plain->choice) fault("lean reader's choice differs", *payload);
  if (!choice) return;
  const Json& first = choices.front();
  const Json& delta = json::member(first, "delta");
  if (delta.is_object() && delta.contains("tool_calls")) fault("lean reader took tool calls", *payload);
  if (text_of(first, "finish_reason") != plain->finish_reason.text ||
      text_of(delta, "reasoning_content") != plain->reasoning_content.text ||
      text_of(delta, "reasoning") != plain->reasoning.text || text_of(delta, "content") != plain->content.text)
    fault("lean reader's members differ", *payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // The first byte picks quiet, so both ways are covered by one corpus.
  bool quiet = size > 0 && (data[0] & 1);
  std::string shown_text, shown_reasoning;
  Emit emit = [&](const Json& event) {
    if (!event.is_object() || !event.contains("type")) fault("event", json::write(event));
    if (event["type"] == "api.usage") return;
    if (!event.contains("delta") || !event["delta"].is_string() || event["delta"].get<std::string>().empty())
      fault("event", json::write(event));
    (event["type"] == "api.text" ? shown_text : shown_reasoning) += event["delta"].get<std::string>();
  };
  Stream stream("Fuzz", quiet, emit);
  system::sse::Lines lines;
  bool failed = false;
  auto step = [&](std::string_view line) {
    check_plain(line);
    Stream::Step s = stream.line(line);
    if (stream.reply().calls.size() > kMaxCalls) fault("calls beyond the cap", std::to_string(stream.reply().calls.size()));
    failed = s == Stream::Step::Failed;
    return s == Stream::Step::More;
  };
  if (lines.feed(body, step)) lines.finish(step);
  if (failed) return 0;
  if (quiet && (!shown_text.empty() || !shown_reasoning.empty())) fault("shown while quiet", shown_text);
  if (!quiet && (shown_text != stream.reply().text || shown_reasoning != stream.reply().reasoning))
    fault("shown differs from collected", shown_text);
  Reply reply = stream.finish({.uuid = [] { return std::string("00000000-0000-4000-8000-000000000000"); }});
  for (const Call& call : reply.calls)
    if (call.name.empty() || call.id.empty()) fault("call without name or id", call.arguments);
  return 0;
}
