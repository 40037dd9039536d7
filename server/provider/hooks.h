// What the agent programs are told at launch so that they call back into the application, and the
// small pieces the call-backs themselves use.
//
// Codex gets "-c" overrides that install the permission hook and the person's plug-in hooks (and
// trusts them, after asking Codex for their hashes); Antigravity gets a hooks file in a folder named
// by its content; the Claude Code launcher writes `hooks_json` into its plug-in folder. A turn whose
// permission checks cannot be installed does not start unchecked: `prepare` tells the turn start
// why, and the turn start returns that sentence to the person.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/locked.h"
#include "base/result.h"
#include "plugins/agent_hooks.h"
#include "provider/turn_view.h"
#include "provider/types/types.h"
#include "system/process.h"

namespace quorbelin::provider::hooks {

using plugins::agent_hooks::AgentHook;
using types::AgentKind;

// The text as one single-quoted shell word: every inner quote written '\''.
std::string single_quoted(std::string_view text);

// The application's own executable wrapped in single quotes (an inner quote written '\''), one
// space and `args` joined by spaces; "exec " in front for Antigravity. Nothing when the executable
// cannot be determined.
std::optional<std::string> quorbelin_command(AgentKind kind, const std::vector<std::string>& args);
// The same for a given executable path.
std::string quorbelin_command_for(const std::filesystem::path& executable, AgentKind kind,
                                  const std::vector<std::string>& args);

// The command an agent program runs for a plug-in hook: its own shell command, or the built-in
// hook's helper command line.
std::optional<std::string> command_line(const AgentHook& hook, AgentKind kind);

// {"hooks": {<Event>: [groups]}} for the hooks the kind's programs take, keys in byte order.
Json hooks_json(std::span<const AgentHook> hooks, AgentKind kind);

// The "-c" arguments that install the hooks into a Codex app-server process; empty when the
// hooks could not be installed (`prepare` has refused such a turn already).
std::vector<std::string> codex_args(const spec::TurnSpec& spec);
// The same, or the sentence saying why the permission rules could not be installed.
Result<std::vector<std::string>> codex_hooks(const spec::TurnSpec& spec);

// The per-event override texts: the permission entry running `permission_command` first under
// PreToolUse, then the plug-in hooks Codex takes.
std::vector<std::string> codex_overrides(std::span<const AgentHook> hooks,
                                         std::string_view permission_command);

// Asks the Codex app server started by `codex` (given "app-server" and the overrides) which of the
// overrides' hooks it holds, and returns the trust text for them; nothing when it lists none or
// does not answer within `limit`. Cached per override list for the life of the process.
std::optional<std::string> codex_trust(const std::vector<std::string>& overrides, std::string_view root,
                                       const system::process::Command& codex,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// The folder whose ".agents/hooks.json" carries an Antigravity turn's hooks, under `launch_dir`
// (the Antigravity launch folder); nothing when the turn needs no hooks; the sentence when the
// permission hook cannot be installed or the folder cannot be written.
Result<std::optional<std::filesystem::path>> antigravity_dir(const spec::TurnSpec& spec,
                                                             const std::filesystem::path& launch_dir);
// The text of an Antigravity hooks file for the Claude-format `hooks` object (pretty, two spaces).
std::string antigravity_file(const Json& hooks);

// QUORBELIN_SYSTEM_PROMPT with the turn's instructions, untrimmed, when they are present and not
// blank; else nothing.
std::vector<std::pair<std::string, std::string>> antigravity_env(const spec::TurnSpec& spec);

// Whether a turn of `kind` may start with its permission checks installed: waits a short time for
// a relay that is not ready yet; for Codex lists the hooks; for Antigravity refuses a prompt too
// long for its command line and writes its hooks folder. The sentence for the person otherwise.
Status prepare(AgentKind kind, const spec::TurnSpec& spec);

// The `--system-prompt-hook` helper: prints the Antigravity system-prompt step; always 0.
int run_prompt_hook();

// The text a hook helper prints: the refusal with `reason`, or the let-through.
std::string answer(AgentKind kind, const std::optional<std::string>& reason);

// The shell command a hook's input asks about.
std::optional<std::string> shell_command(const Json& input);

}  // namespace quorbelin::provider::hooks
