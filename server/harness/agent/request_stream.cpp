// One streamed Chat Completions reply, read line by line.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json_members.h"
#include "base/uuid.h"
#include "harness/agent/request_steps.h"
#include "harness/error_text.h"
#include "provider/members.h"
#include "system/sse.h"

namespace quorbelin::harness::agent::request {

namespace {

// A non-empty string member.
const std::string* filled(const Json& object, std::string_view key) {
  const std::string* text = json::text_at(object, key);
  return text && !text->empty() ? text : nullptr;
}

// The position of the call a tool-call piece belongs to; nullopt beyond any sensible reply.
std::optional<size_t> position(const Json& piece, const std::vector<Call>& calls) {
  if (auto at = provider::members::whole(json::member(piece, "index"))) {
    if (*at >= kMaxCalls) return std::nullopt;
    return static_cast<size_t>(*at);
  }
  // Services that leave out "index" start a call with a new id and continue it with none.
  if (const std::string* id = json::text_at(piece, "id")) {
    bool known = false;
    for (const Call& call : calls) known = known || call.id == *id;
    if (!known) return calls.size() < kMaxCalls ? std::optional(calls.size()) : std::nullopt;
  }
  return calls.empty() ? 0 : calls.size() - 1;
}

Json delta_event(std::string_view type, std::string_view delta) {
  Json event = Json::object();
  event["delta"] = delta;
  event["type"] = type;
  return event;
}

}  // namespace

Stream::Stream(std::string_view provider, bool quiet, const Emit& emit)
    : provider_(provider), quiet_(quiet), emit_(emit) {}

bool Stream::merge(const Json& piece) {
  auto at = position(piece, reply_.calls);
  if (!at) {
    failure_ = fmt::format("{} sent more than {} tool calls in one reply", provider_, kMaxCalls);
    return false;
  }
  if (*at >= reply_.calls.size()) reply_.calls.resize(*at + 1);
  Call& call = reply_.calls[*at];
  if (const std::string* id = filled(piece, "id")) call.id = *id;
  const Json& function = json::member(piece, "function");
  if (const std::string* name = json::text_at(function, "name")) call.name += *name;
  if (const std::string* arguments = json::text_at(function, "arguments")) call.arguments += *arguments;
  return true;
}

Stream::Step Stream::line(std::string_view line) {
  auto data = system::sse::data(line);
  if (!data) return Step::More;
  std::string_view payload = *data;
  if (payload == "[DONE]") return Step::Done;
  auto parsed = json::parse(payload);
  if (!parsed) return Step::More;
  const Json& chunk = *parsed;

  if (const Json& error = json::member(chunk, "error"); !error.is_null()) {
    failure_ = error_text(0, chunk, payload);
    return Step::Failed;
  }
  if (const Json& usage = json::member(chunk, "usage"); usage.is_object()) usage_ = usage;
  const Json& choices = json::member(chunk, "choices");
  if (!choices.is_array() || choices.empty()) return Step::More;
  const Json& choice = choices.front();
  if (const std::string* finish = json::text_at(choice, "finish_reason"); finish && *finish == "length")
    reply_.truncated = true;
  const Json& delta = json::member(choice, "delta");

  const std::string* reasoning = filled(delta, "reasoning_content");
  if (reasoning)
    reply_.reasoning_content = true;
  else
    reasoning = filled(delta, "reasoning");
  if (reasoning) {
    reply_.reasoning += *reasoning;
    if (!quiet_) emit_(delta_event("api.reasoning", *reasoning));
  }
  if (const std::string* text = filled(delta, "content")) {
    reply_.text += *text;
    if (!quiet_) emit_(delta_event("api.text", *text));
  }
  if (const Json& calls = json::member(delta, "tool_calls"); calls.is_array())
    for (const Json& piece : calls)
      if (!merge(piece)) return Step::Failed;
  return Step::More;
}

Reply Stream::finish(const Waits& waits) {
  Reply reply = std::move(reply_);
  if (!usage_.is_null()) reply.tokens = emit_usage(usage_, emit_, waits);
  std::vector<Call> named;
  for (Call& call : reply.calls) {
    if (call.name.empty()) continue;
    if (call.id.empty()) {
      std::string id = waits.uuid ? waits.uuid() : uuid::v4();
      std::erase(id, '-');
      call.id = "call_" + id;
    }
    named.push_back(std::move(call));
  }
  reply.calls = std::move(named);
  return reply;
}

}  // namespace quorbelin::harness::agent::request
