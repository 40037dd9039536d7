// The JSON form of the MCP tools a built-in agent's turn offers.
#include "provider/mcp/config.h"

#include "base/record.h"

using quorbelin::provider::mcp::config::TurnTool;

template <>
struct quorbelin::json::RecordInfo<TurnTool> {
  static constexpr std::string_view name = "TurnTool";
  static constexpr auto fields = std::make_tuple(
      required("name", &TurnTool::name), required("server", &TurnTool::server),
      required("tool", &TurnTool::tool), required("description", &TurnTool::description),
      required("parameters", &TurnTool::parameters), required("readOnly", &TurnTool::read_only));
};
QUORBELIN_RECORD_DEF(TurnTool);
