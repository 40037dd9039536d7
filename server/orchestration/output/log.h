// The chat-log line of an event: every event the interface receives leaves one human-readable line
// in its thread's chat log, with a level, a short label naming what happened, the thread and
// message it concerns, and a detail text. Streamed text and thinking leave no line.
//
// Long texts a person wrote or an agent produced (message texts, plans, summaries, objectives) are
// written whole only when the chat log's level is trace; below it they appear as "<N chars>". A
// failing tool's output and error texts are always written whole (the log writer scrubs secrets).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/core/level.h"
#include "orchestration/output/events/events.h"

namespace quorbelin::orchestration::output::log {

using events::AgentEvent;
using events::AgentEventEnvelope;

// One chat-log line before it goes to the writer.
struct Line {
  logging::LogLevel level = logging::LogLevel::Info;
  std::string_view label;  // a fixed text
  std::optional<std::string> message_id;
  std::string detail;
  bool operator==(const Line&) const = default;
};

// The line of an event as written when the chat log's level is `trace` or below it; none for
// streamed text and thinking.
std::optional<Line> line_of(const AgentEvent& event, bool trace);

// Writes the envelope's line to its thread's chat log. Never fails, never waits; with the chat
// log off nothing is formatted at all.
void log_event(const AgentEventEnvelope& envelope);

}  // namespace quorbelin::orchestration::output::log
