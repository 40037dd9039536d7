/*
 * Treats the separate logs of a launch as one group: starts them on the launch folder, hands out
 * their levels and flushes them.
 */
#include "logging/setup.h"

#include "logging/debug_log.h"
#include "logging/core/log.h"
#include "logging/thread_log.h"

namespace quorbelin::logging {

void start_logs(const std::filesystem::path& launch_folder) {
  debug_log::AGENT_LOG.init(launch_folder);
  debug_log::WINDOW_LOG.init(launch_folder);
  debug_log::IMPORT_LOG.init(launch_folder);
  thread_log::THREAD_LOG.init(launch_folder);
}

void set_levels(const LogLevels& levels) {
  debug_log::AGENT_LOG.set_level(levels.agents);
  debug_log::WINDOW_LOG.set_level(levels.window);
  debug_log::IMPORT_LOG.set_level(levels.imports);
  thread_log::THREAD_LOG.set_level(levels.threads);
  debug_log::set_app_level(levels.app);
  set_max_level(levels.app);
}

bool flush_logs(std::chrono::milliseconds timeout) {
  // The flush stands left of && so that a log that failed earlier does not keep the next from
  // being flushed. The waits run in turn and can add up.
  bool ok = debug_log::AGENT_LOG.flush(timeout);
  ok = debug_log::WINDOW_LOG.flush(timeout) && ok;
  ok = debug_log::IMPORT_LOG.flush(timeout) && ok;
  ok = thread_log::THREAD_LOG.flush(timeout) && ok;
  if (auto out = sink()) ok = out->flush(timeout) && ok;
  return ok;
}

}  // namespace quorbelin::logging
