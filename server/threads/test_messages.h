// A message for the threads' tests that holds every kind of record a message can carry, each field
// set, with a text the writers must escape.
#pragma once

#include "threads/messages.h"

namespace quorbelin::threads::messages {

inline Message full_message() {
  Message m;
  m.id = "m";
  m.role = Role::Assistant;
  // Mixes a line break, a tab, quotes, a backslash, a non-ASCII letter and a bare control
  // character. \x reads on through hex digits, so text put right after it could change the
  // character.
  m.text = "Done.\n\t\"quoted\" \\ ü \x01";
  m.created_at = 1;
  m.status = MessageStatus::Error;
  // The first call carries the optional values too; the second stops after its status, so the rest
  // keep their defaults and a writer meets both forms.
  m.tools = {ToolCall{"c1", "Bash", "ls", StepStatus::Done, SubAgent{"k", "d", "m", "p"}, "p", 1, 2, "out", "t2",
                      EditLines{1, 2}},
             ToolCall{"c2", "Read", "", StepStatus::Pending}};
  m.plan = {{"a", StepStatus::Running}, {"b", StepStatus::Done}};
  m.files = {"/a", "/b"};
  m.error = "boom";
  Approval a{"a", "t", "d", ApprovalStatus::Denied};
  a.questions = {Question{"q", "h", "?", {{"yes", ""}}, false}};
  a.answers = {{"q", {"yes", "typed"}}};
  a.kind = permissions::types::PermissionKind::Web;
  a.suggestions = {"example.com"};
  a.rule = permissions::types::RuleRef{permissions::types::PermissionScope::chats(), std::nullopt};
  a.auto_ = true;
  a.secret = Secret{"ghp_…", SecretStatus::Cancelled};
  // The approval is copied here, so a field set on the local after this line would not reach the
  // message.
  m.approvals = {a};
  m.attachments = {{AttachmentKind::Image, "/x.png", "x.png"}};
  m.steer = true;
  m.queued = true;
  m.background_tasks = {BackgroundTask{"c1", "t", std::nullopt, "command", "build", TaskStatus::Running, 3}};
  m.cut_off = true;
  m.refusal = Refusal{"cyber", "no"};
  // The tool and approval parts point by id at records set above: "c1" is the first tool call, "a"
  // the approval.
  m.parts = {TextPart{"x"}, ThinkingPart{"t", 1, std::nullopt}, ToolPart{"c1"}, PlanPart{"p"}, ApprovalPart{"a"},
             CompactionPart{"s"}};
  m.finished_at = 9;
  // UINT64_MAX is a value that neither a signed 64-bit integer nor a double holds exactly.
  m.usage = TokenUsage{1, 2, 3, 4, UINT64_MAX};
  m.turn = TurnTrees{"a1", "b2"};
  m.checks = TurnChecks{CheckStatus::TimedOut, "make", 5, 6, {{"f", "x"}}, "o", "n", true, 7};
  return m;
}

}  // namespace quorbelin::threads::messages
