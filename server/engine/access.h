// For tests and benchmarks: the engine's private state, to set up and look at what no operation
// shows (a thread record written directly, a turn marked as running, the watched project).
#pragma once

#include <filesystem>
#include <memory>

#include "orchestration/runner.h"
#include "server.h"

namespace quorbelin::testing {

struct EngineAccess {
  static persistence::Store& store(Server& s) { return *s.store; }
  static orchestration::Runner& runner(Server& s) { return *s.runner; }
  // Puts in a runner with its own stop delays and lines; the turn core's context follows it.
  static void set_runner(Server& s, std::unique_ptr<orchestration::Runner> runner) {
    s.runner = std::move(runner);
    s.make_context();
  }
  static Server::WatchedProject& watched_project(Server& s) { return s.watched_project; }
  static std::shared_ptr<skills::Watcher> skills_watcher(Server& s) {
    std::lock_guard lock(s.skills_watcher.mutex);
    return s.skills_watcher.current;
  }
  static const std::filesystem::path& chats_dir(const Server& s) { return s.chats_dir; }
  static const std::filesystem::path& pasted_dir(const Server& s) { return s.pasted_dir; }
  static const std::filesystem::path& backgrounds_dir(const Server& s) { return s.backgrounds_dir; }
  static const std::filesystem::path& installers_dir(const Server& s) { return s.installers_dir; }
  static void set_model_lister(Server& s,
                               std::function<std::vector<provider::types::ModelOption>(provider::types::AgentKind)> lister) {
    s.model_lister = std::move(lister);
  }
  static void set_check_limits(Server& s, std::chrono::nanoseconds limit, std::chrono::nanoseconds poll) {
    s.check_limit = limit;
    s.check_poll = poll;
  }
};

}  // namespace quorbelin::testing
