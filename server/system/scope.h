// systemd user scopes for agent programs and contained commands.
//
// When the person's systemd user manager can start transient scopes, every agent program and
// contained command runs in a scope unit of its own ("quorbelin-agent-<32 hex>.scope",
// "quorbelin-command-<32 hex>.scope") inside one slice per installation
// ("app-quorbelin-agents-<16 hex>.slice"), whose parent "app-quorbelin-agents.slice" carries a
// memory limit derived from the machine's memory. Without a user manager the same calls run the
// commands directly. Either way the child's oom_score_adj is raised to 800, so the kernel's
// out-of-memory killer takes an agent before the desktop.
//
//   auto [cmd, unit] = scope::in_scope(agent_command, "agent", "5s");
//   ... later: scope::systemctl({"stop", *unit});
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/process.h"

namespace quorbelin::system::scope {

struct SystemdRun {
  std::string program;              // the path of systemd-run
  bool expand_environment = false;  // it accepts "--expand-environment=no"
  bool operator==(const SystemdRun&) const = default;
};

// The detected way of starting scopes, detected once per process (concurrent callers wait);
// nullopt means scopes are off. The detection stops what an earlier run of this installation left
// in its slice (unless this process itself runs inside an agent's scope, or another instance of
// this installation is running and holds the instance lock) and sets the memory limit.
std::optional<SystemdRun> systemd_run();

// Runs the detection if it has not run; the engine calls it on a thread of its own at start-up.
void prepare();

// The lock file that tells whether another instance of this installation is running:
// "<slice_name()>.lock" in XDG_RUNTIME_DIR; empty without a runtime folder.
std::filesystem::path instance_lock_path();

// Takes the instance lock and holds it until the process ends. False when another running instance
// holds it, or when it cannot be taken: only the holder may stop what is left in the slice.
bool hold_instance_lock();

// True when this process runs inside an agent's scope ("/quorbelin-agent-" in /proc/self/cgroup).
bool in_agent_scope();

// Runs "systemctl --user <args>" as a host command with all streams on /dev/null; true only when
// it ran and exited with status 0.
bool systemctl(const std::vector<std::string>& args);

// MemoryHigh = max(T - 6 GiB, T / 2) and MemoryMax = max(T - 4 GiB, T / 4 * 3) for T bytes.
struct MemoryLimits {
  uint64_t high = 0;
  uint64_t max = 0;
  bool operator==(const MemoryLimits&) const = default;
};
MemoryLimits memory_limits(uint64_t total_bytes);

// Sets MemoryHigh, MemoryMax and MemorySwapMax=infinity on "app-quorbelin-agents.slice" from the
// MemTotal line of `meminfo`; does nothing when that cannot be read.
void limit_slice(const std::filesystem::path& meminfo = "/proc/meminfo");

// SipHash-1-3 with both keys zero.
uint64_t siphash13(std::string_view bytes);
namespace detail {
// SipHash-c-d with the 128-bit key (k0, k1), as the reference defines it.
uint64_t siphash(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds, std::string_view bytes);
}  // namespace detail

// "app-quorbelin-agents-<16 hex digits of siphash13(install_path)>.slice".
std::string build_slice(std::string_view install_path);

// The slice of this installation: build_slice of $APPIMAGE, else of this executable's path.
const std::string& slice_name();

// "quorbelin-<kind>-<32 hex digits>.scope" with a fresh random id.
std::string unit_name(std::string_view kind);

// systemd-run --user --scope --quiet --collect [--expand-environment=no] --slice=<slice>
// [--unit=<unit>] --property=OOMPolicy=stop --property=TimeoutStopSec=<stop_timeout> --
// The caller appends the program and its arguments.
process::Command scope_command(const SystemdRun& run, const std::optional<std::string>& unit,
                               std::string_view stop_timeout);

struct Scoped {
  process::Command command;
  std::optional<std::string> unit;  // nullopt when scopes are off
};

// `command` wrapped into a new scope of `kind` ("agent" or "command") when scopes are on, carrying
// its environment changes and working folder (not its streams: the caller sets them on the
// result); otherwise `command` itself. Either way raise_oom_score runs in the child.
Scoped in_scope(const process::Command& command, std::string_view kind, std::string_view stop_timeout);

// Pre-exec step: writes "800" to /proc/self/oom_score_adj, ignoring every failure.
void raise_oom_score();

}  // namespace quorbelin::system::scope
