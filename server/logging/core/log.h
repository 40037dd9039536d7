// The engine's one logging facade: any thread logs a message under a target (its module path,
// such as "quorbelin_server::threads::ops") without a reference to the engine.
//
//   log_warning("quorbelin_server::settings", "could not read {}: {}", path, error);
//
// A record passes when its level is not Off and is at most the facade's maximum level (set from the
// "app" logging setting; trace until then). Every text passes the secret scrubber (redacted and
// cut to 4000 characters) before it reaches the sink. The sink is pluggable: the desktop installs
// the application log ("main.log", see app_log.h); until a sink is installed records are dropped.
// Logging never fails toward its caller.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "logging/core/record.h"

namespace quorbelin::logging {

// Where the facade's records go. `write` is called on the logging thread with scrubbed text and
// must not block on files.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view target, std::string_view text) = 0;
  // Waits until everything written before is on disk; false on timeout.
  virtual bool flush(std::chrono::milliseconds timeout) {
    (void)timeout;
    return true;
  }
};

// Installs the sink (nullptr removes it).
void set_sink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> sink();

void set_max_level(LogLevel level);
LogLevel max_level();

// Whether a record of `level` would be written: a sink exists and the level passes the maximum.
bool enabled(LogLevel level);

// Scrubs `text` and hands it to the sink, when `level` is enabled.
void log(LogLevel level, std::string_view target, std::string_view text);

// The facade at one level, called like a function: log_info(target, "format {}", value).
template <LogLevel Level>
struct LogAt {
  template <class... Args>
  void operator()(std::string_view target, fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(Level)) log(Level, target, fmt::format(format, std::forward<Args>(args)...));
  }
};

}  // namespace quorbelin::logging

namespace quorbelin {

inline constexpr logging::LogAt<logging::LogLevel::Error> log_error;
inline constexpr logging::LogAt<logging::LogLevel::Warning> log_warning;
inline constexpr logging::LogAt<logging::LogLevel::Info> log_info;
inline constexpr logging::LogAt<logging::LogLevel::Debug> log_debug;
inline constexpr logging::LogAt<logging::LogLevel::Trace> log_trace;

}  // namespace quorbelin
