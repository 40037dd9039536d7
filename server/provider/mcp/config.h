// Start-up of the MCP configuration: the folder of the MCP server files, the connections to every
// enabled server and the loopback relay.
//
// STAND-IN, to be replaced by the MCP subsystem. `init` remembers the folder; the two threads of the
// real start-up (server connections, relay) come with that subsystem, so nothing connects and no
// relay listens yet. The relay's handler registry (relay.h) is real.
#pragma once

#include <filesystem>

#include "base/once.h"

namespace quorbelin::provider::mcp::config {

inline SetOnce<std::filesystem::path> CONFIG_DIR;

// Remembers `config_dir` as the folder of the MCP files (a second call keeps the first folder);
// returns at once.
inline void init(const std::filesystem::path& config_dir) { CONFIG_DIR.set(config_dir); }

}  // namespace quorbelin::provider::mcp::config
