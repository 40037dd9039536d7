/*
 * Turns one JSON value from the app server into a list of `Parsed` items. `parse` picks the path
 * from two facts, whether "method" is a string and whether an "id" key is present, and hands the
 * value to `notification`, `server_request` or the response handler. What depends on earlier
 * lines, such as the announced file changes, is read from the spec passed in, and nothing is kept
 * here between calls. Items leave in the order the caller should see them, so a failure comes
 * before the end of its reply. The public helpers build refusals, questions, plan steps and
 * background tasks from single pieces.
 */
#include "provider/codex/parse.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "provider/codex/input.h"
#include "provider/codex/items.h"
#include "provider/codex/responses.h"
#include "provider/members.h"
#include "system/time.h"

namespace quorbelin::provider::codex::parse {

namespace {

namespace events = orchestration::output::events;
using members::count;
using members::member;
using members::text_at;
using members::text_or;
using permissions::decide::Target;
using permissions::types::PermissionKind;
using threads::messages::StepStatus;

constexpr std::string_view kPolicyText = "Codex blocked this request under its usage policy.";

// A refusal when the usage policy stopped it, else the failure with the error's own message.
Parsed error_item(std::string_view message_id, const Json& error, std::string_view fallback) {
  // The refusal test comes first because a policy stop also carries a message and would otherwise
  // pass for an ordinary failure.
  if (auto refusal = policy_refusal(error)) return refused(message_id, std::move(*refusal));
  return {Parsed::Failed{text_or(error, "message", fallback)}};
}

// The reported input includes its cached part, so the two are separated here: input 500 with 200
// cached becomes 300 fresh and 200 read from the cache.
Parsed token_usage(const Json& params) {
  const Json& usage = member(params, "tokenUsage");
  const Json& last = member(usage, "last");
  uint64_t cached = count(member(last, "cachedInputTokens"));
  uint64_t input = count(member(last, "inputTokens"));
  Parsed::Usage item;
  // The thread's running total is part of the id, so two reports of one turn differ once the total
  // has grown: turn "u1" at 900 tokens gives "u1:900".
  item.request_id = fmt::format("{}:{}", text_or(params, "turnId"), count(member(member(usage, "total"), "totalTokens")));
  // The counts are unsigned, so 10 input with 20 cached would wrap to a huge number; it becomes 0
  // instead.
  item.input = input > cached ? input - cached : 0;
  item.cache_read = cached;
  item.output = count(member(last, "outputTokens"));
  item.context = count(member(last, "totalTokens"));
  return {std::move(item)};
}

std::vector<Parsed> notification(std::string_view method, const Json& params, const spec::TurnSpec& spec,
                                 std::string_view message_id) {
  std::vector<Parsed> out;
  if (method == "error") {
    // Without "willRetry" the error counts as final. One that Codex retries yields nothing, since
    // the turn is still going.
    if (!members::is_true(params, "willRetry"))
      out.push_back(error_item(message_id, member(params, "error"), "Codex reported an error"));
  } else if (method == "item/started") {
    const Json& item = member(params, "item");
    // Compaction is caught at its start; its completion takes the ordinary item path below.
    if (text_or(item, "type") == "contextCompaction")
      out.push_back({Parsed::Compacting{}});
    else
      items::codex_item(false, item, spec.root, message_id, out);
  } else if (method == "item/completed") {
    items::codex_item(true, member(params, "item"), spec.root, message_id, out);
  } else if (method == "turn/started") {
    if (const std::string* id = text_at(member(params, "turn"), "id")) out.push_back({Parsed::TurnId{*id}});
  } else if (method == "turn/completed") {
    const Json& turn = member(params, "turn");
    // The failure or refusal goes out ahead of the end of the reply. Any other status, such as
    // "interrupted", yields the end alone.
    if (text_or(turn, "status") == "failed") out.push_back(error_item(message_id, member(turn, "error"), "Turn failed"));
    out.push_back({Parsed::ReplyEnded{}});
  } else if (method == "turn/plan/updated") {
    out.push_back({Parsed::Event{events::PlanUpdated{std::string(message_id), plan_steps(member(params, "plan"))}}});
  } else if (method == "thread/goal/updated") {
    // A goal that cannot be read, for example one with an unknown status, is dropped and yields no
    // item.
    if (auto goal = input::goal_of(member(params, "goal")))
      out.push_back({Parsed::Goal{parsed::ReplaceGoal{std::move(*goal)}}});
  } else if (method == "thread/goal/cleared") {
    out.push_back({Parsed::Goal{parsed::GoalCleared{}}});
  } else if (method == "thread/tokenUsage/updated") {
    out.push_back(token_usage(params));
  } else if (method == "item/reasoning/summaryTextDelta") {
    const std::string* delta = text_at(params, "delta");
    if (delta && !delta->empty()) out.push_back(parsed::thinking(message_id, *delta));
  }
  return out;
}

// The paths a file-change approval covers: those of its item, as item/started announced them,
// and the folder it asks write access to when it names one.
Target change_target(const Json& params, const spec::TurnSpec& spec) {
  std::vector<std::string> paths;
  const std::string* item = text_at(params, "itemId");
  // The map is optional, and an item missing from it leaves the list with just the granted folder,
  // if there is one.
  if (item && spec.file_changes) {
    if (auto known = spec.file_changes->find(*item); known != spec.file_changes->end()) paths = known->second;
  }
  if (const std::string* root = text_at(params, "grantRoot")) paths.push_back(*root);
  return Target::of_list(PermissionKind::Edit, paths);
}

std::vector<Parsed> server_request(std::string_view method, const Json& id, const Json& params,
                                   const spec::TurnSpec& spec) {
  const std::string* reason_text = text_at(params, "reason");
  std::string reason = reason_text && !reason_text->empty() ? *reason_text : std::string();
  // The id is kept as the JSON value it came as, so 7 stays a number and "a" a string; JSON-RPC
  // matches an answer to its request by that id.
  Json record{{"id", id}};
  if (method == "item/commandExecution/requestApproval") {
    // Presence decides, not content: an empty command is still shown as the command, and the
    // reason stands in when there is no command string at all.
    const std::string* command = text_at(params, "command");
    // The whole command: the person answers for all of it.
    std::string detail = command ? *command : parsed::one_line(reason);
    return {{Parsed::ApprovalRequest{"Run command", std::move(detail), {},
                                     Target::of(PermissionKind::Command, command ? *command : std::string()),
                                     std::move(record)}}};
  }
  if (method == "item/fileChange/requestApproval") {
    // The reason wins, then the folder, then the fixed text. An empty reason counts as none.
    std::string detail = !reason.empty() ? reason : text_or(params, "grantRoot", "Apply the proposed file changes");
    return {{Parsed::ApprovalRequest{"Edit files", parsed::one_line(detail), {}, change_target(params, spec),
                                     std::move(record)}}};
  }
  if (method == "item/tool/requestUserInput") {
    auto questions = codex_questions(member(params, "questions"));
    // With no usable question there is nothing to ask, so the request falls through to the error
    // reply at the end.
    if (!questions.empty()) {
      // The first question is copied before the list is moved into the request.
      std::string detail = questions.front().question;
      record["question"] = true;
      return {{Parsed::ApprovalRequest{"Question", std::move(detail), std::move(questions), std::nullopt,
                                       std::move(record)}}};
    }
  }
  // Never leave Codex waiting on a request the application cannot serve.
  Json refusal{{"error", {{"code", -32601}, {"message", "Not supported by Quorbelin"}}}, {"id", id}};
  // -32601 is JSON-RPC's "method not found".
  return {{Parsed::Reply{members::write_sorted(refusal)}}};
}

}  // namespace

std::vector<Parsed> parse(const Json& value, const spec::TurnSpec& spec, std::string_view message_id) {
  if (!value.is_object()) return {};
  const Json& params = member(value, "params");
  const std::string* method = text_at(value, "method");
  auto id = value.find("id");
  // A null id still counts as present, so such a request gets its reply too.
  bool has_id = id != value.end();
  if (method && !has_id) return notification(*method, params, spec, message_id);
  if (method) return server_request(*method, *id, params, spec);
  if (has_id) return responses::response(value, spec, message_id);
  return {};
}

std::optional<Refusal> policy_refusal(const Json& error) {
  // When the info is an object instead of a string, the error is no refusal.
  const std::string* info = text_at(error, "codexErrorInfo");
  if (!info) return std::nullopt;
  std::string category;
  if (*info == "cyberPolicy")
    category = "cyber";
  else if (*info == "misalignmentPolicyViolation")
    category = "misalignment";
  else
    return std::nullopt;
  // The stock text replaces a missing message; an empty one is kept as it is.
  return Refusal{std::move(category), text_or(error, "message", kPolicyText)};
}

Parsed refused(std::string_view message_id, Refusal refusal) {
  return {Parsed::Event{events::Refused{std::string(message_id), std::move(refusal)}}};
}

std::vector<Question> codex_questions(const Json& questions) {
  std::vector<Question> out;
  if (!questions.is_array()) return out;
  for (const Json& element : questions) {
    const std::string* id = text_at(element, "id");
    const std::string* text = text_at(element, "question");
    if (!id || !text) continue;
    Question question{.id = *id, .header = text_or(element, "header"), .question = *text};
    const Json& options = member(element, "options");
    if (options.is_array()) {
      for (const Json& option : options)
        if (const std::string* label = text_at(option, "label"))
          question.options.push_back({*label, text_or(option, "description")});
    }
    out.push_back(std::move(question));
  }
  return out;
}

std::vector<PlanStep> plan_steps(const Json& plan) {
  std::vector<PlanStep> steps;
  if (!plan.is_array()) return steps;
  for (const Json& element : plan) {
    // No step is dropped: an unknown or missing status reads as pending, and a missing "step"
    // leaves the text empty.
    std::string status = text_or(element, "status");
    StepStatus step_status = status == "completed"    ? StepStatus::Done
                             : status == "inProgress" ? StepStatus::Running
                                                      : StepStatus::Pending;
    steps.push_back({text_or(element, "step"), step_status});
  }
  return steps;
}

std::vector<events::AgentEvent> subagent_events(const Json& value, const spec::TurnSpec& spec,
                                                std::string_view message_id) {
  std::string method = text_or(value, "method");
  if (method != "item/started" && method != "item/completed") return {};
  std::vector<Parsed> items;
  items::codex_item(method == "item/completed", member(member(value, "params"), "item"), spec.root, message_id, items);
  std::vector<events::AgentEvent> out;
  // An item can also yield replies to Codex or other kinds of `Parsed`; these are filtered out,
  // and the events keep their order.
  for (auto& item : items)
    if (auto* event = std::get_if<Parsed::Event>(&item.value)) out.push_back(std::move(event->event));
  return out;
}

std::optional<threads::messages::BackgroundTask> background_task(const threads::messages::ToolCall& tool) {
  std::string kind;
  if (tool.name == "Shell")
    kind = "command";
  else if (tool.name == "Agent" && tool.subagent)
    kind = "agent";
  else
    return std::nullopt;
  threads::messages::BackgroundTask task;
  task.tool_id = tool.id;
  task.kind = std::move(kind);
  task.description = tool.summary;
  task.status = threads::messages::TaskStatus::Running;
  // The tool's own start time wins; the clock, in milliseconds, fills in when there is none.
  task.started_at = tool.started_at.value_or(system::time::now_ms());
  return task;
}

}  // namespace quorbelin::provider::codex::parse
