/*
 * Runs a command as the leader of its own process group and later ends or queries that group as a
 * whole. `spawn` collects the values that identify the group, and `stop` and `running` work from
 * these alone, so neither needs the child handle.
 */
#include "system/contained.h"

#include <csignal>
#include <thread>

#include "system/processes.h"
#include "system/scope.h"

namespace quorbelin::system::contained {

void Range::stop(std::chrono::milliseconds grace) const {
  if (!unit || !scope::systemctl({"stop", "--no-block", *unit})) ::kill(-group, SIGTERM);
  // The detached thread can outlive this Range, so it works on copies and never touches `this`.
  int32_t g = group;
  std::optional<std::string> start = leader_start;
  try {
    std::thread([g, start, grace] {
      auto deadline = std::chrono::steady_clock::now() + grace;
      while (std::chrono::steady_clock::now() < deadline) {
        if (!processes::group_alive(g)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // A leader that is alive with another start time is a new process that got the old id.
      auto leader = processes::read_one(g);
      if (leader && start && leader->start != *start) return;
      ::kill(-g, SIGKILL);
    }).detach();
  } catch (...) {
    ::kill(-g, SIGKILL);  // no thread to wait with: no grace either
  }
}

bool Range::running() const {
  // Checking the group first saves a systemctl call while a member is alive.
  if (processes::group_alive(group)) return true;
  if (!unit) return false;
  return scope::systemctl({"is-active", "--quiet", *unit});
}

std::expected<Spawned, process::StartError> spawn(const process::Command& command, process::Stdio stdin_mode) {
  auto scoped = scope::in_scope(command, "command", "3s");
  scoped.command.streams(stdin_mode, process::Stdio::Pipe, process::Stdio::Pipe).new_process_group();
  auto child = process::spawn(scoped.command);
  if (!child) return std::unexpected(std::move(child.error()));
  Range range{std::move(scoped.unit), child->pid(), std::nullopt};
  // When the leader cannot be read, leader_start stays empty and `stop` skips its comparison of
  // start times.
  if (auto leader = processes::read_one(child->pid())) range.leader_start = leader->start;
  return Spawned{std::move(*child), std::move(range)};
}

}  // namespace quorbelin::system::contained
