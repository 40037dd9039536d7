// One entry of a conversation and everything a reply records while it runs: its parts, tool
// calls, plan, approvals, background tasks, token usage, the project's trees around the turn and
// the check results. One JSON form serves the interface, the events, the database's JSON columns
// and the older threads file.
//
// Beside the records stand the effects of the agent's events on a message (append reply text,
// start and finish a tool call, close a finished turn, ...). The output stream finds the message
// an event names and calls them; times are passed in so that callers decide what "now" is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/cow.h"
#include "base/result.h"
#include "permissions/types.h"
#include "secrets/types.h"

namespace quorbelin::threads::messages {

using permissions::types::PermissionKind;
using permissions::types::RuleRef;
using secrets::Secret;
using secrets::SecretStatus;

enum class Role : uint8_t { User, Assistant };
enum class MessageStatus : uint8_t { Streaming, Complete, Error, Cancelled };
enum class AttachmentKind : uint8_t { Image, File, Folder };
// The state of a tool call or of a plan step.
enum class StepStatus : uint8_t { Pending, Running, Done, Error };
enum class ApprovalStatus : uint8_t { Pending, Allowed, Denied };
enum class TaskStatus : uint8_t { Running, Waiting, Done, Failed, Stopped };
enum class CheckStatus : uint8_t { Running, Passed, Failed, TimedOut, NotRun };

struct Attachment {
  AttachmentKind kind = AttachmentKind::File;
  std::string path;
  std::string name;
  bool operator==(const Attachment&) const = default;

  // Describes a path (links followed) as it stands: a folder, an image by its extension, else a
  // file, named by its last component. Fails with "{path}: {system's text}". (threads/attachments.cpp)
  static Result<Attachment> from_path(std::string_view path);
};

// Why a safety classifier stopped a reply.
struct Refusal {
  std::optional<std::string> category;
  std::string explanation;
  bool operator==(const Refusal&) const = default;
};

struct TokenUsage {
  uint64_t input = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  uint64_t output = 0;
  uint64_t context = 0;  // of the latest request that reported one
  bool operator==(const TokenUsage&) const = default;
};

// ---- tool calls and plans ------------------------------------------------------------------

struct EditLines {
  uint32_t added = 0;
  uint32_t removed = 0;
  bool operator==(const EditLines&) const = default;
};

struct PlanStep {
  std::string text;
  StepStatus status = StepStatus::Pending;
  bool operator==(const PlanStep&) const = default;
};

// The subagent a tool call started.
struct SubAgent {
  std::string kind;
  std::string description;
  std::optional<std::string> model;
  std::optional<std::string> prompt;
  bool operator==(const SubAgent&) const = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string summary;  // one line describing the input; may be empty
  StepStatus status = StepStatus::Pending;
  std::optional<SubAgent> subagent;
  std::optional<std::string> parent;  // the call under which this one ran, inside a subagent
  std::optional<uint64_t> started_at;
  std::optional<uint64_t> ended_at;
  std::optional<std::string> output;
  std::optional<std::string> child_thread_id;
  std::optional<EditLines> lines;
  bool operator==(const ToolCall&) const = default;
};

// ---- the steps of a reply ("type"-tagged) --------------------------------------------------

// Reply text. The text of a reply arrives once and is held once: a part built by the events is a
// slice of its message's text (where it starts there and how long it is), and so is a part read
// back whose text is the next stretch of the message text. A part whose text is not (an imported
// or hand-made message) holds its own. Read it with part_text(message, part); a slice means
// nothing without its message, so the message's writers write parts (parts_json), never a part
// taken out of it, and a message whose text is replaced gets it with set_text.
struct TextPart {
  static constexpr size_t kOwnText = SIZE_MAX;
  std::string text;              // its own text; empty while it is a slice
  size_t slice_at = kOwnText;    // where the slice starts in the message text
  size_t slice_size = 0;
  bool is_slice() const { return slice_at != kOwnText; }
  // Compares how the parts are held; messages compare their parts by text.
  bool operator==(const TextPart&) const = default;
};
// Open while ended_at is none; only the last part of a reply can be open.
struct ThinkingPart {
  std::string text;
  uint64_t started_at = 0;
  std::optional<uint64_t> ended_at;
  bool operator==(const ThinkingPart&) const = default;
};
// Names the ToolCall with this id in the same message's tools.
struct ToolPart {
  std::string id;
  bool operator==(const ToolPart&) const = default;
};
struct PlanPart {
  std::string text;
  bool operator==(const PlanPart&) const = default;
};
// Names the Approval with this id in the same message's approvals.
struct ApprovalPart {
  std::string id;
  bool operator==(const ApprovalPart&) const = default;
};
// The summary stays none until the compaction has ended.
struct CompactionPart {
  std::optional<std::string> summary;
  bool operator==(const CompactionPart&) const = default;
};

using MessagePart = std::variant<TextPart, ThinkingPart, ToolPart, PlanPart, ApprovalPart, CompactionPart>;

// ---- approvals and questions ---------------------------------------------------------------

struct QuestionOption {
  std::string label;
  std::string description;
  bool operator==(const QuestionOption&) const = default;
};

struct Question {
  std::string id;  // the key of its answer in Approval::answers
  std::string header;
  std::string question;
  std::vector<QuestionOption> options;
  bool multi_select = false;
  bool operator==(const Question&) const = default;
};

// Question id to the answer texts, in the order given.
using Answers = std::map<std::string, std::vector<std::string>>;

struct Approval {
  std::string id;
  std::string title;
  std::string detail;
  ApprovalStatus status = ApprovalStatus::Pending;
  std::vector<Question> questions;
  Answers answers;
  std::optional<PermissionKind> kind;
  std::vector<std::string> suggestions;
  std::optional<RuleRef> rule;
  bool auto_ = false;  // "auto": the permission rules gave the answer, not the person
  std::optional<Secret> secret;
  bool operator==(const Approval&) const = default;
};

// ---- background tasks, turn trees, checks --------------------------------------------------

struct BackgroundTask {
  std::string tool_id;  // unique within one reply's list
  std::optional<std::string> task_id;
  std::optional<std::string> run_id;
  std::string kind;
  std::string description;
  TaskStatus status = TaskStatus::Stopped;
  uint64_t started_at = 0;
  std::optional<std::string> summary;
  std::optional<std::string> output;
  bool operator==(const BackgroundTask&) const = default;
};

// The project's git trees (object names) before and after one turn.
struct TurnTrees {
  std::string before;
  std::string after;
  bool operator==(const TurnTrees&) const = default;
};

struct CheckFailure {
  std::string name;
  std::string detail;
  bool operator==(const CheckFailure&) const = default;
};

struct TurnChecks {
  CheckStatus status = CheckStatus::Running;
  std::optional<std::string> command;
  uint64_t duration_ms = 0;
  std::optional<uint32_t> tests;
  std::vector<CheckFailure> failures;
  std::optional<std::string> output;
  std::optional<std::string> note;
  bool enabled = false;
  uint64_t at = 0;
  bool operator==(const TurnChecks&) const = default;
};

// ---- the message ---------------------------------------------------------------------------

struct Message {
  std::string id;
  Role role = Role::User;
  std::string text;
  uint64_t created_at = 0;
  MessageStatus status = MessageStatus::Complete;
  std::vector<ToolCall> tools;
  std::vector<PlanStep> plan;
  std::vector<std::string> files;
  std::optional<std::string> error;
  std::vector<Approval> approvals;
  std::vector<Attachment> attachments;
  bool steer = false;
  bool queued = false;
  std::vector<BackgroundTask> background_tasks;  // "background"; kept in memory and events only
  bool cut_off = false;
  std::optional<Refusal> refusal;
  std::vector<MessagePart> parts;
  std::optional<uint64_t> finished_at;
  std::optional<TokenUsage> usage;
  std::optional<TurnTrees> turn;
  std::optional<TurnChecks> checks;
  // The same message as stored and sent: text parts compare by their text, whether held as a
  // slice or on their own.
  bool operator==(const Message& other) const;
};

// The text of one of the message's text parts.
std::string_view part_text(const Message& message, const TextPart& part);
// The parts, each text part holding its own text: what a part means outside its message.
std::vector<MessagePart> owned_parts(const Message& message);
// The parts as the message's JSON holds them ("parts" of the stored row and of the page's record).
std::string parts_json(const Message& message);
// Gives the message a new text; its text parts keep the text they had.
void set_text(Message& message, std::string text);
// Turns text parts into slices of the message text so that a message read back holds it once: all when
// they run one after another to its end (as the events build them), else each found after the one
// before it. The others keep their own text; what the message writes and compares never changes.
void share_text(Message& message);

// A thread's conversation, oldest first. Copies share unchanged messages.
using Messages = std::vector<Cow<Message>>;

// ---- effects of events on a thread's messages -----------------------------------------------

// The message with this id, or null. Searched from the newest: events nearly always name the
// latest reply.
Cow<Message>* find_message(Messages& messages, std::string_view id);
const Cow<Message>* find_message(const Messages& messages, std::string_view id);

// messageStarted: appends the message unless one with its id is there. True when appended.
bool add_message(Messages& messages, Message message);
// messageEdited: replaces the message with the same id as a whole. False when there is none.
bool replace_message(Messages& messages, Message message);
// messageRemoved. False when no message has the id.
bool remove_message(Messages& messages, std::string_view id);

// ---- effects of events on one message ------------------------------------------------------

// The error of a reply the engine's end cut short: when it closed while the reply ran, and when it
// ended without closing (a crash, a kill, a power cut), as the next start finds the reply.
inline constexpr std::string_view kClosedMidReply = "Quorbelin closed before this reply finished.";
inline constexpr std::string_view kEndedMidReply = "Quorbelin stopped unexpectedly before this reply finished.";

// Gives a last part that is an open thinking block its end time.
void close_thinking(Message& message, uint64_t now);
// Reply text: appended to the message text and to the last text part, or to a new one after
// closing an open thinking part.
void append_text(Message& message, std::string_view text, uint64_t now);
// Thinking text: extends the last part when it is an open thinking block, else starts a thinking
// part with the event's times (the start defaults to now; no end leaves it open).
void add_thinking(Message& message, std::string_view text, std::optional<uint64_t> started_at,
                  std::optional<uint64_t> ended_at, uint64_t now);
// Where a message's streamed content stood at some moment: the length of its text, its number of
// parts, and the length of the last part's text when that is text or thinking.
struct ContentMark {
  size_t text = 0;
  size_t parts = 0;
  size_t last_part = 0;
  bool operator==(const ContentMark&) const = default;
};
ContentMark content_mark(const Message& message);
// Takes back the text and thinking streamed into the message after `mark` (an attempt of the agent
// that was abandoned); its other parts (tools, approvals) stay, in their order.
void take_back_content(Message& message, const ContentMark& mark);
// toolStarted: closes an open thinking part, adds a "tool" part and the call.
void start_tool(Message& message, ToolCall call, uint64_t now);
// What toolStarted does to the parts alone: for a reader that has the call already.
void add_tool_part(Message& message, std::string tool_id, uint64_t now);
// toolFinished: the call gets the output (replacing any earlier one), its end time and "error" or
// "done". False when the message has no call with that id.
bool finish_tool(Message& message, std::string_view tool_id, bool is_error, std::optional<std::string> output,
                 uint64_t now);
// approvalRequested: closes an open thinking part, adds an "approval" part and the approval.
void add_approval(Message& message, Approval approval, uint64_t now);
// approvalResolved: "allowed" or "denied", with the answer's answers, rule and auto flag.
bool resolve_approval(Message& message, std::string_view approval_id, bool allowed, Answers answers,
                      std::optional<RuleRef> rule, bool auto_);
// secretResolved: "allowed" when the secret was saved, else "denied"; the secret takes the status.
bool resolve_secret(Message& message, std::string_view approval_id, SecretStatus status);
// planProposed: closes an open thinking part and adds a "plan" part.
void propose_plan(Message& message, std::string text, uint64_t now);
// planUpdated: the task list is replaced as a whole.
void update_plan(Message& message, std::vector<PlanStep> steps);
// compacting: closes an open thinking part; adds a compaction part unless the last part is one.
void start_compaction(Message& message, uint64_t now);
// compacted: the latest compaction part takes the summary. False when there is none.
bool end_compaction(Message& message, std::optional<std::string> summary);
// fileTouched: each path once, in the order first reported. False when it was there already.
bool touch_file(Message& message, std::string path);
void set_usage(Message& message, TokenUsage usage);
void cut_off(Message& message);
void set_refusal(Message& message, Refusal refusal);
// messageQueued: sets queued; queuing (true) also clears steer.
void set_queued(Message& message, bool queued);
// messageSteered: delivered into the running reply, so no longer queued.
void set_steered(Message& message);
// backgroundTask{Started,Updated,Ended}: replaces the entry with the task's toolId, or appends.
void upsert_background_task(Message& message, BackgroundTask task);
void record_turn(Message& message, TurnTrees turn);
void record_checks(Message& message, TurnChecks checks);
// turnCompleted: status, error (none clears it) and finishedAt now; then closes what the reply
// left open: an open thinking part ends now; pending approvals are denied (a secret they wait for
// is cancelled); running tool calls end now, "done" when the status is complete and "error"
// otherwise; running plan steps go back to pending.
void complete_turn(Message& message, MessageStatus status, std::optional<std::string> error, uint64_t now);

}  // namespace quorbelin::threads::messages

namespace quorbelin::json {
template <>
struct EnumInfo<threads::messages::Role> {
  using E = threads::messages::Role;
  static constexpr std::array<EnumName<E>, 2> names{{{E::User, "user", "User"}, {E::Assistant, "assistant", "Assistant"}}};
};
template <>
struct EnumInfo<threads::messages::MessageStatus> {
  using E = threads::messages::MessageStatus;
  static constexpr std::array<EnumName<E>, 4> names{{{E::Streaming, "streaming", "Streaming"},
                                                     {E::Complete, "complete", "Complete"},
                                                     {E::Error, "error", "Error"},
                                                     {E::Cancelled, "cancelled", "Cancelled"}}};
};
template <>
struct EnumInfo<threads::messages::AttachmentKind> {
  using E = threads::messages::AttachmentKind;
  static constexpr std::array<EnumName<E>, 3> names{
      {{E::Image, "image", "Image"}, {E::File, "file", "File"}, {E::Folder, "folder", "Folder"}}};
};
template <>
struct EnumInfo<threads::messages::StepStatus> {
  using E = threads::messages::StepStatus;
  static constexpr std::array<EnumName<E>, 4> names{{{E::Pending, "pending", "Pending"},
                                                     {E::Running, "running", "Running"},
                                                     {E::Done, "done", "Done"},
                                                     {E::Error, "error", "Error"}}};
};
template <>
struct EnumInfo<threads::messages::ApprovalStatus> {
  using E = threads::messages::ApprovalStatus;
  static constexpr std::array<EnumName<E>, 3> names{
      {{E::Pending, "pending", "Pending"}, {E::Allowed, "allowed", "Allowed"}, {E::Denied, "denied", "Denied"}}};
};
template <>
struct EnumInfo<threads::messages::TaskStatus> {
  using E = threads::messages::TaskStatus;
  static constexpr std::array<EnumName<E>, 5> names{{{E::Running, "running", "Running"},
                                                     {E::Waiting, "waiting", "Waiting"},
                                                     {E::Done, "done", "Done"},
                                                     {E::Failed, "failed", "Failed"},
                                                     {E::Stopped, "stopped", "Stopped"}}};
};
template <>
struct EnumInfo<threads::messages::CheckStatus> {
  using E = threads::messages::CheckStatus;
  static constexpr std::array<EnumName<E>, 5> names{{{E::Running, "running", "Running"},
                                                     {E::Passed, "passed", "Passed"},
                                                     {E::Failed, "failed", "Failed"},
                                                     {E::TimedOut, "timedOut", "TimedOut"},
                                                     {E::NotRun, "notRun", "NotRun"}}};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::threads::messages::Attachment);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::Refusal);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::TokenUsage);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::EditLines);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::PlanStep);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::SubAgent);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::ToolCall);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::MessagePart);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::QuestionOption);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::Question);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::Approval);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::BackgroundTask);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::TurnTrees);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::CheckFailure);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::TurnChecks);
QUORBELIN_RECORD_DECL(quorbelin::threads::messages::Message);
