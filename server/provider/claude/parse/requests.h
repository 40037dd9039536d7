// Claude Code's requests to the application: what a tool call touches, as a permission target. Used
// by the stream parser's permission requests and by the permission-hook helper, so that both roads
// classify a call alike.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "permissions/decide.h"

namespace quorbelin::provider::claude::parse::requests {

// What the Claude tool `tool` with input `input` touches in a project at `root`; nothing for tools
// that touch nothing the rules guard.
std::optional<permissions::decide::Target> claude_target(std::string_view tool, const Json& input,
                                                         std::string_view root);

}  // namespace quorbelin::provider::claude::parse::requests
