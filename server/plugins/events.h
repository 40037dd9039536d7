// Names of hook events: the loose reading of the plug-in manifests and the form the agent programs
// write in their hook settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "plugins/types.h"

namespace quorbelin::plugins::events {

// The event whose JSON name equals `text` with ASCII letters compared without regard to case
// ("PreToolUse", "pretooluse", "preToolUse"); nothing else is trimmed or aliased.
inline std::optional<types::HookEvent> parse(std::string_view text) {
  for (const auto& entry : json::EnumInfo<types::HookEvent>::names) {
    std::string_view name = entry.json;
    if (name.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = unicode::lower_ascii(name[i]) == unicode::lower_ascii(text[i]);
    if (same) return entry.value;
  }
  return std::nullopt;
}

// The event's name with its first letter upper-cased: "PreToolUse", "SessionStart".
inline std::string cli_name(types::HookEvent event) {
  std::string name(json::json_name(event));
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace quorbelin::plugins::events
