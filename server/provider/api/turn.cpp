/*
 * Translates between the application and the bridge process in both directions. Going out, the
 * line builders turn typed arguments into JSON objects; bridge_request starts from the stored
 * connection of a model and lays the members of the turn over it. Coming in, parse picks a branch
 * by the event's "type" and lets the helpers above it read the members into Parsed items. A
 * request's id makes the round trip: request_of keeps it as the reply context of an approval or
 * question, and approval_reply reads it back from there. The status function stands apart and
 * looks only at the stored providers.
 */
#include "provider/api/turn.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/utf8.h"
#include "harness/tools/describe.h"
#include "logging/core/log.h"
#include "permissions/types.h"
#include "plugins/agent_hooks.h"
#include "provider/api/config.h"
#include "provider/mcp/pool.h"
#include "provider/members.h"
#include "provider/turn.h"
#include "system/dirs.h"

namespace quorbelin::provider::api::turn {

namespace events = orchestration::output::events;

using members::member;
using members::text_at;
using members::text_or;
using parsed::Parsed;
using permissions::decide::Target;
using permissions::types::PermissionKind;
using plugins::types::HookEvent;
using threads::messages::PlanStep;
using threads::messages::Question;
using threads::messages::QuestionOption;
using threads::messages::StepStatus;

namespace {

// The log target is part of what turn_test.cpp compares word for word, so a changed name must be
// changed there too.
constexpr std::string_view kTarget = "quorbelin_server::provider::api::turn";

// "/compact" alone, with nothing attached, asks the agent to compact instead of sending a message.
bool asks_to_compact(std::string_view text, bool nothing_attached) {
  // Only the surrounding whitespace is forgiven: " \t/compact\n" matches, while "/Compact" and
  // "/compact now" are ordinary messages. The two callers judge "nothing attached" differently:
  // bridge_request looks at the attachments, steer_line at the pictures.
  return nothing_attached && unicode::trim(text) == "/compact";
}

// The list starts as an explicit array because a default Json is null: without pictures the member
// has to read [] and not null.
Json image_objects(std::span<const spec::Image> images) {
  Json list = Json::array();
  for (const auto& image : images) list.push_back(Json{{"data", image.data}, {"mediaType", image.media_type}});
  return list;
}

// ---- event members ------------------------------------------------------------------------------

// The request an answer is built from: the event's "id", whatever its JSON type.
Json request_of(const Json& event) { return Json{{"id", member(event, "id")}}; }

// "attempt" and "max": the low 32 bits of a non-negative whole number, else the default.
uint32_t low_bits(const Json& value, uint32_t fallback) {
  // For example 4294967298, which is 2^32 + 2, becomes 2, while -5, 2.0 and "5" give the fallback.
  auto whole = members::whole(value);
  return whole ? static_cast<uint32_t>(*whole) : fallback;
}

// An empty result covers a missing kind, one that is not text and a name the enum does not have.
// Names match by exact case, so "Edit" is unknown where "edit" is known.
std::optional<PermissionKind> permission_kind(const Json& event) {
  const std::string* kind = text_at(event, "kind");
  if (!kind) return std::nullopt;
  return json::parse_enum<PermissionKind>(*kind);
}

// Two spellings are accepted for each of the done and running states. Whatever else arrives,
// including no status at all, counts as pending, so an unexpected word never shows a step as
// finished.
StepStatus step_status(const Json& step) {
  const std::string* given = text_at(step, "status");
  std::string_view status = given ? std::string_view(*given) : std::string_view();
  if (status == "done" || status == "completed") return StepStatus::Done;
  if (status == "running" || status == "in_progress") return StepStatus::Running;
  return StepStatus::Pending;
}

// Elements of the wrong kind are kept, not skipped: the number 7 in the list becomes a pending
// step with empty text, and the plan keeps its length. A list that is not an array gives an empty
// plan.
std::vector<PlanStep> steps_of(const Json& event) {
  std::vector<PlanStep> steps;
  if (const Json& list = member(event, "steps"); list.is_array())
    for (const Json& step : list) steps.push_back({text_or(step, "text"), step_status(step)});
  return steps;
}

// A question survives missing parts: "options": null leaves it without options, and its texts
// default to empty. Only a JSON true turns on multiSelect, so "yes" means a single choice.
std::vector<Question> questions_of(const Json& event) {
  std::vector<Question> questions;
  const Json& list = member(event, "questions");
  if (!list.is_array()) return questions;
  for (const Json& element : list) {
    std::vector<QuestionOption> options;
    if (const Json& given = member(element, "options"); given.is_array())
      for (const Json& option : given) options.push_back({text_or(option, "label"), text_or(option, "description")});
    questions.push_back({text_or(element, "id"), text_or(element, "header"), text_or(element, "question"),
                         std::move(options), members::is_true(element, "multiSelect")});
  }
  return questions;
}

// Shared by api.check and api.approval. The target is set only for a known kind, and check depends
// on that when it dereferences the target. The detail is folded to one line, so "src/a.c\n\nmore"
// reads "src/a.c more".
Parsed::ApprovalRequest guarded_request(const Json& event, std::optional<PermissionKind> kind) {
  std::optional<Target> target;
  if (kind) target = Target::of_json(*kind, member(event, "resources"));
  return {text_or(event, "title"), parsed::one_line(text_or(event, "detail")), {}, std::move(target),
          request_of(event)};
}

// A guarded action the permission rules settle, when they can, before anyone is asked.
Parsed check(const Json& event) {
  auto kind = permission_kind(event);
  if (!kind) {
    // A check the rules cannot judge is the person's to decide, never allowed unseen: a kind this
    // side does not know may be one the bridge added, or a mistake.
    log_warning(kTarget, "a permission check of unknown kind {} is asked of the person",
                utf8::cut(json::write(member(event, "kind")), 200));
    return {guarded_request(event, std::nullopt)};
  }
  // The kind is known from here on, so the target is there to be moved out. The request is only a
  // carrier: its members go into an UnaskedApproval, the form that tells the caller the rules may
  // still settle it.
  Parsed::ApprovalRequest request = guarded_request(event, kind);
  return {Parsed::UnaskedApproval{std::move(request.title), std::move(request.detail), std::move(*request.target),
                                  std::move(request.reply_context)}};
}

Parsed question(const Json& event) {
  std::vector<Question> questions = questions_of(event);
  // The detail is copied from the first question before the list is moved into the request below;
  // the other way round it would read a moved-from vector. An empty list still produces a request,
  // with an empty detail.
  std::string detail = questions.empty() ? std::string() : questions.front().question;
  return {Parsed::ApprovalRequest{"Question", std::move(detail), std::move(questions), std::nullopt,
                                  request_of(event)}};
}

// An entry without a text name is dropped, since nothing could call it. A description of the wrong
// type only leaves the description absent and keeps the command.
std::vector<types::ProviderSlashCommand> commands_of(const Json& event) {
  std::vector<types::ProviderSlashCommand> commands;
  if (const Json& list = member(event, "commands"); list.is_array())
    for (const Json& element : list)
      if (const std::string* name = text_at(element, "name"))
        commands.push_back({*name, members::optional_text(element, "description")});
  return commands;
}

// Each counter falls back to 0 by itself when it is no non-negative whole number that fits 64
// bits: -1, 2.5, "3" and 1e3 all count as 0, while 18446744073709551615 is kept.
Parsed usage(const Json& event) {
  return {Parsed::Usage{text_or(event, "id"), members::count(member(event, "input")),
                        members::count(member(event, "cacheRead")), members::count(member(event, "cacheWrite")),
                        members::count(member(event, "output")), members::count(member(event, "context")), true}};
}

std::vector<Parsed> tool_done(const Json& event, std::string_view message_id) {
  std::vector<Parsed> items{parsed::tool_finished(message_id, text_or(event, "id"), members::is_true(event, "error"),
                                                  text_or(event, "output"))};
  // The touched file follows the finished tool as a second item, and it is reported even when
  // "error" is true. A path that is not text adds nothing.
  if (const std::string* path = text_at(event, "path")) items.push_back(parsed::file_touched(message_id, *path));
  return items;
}

}  // namespace

std::vector<std::string> turn_args() { return {"--api-bridge"}; }

// ---- lines to the bridge ------------------------------------------------------------------------

std::string bridge_request(const spec::TurnSpec& spec) {
  // The default model can be missing as well. The empty optional is then passed on, and
  // config::connection answers with the sentence that goes out as the error.
  std::optional<std::string> model = spec.model ? std::optional<std::string>(*spec.model) : config::default_model();
  Json vision;
  // Without a model the test on !model comes first and keeps the empty optional from being
  // dereferenced. When both names are equal, vision stays null, which further down means that the
  // turn's model takes the pictures itself.
  if (spec.vision_model && (!model || *spec.vision_model != *model))
    if (auto found = config::connection(std::string(*spec.vision_model))) vision = std::move(*found);
  auto connection = config::connection(model);
  if (!connection) return members::write_sorted(Json{{"error", connection.error()}});

  // The connection object is the base of the line, with members such as "apiKey", "baseUrl" and
  // "model". A member set below under one of those names would replace the connection's value.
  Json line = std::move(*connection);
  Json hooks = Json::array();
  for (const auto& hook : spec.hooks)
    if (hook.event == HookEvent::PreToolUse || hook.event == HookEvent::PostToolUse) hooks.push_back(json::to_value(hook));
  // Members without a value are written as null, not left out. For a compact request "text" still
  // carries the prompt; "command" is what tells the two apart.
  line["command"] = asks_to_compact(spec.prompt, spec.attachments.empty()) ? Json("compact") : Json();
  line["compactWindow"] = spec.compaction_window;
  line["effort"] = spec.effort ? Json(*spec.effort) : Json();
  line["hooks"] = std::move(hooks);
  line["images"] = image_objects(spec.images);
  // This must be read before vision is moved into the line below: a moved-from Json is null, and
  // the answer would then be true for every turn.
  line["imagesOk"] = vision.is_null();
  line["instructions"] = spec.instructions ? Json(*spec.instructions) : Json();
  Json mcp_tools = Json::array();
  for (const auto& tool : provider::mcp::pool::turn_tools(spec.plan_mode)) mcp_tools.push_back(json::to_value(tool));
  line["mcpTools"] = std::move(mcp_tools);
  line["mode"] = json::json_name(spec.access_mode);
  line["plan"] = spec.plan_mode;
  line["root"] = spec.root;
  line["sessionId"] = spec.session ? Json(*spec.session) : Json();
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry, so it is made valid
  // first.
  line["sessionsDir"] = utf8::make_valid((system::dirs::dirs().data / "api-sessions").native());
  line["text"] = provider::turn::prompt_text(spec.prompt, spec.attachments);
  line["vision"] = std::move(vision);
  return members::write_sorted(line);
}

std::string steer_line(std::string_view text, std::span<const spec::Image> images) {
  if (asks_to_compact(text, images.empty())) return members::write_sorted(Json{{"type", "compact"}});
  return members::write_sorted(Json{{"images", image_objects(images)}, {"text", text}, {"type", "steer"}});
}

// The answers start as an object so that a plain yes or no sends {} and not null. The id goes back
// in the JSON type it came in, and as null when the request recorded none.
std::string approval_reply(const Json& request, bool allowed, const threads::messages::Answers& answers) {
  Json by_question = Json::object();
  for (const auto& [id, labels] : answers) by_question[id] = labels;
  return members::write_sorted(
      Json{{"allow", allowed}, {"answers", std::move(by_question)}, {"id", member(request, "id")}, {"type", "reply"}});
}

std::string mcp_reply(const Json& id, const Result<std::string>& result) {
  return members::write_sorted(Json{
      {"error", !result}, {"id", id}, {"output", result ? *result : result.error()}, {"type", "reply"}});
}

std::string compact_window_line(uint64_t window) {
  return members::write_sorted(Json{{"type", "compactWindow"}, {"window", window}});
}

// ---- lines from the bridge ----------------------------------------------------------------------

std::vector<Parsed> parse(const Json& event, std::string_view message_id) {
  // An event that is no object, such as an array or a bare string, has no type text either and
  // ends here.
  const std::string* type_text = text_at(event, "type");
  if (!type_text) return {};
  std::string_view type = *type_text;
  auto one = [](Parsed item) { return std::vector<Parsed>{std::move(item)}; };

  // A missing delta still gives an item with empty text; nothing is filtered out at this point.
  if (type == "api.text") return one(parsed::text_delta(message_id, text_or(event, "delta")));
  if (type == "api.reasoning") return one(parsed::thinking(message_id, text_or(event, "delta")));
  if (type == "api.tool")
    return one(parsed::tool_started(
        message_id, {.id = text_or(event, "id"),
                     .name = harness::tools::describe::display_name(text_or(event, "name")),
                     .summary = parsed::one_line(text_or(event, "summary")),
                     .subagent = std::nullopt,
                     .parent = std::nullopt}));
  // The one branch that can give two items, so it returns the helper's list directly and does not
  // go through one().
  if (type == "api.tool_done") return tool_done(event, message_id);
  if (type == "api.todos")
    return one({Parsed::Event{events::PlanUpdated{std::string(message_id), steps_of(event)}}});
  if (type == "api.plan") return one({Parsed::Event{events::PlanProposed{std::string(message_id), text_or(event, "text")}}});
  if (type == "api.check") return one(check(event));
  // Unlike api.check, this is put to the person even when the kind is known. An unknown kind only
  // leaves out the target and is not logged.
  if (type == "api.approval") return one({guarded_request(event, permission_kind(event))});
  if (type == "api.question") return one(question(event));
  if (type == "api.mcp_call")
    return one({Parsed::McpCall{text_or(event, "server"), text_or(event, "tool"), member(event, "id"),
                                member(event, "arguments")}});
  if (type == "api.usage") return one(usage(event));
  if (type == "api.retry")
    return one({Parsed::Retrying{text_or(event, "reason"), low_bits(member(event, "attempt"), 1),
                                 low_bits(member(event, "max"), 3)}});
  if (type == "api.error") return one({Parsed::Failed{text_or(event, "message")}});
  if (type == "api.session") {
    // An empty id names no session: kept, it would make every later turn of the thread ask for
    // a session file that cannot exist.
    std::string id = text_or(event, "id");
    if (id.empty()) return {};
    return one({Parsed::SessionId{std::move(id)}});
  }
  if (type == "api.session_lost") return one({Parsed::SessionLost{}});
  if (type == "api.commands") return one({Parsed::SlashCommands{commands_of(event)}});
  if (type == "api.steered") return one({Parsed::Steered{}});
  if (type == "api.compacting") return one({Parsed::Compacting{}});
  if (type == "api.compacted") return one({Parsed::Compacted{members::optional_text(event, "summary")}});
  return {};
}

// Both flags follow from one count, so they cannot disagree. The version is left as the caller set
// it.
void auth(types::AgentStatus& status) {
  config::Config stored = config::read_config();
  auto on = std::ranges::count_if(stored.providers, [](const config::ApiProvider& p) { return p.enabled; });
  status.installed = status.signed_in = on > 0;
  // The empty list is tested first because it also has zero providers turned on and would
  // otherwise be told that every provider is off.
  if (stored.providers.empty())
    status.detail = "Add a provider in Settings → API Providers";
  else if (on == 0)
    status.detail = "Every API provider is turned off";
  else if (on == 1)
    status.detail = "1 provider";
  else
    status.detail = fmt::format("{} providers", on);
}

}  // namespace quorbelin::provider::api::turn
