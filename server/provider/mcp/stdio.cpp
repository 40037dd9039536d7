/*
 * Runs a child process and exchanges JSON-RPC messages with it, one per line. A request first puts
 * a waiter into the shared `pending` map under its id and is then written; the output reader
 * parses each incoming line, takes the matching waiter out and delivers the answer. The pipes, the
 * map and the error tail live in one `Shared` object that both detached readers co-own, so it
 * outlives a dropped transport. When the output ends, the reader marks the server as no longer
 * read and fails the requests still waiting.
 */
#include "provider/mcp/stdio.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/unicode.h"
#include "provider/locate.h"
#include "provider/mcp/jsonrpc.h"
#include "provider/mcp/wire.h"
#include "provider/probe.h"
#include "system/fs.h"
#include "system/os_error.h"

namespace quorbelin::provider::mcp::stdio {

namespace {

namespace process = system::process;

Json reply_to(const Json& id, std::string_view method) {
  // Keys in ascending order, as every line this side writes.
  Json reply = Json::object();
  // -32601 is JSON-RPC's code for a method that does not exist. This test and the one below
  // exclude each other, so a reply carries either an error or a result.
  if (method != "ping") reply["error"] = Json{{"code", -32601}, {"message", "Not supported"}};
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  if (method == "ping") reply["result"] = Json::object();
  return reply;
}

// Drains standard error to its end, whatever its bytes: a server blocked on a full pipe would stop
// answering. Lines are decoded with U+FFFD for what is not UTF-8.
void read_errors(process::Fd err, std::shared_ptr<StdioServer::Shared> shared) {
  process::LineReader lines(err.get());
  while (auto line = lines.next()) {
    shared->tail.with([&](std::string& tail) {
      tail += *line;
      tail += '\n';
      trim_tail(tail);
    });
  }
}

void read_output(process::Fd out, std::shared_ptr<StdioServer::Shared> shared,
                 std::shared_ptr<pool::Subscribers> subscribers) {
  wire::Lines lines(out.get());
  for (;;) {
    // SIZE_MAX means no limit on length, so a large answer is never refused as too long.
    auto line = lines.next(SIZE_MAX);
    if (!line) {
      // Bytes that are not UTF-8 cannot be JSON: skipped like any other line that is not.
      if (lines.stopped() == wire::Lines::Stop::NotText) continue;
      break;
    }
    handle_line(*shared, *subscribers, *line);
  }
  // Cleared before the waiters are told, so one that reacts by asking `alive()` already gets
  // false.
  shared->reading = false;
  out.reset();
  // Every waiter learns that no answer will come: a receiver sees its sender go, a callback is told.
  auto waiters = shared->pending.with([](auto& pending) { return std::exchange(pending, {}); });
  for (auto& [id, waiter] : waiters)
    if (waiter.on_reply) waiter.on_reply(fail("The MCP server exited"));
  waiters.clear();
}

// The waiter of `id`, taken out of the map; it is given its reply (or dropped) after the lock is gone.
StdioServer::Waiter take_waiter(StdioServer::Shared& shared, uint64_t id) {
  // Finding and erasing happen under one lock, so a waiter goes to one taker only; an unknown id
  // or a second answer gets an empty Waiter.
  return shared.pending.with([&](auto& pending) {
    StdioServer::Waiter waiter;
    if (auto it = pending.find(id); it != pending.end()) {
      waiter = std::move(it->second);
      pending.erase(it);
    }
    return waiter;
  });
}

}  // namespace

void StdioServer::Waiter::deliver(Reply reply) {
  if (on_reply)
    on_reply(std::move(reply));
  else
    sender.send(std::move(reply));
}

void trim_tail(std::string& tail, size_t limit) {
  if (tail.size() <= limit) return;
  // With a limit of 2000 and 2003 bytes, the cut starts at 3. If byte 3 is a UTF-8 continuation
  // byte (10xxxxxx), it moves to the next character's start, so slightly less than the limit may
  // stay.
  size_t cut = tail.size() - limit;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

Status StdioServer::Shared::write_line(const Json& message) {
  std::string line = json::write(message);
  line += '\n';
  // Callers and the output reader, which answers the server's own requests, both write here;
  // without the lock their lines could mix.
  std::lock_guard lock(input_mutex);
  if (!system::fs::write_all(input.get(), line))
    return fail(fmt::format("The MCP server closed: {}", system::last_os_error()));
  return {};
}

void handle_line(StdioServer::Shared& shared, pool::Subscribers& subscribers, std::string_view line) {
  auto message = json::parse(line);
  if (!message) return;
  jsonrpc::Message rpc = jsonrpc::read(*message);
  switch (rpc.kind) {
    case jsonrpc::Kind::Notification:
      pool::announce(subscribers, *message);
      break;
    case jsonrpc::Kind::Answer: {
      auto id = jsonrpc::number(*rpc.id);
      // Waiters are kept under numeric ids, so an answer whose id yields no number belongs to
      // nobody and is dropped.
      if (!id) break;
      take_waiter(shared, *id).deliver(std::move(*message));
      break;
    }
    case jsonrpc::Kind::Request:
      (void)shared.write_line(reply_to(*rpc.id, rpc.method_name()));
      break;
    case jsonrpc::Kind::Other:
      break;
  }
}

Result<std::shared_ptr<StdioServer>> StdioServer::spawn(const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        const std::map<std::string, std::string>& env,
                                                        std::shared_ptr<pool::Subscribers> subscribers) {
  process::Command cmd = locate::user_command(unicode::trim(command));
  cmd.append(args);
  for (const auto& [name, value] : env) cmd.set_env(name, value);
  cmd.streams(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe).new_process_group();
  auto child = process::spawn(cmd);
  if (!child) return fail(fmt::format("Could not start {}: {}", command, child.error().message));
  if (!child->in) return fail("No stdin");
  if (!child->out) return fail("No stdout");
  if (!child->err) return fail("No stderr");

  std::shared_ptr<StdioServer> server(new StdioServer());
  server->shared_ = std::make_shared<Shared>();
  server->shared_->input = std::move(child->in);
  process::Fd out = std::move(child->out);
  process::Fd err = std::move(child->err);
  // The server owns the child before the threads start: if one cannot start, the early return
  // drops the server and its destructor stops the process.
  server->child_ = std::move(*child);
  try {
    std::thread(read_errors, std::move(err), server->shared_).detach();
    std::thread(read_output, std::move(out), server->shared_, std::move(subscribers)).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return server;
}

StdioServer::~StdioServer() {
  std::lock_guard lock(child_mutex_);
  if (child_.pid() > 0) probe::stop(child_);
}

Status StdioServer::send(const Json& message) {
  return shared_->write_line(message);
}

Status StdioServer::send_waited(uint64_t id, const Json& request, Waiter waiter) {
  // Registered before writing, because the reader may see the answer before `send` returns and
  // would find no waiter.
  shared_->pending.with([&](auto& pending) { pending.insert_or_assign(id, std::move(waiter)); });
  if (auto sent = send(request); !sent) {
    forget(id);
    return fail(sent.error());
  }
  return {};
}

Result<channel::Receiver<Reply>> StdioServer::send_request(uint64_t id, const Json& request) {
  auto [tx, rx] = channel::one_shot<Reply>();
  TRY(send_waited(id, request, Waiter{.sender = std::move(tx)}));
  return std::move(rx);
}

Status StdioServer::send_request_then(uint64_t id, const Json& request, OnReply on_reply) {
  // The sender stays default-constructed; `deliver` prefers the callback when one is set.
  return send_waited(id, request, Waiter{.on_reply = std::move(on_reply)});
}

bool StdioServer::alive() {
  // Checked first, without the lock: once the output has ended, the process state no longer
  // matters.
  if (!shared_->reading) return false;
  std::lock_guard lock(child_mutex_);
  return child_.pid() > 0 && !child_.try_wait();
}

void StdioServer::forget(uint64_t id) {
  // The returned waiter is destroyed here, outside the map's lock. An answer arriving later finds
  // nothing under the id.
  take_waiter(*shared_, id);
}

std::string StdioServer::error_tail() {
  // Returns a copy made under the lock, since the error reader may still be appending.
  return shared_->tail.with([](const std::string& tail) { return tail; });
}

}  // namespace quorbelin::provider::mcp::stdio
