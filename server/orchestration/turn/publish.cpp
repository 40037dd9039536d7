// A turn's publishing methods: they go through the outlet of the turn's engine context.
#include "orchestration/engine_context.h"
#include "orchestration/output/stream.h"
#include "orchestration/runner.h"
#include "orchestration/turn/start.h"
#include "orchestration/turn/turn.h"

namespace quorbelin::orchestration {

namespace stream = output::stream;
using output::events::AgentEvent;

namespace {

stream::Reply reply_of(const Turn& turn) { return {turn.engine->outlet(), turn.thread_id, turn.message_id}; }

// Whether the attribution record wants to see the event: the tool calls and background tasks open
// and close the ranges in which the turn's file changes are looked for.
bool feeds_attribution(const AgentEvent& event) {
  return std::holds_alternative<output::events::ToolStarted>(event) ||
         std::holds_alternative<output::events::ToolFinished>(event) ||
         std::holds_alternative<output::events::BackgroundTaskStarted>(event) ||
         std::holds_alternative<output::events::BackgroundTaskEnded>(event);
}

}  // namespace

// Tool calls and background tasks open and close the ranges in which the turn's file changes are
// credited; the paths a finished one is found to have changed follow its event.
void Turn::publish(AgentEvent event) const {
  std::vector<std::string> uncovered;
  std::string message;
  if (feeds_attribution(event) && attribution) {
    if (const std::string* id = output::events::message_id(event)) message = *id;
    uncovered = changes::attribution::feed(*attribution, event);
  }
  stream::publish(engine->outlet(), thread_id, std::move(event));
  for (auto& path : uncovered)
    stream::publish(engine->outlet(), thread_id, output::events::FileTouched{message, std::move(path)});
}

void Turn::next_segment(stream::StreamBuffers& buffers) {
  save_thinking(buffers);
  save_only_text(buffers);
  auto reply = turn::start::assistant_message();
  message_id = reply.id;
  publish(output::events::MessageStarted{std::move(reply)});
}

void Turn::emit(AgentEvent event) const { engine->emit({thread_id, std::move(event)}); }

void Turn::stream_text(AgentEvent event, stream::StreamBuffers& buffers) const {
  stream::stream_text(reply_of(*this), std::move(event), buffers);
}

void Turn::stream_thinking(AgentEvent event, stream::StreamBuffers& buffers) const {
  stream::stream_thinking(reply_of(*this), std::move(event), buffers);
}

void Turn::save_only_text(stream::StreamBuffers& buffers) const { stream::save_only_text(reply_of(*this), buffers); }

void Turn::save_thinking(stream::StreamBuffers& buffers) const { stream::save_thinking(reply_of(*this), buffers); }

}  // namespace quorbelin::orchestration
