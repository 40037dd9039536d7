// The events a plug-in hook can listen to, and the plug-in records the manifest reader builds from
// the plug-in folders (never read back: they travel to the interface as JSON, every key written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "provider/types/kind.h"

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

// What a hook does. JSON: tagged by "type", written first.
struct CommandHandler {
  std::string command;  // the shell command line as written in the manifest
  uint64_t timeout_secs = 60;  // 1 to 600
  bool operator==(const CommandHandler&) const = default;
};
struct BuiltinHandler {
  std::string name;  // the built-in hook's name as written
  std::optional<std::string> description;
  uint64_t timeout_secs = 60;
  bool operator==(const BuiltinHandler&) const = default;
};
struct McpToolHandler {
  std::string server;
  std::string tool;
  bool operator==(const McpToolHandler&) const = default;
};
struct PromptHandler {
  bool operator==(const PromptHandler&) const = default;
};
struct AgentHandler {
  bool operator==(const AgentHandler&) const = default;
};
struct UnsupportedHandler {
  std::string kind;  // the manifest's "type" exactly as written
  bool operator==(const UnsupportedHandler&) const = default;
};
using PluginHookHandler =
    std::variant<CommandHandler, BuiltinHandler, McpToolHandler, PromptHandler, AgentHandler, UnsupportedHandler>;

struct PluginHook {
  HookEvent event = HookEvent::PreToolUse;
  std::optional<std::string> matcher;  // a pattern over tool names; none for every tool
  PluginHookHandler handler;
  std::vector<provider::types::AgentKind> run_by;  // the agent kinds whose turns run it
  bool operator==(const PluginHook&) const = default;
};

struct PluginApp {
  std::string name;
  std::string id;
  bool required = false;
  bool operator==(const PluginApp&) const = default;
};

// One plug-in folder as listed.
struct Plugin {
  std::string id;  // the folder's name, also the key of its enable switch
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::string path;
  std::vector<PluginHook> hooks;  // by event
  std::vector<PluginApp> apps;    // by name
  bool enabled = true;
  bool operator==(const Plugin&) const = default;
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

QUORBELIN_RECORD_DECL(quorbelin::plugins::types::PluginHookHandler);
QUORBELIN_RECORD_DECL(quorbelin::plugins::types::PluginHook);
QUORBELIN_RECORD_DECL(quorbelin::plugins::types::PluginApp);
QUORBELIN_RECORD_DECL(quorbelin::plugins::types::Plugin);
