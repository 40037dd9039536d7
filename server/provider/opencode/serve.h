// The application's side of the OpenCode bridge (see protocol.h): the request line that starts a
// turn, the line of a message sent while it runs, the lines that answer the program's permission
// requests, questions and forms, and the parser of the bridge's event lines.
//
// Nothing here keeps state or does I/O, except finding the OpenCode program for the request.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "permissions/decide.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"
#include "provider/types/types.h"
#include "threads/messages.h"
#include "threads/types.h"

namespace quorbelin::provider::opencode::serve {

using threads::messages::Answers;
using threads::messages::Attachment;

// ---- lines to the bridge ------------------------------------------------------------------------

// The request line of the turn.
std::string bridge_request(const spec::TurnSpec& spec);
// The same with the program's path given ("" when none was found).
std::string bridge_request(const spec::TurnSpec& spec, std::string_view bin);

// {"type":"steer"} with the prompt text (already listing the attachments) and the image files.
std::string steer_line(std::string_view text, std::span<const Attachment> attachments);

// The answer to the request value stored with an approval: a permission "once" or "reject", a
// question's answers (one list per question id, in order) or its rejection, a form's answer or its
// cancellation.
std::string approval_reply(const Json& request, bool allowed, const Answers& answers);

// The answer line for an approval of an OpenCode turn: approval_reply for a program of major
// version 2 or more; none for the run mode, which cannot be answered.
std::optional<std::string> answer_line(uint32_t major, const Json& request, bool allowed, const Answers& answers);

// The paths of the image attachments, in order.
std::vector<std::string> image_paths(std::span<const Attachment> attachments);

// The session's permission rules: OpenCode asks before edits, shell commands, work outside the
// folder, web fetches and MCP tools, so that the asks reach the application's own rules.
Json serve_permissions(threads::types::AccessMode mode, bool plan_mode);

// The slash command a message names ("/name text"), when it has no attachments and the name is
// not empty and holds no "/".
std::optional<std::pair<std::string, std::string>> slash_command(std::string_view text,
                                                                 std::span<const Attachment> attachments);

// ---- lines from the bridge ----------------------------------------------------------------------

// The items of one event line of the reply `message_id`; of the turn only its folder is read.
std::vector<parsed::Parsed> parse_serve(const Json& event, const spec::TurnSpec& spec, std::string_view message_id);

// The error text of an event: its "message", else the error's message, else the error's own
// message data, else the error as a text, else "OpenCode reported an error".
std::string message_of(const Json& event);
// The tool input's "path" or "filePath" relative to the folder, else the usual summary.
std::string tool_summary(const Json& input, std::string_view root);
// The tool input's "path", else its "filePath".
std::optional<std::string> input_path(const Json& input);
std::string permission_title(std::string_view name);
std::optional<permissions::decide::Target> permission_target(std::string_view name,
                                                             const std::vector<std::string>& resources);
// One entry of the program's command list, trimmed; none without a name.
std::optional<types::ProviderSlashCommand> slash_commands(const Json& element);

}  // namespace quorbelin::provider::opencode::serve
