#include "helpers.h"

#include <fmt/format.h>

#include <cstdio>

namespace quorbelin::desktop::helpers {

namespace {

// The subsystems behind these helpers are not part of this build yet; their callers get a clear
// failure instead of a window.
int unavailable(entry::Helper helper) {
  fmt::print(stderr, "quorbelin {}: this helper is not available in this build yet\n", entry::flag_of(helper));
  return 1;
}

}  // namespace

int run(entry::Helper helper) {
  switch (helper) {
    case entry::Helper::OpencodeBridge:    // provider::opencode::bridge::run
    case entry::Helper::ApiBridge:         // harness::agent::turn::run
    case entry::Helper::PermissionHook:    // permissions::hook::run
    case entry::Helper::SystemPromptHook:  // provider::hooks::run_prompt_hook
    case entry::Helper::Hook:              // plugins::builtin::hooks::run
    case entry::Helper::McpProxy:          // provider::mcp::relay::run_proxy
      return unavailable(helper);
  }
  return unavailable(helper);
}

}  // namespace quorbelin::desktop::helpers
