/*
 * Turns a `TurnSpec` into the command line and the JSON lines that drive one Codex turn. The
 * launch builders give the arguments, and `turn_input` gives the opening lines, which can be
 * written before Codex has answered. `begin` comes later, since it needs the thread id from
 * Codex's answer: it reads the prompt and picks goal requests, a compaction or a `turn_start`.
 * `steer_input`, `interrupt` and `goal_pause` act on a thread that already exists. `goal_of` and
 * `goal_reply` go the other way and read Codex's answers. Nothing is kept between calls, so the
 * caller passes the same spec and ids again.
 */
#include "provider/codex/input.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/library.h"
#include "base/codec.h"
#include "base/unicode.h"
#include "logging/core/log.h"
#include "provider/codex/cli.h"
#include "provider/codex/config.h"
#include "provider/members.h"
#include "provider/toml_text.h"
#include "provider/turn.h"
#include "skills/skills.h"
#include "threads/text.h"

namespace quorbelin::provider::codex::input {

using threads::messages::Attachment;
using threads::types::AccessMode;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::provider::codex::input";

// What Codex is told of an access mode: approval policy, reviewer and sandbox.
struct Access {
  std::string_view approval;
  std::string_view reviewer;
  std::string_view sandbox;
};

// The middle two modes share approval policy and sandbox and differ only in the reviewer: "user"
// for AutoAcceptEdits, "auto_review" for Auto.
Access access(AccessMode mode) {
  switch (mode) {
    case AccessMode::Supervised:
      return {"untrusted", "user", "readOnly"};
    case AccessMode::AutoAcceptEdits:
      return {"on-request", "user", "workspaceWrite"};
    case AccessMode::Auto:
      return {"on-request", "auto_review", "workspaceWrite"};
    case AccessMode::FullAccess:
      return {"never", "user", "dangerFullAccess"};
  }
  // Reached only for a value outside the enumeration, which gets the same settings as Supervised
  // and no wider access.
  return {"untrusted", "user", "readOnly"};
}

// Gives JSON null for none, so that the member stays in the object instead of being left out.
Json optional_text(std::optional<std::string_view> text) { return text ? Json(std::string(*text)) : Json(); }

// The model option an agent's model names: the one whose id is the whole name, else the one whose
// id is the part after the name's last "/".
const types::ModelOption* matching_option(const std::vector<types::ModelOption>& options, std::string_view model) {
  // "vendor/gpt-5.2" gives the tail "gpt-5.2"; a name without a slash is its own tail.
  std::string_view tail = model.substr(model.rfind('/') == std::string_view::npos ? 0 : model.rfind('/') + 1);
  // The whole name is tried against all options before the tail, so an option whose id contains
  // the slash wins wherever it stands. The pointer returned leads into `options`, which must
  // outlive it.
  for (std::string_view wanted : {model, tail})
    for (const auto& option : options)
      if (option.id == wanted) return &option;
  return nullptr;
}

// The skill the first "$name" word of `text` names, among the skills of `folder`.
std::optional<skills::Skill> mentioned_skill(std::string_view text, std::string_view folder) {
  // Filled at the first "$name" word, so a message that mentions nothing does not read the folder,
  // and one with several mentions reads it once.
  std::optional<std::vector<skills::Skill>> listed;
  for (std::string_view word : threads::text::words(text)) {
    auto name = skills::mention(word);
    if (!name || name->empty()) continue;
    if (!listed) listed = skills::list(std::filesystem::path(folder));
    auto found = std::ranges::find(*listed, *name, &skills::Skill::name);
    // A name no skill has does not end the search: with "$nope $real" the second word can still be
    // found.
    if (found != listed->end()) return std::move(*found);
  }
  return std::nullopt;
}

Json thread_request_params(std::string_view thread_id, Json params = Json::object()) {
  params["threadId"] = std::string(thread_id);
  return params;
}

parsed::Parsed reply(std::string line) { return parsed::Parsed{parsed::Parsed::Reply{std::move(line)}}; }

}  // namespace

// A text id cannot equal one of the numeric ids, and the thread id and role in it tell several
// reads apart. This is why `request` takes its id as Json.
std::string ids::subagent_read(std::string_view thread_id, std::string_view role) {
  return fmt::format("subagent {} {}", thread_id, role);
}

std::string request(const Json& id, std::string_view method, const Json& params) {
  return members::write_sorted(Json{{"id", id}, {"method", std::string(method)}, {"params", params}});
}

// ---- launch ---------------------------------------------------------------------------------

std::vector<std::string> turn_args() {
  return {"app-server", "-c", "tools.update_plan.enabled=true", "-c",
          "features.default_mode_request_user_input=true"};
}

std::vector<std::string> agents_args(const TurnSpec& spec) {
  // Listed on every call, also without agents: the listing is what a turn start costs anyway.
  std::vector<types::ModelOption> options = config::models(cli::models());
  std::vector<std::string> args;
  // An agent that cannot be handed over is skipped with a warning, and the others still go to
  // Codex.
  for (const agents::Agent& agent : spec.agents) {
    // The name becomes a file name and a configuration key: anything but a plain agent name could
    // reach outside the launch folder or set other keys of Codex's configuration.
    if (!agents::summonable(agent.name)) {
      log_warning(kTarget, "failed to hand Codex the {} agent: {}", agent.name,
                  "its name is not a valid agent name");
      continue;
    }
    std::string text = "developer_instructions = " + toml_text::basic_string(unicode::trim(agent.body)) + "\n";
    // The model is written only when Codex lists it, and then under Codex's own id, not the
    // agent's spelling. For an unlisted model the line is left out and the agent is still
    // declared. Reading `option->id` needs no check, since a matching option has an id.
    if (agent.model)
      if (const auto* option = matching_option(options, *agent.model))
        text += "model = " + toml_text::basic_string(*option->id) + "\n";
    auto file = agents::launch_file("codex", spec.root, agent.name + ".toml", text);
    if (!file) {
      log_warning(kTarget, "failed to hand Codex the {} agent: {}", agent.name, file.error());
      continue;
    }
    // The name goes into a dotted key without quotes, which depends on the `summonable` check
    // above: a dot in it would split the key into further levels.
    std::string key = "agents." + agent.name;
    // Falls back from the description to the title and then to the name, so the override has a
    // text in each case.
    const std::string& described = agent.description ? *agent.description : agent.title ? *agent.title : agent.name;
    args.insert(args.end(), {"-c", fmt::format("{}.description={}", key, toml_text::basic_string(described)), "-c",
                             fmt::format("{}.config_file={}", key, toml_text::basic_string(file->native()))});
  }
  return args;
}

std::vector<std::string> compact_args(const TurnSpec& spec) {
  if (spec.compaction_window == 0) return {};
  return {"-c", fmt::format("model_auto_compact_token_limit={}", spec.compaction_window)};
}

Json thread_params(const TurnSpec& spec, std::optional<std::string_view> thread_id) {
  Json params{{"cwd", std::string(spec.root)}};
  // Unset values are left out rather than sent as null.
  if (spec.model) params["model"] = std::string(*spec.model);
  if (spec.instructions) params["developerInstructions"] = std::string(*spec.instructions);
  // The thread id marks a resume: `turn_input` passes the spec's session, and the same value
  // decides between "thread/resume" and "thread/start".
  if (thread_id) {
    params["threadId"] = std::string(*thread_id);
    params["excludeTurns"] = true;
  }
  return json::sorted(params);
}

std::vector<std::string> turn_input(const TurnSpec& spec) {
  // Without a skills folder the request still goes out with an empty list, so the opening has the
  // same four lines for each turn.
  Json roots = Json::array();
  if (spec.skills_folder) roots.push_back(std::string(*spec.skills_folder));
  Json client{{"name", "quorbelin"}, {"title", "Quorbelin"}, {"version", std::string(kClientVersion)}};
  // The order matters: the handshake ("initialize", then "initialized") comes before the other
  // requests, and the skills root before the thread. "initialized" is a notification without an
  // id, so it is not built with `request` and gets no answer.
  return {
      request(ids::kInitialize, "initialize",
              Json{{"clientInfo", client}, {"capabilities", Json{{"experimentalApi", true}}}}),
      members::write_sorted(Json{{"method", "initialized"}}),
      request(ids::kSkillRoots, "skills/extraRoots/set", Json{{"extraRoots", roots}}),
      request(ids::kThread, spec.session ? "thread/resume" : "thread/start", thread_params(spec, spec.session)),
  };
}

// ---- turn requests --------------------------------------------------------------------------

std::string turn_start(const TurnSpec& spec, std::string_view thread_id, std::string_view text,
                       std::optional<std::string_view> fallback_model) {
  Access settings = access(spec.access_mode);
  Json params = thread_request_params(thread_id);
  params["cwd"] = std::string(spec.root);
  // An empty text drops the attachments too; `begin` relies on this when it resumes a goal.
  params["input"] = text.empty() ? Json::array() : input_items(text, spec.attachments, spec.skills_folder);
  params["approvalPolicy"] = std::string(settings.approval);
  params["approvalsReviewer"] = std::string(settings.reviewer);
  params["sandboxPolicy"] = Json{{"type", std::string(settings.sandbox)}};
  // Only a model the spec chose is set for the turn itself; the fallbacks below serve the
  // collaboration settings alone.
  if (spec.model) params["model"] = std::string(*spec.model);
  if (spec.effort) params["effort"] = std::string(*spec.effort);
  // The collaboration settings name a model, so one is looked for in turn: the spec's, the one
  // Codex named for the thread, the configured one. The configuration file is read only when the
  // first two are missing.
  std::optional<std::string> model;
  if (spec.model)
    model = std::string(*spec.model);
  else if (fallback_model)
    model = std::string(*fallback_model);
  else
    model = config::configured_model();
  // Ordinary turns send this as well, with mode "default" and null instructions. When no model was
  // found the member is left out.
  if (model)
    params["collaborationMode"] = Json{
        {"mode", spec.plan_mode ? "plan" : "default"},
        {"settings", Json{{"model", *model},
                          {"reasoning_effort", optional_text(spec.effort)},
                          {"developer_instructions", spec.plan_mode ? Json(std::string(kPlanInstructions)) : Json()}}}};
  return request(ids::kTurn, "turn/start", params);
}

Json input_items(std::string_view text, std::span<const Attachment> attachments,
                 std::optional<std::string_view> skills_folder) {
  Json items = Json::array();
  // The text item comes first and is there even for an empty text; `turn_start` avoids that by not
  // calling this function.
  items.push_back(Json{{"type", "text"}, {"text", std::string(text)}});
  if (skills_folder)
    if (auto skill = mentioned_skill(text, *skills_folder))
      items.push_back(Json{{"type", "skill"}, {"name", skill->name}, {"path", skill->path}});
  // Only images become items of their own; other kinds of attachment are passed over here.
  for (const Attachment& attachment : attachments)
    if (attachment.kind == threads::messages::AttachmentKind::Image)
      items.push_back(Json{{"type", "localImage"}, {"path", attachment.path}});
  return json::sorted(items);
}

std::string steer_input(std::string_view thread_id, std::string_view turn_id, std::string_view text,
                        std::span<const Attachment> attachments) {
  Json params = thread_request_params(thread_id);
  // Names the turn the text is meant for, next to the thread that `thread_request_params` adds.
  params["expectedTurnId"] = std::string(turn_id);
  // No skills folder is passed, so a "$name" in a steering text stays plain text and adds no skill
  // item.
  params["input"] = input_items(text, attachments, std::nullopt);
  return request(ids::kSteer, "turn/steer", params);
}

std::string interrupt(std::string_view thread_id, std::string_view turn_id) {
  return request(ids::kInterrupt, "turn/interrupt", thread_request_params(thread_id, Json{{"turnId", std::string(turn_id)}}));
}

// ---- goals and compaction -------------------------------------------------------------------

std::vector<parsed::Parsed> begin(const TurnSpec& spec, std::string_view thread_id,
                                  std::optional<std::string_view> model) {
  using turn::GoalCommand;
  auto start = [&](std::string_view text) { return reply(turn_start(spec, thread_id, text, model)); };
  auto on_thread = [&](int64_t id, std::string_view method, Json params = Json::object()) {
    return reply(request(id, method, thread_request_params(thread_id, std::move(params))));
  };
  std::vector<parsed::Parsed> out;
  // Goal commands are looked for first and return on their own; only other prompts reach the
  // "/compact" check and the ordinary message.
  if (auto command = turn::goal_command(spec.prompt)) {
    switch (command->kind) {
      // Showing, clearing and pausing send one request under kGoalCommand and start no turn;
      // `goal_reply` words the answer for the person.
      case GoalCommand::ShowGoal:
        out.push_back(on_thread(ids::kGoalCommand, "thread/goal/get"));
        break;
      case GoalCommand::ClearGoal:
        out.push_back(on_thread(ids::kGoalCommand, "thread/goal/clear"));
        break;
      case GoalCommand::PauseGoal:
        out.push_back(on_thread(ids::kGoalCommand, "thread/goal/set", Json{{"status", "paused"}}));
        break;
      case GoalCommand::ResumeGoal:
        // The goal itself is the work: the turn carries no input, attachments included.
        out.push_back(start(""));
        break;
      case GoalCommand::SetGoal:
        // Three lines in a fixed order: the old goal is cleared, the new one is set as paused, and
        // then the turn starts with the objective as its text. The first two use kGoal, so their
        // answers are not taken for those of a command the person wants answered.
        out.push_back(on_thread(ids::kGoal, "thread/goal/clear"));
        out.push_back(on_thread(ids::kGoal, "thread/goal/set", Json{{"objective", command->argument}, {"status", "paused"}}));
        out.push_back(start(turn::prompt_text(command->argument, spec.attachments)));
        break;
    }
    return out;
  }
  // Only the bare command counts: " /compact " compacts, while "/compact now", or the command with
  // an attachment, is sent as an ordinary message.
  if (unicode::trim(spec.prompt) == "/compact" && spec.attachments.empty()) {
    // Shares its id with "turn/start"; the two cannot meet here, as this branch returns without
    // starting a turn.
    out.push_back(on_thread(ids::kTurn, "thread/compact/start"));
    return out;
  }
  out.push_back(start(turn::prompt_text(spec.prompt, spec.attachments)));
  return out;
}

// The same request as the person's own pause in `begin`, but under kGoal, so that its answer can
// be told from that of a typed command.
std::string goal_pause(std::string_view thread_id) {
  return request(ids::kGoal, "thread/goal/set", thread_request_params(thread_id, Json{{"status", "paused"}}));
}

std::optional<threads::types::Goal> goal_of(const Json& value) {
  const std::string* status = members::text_at(value, "status");
  if (!status) return std::nullopt;
  // A status word the enumeration does not know makes the whole goal none, instead of guessing
  // one.
  auto parsed_status = json::parse_enum<threads::types::GoalStatus>(*status);
  if (!parsed_status) return std::nullopt;
  const std::string* objective = members::text_at(value, "objective");
  if (!objective) return std::nullopt;
  // The start time below is told apart by size: 1,700,000,000 is under 10^12, so it counts as
  // seconds and becomes 1,700,000,000,000, while a value that large already is kept.
  threads::types::Goal goal{.objective = *objective, .status = *parsed_status};
  // Codex has sent seconds; milliseconds are taken as they come.
  if (auto created = members::whole(members::member(value, "createdAt")))
    goal.started_at = *created < 1'000'000'000'000 ? *created * 1000 : *created;
  goal.checks = 0;
  goal.tokens_used = members::whole(members::member(value, "tokensUsed"));
  goal.token_budget = members::whole(members::member(value, "tokenBudget"));
  goal.time_used_seconds = members::whole(members::member(value, "timeUsedSeconds"));
  return goal;
}

// Works out the command from the prompt again, since nothing was stored, so `spec` must be the one
// `begin` was given.
std::string goal_reply(const TurnSpec& spec, const Json& result) {
  auto command = turn::goal_command(spec.prompt);
  // A prompt that is no goal command is answered as if the goal had been asked for.
  auto kind = command ? command->kind : turn::GoalCommand::ShowGoal;
  if (kind == turn::GoalCommand::ClearGoal)
    return members::is_true(result, "cleared") ? "Goal cleared." : "No goal to clear.";
  // The pause has a fixed answer; the result is not looked at.
  if (kind == turn::GoalCommand::PauseGoal) return "Goal paused. Send /goal resume to continue.";
  // A goal that `goal_of` cannot read, for example one with an unknown status, is also reported as
  // not set.
  auto goal = goal_of(members::member(result, "goal"));
  return goal ? fmt::format("Goal: {}", goal->objective) : "No goal is set.";
}

}  // namespace quorbelin::provider::codex::input
