// The permission-hook helper: the process an agent program runs before each tool call. It reads
// the program's hook input, works out what the call would touch, asks the running application over
// the loopback relay and prints the answer in the program's hook format.
//
// The helper finds the relay in QUORBELIN_PERMISSION_HOOK, which `env` builds for each turn with a
// token of that turn's own. A helper without a usable variable refuses the call rather than letting
// it through unchecked: the application always sets it, so its absence means something is wrong.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "permissions/decide.h"
#include "provider/mcp/relay.h"
#include "provider/types/types.h"

namespace quorbelin::permissions::hook {

inline constexpr std::string_view kVariable = "QUORBELIN_PERMISSION_HOOK";
inline constexpr std::string_view kRefusal =
    "Quorbelin's permission relay did not answer, so this call was not checked against its rules";

// The answer to hook input that is not JSON: such a call is refused, never let go unchecked.
inline constexpr std::string_view kUnreadable = "Quorbelin could not read this call to check it against its rules";
// The bytes of an MCP call's arguments that its request shows; longer ones are cut with a note.
// The relay takes a first line of 64 KiB.
inline constexpr size_t kArgumentsShown = 16 * 1024;

// The hook variable of one turn and the token it carries. The token works while `token` is held:
// the turn's running entry keeps it and drops it when the agent process goes.
struct HookEnv {
  std::vector<std::pair<std::string, std::string>> vars;
  std::shared_ptr<provider::mcp::relay::TurnToken> token;
};

// For Claude Code, Codex and Antigravity turns, once the relay listens (waiting briefly for it):
// QUORBELIN_PERMISSION_HOOK = {"port","root","thread","token"}. Nothing for other kinds or without
// a relay. A turn that holds its token already passes it, so that one token speaks for the turn.
HookEnv env(provider::types::AgentKind kind, std::string_view thread_id, std::string_view root,
            std::shared_ptr<provider::mcp::relay::TurnToken> token = nullptr);

enum class Dialect { Claude, Codex, Antigravity };
// "claude", "codex"; anything else is Antigravity.
Dialect dialect_of(std::string_view name);

// What a guarded call asks the person about.
struct Request {
  decide::Target target;
  std::string title;
  std::string detail;
  bool operator==(const Request&) const = default;
};

// The hook input as JSON, or nothing when it is not JSON. It is read however deeply it nests;
// escapes of lone surrogates become U+FFFD, bytes that are not UTF-8 too, and of a key repeated in
// an object the last counts, as in the agent programs' own readers.
std::optional<Json> read_input(std::string_view raw);

// The request of a hook input; nothing when the call is not guarded. `root` is the turn's root.
std::optional<Request> classify(Dialect dialect, const Json& input, std::string_view root);

// The line sent to the relay for `request`, with thread and root from the hook variable and the
// token of the object that gave the port.
std::string request_line(const Request& request, const Json& variable, const Json& token);

// Asks the relay named by the hook variable's text (nullptr when unset); the refusal reason, or
// nothing when the relay answered {"deny": null}, its one answer that lets a call go on.
std::optional<std::string> ask(const Request& request, const char* variable);

// The whole `--permission-hook` helper: `dialect` is the argument after the switch (none counts as
// Antigravity). Reads standard input, prints the answer without a newline, returns 0. Input that
// is not JSON is refused with kUnreadable; JSON without a guarded call goes on unasked.
int run(std::optional<std::string_view> dialect);

}  // namespace quorbelin::permissions::hook
