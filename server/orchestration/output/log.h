// The chat-log line of an event: every event the interface receives leaves one human-readable
// line in its thread's chat log.
//
// STAND-IN, to be replaced by the agent output subsystem with the per-event levels, labels and
// details. Until then each event is logged at info under its type, without detail; streamed text
// and thinking leave no line.
#pragma once

#include "orchestration/output/events.h"

namespace quorbelin::orchestration::output::log {

// Never fails; nothing when the chat log is off.
void log_event(const AgentEventEnvelope& envelope);

}  // namespace quorbelin::orchestration::output::log
