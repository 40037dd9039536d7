// Start-up of the MCP configuration: the folder of the MCP server files, the connections to every
// enabled server and the loopback relay.
//
// The connections to the person's servers come with the connection pool (STAND-IN until then:
// nothing connects); the relay starts here, on a thread of its own, with its file in the state
// folder.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/once.h"
#include "provider/mcp/relay.h"
#include "system/dirs.h"

namespace quorbelin::provider::mcp::config {

inline SetOnce<std::filesystem::path> CONFIG_DIR;

// One MCP tool as a turn of the built-in agent offers it to the model; the bridge process hands a
// call of it back to the application, which runs it on the server. JSON: all six keys, required.
struct TurnTool {
  std::string name;         // "name": the function name the model sees ("mcp__<server>__<tool>")
  std::string server;       // "server"
  std::string tool;         // "tool": the tool's name on its server
  std::string description;  // "description"
  Json parameters;          // "parameters": the tool's input schema, any JSON value
  bool read_only = false;   // "readOnly": the tool only reads
};

// Remembers `config_dir` as the folder of the MCP files (a second call keeps the first folder) and
// starts the relay; returns at once.
inline void init(const std::filesystem::path& config_dir) {
  CONFIG_DIR.set(config_dir);
  relay::start(system::dirs::dirs().state);
}

}  // namespace quorbelin::provider::mcp::config

QUORBELIN_RECORD_DECL(quorbelin::provider::mcp::config::TurnTool);
