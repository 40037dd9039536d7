// The write path of agent events. `publish` delivers one event completely: it stores what the event
// changes into the thread, writes the event's chat-log line, then hands it to the interface, in
// this order and never under the store's lock, so the database, the chat log and the interface see
// every event in the same order. `apply` is the one function that knows how each event changes a
// thread and its messages.
//
// A running reply's streamed text and thinking do not take that road piece by piece: each piece is
// emitted at once and collected in the reply's `StreamBuffers`; a run of text and a block of
// thinking are stored later as one event each, as soon as anything else of the reply is published,
// so the stored parts keep the order in which the content streamed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "orchestration/output/events/events.h"
#include "threads/types.h"

namespace quorbelin::persistence {
class Store;
}

namespace quorbelin::orchestration::output::stream {

using events::AgentEvent;
using events::AgentEventEnvelope;
using events::Emitter;
using threads::messages::MessageStatus;
using threads::types::Thread;

// What publishing needs of the engine: the store events are saved into and the interface's
// callback.
struct Outlet {
  persistence::Store& store;
  const Emitter& emit;
};

// A running reply's streamed content not stored yet. Owned by the turn's output reader; emptied by
// each save and by nothing else.
struct StreamBuffers {
  std::string text;               // reply text since the last save of text
  std::string thinking;           // reasoning since the last save of thinking
  uint64_t thinking_started = 0;  // when the first piece of the current thinking block arrived
};

// Where a reply's pieces go: its thread and its current message.
struct Reply {
  Outlet outlet;
  std::string_view thread_id;
  std::string_view message_id;
};

// Stores the event (a toolStarted into a reply that has already ended arrives settled), writes its
// chat-log line and hands it to the interface. A failed store write is logged and the event still
// goes out, with one exception: a messageRemoved that could not be stored is neither logged nor
// emitted, so the interface keeps showing what the database holds, and the store's sentence is
// returned. Every other event returns success.
Status publish(const Outlet& outlet, std::string_view thread_id, AgentEvent event);

// Stores the event into its thread without logging or emitting it: messageRemoved through the
// store's copy-and-replace change, every other event in place, with the thread row and the one
// message row the event names. An unknown thread is success.
Status save_event(persistence::Store& store, std::string_view thread_id, const AgentEvent& event);

// The event's change to the thread. An event naming a message, tool or approval that does not
// exist changes nothing. `now` stamps ends and starts.
void apply(Thread& thread, const AgentEvent& event, uint64_t now);
void apply(Thread& thread, const AgentEvent& event);

// The status of the message when its reply has already ended (it has a finishedAt), else none; a
// thread or message the store does not hold is none.
std::optional<MessageStatus> settle_late(persistence::Store& store, std::string_view thread_id,
                                         std::string_view message_id);

// Writes the envelope's chat-log line, then hands it to the interface. Stores nothing.
void emit(const Emitter& emit, const AgentEventEnvelope& envelope);

// A streamed piece of text: first stores pending thinking, then collects and emits the piece.
void stream_text(const Reply& reply, AgentEvent event, StreamBuffers& buffers);
// A streamed piece of thinking: first stores pending text, then collects and emits the piece.
void stream_thinking(const Reply& reply, AgentEvent event, StreamBuffers& buffers);
// Stores the collected text as one textDelta; nothing when there is none. Failures are logged.
void save_only_text(const Reply& reply, StreamBuffers& buffers);
// Stores the collected thinking as one block with its start and end; nothing when there is none.
void save_thinking(const Reply& reply, StreamBuffers& buffers);

}  // namespace quorbelin::orchestration::output::stream
