// Feeds arbitrary text to the permission-hook helper's reader and its reading of an agent
// program's hook input, in all three dialects. Nothing may crash; a guarded call gives one request line that is JSON
// with exactly one line ending, and the printed answers are JSON (or empty for a let-through).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fault.h"
#include "permissions/hook/hook.h"
#include "provider/hooks.h"

using namespace quorbelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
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
