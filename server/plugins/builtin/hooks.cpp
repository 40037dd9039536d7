/*
 * Feeds a hook's JSON input to the wait-loop check. `check` takes the shell command out of the
 * input and copies the refusal into a string; `run` wraps it as a helper that goes from standard
 * input to an answer for the given agent kind.
 */
#include "plugins/builtin/hooks.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/utf8.h"
#include "plugins/builtin/bounded_waits.h"
#include "provider/hooks.h"
#include "system/fs.h"

namespace quorbelin::plugins::builtin::hooks {

using provider::types::AgentKind;

std::optional<std::string> check(BuiltinHook hook, const Json& input) {
  switch (hook) {
    case BuiltinHook::BoundedWaits: {
      auto command = provider::hooks::shell_command(input);
      if (!command) return std::nullopt;
      auto refusal = bounded_waits::script(*command, false, 0);
      if (!refusal) return std::nullopt;
      return std::string(*refusal);
    }
  }
  return std::nullopt;
}

int run(std::span<const std::string> args) {
  std::optional<AgentKind> kind;
  if (args.size() >= 2)
    if (auto read = json::from_value<AgentKind>(Json(args[1]))) kind = *read;
  std::string input;
  char buffer[65536];
  for (;;) {
    // Zero means end of input. An interrupted read is tried again; another error ends the loop
    // with what has arrived.
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      input.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (!utf8::is_valid(input)) input.clear();
  // Tested after the input is drained, so bad arguments still let the caller finish writing.
  if (args.empty() || args[0] != "boundedWaits" || !kind) return 0;
  Json value = json::parse(input).value_or(Json());
  std::string answer = provider::hooks::answer(*kind, check(BuiltinHook::BoundedWaits, value));
  system::fs::write_all(STDOUT_FILENO, answer);
  return 0;
}

}  // namespace quorbelin::plugins::builtin::hooks
