/*
 * Describes the plug-in records to the JSON codec: each RecordInfo pairs JSON keys with struct
 * members, and UnionInfo names the handler kinds. A Plugin is written by descending through its
 * hooks and apps, and from each hook into its handler. The key strings are what the interface
 * sees, so renaming one changes the format even though the C++ member stays the same.
 */
#include "plugins/types.h"

#include "base/record.h"

namespace quorbelin::json {

using namespace ::quorbelin::plugins::types;

// The key is `timeoutSecs`, with a final s, whereas a hook manifest may spell its own limit
// `timeoutSec`; the two formats are separate.
template <>
struct RecordInfo<CommandHandler> {
  static constexpr std::string_view name = "CommandHandler";
  static constexpr auto fields = std::make_tuple(required("command", &CommandHandler::command),
                                                 required("timeoutSecs", &CommandHandler::timeout_secs));
};
template <>
struct RecordInfo<BuiltinHandler> {
  static constexpr std::string_view name = "BuiltinHandler";
  static constexpr auto fields =
      std::make_tuple(required("name", &BuiltinHandler::name), field("description", &BuiltinHandler::description),
                      required("timeoutSecs", &BuiltinHandler::timeout_secs));
};
template <>
struct RecordInfo<McpToolHandler> {
  static constexpr std::string_view name = "McpToolHandler";
  static constexpr auto fields =
      std::make_tuple(required("server", &McpToolHandler::server), required("tool", &McpToolHandler::tool));
};
// No members of its own: inside the union only the tag is left, as in {"type":"prompt"}.
template <>
struct RecordInfo<PromptHandler> {
  static constexpr std::string_view name = "PromptHandler";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct RecordInfo<AgentHandler> {
  static constexpr std::string_view name = "AgentHandler";
  static constexpr auto fields = std::make_tuple();
};
// "type" is already taken by the tag, so the manifest's own word goes under "kind": an unknown
// type "x" becomes {"type":"unsupported","kind":"x"}.
template <>
struct RecordInfo<UnsupportedHandler> {
  static constexpr std::string_view name = "UnsupportedHandler";
  static constexpr auto fields = std::make_tuple(required("kind", &UnsupportedHandler::kind));
};
template <>
struct UnionInfo<PluginHookHandler> {
  static constexpr std::string_view name = "PluginHookHandler";
  static constexpr std::string_view tag_key = "type";
  // Same order as the alternatives of PluginHookHandler, for instance index 2 is McpToolHandler
  // and "mcpTool". A new alternative needs its tag at the matching place and a larger array size.
  static constexpr std::array<std::string_view, 6> tags{"command", "builtin", "mcpTool", "prompt", "agent", "unsupported"};
};

template <>
struct RecordInfo<PluginHook> {
  static constexpr std::string_view name = "PluginHook";
  static constexpr auto fields =
      std::make_tuple(required("event", &PluginHook::event), field("matcher", &PluginHook::matcher),
                      required("handler", &PluginHook::handler), required("runBy", &PluginHook::run_by));
};
template <>
struct RecordInfo<PluginApp> {
  static constexpr std::string_view name = "PluginApp";
  static constexpr auto fields = std::make_tuple(required("name", &PluginApp::name), required("id", &PluginApp::id),
                                                 required("required", &PluginApp::required));
};
template <>
struct RecordInfo<Plugin> {
  static constexpr std::string_view name = "Plugin";
  static constexpr auto fields = std::make_tuple(
      required("id", &Plugin::id), required("name", &Plugin::name), field("version", &Plugin::version),
      field("description", &Plugin::description), required("path", &Plugin::path), required("hooks", &Plugin::hooks),
      required("apps", &Plugin::apps), required("enabled", &Plugin::enabled));
};

}  // namespace quorbelin::json

// These stay below the specialisations above, which must be declared before anything uses them.
// They match the four declarations at the end of the header; the single handler structs are
// reached through the union.
QUORBELIN_RECORD_DEF(quorbelin::plugins::types::PluginHookHandler);
QUORBELIN_RECORD_DEF(quorbelin::plugins::types::PluginHook);
QUORBELIN_RECORD_DEF(quorbelin::plugins::types::PluginApp);
QUORBELIN_RECORD_DEF(quorbelin::plugins::types::Plugin);
