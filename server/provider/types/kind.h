// The agent back-ends, as one small enumeration that any layer may name (log records, settings,
// thread records) without the rest of the provider code.
#pragma once

#include <cstdint>

#include "base/codec.h"

namespace quorbelin::provider::types {

// The five agent back-ends, in this order (tables indexed by kind follow it).
enum class AgentKind : uint8_t { Claude, Codex, Antigravity, OpenCode, Api };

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
