// The one stream of engine events to the interface: every change of a thread (a new message,
// streamed text, a tool call, an approval, a goal, a background task, the end of a turn, a new or
// deleted thread, a new title) is one `AgentEvent`, sent inside an `AgentEventEnvelope` that names
// the thread.
//
// Events are only ever written: the engine turns them into compact JSON for the interface and keeps
// no record of them (what they change is stored in the thread, and each leaves a chat-log line).
// In JSON an event is an object whose first key "type" names the variant, followed by its fields in
// declaration order. Optional fields are either left out or written as null, field by field, as the
// interface has always read them.
//
// The order of the variants is fixed: a parser's item shares these tag numbers (0 to 34).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "threads/messages.h"
#include "threads/types.h"

namespace quorbelin::orchestration::output::events {

using threads::messages::Answers;
using threads::messages::Approval;
using threads::messages::BackgroundTask;
using threads::messages::Message;
using threads::messages::MessageStatus;
using threads::messages::PlanStep;
using threads::messages::Refusal;
using threads::messages::RuleRef;
using threads::messages::SecretStatus;
using threads::messages::TokenUsage;
using threads::messages::ToolCall;
using threads::messages::TurnChecks;
using threads::messages::TurnTrees;
using threads::types::Goal;
using threads::types::ProviderSlashCommand;
using threads::types::Thread;

// 0: a message (the person's, or a new reply segment) was added to the thread.
struct MessageStarted {
  Message message;
  bool operator==(const MessageStarted&) const = default;
};
// 1: a piece of reply text; also the record by which collected reply text is stored.
struct TextDelta {
  std::string message_id;
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
// 2: a piece of the agent's reasoning; streamed pieces carry no times, a stored block both.
struct Thinking {
  std::string message_id;
  std::string text;
  std::optional<uint64_t> started_at;  // left out when none
  std::optional<uint64_t> ended_at;    // left out when none
  bool operator==(const Thinking&) const = default;
};
// 3
struct ToolStarted {
  std::string message_id;
  ToolCall tool;
  bool operator==(const ToolStarted&) const = default;
};
// 4
struct ToolFinished {
  std::string message_id;
  std::string tool_id;
  bool is_error = false;
  std::optional<std::string> output;  // left out when none; "" is an empty output
  bool operator==(const ToolFinished&) const = default;
};
// 5: the agent's plan or task list, replaced as a whole.
struct PlanUpdated {
  std::string message_id;
  std::vector<PlanStep> steps;
  bool operator==(const PlanUpdated&) const = default;
};
// 6
struct FileTouched {
  std::string message_id;
  std::string path;
  bool operator==(const FileTouched&) const = default;
};
// 7: a permission request or question waits for the person.
struct ApprovalRequested {
  std::string message_id;
  Approval approval;
  bool operator==(const ApprovalRequested&) const = default;
};
// 8
struct ApprovalResolved {
  std::string message_id;
  std::string approval_id;
  bool allowed = false;
  Answers answers;              // left out when empty
  std::optional<RuleRef> rule;  // left out when none
  bool auto_ = false;           // "auto", written only when true
  bool operator==(const ApprovalResolved&) const = default;
};
// 9
struct SecretResolved {
  std::string message_id;
  std::string approval_id;
  SecretStatus status = SecretStatus::Pending;
  bool operator==(const SecretResolved&) const = default;
};
// 10: null when the thread no longer has a goal.
struct GoalUpdated {
  std::optional<Goal> goal;
  bool operator==(const GoalUpdated&) const = default;
};
// 11
struct GoalChecking {
  std::string message_id;
  bool operator==(const GoalChecking&) const = default;
};
// 12
struct Compacting {
  std::string message_id;
  bool operator==(const Compacting&) const = default;
};
// 13: null summary when the agent gave none.
struct Compacted {
  std::string message_id;
  std::optional<std::string> summary;
  bool operator==(const Compacted&) const = default;
};
// 14: a model request failed and is tried again.
struct Retrying {
  std::string message_id;
  std::string reason;
  uint32_t attempt = 0;
  uint32_t max_attempts = 0;
  bool operator==(const Retrying&) const = default;
};
// 15
struct SlashCommandsUpdated {
  std::vector<ProviderSlashCommand> commands;
  bool operator==(const SlashCommandsUpdated&) const = default;
};
// 16: null when the custom agent was removed.
struct RoleChanged {
  std::optional<std::string> role;
  bool operator==(const RoleChanged&) const = default;
};
// 17: null for the agent's default model.
struct ModelChanged {
  std::optional<std::string> model;
  bool operator==(const ModelChanged&) const = default;
};
// 18: the tokens the reply used so far.
struct UsageUpdated {
  std::string message_id;
  TokenUsage usage;
  bool operator==(const UsageUpdated&) const = default;
};
// 19: a plan proposed in plan mode.
struct PlanProposed {
  std::string message_id;
  std::string text;
  bool operator==(const PlanProposed&) const = default;
};
// 20: a reply cut off by a steering message.
struct MessageCutOff {
  std::string message_id;
  bool operator==(const MessageCutOff&) const = default;
};
// 21: a safety classifier blocked the reply.
struct Refused {
  std::string message_id;
  Refusal refusal;
  bool operator==(const Refused&) const = default;
};
// 22: queued behind the running reply (true) or taken out of the queue (false).
struct MessageQueued {
  std::string message_id;
  bool queued = false;
  bool operator==(const MessageQueued&) const = default;
};
// 23
struct MessageSteered {
  std::string message_id;
  bool operator==(const MessageSteered&) const = default;
};
// 24
struct MessageRemoved {
  std::string message_id;
  bool operator==(const MessageRemoved&) const = default;
};
// 25
struct MessageEdited {
  Message message;
  bool operator==(const MessageEdited&) const = default;
};
// 26
struct BackgroundTaskStarted {
  std::string message_id;
  BackgroundTask task;
  bool operator==(const BackgroundTaskStarted&) const = default;
};
// 27
struct BackgroundTaskUpdated {
  std::string message_id;
  BackgroundTask task;
  bool operator==(const BackgroundTaskUpdated&) const = default;
};
// 28
struct BackgroundTaskEnded {
  std::string message_id;
  BackgroundTask task;
  bool operator==(const BackgroundTaskEnded&) const = default;
};
// 29: the working tree's snapshots around the turn.
struct TurnRecorded {
  std::string message_id;
  TurnTrees turn;
  bool operator==(const TurnRecorded&) const = default;
};
// 30
struct ChecksRecorded {
  std::string message_id;
  TurnChecks checks;
  bool operator==(const ChecksRecorded&) const = default;
};
// 31: a reply ended; null error when there is no error text.
struct TurnCompleted {
  std::string message_id;
  MessageStatus status = MessageStatus::Complete;
  std::optional<std::string> error;
  bool operator==(const TurnCompleted&) const = default;
};
// 32
struct ThreadCreated {
  Thread thread;
  bool operator==(const ThreadCreated&) const = default;
};
// 33: {"type":"threadDeleted"}; the envelope names the thread.
struct ThreadDeleted {
  bool operator==(const ThreadDeleted&) const = default;
};
// 34
struct TitleUpdated {
  std::string title;
  bool operator==(const TitleUpdated&) const = default;
};

using AgentEvent =
    std::variant<MessageStarted, TextDelta, Thinking, ToolStarted, ToolFinished, PlanUpdated, FileTouched,
                 ApprovalRequested, ApprovalResolved, SecretResolved, GoalUpdated, GoalChecking, Compacting, Compacted,
                 Retrying, SlashCommandsUpdated, RoleChanged, ModelChanged, UsageUpdated, PlanProposed, MessageCutOff,
                 Refused, MessageQueued, MessageSteered, MessageRemoved, MessageEdited, BackgroundTaskStarted,
                 BackgroundTaskUpdated, BackgroundTaskEnded, TurnRecorded, ChecksRecorded, TurnCompleted,
                 ThreadCreated, ThreadDeleted, TitleUpdated>;

static_assert(std::variant_size_v<AgentEvent> == 35);

struct AgentEventEnvelope {
  std::string thread_id;
  AgentEvent event;
};

// The interface's event sink; called on any engine thread, concurrently, never under the store's lock.
using Emitter = std::function<void(const AgentEventEnvelope&)>;

// The event's "type", e.g. "titleUpdated".
std::string_view type_name(const AgentEvent& event);

// The message an event belongs to: its messageId, or the carried message's own id for
// messageStarted and messageEdited; null for the events about the thread itself.
const std::string* message_id(const AgentEvent& event);

// Compact JSON: {"type":...,<fields>} and {"threadId":...,"event":{...}}.
std::string to_text(const AgentEvent& event);
std::string to_text(const AgentEventEnvelope& envelope);
Json to_json(const AgentEventEnvelope& envelope);
// An event read back from the form the interface hears, by the same field tables.
Result<AgentEvent> from_json(const Json& value);

}  // namespace quorbelin::orchestration::output::events

// The events' TypeScript type, for the interface's generated wire types.
extern template std::string quorbelin::json::describe_record<quorbelin::orchestration::output::events::AgentEvent>(
    quorbelin::json::TypeScript&);
