#include "orchestration/output/stream.h"

#include <type_traits>

#include "logging/core/log.h"
#include "orchestration/output/log.h"
#include "persistence/store.h"
#include "system/time.h"

namespace quorbelin::orchestration::output::stream {
namespace {

using namespace events;
namespace msg = threads::messages;
using threads::messages::StepStatus;

constexpr std::string_view kTarget = "quorbelin_server::orchestration::output::stream";

// The change of an event that names one of the thread's messages.
struct MessageChange {
  uint64_t now;

  void operator()(Message& m, const TextDelta& e) const { msg::append_text(m, e.text, now); }
  void operator()(Message& m, const Thinking& e) const { msg::add_thinking(m, e.text, e.started_at, e.ended_at, now); }
  void operator()(Message& m, const ToolStarted& e) const { msg::start_tool(m, e.tool, now); }
  void operator()(Message& m, const ToolFinished& e) const { msg::finish_tool(m, e.tool_id, e.is_error, e.output, now); }
  void operator()(Message& m, const PlanUpdated& e) const { msg::update_plan(m, e.steps); }
  void operator()(Message& m, const FileTouched& e) const { msg::touch_file(m, e.path); }
  void operator()(Message& m, const ApprovalRequested& e) const { msg::add_approval(m, e.approval, now); }
  void operator()(Message& m, const ApprovalResolved& e) const {
    msg::resolve_approval(m, e.approval_id, e.allowed, e.answers, e.rule, e.auto_);
  }
  void operator()(Message& m, const SecretResolved& e) const { msg::resolve_secret(m, e.approval_id, e.status); }
  void operator()(Message& m, const Compacting&) const { msg::start_compaction(m, now); }
  void operator()(Message& m, const Compacted& e) const { msg::end_compaction(m, e.summary); }
  void operator()(Message& m, const UsageUpdated& e) const { msg::set_usage(m, e.usage); }
  void operator()(Message& m, const PlanProposed& e) const { msg::propose_plan(m, e.text, now); }
  void operator()(Message& m, const MessageCutOff&) const { msg::cut_off(m); }
  void operator()(Message& m, const Refused& e) const { msg::set_refusal(m, e.refusal); }
  void operator()(Message& m, const MessageQueued& e) const { msg::set_queued(m, e.queued); }
  void operator()(Message& m, const MessageSteered&) const { msg::set_steered(m); }
  void operator()(Message& m, const BackgroundTaskStarted& e) const { msg::upsert_background_task(m, e.task); }
  void operator()(Message& m, const BackgroundTaskUpdated& e) const { msg::upsert_background_task(m, e.task); }
  void operator()(Message& m, const BackgroundTaskEnded& e) const { msg::upsert_background_task(m, e.task); }
  void operator()(Message& m, const TurnRecorded& e) const { msg::record_turn(m, e.turn); }
  void operator()(Message& m, const ChecksRecorded& e) const { msg::record_checks(m, e.checks); }
  void operator()(Message& m, const TurnCompleted& e) const { msg::complete_turn(m, e.status, e.error, now); }
  // goalChecking and retrying change nothing.
  void operator()(Message&, const GoalChecking&) const {}
  void operator()(Message&, const Retrying&) const {}
};

// The change of an event about the thread itself.
struct ThreadChange {
  Thread& thread;
  uint64_t now;

  void operator()(const MessageStarted& e) const { msg::add_message(thread.messages, e.message); }
  void operator()(const MessageEdited& e) const { msg::replace_message(thread.messages, e.message); }
  void operator()(const MessageRemoved& e) const {
    while (msg::remove_message(thread.messages, e.message_id)) {
    }
  }
  void operator()(const GoalUpdated& e) const { thread.goal = e.goal; }
  void operator()(const SlashCommandsUpdated& e) const { thread.slash_commands = e.commands; }
  void operator()(const RoleChanged& e) const { thread.role = e.role; }
  void operator()(const ModelChanged& e) const { thread.model = e.model; }
  void operator()(const TitleUpdated& e) const { thread.title = e.title; }
  void operator()(const ThreadCreated&) const {}
  void operator()(const ThreadDeleted&) const {}

  template <class E>
    requires std::is_invocable_v<MessageChange, Message&, const E&>
  void operator()(const E& e) const {
    Cow<Message>* message = msg::find_message(thread.messages, e.message_id);
    if (message) MessageChange{now}(message->mut(), e);
  }
};

// Which message row an event rewrites (none for the events about the thread itself).
std::optional<std::string_view> row_of(const AgentEvent& event) {
  if (const std::string* id = message_id(event)) return std::string_view(*id);
  return std::nullopt;
}

// Whether the event may change a message's tool calls; the others leave them unwritten.
bool touches_tools(const AgentEvent& event) {
  return std::holds_alternative<TurnCompleted>(event) || std::holds_alternative<MessageStarted>(event) ||
         std::holds_alternative<MessageEdited>(event);
}

void settle(ToolCall& tool, MessageStatus status, uint64_t now) {
  tool.status = status == MessageStatus::Complete ? StepStatus::Done : StepStatus::Error;
  tool.ended_at = now;
}

}  // namespace

void apply(Thread& thread, const AgentEvent& event, uint64_t now) { std::visit(ThreadChange{thread, now}, event); }

void apply(Thread& thread, const AgentEvent& event) { apply(thread, event, system::time::now_ms()); }

Status save_event(persistence::Store& store, std::string_view thread_id, const AgentEvent& event) {
  uint64_t now = system::time::now_ms();
  // A run of text is appended beside the reply's row, which would otherwise be rewritten whole for
  // every run however long the reply has grown.
  if (const auto* delta = std::get_if<TextDelta>(&event))
    return store.append_message_text(thread_id, delta->message_id, delta->text, now);
  auto change = [&](Thread& thread) { apply(thread, event, now); };
  // A removed message's row must go away, which only the copy-and-replace change does.
  if (std::holds_alternative<MessageRemoved>(event)) return store.update_thread(thread_id, change);
  // A tool event writes its one call, not the reply's every call and output.
  if (const auto* started = std::get_if<ToolStarted>(&event))
    return store.update_tool_call(thread_id, started->message_id, started->tool.id, now, change);
  if (const auto* finished = std::get_if<ToolFinished>(&event))
    return store.update_tool_call(thread_id, finished->message_id, finished->tool_id, std::nullopt, change);
  return store.update_message(thread_id, row_of(event), change, touches_tools(event));
}

std::optional<MessageStatus> settle_late(persistence::Store& store, std::string_view thread_id,
                                         std::string_view message_id) {
  return store
      .with_thread(thread_id,
                   [&](const Thread& t) -> std::optional<MessageStatus> {
                     const Cow<Message>* message = msg::find_message(t.messages, message_id);
                     if (!message || !(*message)->finished_at) return std::nullopt;
                     return (*message)->status;
                   })
      .value_or(std::nullopt);
}

void emit(const Emitter& emit, const AgentEventEnvelope& envelope) {
  log::log_event(envelope);
  if (emit) emit(envelope);
}

Status publish(const Outlet& outlet, std::string_view thread_id, AgentEvent event) {
  if (auto* started = std::get_if<ToolStarted>(&event)) {
    if (auto status = settle_late(outlet.store, thread_id, started->message_id))
      settle(started->tool, *status, system::time::now_ms());
  }
  if (auto saved = save_event(outlet.store, thread_id, event); !saved) {
    log_warning(kTarget, "failed to save agent event: {}", saved.error());
    // Telling the interface a message is gone while the database keeps it would bring it back
    // on the next load; the caller gets the sentence instead.
    if (std::holds_alternative<MessageRemoved>(event)) return saved;
  }
  emit(outlet.emit, AgentEventEnvelope{std::string(thread_id), std::move(event)});
  return {};
}

void save_only_text(const Reply& reply, StreamBuffers& buffers) {
  if (buffers.text.empty()) return;
  TextDelta delta{std::string(reply.message_id), std::move(buffers.text)};
  buffers.text.clear();
  if (auto saved = save_event(reply.outlet.store, reply.thread_id, delta); !saved)
    log_warning(kTarget, "failed to save agent text: {}", saved.error());
}

void save_thinking(const Reply& reply, StreamBuffers& buffers) {
  if (buffers.thinking.empty()) return;
  Thinking block{std::string(reply.message_id), std::move(buffers.thinking), buffers.thinking_started,
                 system::time::now_ms()};
  buffers.thinking.clear();
  if (auto saved = save_event(reply.outlet.store, reply.thread_id, block); !saved)
    log_warning(kTarget, "failed to save agent reasoning: {}", saved.error());
}

void stream_text(const Reply& reply, AgentEvent event, StreamBuffers& buffers) {
  save_thinking(reply, buffers);
  if (const auto* delta = std::get_if<TextDelta>(&event)) buffers.text.append(delta->text);
  emit(reply.outlet.emit, AgentEventEnvelope{std::string(reply.thread_id), std::move(event)});
}

void stream_thinking(const Reply& reply, AgentEvent event, StreamBuffers& buffers) {
  save_only_text(reply, buffers);
  if (const auto* piece = std::get_if<Thinking>(&event)) {
    if (buffers.thinking.empty()) buffers.thinking_started = system::time::now_ms();
    buffers.thinking.append(piece->text);
  }
  emit(reply.outlet.emit, AgentEventEnvelope{std::string(reply.thread_id), std::move(event)});
}

}  // namespace quorbelin::orchestration::output::stream
