// Running an agent program once to ask it something (its version, a thread's title) with a time
// limit. The least of the provider framework's prober that the engine core needs; to be replaced
// by the provider framework's own module.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provider/types.h"

namespace quorbelin::provider::probe {

using types::AgentKind;

struct Probe {
  bool success = false;  // ended with exit status 0
  std::string out;       // standard output, invalid UTF-8 replaced
  std::string err;       // standard error, invalid UTF-8 replaced
};

// Runs the agent program of `kind` (locate::agent_command) in `folder` with `args`, standard input
// empty, in a process group of its own; polls every 10 ms and stops the group when `limit` passes.
// None when the program cannot be found or started or does not end in time.
std::optional<Probe> probe_in(AgentKind kind, const std::vector<std::string>& args,
                              const std::filesystem::path& folder, std::chrono::milliseconds limit);

}  // namespace quorbelin::provider::probe
