// One plug-in folder's manifest turned into its `Plugin` record. The manifest is the first existing
// of ".quorbelin-plugin/plugin.json", ".codex-plugin/plugin.json", "plugin.json" and "hooks.json";
// its "hooks" and "apps" sections stand inline or in a file named relative to the plug-in folder.
// Nothing here fails, logs or runs anything: what cannot be read is left out.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "plugins/types.h"

namespace quorbelin::plugins::manifest {

// The folder's plug-in with `enabled` copied in; nothing when it has no readable manifest.
std::optional<types::Plugin> read_bundle(const std::filesystem::path& folder, bool enabled);

// One section (`key` is "hooks" or "apps") as a JSON value: inline, or loaded from the file a
// string names (it must lie inside the plug-in folder); an object holding `key` is unwrapped one
// level. Nothing when absent or unreadable.
std::optional<Json> section(const std::filesystem::path& folder, const Json* value, std::string_view key);

// The handler one handler object describes, or nothing when it is to be dropped.
std::optional<types::PluginHookHandler> handler(const Json& object);

// The agent kinds whose turns run a hook of `event` with `handler`, in the kinds' order.
std::vector<provider::types::AgentKind> run_by(types::HookEvent event, const types::PluginHookHandler& handler);

// The matcher of a boundedWaits hook declared without one: the agents' shell tools.
inline constexpr std::string_view kShellTools = "Bash|bash|run_command|execute_command|shell";

}  // namespace quorbelin::plugins::manifest
