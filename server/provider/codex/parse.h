// The parser of the Codex app server's output: one JSON-RPC message per line, a notification, a
// request of Codex's own or the answer to one of ours. It is a pure function of the line and the
// turn's view: whatever must go back to Codex leaves as a `Parsed::Reply` line, and everything it
// needs to remember between lines (the session id, the turn id, the file changes announced so far)
// is kept by the output reader and handed back through the view.
//
//   for (auto& item : codex::parse::parse(line, turn.spec(), message_id)) reader.item(std::move(item));
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"

namespace quorbelin::provider::codex::parse {

using parsed::Parsed;
using threads::messages::PlanStep;
using threads::messages::Question;
using threads::messages::Refusal;

// The items of one line of the app server for the reply `message_id`.
std::vector<Parsed> parse(const Json& value, const spec::TurnSpec& spec, std::string_view message_id);

// The refusal a Codex error object reports when its usage policy stopped the request.
std::optional<Refusal> policy_refusal(const Json& error);

// The refused event of the reply.
Parsed refused(std::string_view message_id, Refusal refusal);

// The questions of a user-input request; those without a string id or question are left out.
std::vector<Question> codex_questions(const Json& questions);

// The steps of a "turn/plan/updated" plan array.
std::vector<PlanStep> plan_steps(const Json& plan);

// The events of a notification of a subagent's own Codex thread for its child chat's reply
// `message_id`: the events of its items, nothing else.
std::vector<orchestration::output::events::AgentEvent> subagent_events(const Json& value, const spec::TurnSpec& spec,
                                                                        std::string_view message_id);

// The background task a starting tool call runs (a shell command or a subagent), which Codex does
// not report itself.
std::optional<threads::messages::BackgroundTask> background_task(const threads::messages::ToolCall& tool);

}  // namespace quorbelin::provider::codex::parse
