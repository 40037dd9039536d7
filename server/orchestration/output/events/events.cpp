/*
 * Turns typed engine events into the JSON the interface receives, as text or as a `Json` value.
 * The field tables map each variant's members to keys, and the tag list gives the name written
 * under "type". The two envelope writers share `write_envelope` and differ only in the sink they
 * hand it, so both forms come from one set of tables. Type names are looked up by the variant's
 * index, which ties the tag list to the order of the alternatives in the header.
 */
#include "orchestration/output/events/events.h"

#include "base/record.h"

namespace quorbelin::json {
using namespace orchestration::output::events;

// Each variant's fields with the presence rule the interface reads: `required` is always written
// (none as null), `skip_none` left out when none, `skip_empty` left out when empty, `skip_false`
// written only when true. Only the tests read them back (events::from_json).
#define EVENT_FIELDS(Type, ...)                                               \
  template <>                                                                 \
  struct RecordInfo<Type> {                                                   \
    static constexpr std::string_view name = #Type;                           \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);              \
  }

// The keys are spelled out rather than derived from member names, so renaming a member leaves the
// JSON unchanged, while changing a string here changes what the interface reads.
EVENT_FIELDS(MessageStarted, required("message", &MessageStarted::message));
EVENT_FIELDS(TextDelta, required("messageId", &TextDelta::message_id), required("text", &TextDelta::text));
EVENT_FIELDS(Thinking, required("messageId", &Thinking::message_id), required("text", &Thinking::text),
             skip_none("startedAt", &Thinking::started_at), skip_none("endedAt", &Thinking::ended_at));
EVENT_FIELDS(ToolStarted, required("messageId", &ToolStarted::message_id), required("tool", &ToolStarted::tool));
// An output of "" is still written, as `"output":""`; only an absent one drops the key, so a
// reader can tell an empty result from none.
EVENT_FIELDS(ToolFinished, required("messageId", &ToolFinished::message_id), required("toolId", &ToolFinished::tool_id),
             required("isError", &ToolFinished::is_error), skip_none("output", &ToolFinished::output));
EVENT_FIELDS(PlanUpdated, required("messageId", &PlanUpdated::message_id), required("steps", &PlanUpdated::steps));
EVENT_FIELDS(FileTouched, required("messageId", &FileTouched::message_id), required("path", &FileTouched::path));
EVENT_FIELDS(ApprovalRequested, required("messageId", &ApprovalRequested::message_id),
             required("approval", &ApprovalRequested::approval));
// A plain refusal, with no answers, no rule and `auto_` false, comes out with just `messageId`,
// `approvalId` and `allowed` after the type. The member has a trailing underscore because `auto`
// is a C++ keyword; the key has none.
EVENT_FIELDS(ApprovalResolved, required("messageId", &ApprovalResolved::message_id),
             required("approvalId", &ApprovalResolved::approval_id), required("allowed", &ApprovalResolved::allowed),
             skip_empty("answers", &ApprovalResolved::answers), skip_none("rule", &ApprovalResolved::rule),
             skip_false("auto", &ApprovalResolved::auto_));
EVENT_FIELDS(SecretResolved, required("messageId", &SecretResolved::message_id),
             required("approvalId", &SecretResolved::approval_id), required("status", &SecretResolved::status));
// An unset goal must reach the interface as `"goal":null`; with `skip_none` the event would hold
// nothing but its type.
EVENT_FIELDS(GoalUpdated, required("goal", &GoalUpdated::goal));
EVENT_FIELDS(GoalChecking, required("messageId", &GoalChecking::message_id));
EVENT_FIELDS(Compacting, required("messageId", &Compacting::message_id));
EVENT_FIELDS(Compacted, required("messageId", &Compacted::message_id), required("summary", &Compacted::summary));
EVENT_FIELDS(Retrying, required("messageId", &Retrying::message_id), required("reason", &Retrying::reason),
             required("attempt", &Retrying::attempt), required("maxAttempts", &Retrying::max_attempts));
EVENT_FIELDS(SlashCommandsUpdated, required("commands", &SlashCommandsUpdated::commands));
EVENT_FIELDS(RoleChanged, required("role", &RoleChanged::role));
EVENT_FIELDS(ModelChanged, required("model", &ModelChanged::model));
EVENT_FIELDS(UsageUpdated, required("messageId", &UsageUpdated::message_id), required("usage", &UsageUpdated::usage));
EVENT_FIELDS(PlanProposed, required("messageId", &PlanProposed::message_id), required("text", &PlanProposed::text));
EVENT_FIELDS(MessageCutOff, required("messageId", &MessageCutOff::message_id));
EVENT_FIELDS(Refused, required("messageId", &Refused::message_id), required("refusal", &Refused::refusal));
EVENT_FIELDS(MessageQueued, required("messageId", &MessageQueued::message_id), required("queued", &MessageQueued::queued));
EVENT_FIELDS(MessageSteered, required("messageId", &MessageSteered::message_id));
EVENT_FIELDS(MessageRemoved, required("messageId", &MessageRemoved::message_id));
EVENT_FIELDS(MessageEdited, required("message", &MessageEdited::message));
EVENT_FIELDS(BackgroundTaskStarted, required("messageId", &BackgroundTaskStarted::message_id),
             required("task", &BackgroundTaskStarted::task));
EVENT_FIELDS(BackgroundTaskUpdated, required("messageId", &BackgroundTaskUpdated::message_id),
             required("task", &BackgroundTaskUpdated::task));
EVENT_FIELDS(BackgroundTaskEnded, required("messageId", &BackgroundTaskEnded::message_id),
             required("task", &BackgroundTaskEnded::task));
EVENT_FIELDS(TurnRecorded, required("messageId", &TurnRecorded::message_id), required("turn", &TurnRecorded::turn));
EVENT_FIELDS(ChecksRecorded, required("messageId", &ChecksRecorded::message_id),
             required("checks", &ChecksRecorded::checks));
EVENT_FIELDS(TurnCompleted, required("messageId", &TurnCompleted::message_id),
             required("status", &TurnCompleted::status), required("error", &TurnCompleted::error));
EVENT_FIELDS(ThreadCreated, required("thread", &ThreadCreated::thread));
template <>
struct RecordInfo<ThreadDeleted> {
  static constexpr std::string_view name = "ThreadDeleted";
  static constexpr auto fields = std::tuple<>();
};
EVENT_FIELDS(TitleUpdated, required("title", &TitleUpdated::title));

#undef EVENT_FIELDS

// Position is the link between tag and type: entry 18 belongs to `UsageUpdated`, whose tag is
// "usage", not "usageUpdated". An entry in the wrong place would still compile and send events
// under another type's name. The array's size is given, so a list one short would compile too,
// leaving the last tag empty.
template <>
struct UnionInfo<AgentEvent> {
  static constexpr std::string_view name = "AgentEvent";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 35> tags{
      "messageStarted",        "textDelta",        "thinking",          "toolStarted",        "toolFinished",
      "planUpdated",           "fileTouched",      "approvalRequested", "approvalResolved",   "secretResolved",
      "goalUpdated",           "goalChecking",     "compacting",        "compacted",          "retrying",
      "slashCommandsUpdated",  "roleChanged",      "modelChanged",      "usage",              "planProposed",
      "messageCutOff",         "refused",          "messageQueued",     "messageSteered",     "messageRemoved",
      "messageEdited",         "backgroundTaskStarted", "backgroundTaskUpdated", "backgroundTaskEnded",
      "turnRecorded",          "checksRecorded",   "turnCompleted",     "threadCreated",      "threadDeleted",
      "titleUpdated"};
};

}  // namespace quorbelin::json

namespace quorbelin::orchestration::output::events {
namespace {

// Writes to whatever sink it is given, so the text and the value form of an envelope cannot drift
// apart. The order of the calls is the order of the keys.
void write_envelope(json::Sink& sink, const AgentEventEnvelope& envelope) {
  sink.begin_object();
  sink.key("threadId");
  sink.string(envelope.thread_id);
  sink.key("event");
  json::write_union(sink, envelope.event);
  sink.end_object();
}

}  // namespace

// The view points at a string literal and stays valid after the event is gone. The event must hold
// a value: a valueless variant's index lies far outside the array.
std::string_view type_name(const AgentEvent& event) { return json::UnionInfo<AgentEvent>::tags[event.index()]; }

// Picks the branch at compile time from the members a variant has, so a new variant with a
// `message_id` needs no change here. The pointer leads into the event itself and must not outlive
// it. `ThreadCreated` carries a `thread`, not a `message`, and so gives null.
const std::string* message_id(const AgentEvent& event) {
  return std::visit(
      [](const auto& e) -> const std::string* {
        if constexpr (requires { e.message_id; }) return &e.message_id;
        else if constexpr (requires { e.message.id; }) return &e.message.id;
        else return nullptr;
      },
      event);
}

std::string to_text(const AgentEvent& event) {
  std::string out;
  json::TextSink sink(out);
  json::write_union(sink, event);
  return out;
}

std::string to_text(const AgentEventEnvelope& envelope) {
  std::string out;
  json::TextSink sink(out);
  write_envelope(sink, envelope);
  return out;
}

Json to_json(const AgentEventEnvelope& envelope) {
  json::ValueSink sink;
  write_envelope(sink, envelope);
  return sink.take();
}

Result<AgentEvent> from_json(const Json& value) { return json::from_value<AgentEvent>(value); }

}  // namespace quorbelin::orchestration::output::events

// Emits the one instantiation the header declares `extern`. It stands after the tables because the
// `RecordInfo` and `UnionInfo` specializations must be declared before their first use.
template std::string quorbelin::json::describe_record<quorbelin::orchestration::output::events::AgentEvent>(
    quorbelin::json::TypeScript&);
