/*
 * Pins the exact JSON text of the events. One table test writes each variant and compares the
 * text, then checks by variant index that no alternative was left out; the others cover the
 * envelope, in text and value form, and the lookup of an event's message. The two builders give
 * fixed records with ids and times the expected strings can rely on. A changed key, tag or field
 * order in the events' own tables fails here.
 */
#include "orchestration/output/events/events.h"

#include <gtest/gtest.h>

#include <set>

#include "base/record.h"

namespace quorbelin::orchestration::output::events {
namespace {

using threads::messages::ApprovalStatus;
using threads::messages::CheckStatus;
using threads::messages::PermissionKind;
using threads::messages::StepStatus;
using threads::messages::TaskStatus;
using threads::types::GoalStatus;
using permissions::types::PermissionScope;

// Sets id, text and time to fixed values in place of a generated id and the clock, so that two
// calls give equal text; the other members keep their defaults.
Message message() {
  Message m;
  m.id = "m1";
  m.text = "hi";
  m.created_at = 5;
  return m;
}

// Called afresh for the three task events, which must all match the one `task_text`; that works
// because nothing in it varies between calls.
BackgroundTask task() {
  BackgroundTask t;
  t.tool_id = "tu1";
  t.kind = "local_bash";
  t.description = "npm test";
  t.status = TaskStatus::Running;
  t.started_at = 7;
  return t;
}

// Every variant once (some twice, for their presence rules), with the exact text the interface
// receives. Records of other modules are written by their own definitions.
TEST(AgentEventJson, EveryVariantWritesItsTypeFirstAndItsFieldsByTheirPresenceRules) {
  ToolCall tool{.id = "t1", .name = "Bash", .summary = "ls", .status = StepStatus::Running};
  Approval approval{.id = "a1", .title = "Run ls", .detail = "ls -la"};
  Goal goal{.objective = "ship", .status = GoalStatus::Active, .started_at = 9};
  TurnChecks checks{.status = CheckStatus::Passed, .command = "make test", .duration_ms = 12, .at = 3};
  Thread thread;
  thread.id = "th";
  thread.title = "T";
  // The expected text of these nested records comes from the JSON layer itself, not from a
  // literal. Rows built on it therefore check where the record sits in the event, not the record's
  // own layout; a renamed key inside `Message` would still pass here.
  const std::string msg_text = json::to_text(message());
  const std::string task_text = json::to_text(task());

  // Paired rows show both sides of a presence rule: `Thinking` without times loses both keys, and
  // with 1 and 2 it ends in `"startedAt":1,"endedAt":2`. `ToolFinished` without output has no
  // `output` key, while an empty string gives `"output":""`. `Compacted` without a summary keeps
  // its key, with null.
  const std::vector<std::pair<AgentEvent, std::string>> cases = {
      {MessageStarted{message()}, R"({"type":"messageStarted","message":)" + msg_text + "}"},
      {TextDelta{"m1", "Hel"}, R"({"type":"textDelta","messageId":"m1","text":"Hel"})"},
      {Thinking{"m1", "hmm", std::nullopt, std::nullopt}, R"({"type":"thinking","messageId":"m1","text":"hmm"})"},
      {Thinking{"m1", "hmm", 1, 2}, R"({"type":"thinking","messageId":"m1","text":"hmm","startedAt":1,"endedAt":2})"},
      {ToolStarted{"m1", tool}, R"({"type":"toolStarted","messageId":"m1","tool":)" + json::to_text(tool) + "}"},
      {ToolFinished{"m1", "t1", false, std::nullopt}, R"({"type":"toolFinished","messageId":"m1","toolId":"t1","isError":false})"},
      {ToolFinished{"m1", "t1", true, ""}, R"({"type":"toolFinished","messageId":"m1","toolId":"t1","isError":true,"output":""})"},
      {PlanUpdated{"m1", {{"step", StepStatus::Done}}},
       R"({"type":"planUpdated","messageId":"m1","steps":[{"text":"step","status":"done"}]})"},
      {FileTouched{"m1", "src/a.rs"}, R"({"type":"fileTouched","messageId":"m1","path":"src/a.rs"})"},
      {ApprovalRequested{"m1", approval},
       R"({"type":"approvalRequested","messageId":"m1","approval":)" + json::to_text(approval) + "}"},
      {ApprovalResolved{"m1", "a1", false, {}, std::nullopt, false},
       R"({"type":"approvalResolved","messageId":"m1","approvalId":"a1","allowed":false})"},
      {ApprovalResolved{"m1", "a1", true, {{"q1", {"Yes", "No"}}}, RuleRef{PermissionScope::chats(), "r1"}, true},
       R"({"type":"approvalResolved","messageId":"m1","approvalId":"a1","allowed":true,"answers":{"q1":["Yes","No"]},)"
       R"("rule":)" + json::to_text(RuleRef{PermissionScope::chats(), "r1"}) + R"(,"auto":true})"},
      {SecretResolved{"m1", "a1", SecretStatus::TimedOut},
       R"({"type":"secretResolved","messageId":"m1","approvalId":"a1","status":"timedOut"})"},
      {GoalUpdated{std::nullopt}, R"({"type":"goalUpdated","goal":null})"},
      {GoalUpdated{goal}, R"({"type":"goalUpdated","goal":)" + json::to_text(goal) + "}"},
      {GoalChecking{"m1"}, R"({"type":"goalChecking","messageId":"m1"})"},
      {Compacting{"m1"}, R"({"type":"compacting","messageId":"m1"})"},
      {Compacted{"m1", std::nullopt}, R"({"type":"compacted","messageId":"m1","summary":null})"},
      {Compacted{"m1", "sum"}, R"({"type":"compacted","messageId":"m1","summary":"sum"})"},
      {Retrying{"m1", "overloaded", 2, 5},
       R"({"type":"retrying","messageId":"m1","reason":"overloaded","attempt":2,"maxAttempts":5})"},
      {SlashCommandsUpdated{{{"review", std::nullopt}}},
       R"({"type":"slashCommandsUpdated","commands":[)" + json::to_text(ProviderSlashCommand{"review", std::nullopt}) + "]}"},
      {RoleChanged{std::nullopt}, R"({"type":"roleChanged","role":null})"},
      {RoleChanged{"reviewer"}, R"({"type":"roleChanged","role":"reviewer"})"},
      {ModelChanged{std::nullopt}, R"({"type":"modelChanged","model":null})"},
      {UsageUpdated{"m1", {1, 2, 3, 4, 5}},
       R"({"type":"usage","messageId":"m1","usage":{"input":1,"cacheRead":2,"cacheWrite":3,"output":4,"context":5}})"},
      {PlanProposed{"m1", "1. do"}, R"({"type":"planProposed","messageId":"m1","text":"1. do"})"},
      {MessageCutOff{"m1"}, R"({"type":"messageCutOff","messageId":"m1"})"},
      {Refused{"m1", {std::nullopt, "no"}},
       R"({"type":"refused","messageId":"m1","refusal":)" + json::to_text(Refusal{std::nullopt, "no"}) + "}"},
      {MessageQueued{"m1", false}, R"({"type":"messageQueued","messageId":"m1","queued":false})"},
      {MessageSteered{"m1"}, R"({"type":"messageSteered","messageId":"m1"})"},
      {MessageRemoved{"m1"}, R"({"type":"messageRemoved","messageId":"m1"})"},
      {MessageEdited{message()}, R"({"type":"messageEdited","message":)" + msg_text + "}"},
      {BackgroundTaskStarted{"m1", task()}, R"({"type":"backgroundTaskStarted","messageId":"m1","task":)" + task_text + "}"},
      {BackgroundTaskUpdated{"m1", task()}, R"({"type":"backgroundTaskUpdated","messageId":"m1","task":)" + task_text + "}"},
      {BackgroundTaskEnded{"m1", task()}, R"({"type":"backgroundTaskEnded","messageId":"m1","task":)" + task_text + "}"},
      {TurnRecorded{"m1", {"b", "a"}}, R"({"type":"turnRecorded","messageId":"m1","turn":{"before":"b","after":"a"}})"},
      {ChecksRecorded{"m1", checks}, R"({"type":"checksRecorded","messageId":"m1","checks":)" + json::to_text(checks) + "}"},
      {TurnCompleted{"m1", MessageStatus::Complete, std::nullopt},
       R"({"type":"turnCompleted","messageId":"m1","status":"complete","error":null})"},
      {TurnCompleted{"m1", MessageStatus::Error, "boom"},
       R"({"type":"turnCompleted","messageId":"m1","status":"error","error":"boom"})"},
      {ThreadCreated{thread}, R"({"type":"threadCreated","thread":)" + json::to_text(thread) + "}"},
      {ThreadDeleted{}, R"({"type":"threadDeleted"})"},
      {TitleUpdated{"Fix it"}, R"({"type":"titleUpdated","title":"Fix it"})"},
  };
  // Collects indices as a set, so a variant listed twice counts once: the table's 42 rows come
  // down to 35 indices.
  std::set<size_t> seen;
  for (const auto& [event, text] : cases) {
    // `EXPECT_EQ` does not stop the loop, so one run reports each mismatch, labelled with its type
    // name.
    EXPECT_EQ(to_text(event), text) << type_name(event);
    seen.insert(event.index());
  }
  // A variant added to the header without a row here raises the right side to 36 and fails.
  EXPECT_EQ(seen.size(), std::variant_size_v<AgentEvent>) << "a variant is missing from the table";
}

TEST(AgentEventJson, TheEnvelopeNamesTheThreadBeforeTheEvent) {
  AgentEventEnvelope envelope{"th1", ThreadDeleted{}};
  EXPECT_EQ(to_text(envelope), R"({"threadId":"th1","event":{"type":"threadDeleted"}})");
  // The value form is compared as text to check key order too: sorted by name, `event` would come
  // before `threadId` and the comparison would fail.
  Json value = to_json({"th1", ToolFinished{"m", "t", false, std::nullopt}});
  EXPECT_EQ(json::write(value), R"({"threadId":"th1","event":{"type":"toolFinished","messageId":"m","toolId":"t","isError":false}})");
}

TEST(AgentEventJson, TheMessageOfAnEventIsItsMessageIdOrTheCarriedMessageAndNoneForTheThread) {
  // The pointer leads into the temporary event, which lives until the end of the full expression,
  // so it may be dereferenced here; kept for a later line, it would dangle.
  EXPECT_EQ(*message_id(TextDelta{"m7", "x"}), "m7");
  EXPECT_EQ(*message_id(MessageEdited{message()}), "m1");
  EXPECT_EQ(message_id(TitleUpdated{"t"}), nullptr);
  // Null comes from the type, not from the empty goal: the lookup goes by the members a variant
  // has, so a set goal would give null as well.
  EXPECT_EQ(message_id(GoalUpdated{}), nullptr);
}

}  // namespace
}  // namespace quorbelin::orchestration::output::events
