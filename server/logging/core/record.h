// The vocabulary every log of a launch shares: levels, the origin of a record, and the record
// itself as the loggers hand it to a writer thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "logging/core/level.h"
#include "provider/types/kind.h"

namespace quorbelin::logging {

// A record of level L passes a log of level V when L is not Off and L <= V. The same numbers serve
// as the facade's maximum level.

// "off", "error", "warning", "info", "debug", "trace".
std::string_view level_name(LogLevel level);

// Levels above Trace (from a raw byte) count as Trace.
constexpr LogLevel level_from_byte(uint8_t byte) {
  return byte > 5 ? LogLevel::Trace : static_cast<LogLevel>(byte);
}

constexpr bool passes(LogLevel record, uint8_t log_level) {
  return record != LogLevel::Off && static_cast<uint8_t>(record) <= log_level;
}

using provider::types::AgentKind;

// "agent-claude.log", "agent-codex.log", ...
std::string_view agent_file(AgentKind kind);

// Where a record comes from.
struct Source {
  std::optional<std::string> thread;   // the chat the record belongs to
  std::optional<std::string> message;  // the message within that chat
  std::optional<uint32_t> pid;         // the agent's process
  std::optional<AgentKind> kind;       // the agent whose own file receives the record

  // The origin of an agent's records.
  static Source agent(AgentKind kind, uint32_t pid, std::string thread, std::optional<std::string> message);
  // A record about one chat and nothing more.
  static Source chat(std::string thread);
  // A record about one chat and, when given, one of its messages; no agent or process.
  static Source chat(std::string thread, std::optional<std::string> message);
};

// What was logged, and how much of it a line shows.
struct Body {
  enum class Kind : uint8_t {
    Full,   // a raw agent line at trace level: JSON whole, other text redacted and cut
    Brief,  // agent output in short: an outline of JSON, error-reporting JSON whole, else its length
    Text,   // any other message: redacted and cut
  };
  Kind kind = Kind::Text;
  std::string text;
};

// One record on its way to a writer thread.
struct Record {
  Body body;
  std::optional<std::string> thread;
  std::optional<std::string> message;
  std::optional<uint32_t> pid;
  std::optional<AgentKind> kind;
  std::string_view file;  // file name in the launch folder (a static text); empty for chat logs
  std::string target;     // what kind of record: "out", "in", "stderr", "chat", or empty
  uint64_t time = 0;      // milliseconds since the Unix epoch
  LogLevel level = LogLevel::Off;
};

}  // namespace quorbelin::logging
