// The switchboard between the turn runner and the five agent back-ends. Every operation takes the
// agent kind and the turn's view and picks the back-end's function with one switch on the kind:
// there are no provider objects and no registration. A kind that cannot take a line yields an
// empty list or none.
//
// Beside the dispatch stand the message helpers every back-end shares: the prompt with its list
// of attachments, the loading of attached images, and the "/goal" commands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"
#include "provider/types/types.h"
#include "threads/messages.h"

namespace quorbelin::provider::turn {

using parsed::Parsed;
using spec::Image;
using spec::TurnSpec;
using threads::messages::Attachment;
using types::AgentKind;

// The meaning of a "/goal" message, with its argument (trimmed, as typed).
struct GoalCommand {
  enum Kind : uint8_t { ShowGoal, ClearGoal, PauseGoal, ResumeGoal, SetGoal };
  Kind kind = ShowGoal;
  std::string argument;  // for SetGoal the new objective
  bool operator==(const GoalCommand&) const = default;
};

// ---- dispatch ---------------------------------------------------------------------------------

// The arguments of the turn's process, after the program itself.
std::vector<std::string> turn_args(AgentKind kind, const TurnSpec& spec);

// Variables added to the process environment, in order.
std::vector<std::pair<std::string, std::string>> turn_env(AgentKind kind, const TurnSpec& spec);

// The lines written to the new process's standard input before anything else.
std::vector<std::string> turn_input(AgentKind kind, const TurnSpec& spec);

// The input line carrying a message sent while the agent works; none when the message must wait
// for the next turn (the agent cannot be steered, Codex's turn is not known yet, or the running
// OpenCode turn, of `opencode_major`, is in the run mode).
std::optional<std::string> steer_input(AgentKind kind, std::string_view text,
                                       std::span<const Attachment> attachments, std::span<const Image> images,
                                       std::optional<std::string_view> codex_thread,
                                       std::optional<std::string_view> codex_turn, uint32_t opencode_major = 1);

// The agent program's major version as a turn starts: read once and kept with the turn
// (TurnSpec::opencode_major), so that its arguments, input, answers and every output line agree
// on the mode. Only OpenCode's decides anything; 1 for the other kinds.
uint32_t major_version(AgentKind kind);

// What the person must know before the agent acts: for OpenCode's run mode, the permission rules
// it cannot apply and the approvals it refuses instead of asking. The reply's first text.
std::optional<std::string> turn_notice(AgentKind kind, const TurnSpec& spec);
// turn_notice as the reply's first item (a text delta), also written to the chat log as a warning;
// nothing when there is no notice. The output reader applies the items before the agent's first
// line.
std::vector<Parsed> announce(AgentKind kind, const TurnSpec& spec, std::string_view message_id);

// The items of one output line (already read as JSON) of the reply `message_id`: the kind's
// parser, each item then passed through `unasked` in place.
std::vector<Parsed> parse_line(AgentKind kind, const Json& value, const TurnSpec& spec, std::string_view message_id);

// Lets the access mode hand approval requests to the permission rules without asking the person:
// a request without questions becomes an UnaskedApproval where the kind and access mode allow it
// (or, for Claude Code under full access with no target, an allowing Reply). A request counts as
// inside the root only when every resource lies in it both as written and where symbolic links
// lead; a request without resources is not inside. Other items pass unchanged.
Parsed unasked(AgentKind kind, const TurnSpec& spec, Parsed item);

// `unasked` over a parser's items, in order and in place.
std::vector<Parsed> unasked_each(AgentKind kind, const TurnSpec& spec, std::vector<Parsed> items);

// ---- answers to the agent's own approval requests -----------------------------------------------

// The input line that answers an approval the agent asked for in its output, from the request
// recorded with it (`request`), the decision and the chosen answers. Antigravity, and OpenCode in
// its run mode (`opencode_major` below 2), cannot be answered: their line is empty, and an empty
// line is still written.
std::optional<std::string> approval_reply(AgentKind kind, uint32_t opencode_major, const Json& request, bool allowed,
                                          const threads::messages::Answers& answers);

// ---- message helpers --------------------------------------------------------------------------

// The text followed by "\n\nAttached:\n" and one line "- {path} ({kind})" per attachment, leading
// white space removed; the text alone without attachments.
std::string prompt_text(std::string_view text, std::span<const Attachment> attachments);

// The text before its list of attachments, trailing white space removed.
std::string without_attachments(std::string_view text);

// Largest image file sent to an agent, in bytes.
inline constexpr uint64_t kImageMax = 5 * 1024 * 1024;

// The image attachments read and encoded, in order; file and folder attachments are skipped. The
// first failure fails all: "Not an image", "{name}: {system's text}" or "{name} is larger than 5 MB".
// At most one byte over the limit is ever read, so a file that grows while it is read is refused
// rather than read whole.
Result<std::vector<Image>> load_images(std::span<const Attachment> attachments);

// True when `text`, leading white space ignored, is "/goal" alone or "/goal" and white space.
bool is_goal_command(std::string_view text);

std::optional<GoalCommand> goal_command(std::string_view text);

}  // namespace quorbelin::provider::turn
