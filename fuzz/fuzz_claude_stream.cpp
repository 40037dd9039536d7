// Feeds arbitrary text, as one output line of Claude Code, to its stream parser, to the subagent
// events of a child chat and to the turn's task list, and its text to the reader of goal answers.
// Nothing may crash; a line of a subagent never ends, fails or re-keys the main reply; the reply's
// end comes last; every line written back to the agent is one JSON object; summaries stay on one
// line and kept tool output within its byte limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_events.h"
#include "provider/claude/parse/goal.h"
#include "provider/claude/parse/stream.h"
#include "provider/claude/parse/tasks.h"
#include "provider/claude/parse/todos.h"

namespace {

using namespace quorbelin;
using provider::parsed::Parsed;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)provider::claude::parse::goal::goal_from_command(text);
  auto line = json::parse(text);
  if (!line) return 0;
  bool subagent = line->is_object() && line->contains("parent_tool_use_id") && (*line)["parent_tool_use_id"].is_string();
  auto items = provider::claude::parse::stream::parse(*line, "/work/project", "m");
  for (size_t i = 0; i < items.size(); ++i) {
    const Parsed& item = items[i];
    if (item.get_if<Parsed::ReplyEnded>() && i + 1 != items.size()) fault("items after the reply's end", "");
    if (subagent && (item.get_if<Parsed::ReplyEnded>() || item.get_if<Parsed::Failed>() ||
                     item.get_if<Parsed::SessionId>() || item.get_if<Parsed::SessionLost>() ||
                     item.get_if<Parsed::BlockStarted>() || item.get_if<Parsed::BlocksAbandoned>()))
      fault("a subagent's line touched the main reply", text);
    if (auto* reply = item.get_if<Parsed::Reply>()) {
      auto back = json::parse(reply->line);
      if (!back || !back->is_object()) fault("reply line is no JSON object", reply->line);
    } else if (auto* e = item.get_if<Parsed::Event>()) {
      check_event(e->event);
    }
  }
  for (const auto& event : provider::claude::parse::tasks::subagent_events(*line, "/work/project", "c")) check_event(event);
  provider::claude::parse::todos::TaskList list;
  (void)list.read(*line);
  (void)list.read(*line);
  return 0;
}
