// What the Codex program is given for a turn: the app-server arguments and configuration
// overrides, and the JSON-RPC lines written to its standard input.
//
// STAND-IN, to be replaced by the Codex provider: until it lands only the fixed app-server
// arguments exist; the other builders yield nothing (no arguments, empty lines).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"
#include "threads/messages.h"

namespace quorbelin::provider::codex::input {

using spec::TurnSpec;

// "app-server" and the overrides every turn needs.
std::vector<std::string> turn_args();

// The start-up requests of a turn, ending with its start request.
std::vector<std::string> turn_input(const TurnSpec& spec);

// The request that steers the running turn `turn_id` of the Codex thread `thread_id`.
std::string steer_input(std::string_view thread_id, std::string_view turn_id, std::string_view text,
                        std::span<const threads::messages::Attachment> attachments);

// The "-c" overrides that declare the turn's custom agents.
std::vector<std::string> agents_args(const TurnSpec& spec);

// The "-c" override that sets the automatic compaction limit.
std::vector<std::string> compact_args(const TurnSpec& spec);

// ---- thread start, goals ------------------------------------------------------------------------
// STAND-IN, to be replaced by the Codex turn requests and goals: the thread parameters hold the
// folder, model and instructions; `begin` yields nothing yet (the turn then never starts), and the
// goal readers know only the goal object itself.

// The params of "thread/start", or of "thread/resume" of `thread_id`.
Json thread_params(const TurnSpec& spec, std::optional<std::string_view> thread_id);

// The requests that follow Codex's answer to the thread start, in writing order.
std::vector<parsed::Parsed> begin(const TurnSpec& spec, std::string_view thread_id,
                                  std::optional<std::string_view> model);

// The thread's goal as a Codex goal object describes it; none without a known status or an objective.
std::optional<threads::types::Goal> goal_of(const Json& goal);

// The text shown for the answer to a goal command.
std::string goal_reply(const TurnSpec& spec, const Json& result);

// ---- answers to Codex's own requests ----------------------------------------------------------

// The response line to an approval or question Codex asked for, from the request record the parser
// kept with it: the decision for an approval, the chosen answers for questions (none when dismissed).
std::string approval_reply(const Json& request, bool allowed, const threads::messages::Answers& answers);

}  // namespace quorbelin::provider::codex::input
