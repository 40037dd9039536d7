#include "helpers.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent/turn.h"
#include "permissions/hook/hook.h"
#include "provider/hooks.h"
#include "provider/mcp/relay.h"
#include "provider/opencode/bridge/bridge.h"

namespace quorbelin::desktop::helpers {

namespace {

// The subsystems behind these helpers are not part of this build yet; their callers get a clear
// failure instead of a window.
int unavailable(entry::Helper helper) {
  fmt::print(stderr, "quorbelin {}: this helper is not available in this build yet\n",
             entry::flag_of(helper));
  return 1;
}

}  // namespace

int run(entry::Helper helper, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  switch (helper) {
    case entry::Helper::PermissionHook:
      return permissions::hook::run(args.empty() ? std::nullopt : std::optional<std::string_view>(args[0]));
    case entry::Helper::SystemPromptHook:
      return provider::hooks::run_prompt_hook();
    case entry::Helper::McpProxy:
      return provider::mcp::relay::run_proxy(args);
    case entry::Helper::OpencodeBridge:
      return provider::opencode::bridge::run();
    case entry::Helper::ApiBridge:
      return harness::agent::turn::run();
    case entry::Helper::Hook:            // plugins::builtin::hooks::run
      return unavailable(helper);
  }
  return unavailable(helper);
}

}  // namespace quorbelin::desktop::helpers
