// Feeds arbitrary text to what reads an agent's tool calls: the one-line summary, the edit line
// counts and the cut of a tool's output, and the reader of the plug-in hooks a turn request
// carries. Nothing may crash; summaries stay on one line of at most 120 characters, kept output
// within its byte limit and valid UTF-8, and an accepted hook writes and reads back equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fault.h"
#include "base/record.h"
#include "base/utf8.h"
#include "plugins/agent_hooks.h"
#include "provider/parsed.h"

namespace {

using namespace quorbelin;
using provider::parsed::Parsed;

void check_line(const std::string& line) {
  if (utf8::count_chars(line) > provider::parsed::kOneLineMax) fault("summary too long", line);
  if (line.find('\n') != std::string::npos || line.find("  ") != std::string::npos) fault("not one line", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = utf8::make_valid(std::string_view(reinterpret_cast<const char*>(data), size));

  check_line(provider::parsed::one_line(text));
  auto finished = provider::parsed::tool_finished("m", "t", false, text);
  const auto& event = std::get<orchestration::output::events::ToolFinished>(finished.get_if<Parsed::Event>()->event);
  if (event.output) {
    if (event.output->size() > provider::parsed::kToolOutputMax) fault("output over the limit", *event.output);
    if (!utf8::is_valid(*event.output)) fault("output cut inside a character", *event.output);
  }

  auto value = json::parse(text);
  if (!value) return 0;
  check_line(provider::parsed::summarize(*value, "/home/u/p"));
  for (const char* tool : {"Write", "Edit", "MultiEdit"}) provider::parsed::edit_lines(tool, *value);

  if (auto hook = json::from_value<plugins::agent_hooks::AgentHook>(*value)) {
    auto again = json::from_text<plugins::agent_hooks::AgentHook>(json::to_text(*hook));
    if (!again || !(*again == *hook)) fault("hook does not read back", json::to_text(*hook));
  }
  return 0;
}
