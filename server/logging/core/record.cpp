#include "logging/core/record.h"

namespace quorbelin::logging {

std::string_view level_name(LogLevel level) {
  return json::json_name(level);
}

std::string_view agent_file(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude: return "agent-claude.log";
    case AgentKind::Codex: return "agent-codex.log";
    case AgentKind::Antigravity: return "agent-antigravity.log";
    case AgentKind::OpenCode: return "agent-opencode.log";
    case AgentKind::Api: return "agent-api.log";
  }
  return "agents.log";
}

Source Source::agent(AgentKind kind, uint32_t pid, std::string thread, std::optional<std::string> message) {
  return Source{std::move(thread), std::move(message), pid, kind};
}

Source Source::chat(std::string thread) {
  return Source{std::move(thread), {}, {}, {}};
}

Source Source::chat(std::string thread, std::optional<std::string> message) {
  return Source{std::move(thread), std::move(message), {}, {}};
}

}  // namespace quorbelin::logging
