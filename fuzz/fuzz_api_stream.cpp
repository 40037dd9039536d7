// Feeds arbitrary bytes, as the body of a streamed Chat Completions reply, through the line
// splitter and the built-in agent's per-line step, then finishes the reply. Nothing may crash; the
// calls never pass the cap, whatever position a piece names; the shown deltas are exactly the
// collected text and reasoning; every finished call has a name and an id.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fault.h"
#include "harness/agent/request_steps.h"
#include "system/sse.h"

namespace {

using namespace quorbelin;
using namespace quorbelin::harness::agent::request;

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
