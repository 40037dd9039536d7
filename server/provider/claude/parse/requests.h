// Claude Code's requests to the application on its standard output: permission to use a tool and
// its question tool, both "control_request" lines, and what a tool call touches as a permission
// target. The target is also worked out by the permission-hook helper, so that both roads classify
// a call alike.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "permissions/decide.h"
#include "provider/parsed.h"
#include "threads/messages.h"

namespace quorbelin::provider::claude::parse::requests {

// The one item of a control request line: an approval request (a question for "AskUserQuestion")
// whose reply context holds the line's "request_id" and the tool's "input", or, for a request the
// application does not support, the error line answering it at once.
parsed::Parsed claude_control_request(const Json& line, std::string_view root);

// The questions of an "AskUserQuestion" input; each question's text is also its id.
std::vector<threads::messages::Question> claude_questions(const Json& input);

// What the Claude tool `tool` with input `input` touches in a project at `root`; nothing for tools
// that touch nothing the rules guard.
std::optional<permissions::decide::Target> claude_target(std::string_view tool, const Json& input,
                                                         std::string_view root);

}  // namespace quorbelin::provider::claude::parse::requests
