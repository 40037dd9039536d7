/*
 * Returns empty lists, a successful but empty result or no path, whatever the arguments are, so a
 * caller that appends these results adds nothing to the command line or the environment.
 */
#include "provider/claude/launch.h"

namespace quorbelin::provider::claude::launch {

// UNFINISHED: nothing is written or passed yet.
std::vector<std::string> launch_args(const settings::Settings&, std::span<const plugins::agent_hooks::AgentHook>) {
  return {};
}

Result<std::vector<std::string>> permission_args() { return std::vector<std::string>{}; }

std::vector<std::string> agents_args(std::span<const agents::Agent>, std::string_view) { return {}; }

std::vector<std::pair<std::string, std::string>> launch_env(uint64_t) { return {}; }

std::optional<std::filesystem::path> shell_env_file() { return std::nullopt; }

}  // namespace quorbelin::provider::claude::launch
