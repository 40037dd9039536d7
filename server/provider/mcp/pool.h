// The live connections to the person's MCP servers, one per enabled server, shared by the built-in
// agent's tool calls, the relay and the settings pane; and what every connection's transport relies
// on: the list of receivers of a server's notifications and the fan-out to them.
//
//   pool::live_servers();                                   // connect every enabled server, in parallel
//   auto tools = pool::turn_tools(plan);                    // what a built-in agent turn is offered
//   auto text = pool::call("docs", "read", args, stopped);  // one tool call, 600 s at most
//
// Locks, outermost first: the pool map, then an entry's connection lock (only tried while the map
// is held, never waited for) or an entry's subscriber list. No pool lock is held while a server is
// being connected or a request waits for its answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/locked.h"
#include "base/result.h"
#include "provider/mcp/config.h"

namespace quorbelin::provider::mcp::stdio {
class StdioServer;
}
namespace quorbelin::provider::mcp::http {
class HttpServer;
}

namespace quorbelin::provider::mcp::pool {

// Receivers of one server's notifications, in the order they subscribed.
using Subscribers = Locked<std::vector<channel::Sender<Json>>>;

// Sends a copy of `message` to every subscriber in order and drops those whose receiver is gone.
void announce(Subscribers& subscribers, const Json& message);

// The time limits of the pool; tests shorten the connection attempt's overall limit.
inline constexpr std::chrono::seconds kStartLimit{90};   // "initialize" and each page of "tools/list"
inline constexpr std::chrono::seconds kCallLimit{600};   // a tool call, and a relayed request
inline std::atomic<int64_t> attempt_limit_s{300};        // one whole connection attempt

// One tool of a server as listed when the connection was made.
struct Tool {
  std::string name;
  std::string description;  // empty when the server gave none
  Json schema;              // the input schema offered to the model
  bool read_only = false;   // the server's "readOnlyHint"
};

// One live connection. Shared by the entry and by every caller using it; the last holder's going
// drops the transport, which stops a stdio server's process group.
class Conn {
 public:
  using Transport = std::variant<std::shared_ptr<stdio::StdioServer>, std::shared_ptr<http::HttpServer>>;

  // Starts the transport, shakes hands and lists the tools; an error sentence when any step fails.
  static Result<std::shared_ptr<Conn>> start(const config::McpServer& server,
                                             std::shared_ptr<Subscribers> subscribers);

  // Why a request failed, and whether the server may have taken it: a request that never reached
  // the server can be sent again on a new connection without running anything twice.
  struct Failure {
    std::string sentence;
    bool delivered = true;
  };
  // One request; its "result", or why not. Waits in 200 ms slices, asking `stopped` between them;
  // a stop or the time limit cancels the request upstream.
  std::expected<Json, Failure> send(std::string_view method, const Json& params, std::chrono::seconds limit,
                                    const std::function<bool()>& stopped);
  Result<Json> request(std::string_view method, const Json& params, std::chrono::seconds limit,
                       const std::function<bool()>& stopped);
  // A fresh request id of this connection, for `send_then`.
  uint64_t next_id() { return next_id_.fetch_add(1); }
  // Sends request `id` without waiting for it: its "result", or why not, goes to `done` on the
  // thread that reads the server's output, so `done` must not wait for anything. Only a server
  // spoken to over stdio answers this way: for any other, nothing is sent and nullopt comes back.
  // An error when the request could not be written; `done` is then never called. The caller keeps
  // its own time limit and stops, and gives the request up with `cancel`. `params` is moved into
  // the request only when it is sent; after nullopt the caller still has it.
  using Done = std::function<void(Result<Json>)>;
  std::optional<Status> send_then(uint64_t id, std::string_view method, Json&& params, Done done);
  // Tells the server that request `id` is given up on, and forgets its waiter.
  void cancel(uint64_t id, std::string_view reason);
  // `error`, followed for a stdio server by the end of its standard error when there is any.
  std::string explain(const std::string& error) const;
  std::vector<config::ToolInfo> tool_infos() const;
  // The server is still there: its process runs, or its HTTP session has not ended.
  bool alive() const;

  const std::vector<Tool>& tools() const { return tools_; }
  // The server's answer to "initialize", as it gave it.
  const Json& info() const { return info_; }

 private:
  explicit Conn(Transport transport) : transport_(std::move(transport)) {}
  Status list_tools(const std::function<bool()>& past_limit);

  std::vector<Tool> tools_;
  Json info_;
  Transport transport_;
  std::atomic<uint64_t> next_id_{1};
};

// One configured, enabled server as the pool runs it.
struct Entry {
  Entry(config::McpServer s) : server(std::move(s)), subscribers(std::make_shared<Subscribers>()) {}

  const config::McpServer server;  // the resolved record it was started with
  const std::shared_ptr<Subscribers> subscribers;
  // None yet; connected; or failed with a sentence, which is final for the entry.
  using State = std::variant<std::monostate, std::shared_ptr<Conn>, std::string>;
  std::mutex mutex;  // held through a whole connection attempt
  State state;

  // The live connection, connecting first when there is none or the last one died; or the failure.
  Result<std::shared_ptr<Conn>> connect();
  // The live connection when there is one and no attempt is under way; null rather than waiting.
  std::shared_ptr<Conn> live_now();
};

using Map = std::map<std::string, std::shared_ptr<Entry>>;
// The process-wide map from server name to entry, locked.
Locked<Map>::Guard pool();

// Brings the pool in line with the server files and connects every enabled server in parallel;
// the servers connected afterwards.
std::vector<std::pair<std::string, std::shared_ptr<Conn>>> live_servers();

// The MCP tools a built-in agent turn is offered, within `tool_budget`; never waits for a server.
std::vector<config::TurnTool> turn_tools(bool plan);
// How many MCP tools fit beside the built-in agent's own: 128 in all.
size_t tool_budget();

// Calls `tool` of the configured server `server` with `arguments`; the result text or an error
// text. `stopped` turns true once the caller no longer waits.
Result<std::string> call(std::string_view server, std::string_view tool, const Json& arguments,
                         const std::function<bool()>& stopped);

// Connects `server` outside the pool, lists its tools and disconnects.
Result<std::vector<config::ToolInfo>> probe(const config::McpServer& server);

// Drops the pool's entry of `name`; its connection closes when nothing else holds it.
void drop(std::string_view name);

// `live_servers` on a thread of its own, which the process joins as it ends.
void restart_changed();

// ASCII letters, digits and "-" kept; every other character, "_" included, becomes one "_".
std::string clean(std::string_view text);

// The text of a "tools/call" result, or its error text when it says "isError" true.
Result<std::string> result_text(const Json& result);

}  // namespace quorbelin::provider::mcp::pool
