#include "provider/codex/parse.h"

namespace quorbelin::provider::codex::parse {

// STAND-IN body: see the header.
std::vector<parsed::Parsed> parse(const Json&, const spec::TurnSpec&, std::string_view) { return {}; }

std::vector<orchestration::output::events::AgentEvent> subagent_events(const Json&, const spec::TurnSpec&,
                                                                        std::string_view) {
  return {};
}

std::optional<threads::messages::BackgroundTask> background_task(const threads::messages::ToolCall&) {
  return std::nullopt;
}

}  // namespace quorbelin::provider::codex::parse
