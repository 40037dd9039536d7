/*
 * Turns one answer line from Codex into the parsed items the turn acts on. The id is tried first
 * as a subagent's thread read, which becomes a started "Agent" call, and then as one of the fixed
 * request numbers. Successful answers go to `answered`; errors are sorted by request into a
 * dropped, rejected, retried or failed outcome. Some items are themselves new requests to send, so
 * a thread answer leads on to the turn through `input::begin`.
 */
#include "provider/codex/responses.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "provider/codex/input.h"
#include "provider/members.h"
#include "provider/turn.h"

namespace quorbelin::provider::codex::responses {

namespace {

namespace ids = input::ids;
using members::member;
using members::text_at;
using threads::messages::SubAgent;

constexpr std::string_view kSubagentRead = "subagent";
constexpr std::string_view kNoRollout = "no rollout found";

// The failure is followed by an end of reply, so a failed request also closes the reply it
// belonged to.
std::vector<Parsed> failed(std::string text) { return {{Parsed::Failed{std::move(text)}}, {Parsed::ReplyEnded{}}}; }

// The thread id and role of a subagent read's id, when it is one.
std::optional<std::pair<std::string, std::string>> subagent_read(const Json& id) {
  if (!id.is_string()) return std::nullopt;
  std::string_view text = id.get_ref<const std::string&>();
  if (!text.starts_with(kSubagentRead)) return std::nullopt;
  // With "subagent t1 code_reviewer" the rest is "t1 code_reviewer", which splits into thread id
  // "t1" and role "code_reviewer". An id with no space after the thread id is not taken as a
  // subagent read.
  std::string_view rest = unicode::trim_start(text.substr(kSubagentRead.size()));
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // The split is at the first space, so a role may contain spaces but a thread id may not.
  return std::pair{std::string(rest.substr(0, space)), std::string(rest.substr(space + 1))};
}

std::string replaced(std::string text, char from, char to) {
  for (char& c : text)
    if (c == from) c = to;
  return text;
}

// The started "Agent" call of a subagent, labelled with the custom agent its role names.
Parsed subagent_started(const std::string& thread_id, const std::string& role_from_id, const Json& result,
                        const spec::TurnSpec& spec, std::string_view message_id) {
  const Json& thread = member(result, "thread");
  const std::string* named = text_at(thread, "agentRole");
  // The role in Codex's answer wins; the one carried in the id is used when the answer names none.
  std::string role = named ? *named : role_from_id;
  std::string label = replaced(role, '_', '-');
  // A role can be the agent's name with underscores for dashes, so "code_reviewer" finds the agent
  // "code-reviewer". Without a match the label is the role with its underscores turned to dashes.
  for (const auto& agent : spec.agents) {
    if (agent.name == role || replaced(agent.name, '-', '_') == role) {
      label = agent.name;
      break;
    }
  }
  std::optional<std::string> model;
  if (const std::string* m = text_at(thread, "model")) model = *m;
  return parsed::tool_started(message_id, {.id = thread_id,
                                           .name = "Agent",
                                           .summary = parsed::one_line(label),
                                           .subagent = SubAgent{label, label, std::move(model), std::nullopt}});
}

Parsed reply(const Json& id, std::string_view method, const Json& params) {
  return {Parsed::Reply{input::request(id, method, params)}};
}

std::vector<Parsed> answered(int64_t id, const Json& result, const spec::TurnSpec& spec, std::string_view message_id) {
  std::vector<Parsed> out;
  switch (id) {
    case ids::kGoal:
      if (auto goal = input::goal_of(member(result, "goal"))) out.push_back({Parsed::Goal{parsed::ReplaceGoal{std::move(*goal)}}});
      break;
    case ids::kSteer:
      out.push_back({Parsed::Steered{}});
      break;
    case ids::kThread: {
      const Json& thread = member(result, "thread");
      const std::string* thread_id = text_at(thread, "id");
      // Without a thread id there is nothing to start a turn in, so the answer yields no items.
      if (!thread_id) break;
      out.push_back({Parsed::SessionId{*thread_id}});
      std::optional<std::string_view> model;
      if (const std::string* m = text_at(thread, "model")) model = *m;
      for (auto& item : input::begin(spec, *thread_id, model)) out.push_back(std::move(item));
      break;
    }
    case ids::kTurn: {
      auto command = turn::goal_command(spec.prompt);
      bool starts_goal = command && (command->kind == turn::GoalCommand::ResumeGoal ||
                                     command->kind == turn::GoalCommand::SetGoal);
      // Setting a goal active needs the id of an existing thread, so a turn without a session
      // sends nothing here.
      if (starts_goal && spec.session)
        out.push_back(reply(ids::kGoal, "thread/goal/set", {{"status", "active"}, {"threadId", *spec.session}}));
      break;
    }
    case ids::kGoalCommand:
      if (result.is_object() && result.contains("cleared")) out.push_back({Parsed::Goal{parsed::GoalCleared{}}});
      if (auto goal = input::goal_of(member(result, "goal"))) out.push_back({Parsed::Goal{parsed::ReplaceGoal{std::move(*goal)}}});
      // The reply text has to come before the end of the reply, and the goal change before both.
      out.push_back(parsed::text_delta(message_id, input::goal_reply(spec, result)));
      out.push_back({Parsed::ReplyEnded{}});
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

std::vector<Parsed> response(const Json& value, const spec::TurnSpec& spec, std::string_view message_id) {
  const Json& id = member(value, "id");
  const Json& result = member(value, "result");
  const std::string* error = text_at(member(value, "error"), "message");

  // Checked before the number and the error, since this id is a string and its label can be built
  // from the id alone.
  if (auto read = subagent_read(id)) return {subagent_started(read->first, read->second, result, spec, message_id)};
  auto number = members::whole(id);
  // An error whose id is not a whole number still fails the turn; a result with such an id is
  // ignored.
  if (!number) return error ? failed(*error) : std::vector<Parsed>{};
  // Beyond the ids the application uses, a number names none of its requests.
  int64_t known = *number > static_cast<uint64_t>(ids::kInterrupt) ? 0 : static_cast<int64_t>(*number);
  // These two answers are ignored even when they carry an error.
  if (known == ids::kSkillRoots || known == ids::kInterrupt) return {};
  if (!error) return answered(known, result, spec, message_id);
  switch (known) {
    // A refused goal request is dropped without ending the reply.
    case ids::kGoal:
      return {};
    case ids::kSteer:
      return {{Parsed::SteerRejected{*error}}};
    case ids::kThread:
      // Codex no longer has the chat's thread: go on in a fresh one.
      if (spec.session && error->starts_with(kNoRollout))
        return {reply(ids::kThread, "thread/start", input::thread_params(spec, std::nullopt))};
      // Reached when there was no session to resume, or when the error is something other than a
      // missing rollout.
      return failed(*error);
    default:
      return failed(*error);
  }
}

}  // namespace quorbelin::provider::codex::responses
