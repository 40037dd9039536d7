// The engine's own goal upkeep messages.
#include "orchestration/goal/stop.h"

#include "base/unicode.h"

namespace quorbelin::orchestration::goal::stop {

using provider::types::AgentKind;

std::string_view clear_text(AgentKind kind) {
  return kind == AgentKind::Claude || kind == AgentKind::Codex ? "/goal clear" : "Stop the current goal.";
}

bool is_upkeep(std::string_view text) {
  std::string_view t = unicode::trim(text);
  return t == "Stop the current goal." || t == "/goal clear" || t == "/compact";
}

}  // namespace quorbelin::orchestration::goal::stop
