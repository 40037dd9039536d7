// How the built-in agent's tool calls are shown to the person. The application reads the bridge's
// tool events with it; the bridge will describe its calls with it too.
#pragma once

#include <string>
#include <string_view>

namespace quorbelin::harness::tools::describe {

// The name under which the interface shows a built-in tool ("read_file" is "Read"), the same names
// the other agents' tools go by, so that the interface draws them alike. Any other name (MCP tools,
// request_secret) is given back as it is; names are compared whole and case-sensitively.
std::string display_name(std::string_view name);

}  // namespace quorbelin::harness::tools::describe
