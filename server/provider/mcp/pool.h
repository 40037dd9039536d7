// The live connections to the person's MCP servers, shared by the built-in agent's tool calls, the
// relay and the settings pane; and what every connection's transport relies on: the list of
// receivers of a server's notifications and the fan-out to them.
//
//   auto subscribers = std::make_shared<pool::Subscribers>();
//   auto [tx, rx] = channel::unbounded<Json>();
//   subscribers->with([&](auto& list) { list.push_back(tx); });
//   pool::announce(*subscribers, notification);   // every receiver that is still there gets a copy
//
// PLACEHOLDER until the connection pool lands: the pool holds no connection, so every call fails
// and dropping or reconnecting servers has nothing to do.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/locked.h"
#include "base/result.h"

namespace quorbelin::provider::mcp::pool {

// Receivers of one server's notifications, in the order they subscribed.
using Subscribers = Locked<std::vector<channel::Sender<Json>>>;

// Sends a copy of `message` to every subscriber in order and drops those whose receiver is gone.
void announce(Subscribers& subscribers, const Json& message);

// Calls `tool` of the configured server `server` with `arguments`; the result text or an error
// text. `stopped` turns true once the caller no longer waits.
inline Result<std::string> call(std::string_view server, std::string_view, const Json&, const std::function<bool()>&) {
  return fail("The MCP server " + std::string(server) + " is not available yet");
}

// Drops the pool's entry of `name`; its connection closes when nothing else holds it.
inline void drop(std::string_view) {}

// Brings the pool in line with the server files: connects enabled servers that have no entry.
inline void live_servers() {}

// Reconnects, on a thread of its own, every server whose configuration changed.
inline void restart_changed() {}

}  // namespace quorbelin::provider::mcp::pool
