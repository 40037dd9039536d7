// The loopback relay: a small TCP server on 127.0.0.1 through which the application's helper
// processes reach it. The permission-hook helper sends one permission request and waits for one
// answer; the MCP proxy helper pipes an agent program's JSON-RPC lines to the application's own
// MCP server or to one of the person's pooled MCP servers.
//
// Every connection starts with one handshake line carrying a token. The relay's own token (written
// to "mcp-relay.json" in the state folder, 0600) only opens proxy connections to pooled servers.
// Everything bound to a chat, permission requests and the own server's secret cards, needs a turn
// token: `issue_turn_token` makes one per turn, bound to the thread and its root, and it stops
// working when the turn's running entry drops it. The relay takes the thread and root from that
// binding, never from the request, so a process that learnt one turn's token cannot speak for
// another thread. Tokens are compared in constant time.
//
// Before the token check a connection gets a bounded first line, one deadline for all of it and one
// of a limited number of places, so that silent, trickling or endless connections cannot exhaust
// the application; after it every line is bounded, and a hook request may wait as long as the
// person takes to answer.
//
//   relay::start(dirs.state);                            // Server::open, once
//   auto token = relay::issue_turn_token(thread, root);   // a turn start; kept by its running entry
//   if (auto* hook = relay::hook_handler()) answer = (*hook)(request);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/once.h"
#include "base/result.h"

namespace quorbelin::provider::mcp::relay {

// Permission-hook request in, the answer for the hook process out.
using HookHandler = std::function<Json(const Json& request)>;
// (thread id, tool name, arguments, whether the caller has stopped) to a result or an error text.
using ToolHandler =
    std::function<Result<std::string>(std::string_view thread_id, std::string_view tool,
                                      const Json& arguments, const std::function<bool()>& stopped)>;

namespace detail {
inline SetOnce<HookHandler> HOOK_HANDLER;
inline SetOnce<ToolHandler> TOOL_HANDLER;
}  // namespace detail

// Install a handler unless one is installed; false when the new one was dropped.
inline bool set_hook_handler(HookHandler handler) {
  return detail::HOOK_HANDLER.set(std::move(handler));
}
inline bool set_tool_handler(ToolHandler handler) {
  return detail::TOOL_HANDLER.set(std::move(handler));
}

// The installed handler, or nullptr before start-up installed one.
inline const HookHandler* hook_handler() {
  return detail::HOOK_HANDLER.get();
}
inline const ToolHandler* tool_handler() {
  return detail::TOOL_HANDLER.get();
}

// ---- the endpoint ---------------------------------------------------------------------------------

// The relay's port and its own token: the content of "mcp-relay.json".
struct RelayEndpoint {
  uint16_t port = 0;
  std::string token;  // 32 lower-case hexadecimal digits, new at every start
};

// "{"port":P,"token":"T"}", the relay file's exact content.
std::string endpoint_text(std::string_view token, uint16_t port);

// Set as soon as the listener has its port; nothing before.
std::optional<RelayEndpoint> relay_endpoint();
// True once the relay file is written and connections are accepted.
bool relay_ready();
// Waits up to `limit` for the relay to become ready; true when it is.
bool wait_ready(std::chrono::milliseconds limit);
// How long launchers wait for a relay that is not ready yet before refusing to start an agent
// unchecked. Tests shorten it.
inline std::atomic<int64_t> ready_wait_ms{5000};
inline bool wait_ready() {
  return wait_ready(std::chrono::milliseconds(ready_wait_ms.load()));
}

// The sentence a turn start returns when an agent's permission checks cannot be installed.
inline constexpr std::string_view kNotInstalled =
    "Quorbelin could not install its permission rules into the agent, so the agent was not started. "
    "Try again in a moment.";

// ---- turn tokens ----------------------------------------------------------------------------------

// One turn's token. It is accepted from creation until this object is dropped.
class TurnToken {
 public:
  TurnToken(std::string token, std::string thread_id, std::string root);
  ~TurnToken();
  TurnToken(const TurnToken&) = delete;
  TurnToken& operator=(const TurnToken&) = delete;

  const std::string& token() const { return token_; }
  const std::string& thread_id() const { return thread_id_; }
  const std::string& root() const { return root_; }
  // A 0600 relay file naming the relay's port and this token, for the proxy helper's command line
  // (written on first use, removed with the token); nothing when the relay does not listen or the
  // file cannot be written.
  std::optional<std::filesystem::path> relay_file();

 private:
  std::string token_;
  std::string thread_id_;
  std::string root_;
  std::optional<std::filesystem::path> file_;
};

// A fresh token bound to `thread_id` and `root`; nothing while the relay does not listen.
std::shared_ptr<TurnToken> issue_turn_token(std::string thread_id, std::string root);

// The binding of a live turn token: (thread, root). Constant-time comparison against every live
// token.
struct Binding {
  std::string thread_id;
  std::string root;
};
std::optional<Binding> find_turn_token(std::string_view token);

// ---- the server -----------------------------------------------------------------------------------

// Limits on connections: on those that have not shown a valid token yet, and on every line after.
// A connection over a limit gets one line saying why and is closed.
struct Limits {
  size_t first_line = 64 * 1024;                     // bytes of the handshake line
  std::chrono::milliseconds first_line_time{10000};  // to receive all of it
  size_t unchecked = 64;                             // such connections at once; more are closed
  size_t line = 16 * 1024 * 1024;                    // bytes of each later line
};

// Listens on 127.0.0.1 at a port the system chooses, writes the relay file into `state_dir` and
// serves connections until the process ends. Returns only on failure, with the system's text.
// Runs at most once per process.
Status serve_relay(const std::filesystem::path& state_dir, Limits limits = {});

// `serve_relay` on a detached thread of its own; a failure is logged and the application runs on
// without a relay.
void start(const std::filesystem::path& state_dir, Limits limits = {});

// The application's own MCP server, "quorbelin", for one thread: the result of one request or an
// error text.
Result<Json> own_request(std::string_view thread_id, std::string_view method, const Json& params,
                         const std::function<bool()>& stopped);

// ---- forwarding to pooled servers ------------------------------------------------------------------

// The progress tokens of one proxy connection: the JSON text of the relay's own token, to the token
// the client chose.
using ProgressTokens = std::map<std::string, Json>;
// Puts a fresh token ("quorbelin-" and 32 hexadecimal digits) in place of a request's
// "_meta"."progressToken" when one is given and not null, and remembers the client's; the key it
// is kept under, or nothing when the request asked for no progress.
std::optional<std::string> own_progress_token(ProgressTokens& tokens, Json& params);
// A server's notification as one client gets it: progress only when it carries a token of this
// client's, with the client's own token put back; anything else unchanged.
std::optional<Json> for_client(const ProgressTokens& tokens, Json note);

// The `--mcp-proxy` helper: `args` are the arguments after the switch. Returns the exit status; it
// may also end the process itself (status 0) when the relay closes.
int run_proxy(const std::vector<std::string>& args);

}  // namespace quorbelin::provider::mcp::relay
