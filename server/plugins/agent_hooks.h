// The plug-in hooks that apply to a turn, as the agents are given them: the agent programs get
// them written into their hook settings, the built-in agent reads them from its turn request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "plugins/types.h"

namespace quorbelin::plugins::agent_hooks {

using types::HookEvent;

// The checks that run inside the application rather than as a command.
enum class BuiltinHook : uint8_t { BoundedWaits };

struct CommandAction {
  std::string command;  // a shell command line
  bool operator==(const CommandAction&) const = default;
};

struct BuiltinAction {
  BuiltinHook hook = BuiltinHook::BoundedWaits;
  bool operator==(const BuiltinAction&) const = default;
};

// JSON: {"command": ..., "type": "command"} or {"hook": ..., "type": "builtin"}.
using HookAction = std::variant<CommandAction, BuiltinAction>;

struct AgentHook {
  HookEvent event = HookEvent::PreToolUse;
  std::optional<std::string> matcher;  // a pattern over tool names; none matches every tool
  HookAction action;
  uint64_t timeout_secs = 0;  // the time limit of a command; a built-in check ignores it
  bool operator==(const AgentHook&) const = default;

  // Whether the hook applies to the tool `name`: always without a matcher; otherwise when the
  // matcher, as an RE2 pattern, matches the whole name. A pattern that does not compile matches
  // nothing.
  bool matches(std::string_view name) const;
};

// The hooks the agents take from the enabled plug-ins, in plug-in and hook order: command handlers
// and the built-in boundedWaits check, of the events that the agents run themselves (sessionStart
// to subagentStop). A built-in name that names no check is logged and left out.
std::vector<AgentHook> agent_hooks(const std::vector<types::Plugin>& plugins);

// Runs `hook` for one tool call with `payload` (the hook input) and returns the refusal text, or
// none when the call may go on. A built-in check runs in process (it is defined with the built-in
// checks, plugins/builtin, which read the hook input as the agent programs' helpers do). A command runs through the person's shell in `folder` with the
// payload as JSON on its standard input, in a process range of its own that is stopped when it
// ends or at its time limit; every failure of the hook lets the call go on.
std::optional<std::string> run_tool_hook(const AgentHook& hook, const Json& payload, const std::string& folder);

// The command road of `run_tool_hook`: runs `line` for `hook`.
std::optional<std::string> run_command(const AgentHook& hook, const std::string& line, const Json& payload,
                                       const std::string& folder);

// What a command hook for `event` answered: the refusal text, or none. `code` is its exit code
// (none when a signal ended it), `out` and `err` what it wrote; output that is not UTF-8 counts as
// empty. A hook refuses with code 2 (its trimmed standard error says why), or with code 0 and a
// "deny" permission decision or a "block" decision on its standard output; a signal or any other
// code is logged as a failure and lets the call go on.
std::optional<std::string> answer(HookEvent event, std::optional<int> code, std::string_view out,
                                  std::string_view err);

}  // namespace quorbelin::plugins::agent_hooks

namespace quorbelin::json {
template <>
struct EnumInfo<plugins::agent_hooks::BuiltinHook> {
  using E = plugins::agent_hooks::BuiltinHook;
  static constexpr std::array<EnumName<E>, 1> names{{{E::BoundedWaits, "boundedWaits", "BoundedWaits"}}};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::plugins::agent_hooks::HookAction);
QUORBELIN_RECORD_DECL(quorbelin::plugins::agent_hooks::AgentHook);
