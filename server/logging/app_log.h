// The application log "main.log" of a launch folder, as a sink of the logging facade:
//
//   logging::set_sink(logging::app_log(logging::files::session_dir(dirs.logs)));
//
// Each record the application log level admits (debug_log::app_logs) becomes the line
// "{local time} [{level}] {text}", written by a writer thread of its own; the file rotates above
// 5 MiB into main.1.log to main.5.log like the debug logs.
#pragma once

#include <filesystem>
#include <memory>

#include "logging/debug_log.h"
#include "logging/core/log.h"

namespace quorbelin::logging {

std::shared_ptr<LogSink> app_log(const std::filesystem::path& launch_folder,
                                 uint64_t limit = debug_log::kFileLimit);

}  // namespace quorbelin::logging
