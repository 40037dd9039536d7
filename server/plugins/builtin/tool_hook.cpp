// The built-in agent's road into a plug-in hook. It lives with the built-in checks: a built-in
// check reads the hook input the way the agent programs' helper does, through the providers' hook
// input reader, which stands above the plug-in records.
#include "plugins/agent_hooks.h"
#include "plugins/builtin/hooks.h"

namespace quorbelin::plugins::agent_hooks {

std::optional<std::string> run_tool_hook(const AgentHook& hook, const Json& payload, const std::string& folder) {
  if (const auto* builtin = std::get_if<BuiltinAction>(&hook.action)) return builtin::hooks::check(builtin->hook, payload);
  return run_command(hook, std::get<CommandAction>(hook.action).command, payload, folder);
}

}  // namespace quorbelin::plugins::agent_hooks
