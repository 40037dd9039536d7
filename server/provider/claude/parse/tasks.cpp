#include "provider/claude/parse/tasks.h"

#include <nlohmann/json.hpp>

namespace quorbelin::provider::claude::parse::tasks {

// STAND-IN body: see the header.
std::vector<orchestration::output::events::AgentEvent> subagent_events(const Json& line, std::string_view,
                                                                        std::string_view message_id) {
  std::vector<orchestration::output::events::AgentEvent> out;
  if (!line.is_object() || line.value("type", Json()) != "assistant") return out;
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return out;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return out;
  for (const auto& block : *content) {
    if (!block.is_object() || block.value("type", Json()) != "text") continue;
    auto text = block.find("text");
    if (text != block.end() && text->is_string())
      out.push_back(orchestration::output::events::TextDelta{std::string(message_id), text->get<std::string>()});
  }
  return out;
}

}  // namespace quorbelin::provider::claude::parse::tasks
