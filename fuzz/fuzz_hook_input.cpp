// Feeds arbitrary text to the permission-hook helper's reader and its reading of an agent
// program's hook input, in all three dialects, and to the bounded-waits helper's check of it. Nothing may crash; a guarded call gives one request line that is JSON
// with exactly one line ending, and the printed answers are JSON (or empty for a let-through).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fault.h"
#include "permissions/hook/hook.h"
#include "plugins/builtin/bounded_waits.h"
#include "plugins/builtin/hooks.h"
#include "provider/hooks.h"

using namespace quorbelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The bounded-waits helper reads any text: what is not JSON is no command and never refused.
  auto value = json::parse(text);
  auto refusal = plugins::builtin::hooks::check(plugins::builtin::hooks::BuiltinHook::BoundedWaits, value ? *value : Json());
  if (refusal && *refusal != plugins::builtin::bounded_waits::kLoopText &&
      *refusal != plugins::builtin::bounded_waits::kCargoText)
    fault("an unknown refusal", *refusal);
  if (refusal && !value) fault("text that is not JSON refused", text);
  auto parsed = permissions::hook::read_input(text);
  if (!parsed) return 0;  // refused unread
  const Json& input = *parsed;
  Json variable{{"port", 1}, {"root", "/p"}, {"thread", "t"}, {"token", "x"}};
  using permissions::hook::Dialect;
  for (Dialect d : {Dialect::Claude, Dialect::Codex, Dialect::Antigravity}) {
    auto request = permissions::hook::classify(d, input, "/p");
    if (!request) continue;
    std::string line = permissions::hook::request_line(*request, variable, variable["token"]);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
      fault("not one line", line);
    if (!json::parse(line)) fault("request line is not JSON", line);
    for (auto kind : {provider::types::AgentKind::Claude, provider::types::AgentKind::Antigravity})
      if (!json::parse(provider::hooks::answer(kind, request->detail)))
        fault("answer is not JSON", request->detail);
  }
  if (auto command = provider::hooks::shell_command(input))
    if (!utf8::is_valid(*command)) fault("command is not UTF-8", *command);
  return 0;
}
