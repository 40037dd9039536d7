// For tests: a parser that reads the items of a line from the line itself, so the output reader is
// tested apart from every agent's own parser. A line {"items":[...]} yields one item per entry,
// each an object with one member naming the item:
//
//   {"text":"Hi"}  {"thinking":"hm"}  {"toolStarted":<ToolCall>}  {"toolFinished":{"id","isError","output"}}
//   {"fileTouched":"a.txt"}  {"cutOff":true}  {"sessionId":"s"}  {"failed":"why"}  {"steered":true}
//   {"steerRejected":"why"}  {"turnId":"t"}  {"replyEnded":true}  {"sessionLost":true}  {"reply":"line"}
//   {"usage":{"id","input","output","context","main"}}  {"usageLimits":[{"label","usedPercent"}]}
//   {"goal":{"replace":<Goal>}|{"objective":"o"}|"feedback"|"checking"|"cleared"}
//   {"task":{"started":<BackgroundTask with "taskId">}|{"ended":{"taskId","status"}}}
//   {"controlAck":"id"}  {"compacting":true}  {"compacted":"summary"}  {"approval":{"title","detail"}}
//   {"mcpCall":{"server","tool","id"}}
//
// Events take the reply message the reader names. Any other line yields nothing.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"
#include "provider/types/types.h"

namespace quorbelin::orchestration::output::ingest::testing {

std::vector<provider::parsed::Parsed> parse_items(provider::types::AgentKind kind, const Json& line,
                                                  const provider::spec::TurnSpec& spec, std::string_view message_id);

}  // namespace quorbelin::orchestration::output::ingest::testing
