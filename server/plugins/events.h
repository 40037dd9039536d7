// Names of hook events as the agent programs write them in their hook settings.
#pragma once

#include <string>

#include "plugins/types.h"

namespace quorbelin::plugins::events {

// The event's name with its first letter upper-cased: "PreToolUse", "SessionStart".
inline std::string cli_name(types::HookEvent event) {
  std::string name(json::json_name(event));
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace quorbelin::plugins::events
