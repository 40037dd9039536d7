#include "provider/claude/parse/tasks.h"

#include <nlohmann/json.hpp>

#include "provider/claude/parse/stream.h"
#include "provider/members.h"
#include "system/time.h"
#include "threads/text.h"

namespace quorbelin::provider::claude::parse::tasks {

namespace events = orchestration::output::events;
using members::is_true;
using members::member;
using members::text_at;
using members::text_or;
using parsed::Parsed;

std::optional<threads::messages::SubAgent> subagent_of(const Json& input) {
  const std::string* kind = text_at(input, "subagent_type");
  if (!kind) return std::nullopt;
  threads::messages::SubAgent agent{*kind, text_or(input, "description"), std::nullopt, std::nullopt};
  if (const std::string* model = text_at(input, "model")) agent.model = *model;
  if (const std::string* prompt = text_at(input, "prompt")) agent.prompt = *prompt;
  return agent;
}

Parsed tool_result(const Json& block, std::string_view message_id) {
  const Json& content = member(block, "content");
  std::string output;
  if (content.is_string())
    output = content.get<std::string>();
  else if (content.is_array())
    output = stream::block_text(content);
  return parsed::tool_finished(message_id, text_or(block, "tool_use_id"), is_true(block, "is_error"), output);
}

std::vector<events::AgentEvent> subagent_events(const Json& line, std::string_view root, std::string_view message_id) {
  std::vector<Parsed> items;
  const Json& content = member(member(line, "message"), "content");
  std::string type = text_or(line, "type");
  if (content.is_array() && type == "user") {
    for (const Json& block : content)
      if (text_or(block, "type") == "tool_result") items.push_back(tool_result(block, message_id));
  } else if (content.is_array() && type == "assistant") {
    for (const Json& block : content) {
      std::string kind = text_or(block, "type");
      if (kind == "thinking") {
        std::string text = text_or(block, "thinking");
        if (threads::text::trim(text).empty()) continue;
        uint64_t now = system::time::now_ms();
        items.push_back({Parsed::Event{events::Thinking{std::string(message_id), std::move(text), now, now}}});
      } else if (kind == "tool_use") {
        // Inside the child chat the call is one of its own top-level calls.
        stream::claude_tool_use(block, root, message_id, std::nullopt, items);
      } else if (kind == "text") {
        std::string text = text_or(block, "text");
        if (!threads::text::trim(text).empty()) items.push_back(parsed::text_delta(message_id, std::move(text)));
      }
    }
  }
  std::vector<events::AgentEvent> out;
  for (Parsed& item : items)
    if (auto* e = std::get_if<Parsed::Event>(&item.value)) out.push_back(std::move(e->event));
  return out;
}

}  // namespace quorbelin::provider::claude::parse::tasks
