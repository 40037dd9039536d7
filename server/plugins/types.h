// The events a plug-in hook can listen to.
#pragma once

#include <cstdint>

#include "base/codec.h"

namespace quorbelin::plugins::types {

// In this order: plug-in hooks are sorted by it and tables of events follow it.
enum class HookEvent : uint8_t {
  UserPromptSubmit,
  SessionStart,
  PreToolUse,
  PermissionRequest,
  PostToolUse,
  PreCompact,
  PostCompact,
  SubagentStart,
  SubagentStop,
  Stop,
  Interrupt,
  SessionEnd,
};

}  // namespace quorbelin::plugins::types

namespace quorbelin::json {
template <>
struct EnumInfo<plugins::types::HookEvent> {
  using E = plugins::types::HookEvent;
  static constexpr std::array<EnumName<E>, 12> names{{
      {E::UserPromptSubmit, "userPromptSubmit", "UserPromptSubmit"},
      {E::SessionStart, "sessionStart", "SessionStart"},
      {E::PreToolUse, "preToolUse", "PreToolUse"},
      {E::PermissionRequest, "permissionRequest", "PermissionRequest"},
      {E::PostToolUse, "postToolUse", "PostToolUse"},
      {E::PreCompact, "preCompact", "PreCompact"},
      {E::PostCompact, "postCompact", "PostCompact"},
      {E::SubagentStart, "subagentStart", "SubagentStart"},
      {E::SubagentStop, "subagentStop", "SubagentStop"},
      {E::Stop, "stop", "Stop"},
      {E::Interrupt, "interrupt", "Interrupt"},
      {E::SessionEnd, "sessionEnd", "SessionEnd"},
  }};
};
}  // namespace quorbelin::json
