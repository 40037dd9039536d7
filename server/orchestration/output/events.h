// The one stream of engine events to the interface: an envelope naming the thread, around an
// event object tagged by "type" ({"type":"titleUpdated","title":"..."}).
//
// STAND-IN, to be replaced by the agent output subsystem, which gives every event its typed
// variant. Until then the envelope carries the event as the JSON object the interface receives,
// and `AgentEvent` holds only the variants the output parsers build (each written by `to_value`
// in its final form); the others join it in their order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/codec.h"
#include "base/json.h"
#include "threads/messages.h"

namespace quorbelin::orchestration::output {

// A piece of reply text streamed in.
struct TextDelta {
  std::string message_id;
  std::string text;
  bool operator==(const TextDelta&) const = default;
};

// A piece of the agent's reasoning; streamed pieces carry no times.
struct Thinking {
  std::string message_id;
  std::string text;
  std::optional<uint64_t> started_at;
  std::optional<uint64_t> ended_at;
  bool operator==(const Thinking&) const = default;
};

struct ToolStarted {
  std::string message_id;
  threads::messages::ToolCall tool;
  bool operator==(const ToolStarted&) const = default;
};

struct ToolFinished {
  std::string message_id;
  std::string tool_id;
  bool is_error = false;
  std::optional<std::string> output;  // none: the tool gave no output worth showing
  bool operator==(const ToolFinished&) const = default;
};

// The reply touched a file.
struct FileTouched {
  std::string message_id;
  std::string path;
  bool operator==(const FileTouched&) const = default;
};

using AgentEvent = std::variant<TextDelta, Thinking, ToolStarted, ToolFinished, FileTouched>;

struct AgentEventEnvelope {
  std::string thread_id;
  Json event;  // an object whose first key "type" names the event
};

// {"threadId": ..., "event": ...}
Json to_json(const AgentEventEnvelope& envelope);

}  // namespace quorbelin::orchestration::output

QUORBELIN_RECORD_DECL(quorbelin::orchestration::output::AgentEvent);
