/*
 * Turns a plug-in folder's JSON into a record, leaving out whatever has the wrong shape instead of
 * failing. The bundle reader picks the manifest, takes the name and other texts from it, then
 * resolves the hooks and apps sections, which may stand in files of their own. Each hook object
 * becomes a typed handler, from which the agent kinds that run it are worked out. Hooks and apps
 * are sorted at the end, so their order does not hang on how the JSON was written.
 */
#include "plugins/manifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/case.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "plugins/events.h"
#include "system/fs.h"

namespace quorbelin::plugins::manifest {

namespace fs = std::filesystem;
using provider::types::AgentKind;
using namespace types;

namespace {

// Order matters: the first of these that exists is the manifest, and the later ones are not looked
// at.
constexpr const char* kManifests[] = {".quorbelin-plugin/plugin.json", ".codex-plugin/plugin.json", "plugin.json",
                                      "hooks.json"};
constexpr uint64_t kDefaultTimeout = 60;
constexpr uint64_t kLongestTimeout = 600;

std::optional<Json> read_json(const fs::path& path) {
  auto text = system::fs::detail::read_utf8(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The string under `key`, trimmed, when it is not blank.
std::optional<std::string> text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = unicode::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The pointer leads into `object`, so it is good only while that value lives unchanged.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A whole number of seconds of zero or more under `key`; fractions, negatives and texts do not count.
std::optional<uint64_t> seconds(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (!value) return std::nullopt;
  // Unsigned comes first because the library also counts unsigned numbers as integers, and a huge
  // one read as signed could turn negative.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

// "timeoutSec" wins over "timeout" only when it is a valid whole number: 2.5 beside a "timeout" of
// 30 gives 30. Zero is valid and is raised to 1, 900 is cut to 600, and with neither key the
// default of 60 applies.
uint64_t timeout(const Json& object) {
  uint64_t secs = seconds(object, "timeoutSec").or_else([&] { return seconds(object, "timeout"); }).value_or(kDefaultTimeout);
  return std::clamp<uint64_t>(secs, 1, kLongestTimeout);
}

// Whether `path` lies inside `folder` once both are resolved: a section names a file of the
// plug-in's own, never one elsewhere on the disk.
bool inside(const fs::path& folder, const fs::path& path) {
  std::error_code error;
  fs::path root = fs::canonical(folder, error);
  if (error) return false;
  fs::path target = fs::canonical(path, error);
  if (error) return false;
  // Compares whole path components, not characters, so "/p/ab" does not pass as lying inside
  // "/p/a".
  auto [end, _] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return end == root.end();
}

bool is_bounded_waits(const PluginHookHandler& handler) {
  const auto* builtin = std::get_if<BuiltinHandler>(&handler);
  return builtin && builtin->name == "boundedWaits";
}

// Flattens events, groups and handlers into one list, in which each hook carries its own copy of
// its group's event and matcher. Unknown events and malformed groups are skipped without touching
// their neighbours.
std::vector<PluginHook> hooks_of(const Json& section) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : section.items()) keys.push_back(key);
  // Two spellings of one event can both be present. Byte order puts "PreToolUse" before
  // "preToolUse", and the stable sort at the end keeps it that way.
  std::sort(keys.begin(), keys.end());
  std::vector<PluginHook> hooks;
  for (const auto& key : keys) {
    auto event = events::parse(key);
    if (!event) continue;
    const Json& groups = section.at(key);
    if (!groups.is_array()) continue;
    for (const Json& group : groups) {
      if (!group.is_object()) continue;
      std::optional<std::string> matcher;
      if (const Json* m = find(group, "matcher"); m && m->is_string()) {
        std::string_view trimmed = unicode::trim(m->get_ref<const std::string&>());
        // A blank matcher and "*" both end up as no matcher.
        if (!trimmed.empty() && trimmed != "*") matcher = std::string(trimmed);
      }
      const Json* handlers = find(group, "hooks");
      if (!handlers || !handlers->is_array()) continue;
      for (const Json& object : *handlers) {
        auto made = handler(object);
        if (!made) continue;
        PluginHook hook{*event, matcher, std::move(*made), {}};
        hook.run_by = run_by(hook.event, hook.handler);
        // This also applies to a group that wrote "*", since that was reduced to no matcher above.
        if (!hook.matcher && is_bounded_waits(hook.handler)) hook.matcher = std::string(kShellTools);
        hooks.push_back(std::move(hook));
      }
    }
  }
  // Orders by the position of the event in its enum; within one event, key, group and handler
  // order survive.
  std::stable_sort(hooks.begin(), hooks.end(), [](const PluginHook& a, const PluginHook& b) { return a.event < b.event; });
  return hooks;
}

// An id or required flag of the wrong type leaves the default in place; the app itself is still
// listed.
std::vector<PluginApp> apps_of(const Json& section) {
  std::vector<PluginApp> apps;
  for (const auto& [key, entry] : section.items()) {
    PluginApp app{key, {}, false};
    if (const Json* id = find(entry, "id"); id && id->is_string()) app.id = id->get<std::string>();
    if (const Json* required = find(entry, "required"); required && required->is_boolean())
      app.required = required->get<bool>();
    apps.push_back(std::move(app));
  }
  std::stable_sort(apps.begin(), apps.end(), [](const PluginApp& a, const PluginApp& b) { return a.name < b.name; });
  return apps;
}

}  // namespace

std::optional<Json> section(const fs::path& folder, const Json* value, std::string_view key) {
  if (!value) return std::nullopt;
  std::optional<Json> result;
  if (value->is_string()) {
    // An absolute path in the string replaces `folder` altogether, and ".." may climb out of it,
    // hence the check before anything is read.
    fs::path path = folder / value->get<std::string>();
    if (!inside(folder, path)) return std::nullopt;
    result = read_json(path);
    if (!result) return std::nullopt;
  } else {
    result = *value;
  }
  // {"hooks":{"stop":[]}} becomes {"stop":[]}; an object without the key is taken to be the
  // section itself.
  if (result->is_object()) {
    auto it = result->find(key);
    if (it != result->end()) return Json(*it);
  }
  return result;
}

// A missing or non-text type means "command". Underscores and ASCII case are ignored, so
// "Built_In" matches "builtin" and "mcp_tool" matches "mcptool". Only a command without a command
// line or a builtin without a name is dropped; an unknown type is kept under its written spelling.
std::optional<PluginHookHandler> handler(const Json& object) {
  const Json* type = find(object, "type");
  std::string written = type && type->is_string() ? type->get<std::string>() : "command";
  std::string normal;
  for (char c : written)
    if (c != '_') normal.push_back(unicode::lower_ascii(c));
  if (normal == "command") {
    const Json* command = find(object, "command");
    if (!command || !command->is_string() || unicode::trim(command->get_ref<const std::string&>()).empty())
      return std::nullopt;
    // Trimming served only the blank test; the command is stored as written.
    return CommandHandler{command->get<std::string>(), timeout(object)};
  }
  if (normal == "builtin") {
    const Json* name = find(object, "name");
    if (!name || !name->is_string() || unicode::trim(name->get_ref<const std::string&>()).empty()) return std::nullopt;
    BuiltinHandler builtin{name->get<std::string>(), std::nullopt, timeout(object)};
    if (builtin.name == "boundedWaits") builtin.description = "Refuses waits with no time limit";
    return builtin;
  }
  if (normal == "mcptool") {
    McpToolHandler tool;
    if (const Json* server = find(object, "server"); server && server->is_string()) tool.server = server->get<std::string>();
    if (const Json* name = find(object, "tool"); name && name->is_string()) tool.tool = name->get<std::string>();
    return tool;
  }
  if (normal == "prompt") return PromptHandler{};
  if (normal == "agent") return AgentHandler{};
  return UnsupportedHandler{written};
}

std::vector<AgentKind> run_by(HookEvent event, const PluginHookHandler& handler) {
  auto index = static_cast<int>(event);
  // The bounds are positions in HookEvent, so reordering or inserting events there changes where
  // boundedWaits runs.
  bool runs = std::holds_alternative<CommandHandler>(handler) || (is_bounded_waits(handler) && index >= 1 && index <= 8);
  if (!runs) return {};
  switch (event) {
    case HookEvent::UserPromptSubmit:
    case HookEvent::Stop:
    case HookEvent::Interrupt:
    case HookEvent::SessionEnd:
      return {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity, AgentKind::OpenCode, AgentKind::Api};
    case HookEvent::SessionStart:
      return {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity};
    case HookEvent::PreToolUse:
    case HookEvent::PostToolUse:
      return {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity, AgentKind::Api};
    default:
      return {AgentKind::Claude, AgentKind::Codex};
  }
}

std::optional<Plugin> read_bundle(const fs::path& folder, bool enabled) {
  std::optional<Json> manifest;
  for (const char* candidate : kManifests) {
    std::error_code error;
    fs::path path = folder / candidate;
    if (!fs::is_regular_file(path, error)) continue;
    manifest = read_json(path);
    // A manifest that exists but cannot be parsed ends the search: the folder is left out rather
    // than read from a later candidate.
    if (!manifest) return std::nullopt;
    break;
  }
  if (!manifest) return std::nullopt;
  auto name = system::fs::file_name(folder);
  if (!name) return std::nullopt;
  Plugin plugin;
  plugin.id = utf8::make_valid(*name);
  plugin.name = text(*manifest, "name").value_or(plugin.id.empty() ? "Plugin" : unicode::upper_first(plugin.id));
  plugin.version = text(*manifest, "version");
  plugin.description = text(*manifest, "description");
  plugin.path = utf8::make_valid(folder.string());
  // A section that cannot be resolved leaves the list empty, and the plug-in is still returned.
  if (auto hooks = section(folder, find(*manifest, "hooks"), "hooks"); hooks && hooks->is_object())
    plugin.hooks = hooks_of(*hooks);
  if (auto apps = section(folder, find(*manifest, "apps"), "apps"); apps && apps->is_object()) plugin.apps = apps_of(*apps);
  plugin.enabled = enabled;
  return plugin;
}

}  // namespace quorbelin::plugins::manifest
