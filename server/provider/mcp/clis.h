// The per-turn MCP configuration given to the agent programs, routing the configured MCP servers
// through the application's relay.
//
// STAND-IN, to be replaced by the MCP subsystem: until it lands no server is routed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/types/types.h"

namespace quorbelin::provider::mcp::clis {

// The arguments that route the configured servers for Claude Code or Codex.
std::vector<std::string> overrides(types::AgentKind kind, std::string_view root, std::string_view thread_id);

// The MCP piece of OpenCode's configuration.
std::optional<Json> opencode_config(std::string_view thread_id);

}  // namespace quorbelin::provider::mcp::clis
