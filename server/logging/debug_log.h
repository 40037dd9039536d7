// The debug logs through which any engine thread logs without a reference to the engine:
// AGENT_LOG for agent processes (with one file per agent kind), WINDOW_LOG for lines the web
// interface sends, IMPORT_LOG for session imports. Each is fed over a process-wide queue and written
// by a writer thread of its own into the launch folder, in files that rotate above 5 MiB.
//
// Loggers never touch a file: they judge the level and queue a record. Records sent before `init`
// or at a level the log does not admit are dropped.
//
//   AGENT_LOG.line("out", Source::agent(AgentKind::Claude, pid, thread, message), text);
//   IMPORT_LOG.send(LogLevel::Info, "", {}, Body{Body::Kind::Text, "Claude: read 3 conversations"});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <variant>

#include "logging/channel.h"
#include "logging/core/record.h"

namespace quorbelin::logging::thread_log {
class ThreadLog;
}

namespace quorbelin::logging::debug_log {

inline constexpr uint64_t kFileLimit = 5'242'880;

struct DebugState {
  detail::Channel<std::variant<Record, detail::Barrier>> channel;
};

class DebugLog : public detail::LaunchLog<DebugState> {
 public:
  // `file` names the log's own file in the launch folder; `chat` is the chat log that `write` and
  // `line` copy a chat's records to; files rotate once they have passed `limit` bytes.
  constexpr DebugLog(std::string_view file, thread_log::ThreadLog* chat, uint64_t limit = kFileLimit)
      : file_(file), chat_(chat), limit_(limit) {}

  // Starts the log's writer thread on `folder`. Only the first call counts.
  void init(const std::filesystem::path& folder);

  // Queues one record, or drops it (level Off, above the log's level, or the log not started).
  // `target` names the kind of record: "out", "in", "stderr", or empty.
  void send(LogLevel level, std::string_view target, const Source& source, Body body);

  // `send`, and a copy to the chat log when the record belongs to a chat the chat log admits it for.
  void write(LogLevel level, std::string_view target, const Source& source, Body body);

  // One raw line an agent printed or was sent. This log's level decides: trace writes it whole,
  // debug as an outline or its length, error to info only JSON that reports an error (and only
  // when the text mentions "error" or "fail"). The chat's log gets the same choice by its own level.
  void line(std::string_view target, const Source& source, std::string_view text);
  // The same, taking the text over for the record that keeps it.
  void line_owned(std::string_view target, const Source& source, std::string&& text);

  std::string_view file() const { return file_; }

 private:
  void put_line(std::string_view target, const Source& source, std::string_view text, std::string* owned);

  std::string_view file_;
  thread_log::ThreadLog* chat_;
  uint64_t limit_;
};

extern DebugLog AGENT_LOG;   // "agents.log", or the agent's own "agent-<kind>.log"
extern DebugLog WINDOW_LOG;  // "window.log"
extern DebugLog IMPORT_LOG;  // "imports.log"

// The level of the application log ("main.log"): info until the engine sets it.
extern std::atomic<uint8_t> APP_LEVEL;
void set_app_level(LogLevel level);

// Whether the application log writes records of `level`.
bool app_logs(LogLevel level);

// Whether a text, ASCII letters lower-cased, contains "error" or "fail".
bool may_report_error(std::string_view text);

}  // namespace quorbelin::logging::debug_log
