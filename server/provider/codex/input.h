// What the Codex program is given for a turn: the app-server arguments and configuration
// overrides, and the JSON-RPC lines written to its standard input. Every builder is pure (apart
// from reading Codex's model list, its configuration and the skills folder) and writes nothing to
// the agent itself; the turn runner spawns the process with the arguments and writes the lines.
//
// Each line is one compact JSON object with the members of every object in ascending byte order of
// their names, and no JSON-RPC version member. Requests carry fixed ids per kind (`ids`), so that
// Codex's answers are recognised by their id alone.
//
//   auto lines = input::turn_input(spec);                         // the four opening lines
//   auto first = input::begin(spec, thread_id, reported_model);   // once Codex named its thread
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"
#include "threads/messages.h"
#include "threads/types.h"

namespace quorbelin::provider::codex::input {

using spec::TurnSpec;

// The request ids, one per kind of request; Codex's answers are told apart by them alone.
namespace ids {
inline constexpr int64_t kInitialize = 1;
inline constexpr int64_t kThread = 2;       // "thread/start", "thread/resume"
inline constexpr int64_t kTurn = 3;         // "turn/start", "thread/compact/start"
inline constexpr int64_t kSteer = 4;        // "turn/steer"
inline constexpr int64_t kGoalCommand = 10; // the person's "/goal" show, clear and pause
inline constexpr int64_t kGoal = 11;        // a new goal's clear and set, the pause on stop, the activation
inline constexpr int64_t kSkillRoots = 12;  // "skills/extraRoots/set"
inline constexpr int64_t kInterrupt = 13;   // "turn/interrupt"
// The text id of a read of a subagent's thread: "subagent", its thread id and its role, spaced.
std::string subagent_read(std::string_view thread_id, std::string_view role);
}  // namespace ids

// The version Codex is told in the initialize request: the application's own.
inline constexpr std::string_view kClientVersion = "26.11.10";

// The developer instructions of a plan-mode turn.
inline constexpr std::string_view kPlanInstructions =
    "You are in plan mode: investigate and plan, but do not change files. When the plan is ready, present it "
    "once, wrapped in a <proposed_plan> block with the opening and closing tags each on their own line and "
    "Markdown inside. Give it a clear title, a short summary, the key changes, how to test them, and any "
    "assumptions. Do not ask whether to proceed; the user implements or refines the plan from there.";

// A request line: {"id", "method", "params"} with every object's members in name order.
std::string request(const Json& id, std::string_view method, const Json& params);

// ---- launch ---------------------------------------------------------------------------------

// "app-server" and the overrides every turn needs.
std::vector<std::string> turn_args();

// The "-c" overrides that declare the turn's custom agents, each with its file written through
// the launch folder. Codex's model list is read on every call. An agent whose name is not a valid
// agent name, or whose file cannot be written, is left out with a warning.
std::vector<std::string> agents_args(const TurnSpec& spec);

// The "-c" override that sets the automatic compaction limit; none for a window of 0.
std::vector<std::string> compact_args(const TurnSpec& spec);

// The params of "thread/start" (no thread id) or "thread/resume" (with the Codex thread's id).
Json thread_params(const TurnSpec& spec, std::optional<std::string_view> thread_id);

// The four opening lines, in writing order: initialize, initialized, the skills root, and the
// start or resume of the Codex thread.
std::vector<std::string> turn_input(const TurnSpec& spec);

// ---- turn requests --------------------------------------------------------------------------

// The "turn/start" line of the message `text` in the Codex thread `thread_id`, with the thread's
// access and plan mode; `fallback_model` is the model Codex named for the thread. An empty text
// sends no input at all.
std::string turn_start(const TurnSpec& spec, std::string_view thread_id, std::string_view text,
                       std::optional<std::string_view> fallback_model);

// The input items of a message: its text, the first skill of `skills_folder` it names as "$name",
// and its image attachments.
Json input_items(std::string_view text, std::span<const threads::messages::Attachment> attachments,
                 std::optional<std::string_view> skills_folder);

// The request that steers the running turn `turn_id` of the Codex thread `thread_id`.
std::string steer_input(std::string_view thread_id, std::string_view turn_id, std::string_view text,
                        std::span<const threads::messages::Attachment> attachments);

// The request that interrupts the running turn `turn_id` of the Codex thread `thread_id`.
std::string interrupt(std::string_view thread_id, std::string_view turn_id);

// ---- goals and compaction -------------------------------------------------------------------

// The requests that follow Codex's answer to the thread start, in writing order: the goal
// command's requests, the compaction, or the turn start of the person's message.
std::vector<parsed::Parsed> begin(const TurnSpec& spec, std::string_view thread_id,
                                  std::optional<std::string_view> model);

// The request that pauses the Codex thread's goal (written before the interrupt when a turn with
// an active goal is stopped).
std::string goal_pause(std::string_view thread_id);

// The goal of a Codex goal object; none without a known status or a text objective.
std::optional<threads::types::Goal> goal_of(const Json& value);

// The text that answers the person's goal command, from the "result" of Codex's answer.
std::string goal_reply(const TurnSpec& spec, const Json& result);

// ---- answers to Codex's own requests ----------------------------------------------------------

// The response line to an approval or question Codex asked for, from the request record the parser
// kept with it: the decision for an approval, the chosen answers for questions (none when dismissed).
std::string approval_reply(const Json& request, bool allowed, const threads::messages::Answers& answers);

}  // namespace quorbelin::provider::codex::input
