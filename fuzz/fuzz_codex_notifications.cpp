// Feeds arbitrary text, as one output line of the Codex app server, to its parser (for a resumed
// turn that knows one file change, and for a fresh one), to the events of a subagent's thread, and
// to the shell word splitter. Nothing may crash; every line written back to Codex is one JSON
// object, and so is the answer to every request it asks; the reply's end comes last; summaries
// stay on one line and kept tool output within its byte limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_events.h"
#include "provider/codex/input.h"
#include "provider/codex/items.h"
#include "provider/codex/parse.h"

namespace {

using namespace quorbelin;
using provider::parsed::Parsed;
namespace events = orchestration::output::events;

// An MCP call's summary names its server and tool whole, so it is not held to the one-line length.
void check_codex_event(const events::AgentEvent& event) {
  if (auto* started = std::get_if<events::ToolStarted>(&event); started && started->tool.name == "MCP") return;
  check_event(event);
}

void check_json_object(std::string_view line) {
  auto back = json::parse(line);
  if (!back || !back->is_object()) fault("line is no JSON object", line);
}

void check(const std::vector<Parsed>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    const Parsed& item = items[i];
    if (item.get_if<Parsed::ReplyEnded>() && i + 1 != items.size()) fault("items after the reply's end", "");
    if (auto* reply = item.get_if<Parsed::Reply>()) {
      check_json_object(reply->line);
    } else if (auto* request = item.get_if<Parsed::ApprovalRequest>()) {
      check_json_object(provider::codex::input::approval_reply(request->reply_context, true, {{"q", {"a"}}}));
      check_json_object(provider::codex::input::approval_reply(request->reply_context, false, {}));
    } else if (auto* e = item.get_if<Parsed::Event>()) {
      check_codex_event(e->event);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)provider::codex::items::shell_words(text);
  auto line = json::parse(text);
  if (!line) return 0;
  static const std::map<std::string, std::vector<std::string>, std::less<>> changes{{"call_1", {"/work/project/a"}}};
  static const std::vector<agents::Agent> agents{{.name = "code-reviewer"}};
  provider::spec::TurnSpec resumed{.session = "thr", .root = "/work/project", .prompt = "/goal ship",
                                   .agents = agents, .file_changes = &changes};
  provider::spec::TurnSpec fresh{.root = "/work/project", .prompt = "hello"};
  check(provider::codex::parse::parse(*line, resumed, "m"));
  check(provider::codex::parse::parse(*line, fresh, "m"));
  for (const auto& event : provider::codex::parse::subagent_events(*line, fresh, "c")) check_codex_event(event);
  return 0;
}
