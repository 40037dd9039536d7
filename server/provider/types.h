// The agent back-ends and the small records through which the interface learns about them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/codec.h"

namespace quorbelin::provider::types {

// The five agent back-ends, in this order (tables indexed by kind follow it).
enum class AgentKind : uint8_t { Claude, Codex, Antigravity, OpenCode, Api };

// A slash command an agent offers in a thread.
struct ProviderSlashCommand {
  std::string name;
  std::optional<std::string> description;
  bool operator==(const ProviderSlashCommand&) const = default;
};

}  // namespace quorbelin::provider::types

namespace quorbelin::json {
template <>
struct EnumInfo<provider::types::AgentKind> {
  using K = provider::types::AgentKind;
  // "gemini" is the older name of the Antigravity back-end: read, never written.
  static constexpr std::array<EnumName<K>, 6> names{{
      {K::Claude, "claude", "Claude"},
      {K::Codex, "codex", "Codex"},
      {K::Antigravity, "antigravity", "Antigravity"},
      {K::Antigravity, "gemini", "", true},
      {K::OpenCode, "opencode", "OpenCode"},
      {K::Api, "api", "Api"},
  }};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::provider::types::ProviderSlashCommand);
