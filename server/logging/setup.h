// Starting the logs of a launch and applying the levels of the logging settings.
//
//   logging::start_logs(logging::files::session_dir(dirs.logs));
//   logging::set_levels({.app = s.app, .window = s.window, .agents = s.agents,
//                        .imports = s.imports, .threads = s.threads});
#pragma once

#include <chrono>
#include <filesystem>

#include "logging/core/record.h"

namespace quorbelin::logging {

// The level of each log of a launch, as the logging settings hold them.
struct LogLevels {
  LogLevel app = LogLevel::Info;       // "main.log" and the facade's maximum level
  LogLevel window = LogLevel::Info;    // "window.log"
  LogLevel agents = LogLevel::Info;    // "agents.log" and the per-agent files
  LogLevel imports = LogLevel::Info;   // "imports.log"
  LogLevel threads = LogLevel::Debug;  // the chat logs
};

// Starts the writers of the agents, window and imports logs and of the chat logs, in that order.
void start_logs(const std::filesystem::path& launch_folder);

// Hands each level to its log; a change applies to records sent after it.
void set_levels(const LogLevels& levels);

// Waits until every started log and the facade's sink have written everything logged before.
bool flush_logs(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quorbelin::logging
