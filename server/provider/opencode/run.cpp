#include "provider/opencode/run.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "orchestration/output/events/events.h"
#include "provider/opencode/config.h"
#include "provider/opencode/members.h"
#include "provider/opencode/serve.h"
#include "provider/turn.h"

namespace quorbelin::provider::opencode::run {

using parsed::Parsed;
using threads::messages::AttachmentKind;
using threads::messages::PlanStep;
using threads::messages::StepStatus;
using threads::types::AccessMode;

using members::member;
using members::text_at;
using members::whole;

namespace {

// Goes from the most specific text to the least: an error named "APIError" with the data message
// "Bad key" gives "Bad key", one with only the name "ProviderInitError" gives that name, and an
// empty object gives the fixed sentence.
std::string error_message(const Json& error) {
  if (const std::string* m = text_at(member(error, "data"), "message")) return *m;
  if (const std::string* m = text_at(error, "message")) return *m;
  if (const std::string* m = text_at(error, "name")) return *m;
  return "OpenCode reported an error";
}

}  // namespace

std::vector<std::string> turn_args(const spec::TurnSpec& spec) {
  // Model, effort, session and the rest travel in the bridge's request line instead
  // (serve::bridge_request), so no other argument is added.
  if (spec.opencode_major >= 2) return {"--opencode-bridge"};
  std::vector<std::string> args{"run", "--format", "json", "--thinking"};
  if (spec.access_mode == AccessMode::FullAccess) args.emplace_back("--auto");
  if (spec.plan_mode) args.insert(args.end(), {"--agent", "plan"});
  // Each value is joined to its option: a value that begins with "-" stays a value and never
  // becomes an option of its own (a model of "--auto" would turn on automatic approval).
  if (spec.session) args.push_back("--session=" + std::string(*spec.session));
  if (spec.model) args.push_back("--model=" + std::string(*spec.model));
  if (spec.effort) args.push_back("--variant=" + std::string(*spec.effort));
  // Only images become options. A plain file is still named to the agent, because prompt_text
  // lists the attachments in the prompt.
  for (const auto& a : spec.attachments)
    if (a.kind == AttachmentKind::Image) args.push_back("--file=" + a.path);
  // Ends the options, so that a prompt beginning with "-" is read as text.
  args.emplace_back("--");
  args.push_back(turn::prompt_text(spec.prompt, spec.attachments));
  return args;
}

std::optional<std::string> text_of(const Json& part) {
  const std::string* text = text_at(part, "text");
  if (!text || unicode::trim(*text).empty()) return std::nullopt;
  return *text;
}

std::string tool_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"read", "Read"},         {"edit", "Edit"},         {"patch", "Edit"},          {"write", "Write"},
      {"bash", "Bash"},         {"shell", "Bash"},        {"glob", "Glob"},           {"grep", "Grep"},
      {"list", "LS"},           {"task", "Task"},         {"subagent", "Task"},       {"skill", "Skill"},
      {"execute", "Execute"},   {"webfetch", "WebFetch"}, {"websearch", "WebSearch"}, {"todowrite", "TodoWrite"},
  };
  for (const auto& [from, to] : names)
    if (name == from) return std::string(to);
  return std::string(name);
}

std::optional<Parsed> todo_plan(std::string_view name, const Json& input, std::string_view message_id) {
  if (name != "todowrite") return std::nullopt;
  std::vector<PlanStep> steps;
  if (const Json& todos = member(input, "todos"); todos.is_array())
    for (const Json& todo : todos) {
      const std::string* content = text_at(todo, "content");
      const std::string* status = text_at(todo, "status");
      StepStatus s = StepStatus::Pending;
      // A status that is missing or unknown leaves the step pending, and a missing content gives a
      // step with empty text, so the plan keeps one step for each entry.
      if (status && *status == "completed") s = StepStatus::Done;
      else if (status && *status == "in_progress") s = StepStatus::Running;
      steps.push_back({content ? *content : std::string(), s});
    }
  return Parsed{Parsed::Event{orchestration::output::events::PlanUpdated{std::string(message_id), std::move(steps)}}};
}

// One "tool_use" line describes a call that has already ended, so the started and the finished
// item are both made from it. They carry the same id, which ties the result to its call.
std::vector<Parsed> tool(const Json& part, std::string_view root, std::string_view message_id) {
  const std::string* id = text_at(part, "callID");
  // The part's own id stands in when there is no "callID". Without an id or a tool name the line
  // gives no items.
  if (!id) id = text_at(part, "id");
  const std::string* name = text_at(part, "tool");
  if (!id || !name) return {};
  const Json& state = member(part, "state");
  const Json& input = member(state, "input");
  const std::string* path = text_at(input, "filePath");
  if (!path) path = text_at(input, "path");
  // A path in the input wins over the general summary: with the root "/work/project", the path
  // "/work/project/hello.txt" is shown as "hello.txt".
  std::string summary = parsed::one_line(path ? parsed::relative(root, *path) : parsed::summarize(input, root));

  std::vector<Parsed> items;
  items.push_back(parsed::tool_started(message_id, {.id = *id, .name = tool_name(*name), .summary = summary,
                                                    .subagent = std::nullopt, .parent = std::nullopt}));
  // The start time is written into the started item after it is made. This must happen before the
  // next push_back, while that item is still the last one.
  if (auto start = whole(member(member(state, "time"), "start")))
    if (auto* event = std::get_if<Parsed::Event>(&items.back().value))
      if (auto* started = std::get_if<orchestration::output::events::ToolStarted>(&event->event))
        started->tool.started_at = *start;

  bool failed = text_at(state, "status") && *text_at(state, "status") == "error";
  // A failed call has its text under "error", a successful one under "output". If it is missing,
  // the finished item gets an empty output.
  const std::string* output = text_at(state, failed ? "error" : "output");
  items.push_back(parsed::tool_finished(message_id, *id, failed, output ? std::string_view(*output) : ""));
  // A failed call reports neither a touched file nor a plan, even when its input names them.
  if (failed) return items;
  if (path && (*name == "edit" || *name == "write" || *name == "patch"))
    items.push_back(parsed::file_touched(message_id, parsed::relative(root, *path)));
  if (auto plan = todo_plan(*name, input, message_id)) items.push_back(std::move(*plan));
  return items;
}

// Lines of an unknown type, and lines lacking a member that their item needs, give an empty list
// and not a failure, so one odd line does not end the turn.
std::vector<Parsed> parse(const Json& value, const spec::TurnSpec& spec, std::string_view message_id) {
  if (spec.opencode_major >= 2) return serve::parse_serve(value, spec, message_id);
  const std::string* type_text = text_at(value, "type");
  if (!type_text) return {};
  std::string_view type = *type_text;
  const Json& part = member(value, "part");
  if (type == "text" || type == "reasoning") {
    auto text = text_of(part);
    if (!text) return {};
    return {type == "text" ? parsed::text_delta(message_id, std::move(*text))
                           : parsed::thinking(message_id, std::move(*text))};
  }
  if (type == "tool_use") return tool(part, spec.root, message_id);
  if (type == "step_start") {
    // The session is reported only when it differs from the one the turn resumed.
    const std::string* id = text_at(value, "sessionID");
    // An empty id names no session and is never kept for the thread.
    if (!id || id->empty() || (spec.session && *spec.session == *id)) return {};
    return {Parsed{Parsed::SessionId{*id}}};
  }
  if (type == "step_finish") {
    const std::string* id = text_at(part, "id");
    const Json& tokens = member(part, "tokens");
    // The part's id becomes the request id of the usage, so token counts without it are dropped.
    if (!id || tokens.is_null()) return {};
    return {Parsed{members::usage_of(*id, tokens)}};
  }
  if (type == "error") {
    const Json& error = member(value, "error");
    // An aborted message gives no item, so stopping a turn is not shown as an error.
    if (const std::string* name = text_at(error, "name"); name && *name == "MessageAbortedError") return {};
    return {Parsed{Parsed::Failed{error_message(error)}}};
  }
  return {};
}

std::optional<std::string> turn_notice(const spec::TurnSpec& spec) {
  if (spec.opencode_major >= 2) return std::nullopt;
  return config::run_mode_notice(spec);
}

}  // namespace quorbelin::provider::opencode::run
