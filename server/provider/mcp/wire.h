// The loopback plumbing shared by the relay and its clients (the permission-hook and MCP proxy
// helpers): reading bounded lines from a socket, writing whole lines, and connecting to the relay.
// Kept free of the rest of the engine so that the helpers load nothing they do not use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "system/process.h"

namespace quorbelin::provider::mcp::wire {

// Lines of a socket or pipe, up to "\n" with a "\r" before it dropped.
class Lines {
 public:
  // Why `next` gave no line.
  enum class Stop { None, End, TooLong, TimedOut, NotText, Failed };

  explicit Lines(int fd) : fd_(fd) {}
  // The next line; nullopt at the end of the stream, on a read error or time-out, for a line longer
  // than `max` bytes, and for bytes that are not UTF-8 (`stopped` says which). A last line without
  // "\n" counts.
  std::optional<std::string> next(size_t max);
  // Reading fails as timed out once `deadline` has passed, however slowly the bytes keep coming; a
  // limit on each read alone lets a sender that trickles one byte at a time stay for ever.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  Stop stopped() const { return stop_; }

 private:
  std::optional<std::string> stop(Stop why) {
    stop_ = why;
    return std::nullopt;
  }
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
  Stop stop_ = Stop::None;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Reads on `fd` fail after `limit` without data; zero removes the limit.
void set_read_limit(int fd, std::chrono::milliseconds limit);

// A TCP connection to 127.0.0.1:`port`, or the system's error text. `refused_retry` set: a refused
// connection is tried once more after that wait.
Result<system::process::Fd> connect_loopback(
    uint16_t port, std::optional<std::chrono::milliseconds> refused_retry = std::nullopt);

// The whole text of a relay file; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_file(const std::string& path);

// "port" of a relay file's object when it is an integer from 0 to 65535.
std::optional<uint16_t> port_of(const Json& endpoint);

}  // namespace quorbelin::provider::mcp::wire
