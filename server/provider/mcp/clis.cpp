#include "provider/mcp/clis.h"

namespace quorbelin::provider::mcp::clis {

// STAND-IN bodies: see the header.

std::vector<std::string> overrides(types::AgentKind, std::string_view, std::string_view) { return {}; }

std::optional<Json> opencode_config(std::string_view) { return std::nullopt; }

}  // namespace quorbelin::provider::mcp::clis
