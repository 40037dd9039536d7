// Contained commands: background jobs, project checks and plug-in hooks, each in its own process
// group (and systemd scope when scopes are on), stopped as a whole.
//
//   auto [child, range] = TRY(contained::spawn(shells::shell_command(script).dir(root), process::Stdio::Null));
//   ... read child.out / child.err ...
//   range.stop();   // returns at once; SIGKILL follows after 3 s if anything is left
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "system/process.h"

namespace quorbelin::system::contained {

// What `spawn` started, beside the child itself.
struct Range {
  std::optional<std::string> unit;  // the scope unit; nullopt when scopes are off
  int32_t group = 0;                // the child's pid, which is also its process group id
  // The leader's start time when it started, so the final SIGKILL never hits a group whose id the
  // kernel gave to a new process.
  std::optional<std::string> leader_start;

  // Stops the scope unit without waiting (or, with no unit or when that fails, sends SIGTERM to the
  // group), then a detached watchdog checks every 20 ms and sends SIGKILL to the group when it still
  // has a live member after `grace`. Returns at once.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3)) const;

  // True while a live (non-zombie) member of the group exists; otherwise, with a unit, whether the
  // user manager still reports the unit active.
  bool running() const;
};

struct Spawned {
  process::Child child;
  Range range;
};

// Starts `command` in a new scope of kind "command" (stop timeout "3s") when scopes are on, as
// the leader of a new process group, with `stdin_mode` as its standard input and piped standard
// output and error.
std::expected<Spawned, process::StartError> spawn(const process::Command& command, process::Stdio stdin_mode);

}  // namespace quorbelin::system::contained
