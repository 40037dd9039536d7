// An MCP server started as a child process, spoken to in JSON-RPC lines over its standard input and
// output.
//
//   auto server = TRY(StdioServer::spawn("npx", {"-y", "server"}, env, subscribers));
//   auto answer = TRY(server->send_request(1, request));   // a receiver of one reply
//   auto reply = answer.recv_for(90s);                     // the answer object, or an error text
//
// Two reader threads run per server: one keeps the end of standard error for error messages, the
// other hands answers to their waiters, notifications to the subscribers, and answers the server's
// own requests ("ping"; anything else is not supported). Neither holds the transport: dropping it
// kills the server's process group, and the readers then see their streams end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/locked.h"
#include "base/result.h"
#include "provider/mcp/pool.h"
#include "system/process.h"

namespace quorbelin::provider::mcp::stdio {

// What a waiter receives: the server's whole answer object, or an error text.
using Reply = Result<Json>;

// The most of the server's standard error kept for error messages.
inline constexpr size_t kTailBytes = 2000;

class StdioServer {
 public:
  // Starts `command` (trimmed, found on the login search path) with `args` and `env` on top of
  // this process's environment, in a process group of its own. Fails with "Could not start
  // <command>: <reason>".
  static Result<std::shared_ptr<StdioServer>> spawn(const std::string& command, const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env,
                                                    std::shared_ptr<pool::Subscribers> subscribers);
  ~StdioServer();
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  // Writes one message line. Fails with "The MCP server closed: <reason>".
  Status send(const Json& message);
  // Registers a waiter for `id` (replacing one waiting under it) and writes the request.
  Result<channel::Receiver<Reply>> send_request(uint64_t id, const Json& request);
  // The same, with the reply handed to `on_reply` on the output reader's thread: the caller needs
  // no thread of its own to wait. `on_reply` must not wait for anything, since every later line of
  // the server waits behind it; it is never called when the request cannot be written.
  using OnReply = std::function<void(Reply)>;
  Status send_request_then(uint64_t id, const Json& request, OnReply on_reply);
  // The process runs and its output is still read: a server whose output ended cannot answer.
  bool alive();
  // Forgets the waiter of a request given up on.
  void forget(uint64_t id);
  // The end of the server's standard error, at most kTailBytes, each line ending in "\n".
  std::string error_tail();

  // Who takes the reply of one request: a receiver, or a callback run on the reader thread.
  struct Waiter {
    channel::Sender<Reply> sender;
    OnReply on_reply;
    void deliver(Reply reply);
  };

  // What the transport shares with its reader threads.
  struct Shared {
    std::mutex input_mutex;
    system::process::Fd input;
    Locked<std::map<uint64_t, Waiter>> pending;
    Locked<std::string> tail;
    std::atomic<bool> reading{true};
    Status write_line(const Json& message);
  };

 private:
  StdioServer() = default;
  // Registers `waiter` for `id` (replacing one waiting under it) and writes the request; the waiter
  // is forgotten when the request cannot be written.
  Status send_waited(uint64_t id, const Json& request, Waiter waiter);
  std::shared_ptr<Shared> shared_;
  std::mutex child_mutex_;
  system::process::Child child_;
};

// Keeps at most `limit` bytes at the end of `tail`, cut on a character boundary.
void trim_tail(std::string& tail, size_t limit = kTailBytes);

// What the output reader does with one line of the server's standard output.
void handle_line(StdioServer::Shared& shared, pool::Subscribers& subscribers, std::string_view line);

}  // namespace quorbelin::provider::mcp::stdio
