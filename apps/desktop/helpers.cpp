/*
 * Carries out the helper that the entry point has chosen: it passes the arguments on to the one
 * component behind the switch and returns that component's status as its own.
 */
#include "helpers.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent/turn.h"
#include "permissions/hook/hook.h"
#include "plugins/builtin/hooks.h"
#include "provider/hooks.h"
#include "provider/mcp/relay.h"
#include "provider/opencode/bridge/bridge.h"

namespace quorbelin::desktop::helpers {

int run(entry::Helper helper, int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Skips the program name and the switch: "--hook boundedWaits codex" leaves "boundedWaits" and
  // "codex".
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  switch (helper) {
    case entry::Helper::PermissionHook:
      // The view points into args, which stays alive until the call returns.
      return permissions::hook::run(args.empty() ? std::nullopt : std::optional<std::string_view>(args[0]));
    case entry::Helper::SystemPromptHook:
      return provider::hooks::run_prompt_hook();
    case entry::Helper::McpProxy:
      return provider::mcp::relay::run_proxy(args);
    case entry::Helper::OpencodeBridge:
      return provider::opencode::bridge::run();
    case entry::Helper::ApiBridge:
      return harness::agent::turn::run();
    case entry::Helper::Hook:
      return plugins::builtin::hooks::run(args);
  }
  // Reached only by a value outside the enumeration, as each named helper returns above.
  return 1;
}

}  // namespace quorbelin::desktop::helpers
