// The loopback relay's two handlers into the engine: the permission-hook handler and the handler of
// the application's own MCP tools. Each is installed once, by `Server::open`; a later install is
// dropped. The relay's connection threads may start before the handlers exist, so the handlers are
// published with release ordering and read without a lock.
//
//   if (auto* hook = relay::hook_handler()) answer = (*hook)(request);
//
// The relay itself (its socket and connection threads) is the MCP subsystem's; until it lands this
// registry is what tests call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/once.h"
#include "base/result.h"

namespace quorbelin::provider::mcp::relay {

// Permission-hook request in, the answer for the hook process out.
using HookHandler = std::function<Json(const Json& request)>;
// (thread id, tool name, arguments, whether the caller has stopped) to a result or an error text.
using ToolHandler = std::function<Result<std::string>(std::string_view thread_id, std::string_view tool,
                                                      const Json& arguments, const std::function<bool()>& stopped)>;

namespace detail {
inline SetOnce<HookHandler> HOOK_HANDLER;
inline SetOnce<ToolHandler> TOOL_HANDLER;
}  // namespace detail

// Install a handler unless one is installed; false when the new one was dropped.
inline bool set_hook_handler(HookHandler handler) { return detail::HOOK_HANDLER.set(std::move(handler)); }
inline bool set_tool_handler(ToolHandler handler) { return detail::TOOL_HANDLER.set(std::move(handler)); }

// The installed handler, or nullptr before start-up installed one.
inline const HookHandler* hook_handler() { return detail::HOOK_HANDLER.get(); }
inline const ToolHandler* tool_handler() { return detail::TOOL_HANDLER.get(); }

}  // namespace quorbelin::provider::mcp::relay
