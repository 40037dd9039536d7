// The live connections to the person's MCP servers, shared by the built-in agent's tool calls.
//
// PLACEHOLDER until the connection pool lands: no server is connected, so every call fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quorbelin::provider::mcp::pool {

// Calls `tool` of the configured server `server` with `arguments`; the result text or an error
// text. `stopped` turns true once the caller no longer waits.
inline Result<std::string> call(std::string_view server, std::string_view, const Json&, const std::function<bool()>&) {
  return fail("The MCP server " + std::string(server) + " is not available yet");
}

}  // namespace quorbelin::provider::mcp::pool
