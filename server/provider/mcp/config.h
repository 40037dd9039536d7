// Start-up of the MCP configuration: the folder of the MCP server files, the connections to every
// enabled server and the loopback relay.
//
// The connections to the person's servers come with the connection pool (STAND-IN until then:
// nothing connects); the relay starts here, on a thread of its own, with its file in the state
// folder.
#pragma once

#include <filesystem>

#include "base/once.h"
#include "provider/mcp/relay.h"
#include "system/dirs.h"

namespace quorbelin::provider::mcp::config {

inline SetOnce<std::filesystem::path> CONFIG_DIR;

// Remembers `config_dir` as the folder of the MCP files (a second call keeps the first folder) and
// starts the relay; returns at once.
inline void init(const std::filesystem::path& config_dir) {
  CONFIG_DIR.set(config_dir);
  relay::start(system::dirs::dirs().state);
}

}  // namespace quorbelin::provider::mcp::config
