// System facts: what a maintainer needs to know about the machine and the application to make
// sense of a problem report, gathered once per launch. The facts are written as "system.json" into
// the launch folder, summarised in one line of the application log, and shown again in the log
// export and the chat report.
//
//   logging::system::set_webview("2.44.0");      // the desktop, before the engine opens
//   logging::system::record(launch_folder);      // the engine, once the log levels are set
//   const Json& facts = logging::system::report();
//
// The facts are one JSON object with its members sorted by key: "agents" (installed agent programs
// by display name, each with "path" and "version"), "app", "arch", "build", "cpus", "distro",
// "env" (the display and web view variables that are set), "kernel", "locale", "memoryMb", "os",
// "shell", "version", "wayland", "webview". A fact that cannot be read is null (or left out of
// "env" and "agents"); gathering never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "provider/types/kind.h"

namespace quorbelin::logging::system {

using provider::types::AgentKind;

// The application's version, as everything else reports it.
inline constexpr std::string_view VERSION = "26.11.10";

// What the facts and the chat report ask about an agent program.
struct AgentLookup {
  // The program the kind's command runs, or the sentence that says it is not installed
  // ("Claude Code is not installed", ...).
  std::function<Result<std::filesystem::path>(AgentKind)> program;
  // The program's version as it prints it for `--version`; nullopt when it cannot be run, fails
  // or prints none. Blocks while the program runs.
  std::function<std::optional<std::string>(AgentKind)> version;
};

// The lookup used until the provider layer installs its own: "claude", "codex", "agy" and
// "opencode" on the login search path, asked for their version with `--version` (10 s at most).
AgentLookup search_path_agents();

// Replaces the lookup that report() and the chat report use.
void set_agents(AgentLookup lookup);
AgentLookup agents();

// Where gather() reads the operating system's facts (the real files unless a test says otherwise).
struct Sources {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path kernel = "/proc/sys/kernel/osrelease";
};

// Computes the facts afresh (runs the agent programs).
Json gather(const Sources& sources, const AgentLookup& lookup);

// The facts of this process, computed by the first caller; callers that come meanwhile wait for it.
const Json& report();

// Starts a thread that logs the summary line (at info) and writes "system.json" into the launch
// folder, creating the folder when needed; returns at once.
void record(const std::filesystem::path& launch_folder);

// "Quorbelin {version} ({build}) on {distro} {arch}, kernel {kernel}, {session type} session,
// webview {webview}; agents: {Name version, ...}" with "?" for what is unknown and "none" when no
// agent program was found.
std::string summary(const Json& facts);

// Stores the web view engine's version; the first value stays. A value given after the facts were
// gathered does not reach them.
void set_webview(std::string version);
std::optional<std::string> webview();

// A path as text with the home folder (HOME, else USERPROFILE) written "~": "~" for the home
// itself, "~/rest" below it, compared by whole components. Other paths are shown as they are.
std::string shown(const std::filesystem::path& path);

// PRETTY_NAME of an os-release file, double quotes around it removed.
std::optional<std::string> distro(const std::filesystem::path& os_release = "/etc/os-release");

// MemTotal of a meminfo file in MiB, rounded down.
std::optional<uint64_t> memory_mb(const std::filesystem::path& meminfo = "/proc/meminfo");

// A file's text with white space trimmed at both ends; nullopt when unreadable or not UTF-8.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

// The number of processors this process may use: its CPU affinity, lowered by a control-group
// CPU quota.
std::optional<uint64_t> cpus();

// The version inside a program's `--version` output: the rest of the first word that starts with
// a digit once any leading "v" characters are skipped ("codex-cli 0.41.0" gives "0.41.0").
std::optional<std::string> version_in(std::string_view text);

}  // namespace quorbelin::logging::system
