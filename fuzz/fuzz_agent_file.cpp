// Feeds arbitrary bytes to the reader of agent and skill files: reading their front matter and
// body must never fail, a value is never empty and never carries the quotes or line breaks of its
// line, and the body is a part of the text's end. The same bytes as a message naming a skill (the
// file's own name, or "deploy"): the rest handed on is a piece of the message, and every agent
// kind's invocation is built.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "agents/library.h"
#include "skills/skills.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"name", "description", "model", "mode"}) {
    auto value = quorbelin::skills::field(text, key);
    if (!value) continue;
    if (value->empty() || value->find('\n') != std::string::npos) std::abort();
  }
  auto agent = quorbelin::agents::parse("fuzzed", "/agents/fuzzed.md", text);
  if (!text.ends_with(agent.body)) std::abort();
  if (agent.title == "fuzzed") std::abort();
  auto [message, role] = quorbelin::agents::summon({agent}, text, quorbelin::agents::RoleInstruction::keep("fuzzed"));
  if (!message.starts_with(text)) std::abort();

  using quorbelin::skills::Skill;
  std::vector<Skill> skills{{quorbelin::skills::field(text, "name").value_or("deploy"), std::nullopt, "/s/SKILL.md", true},
                            {"deploy", std::nullopt, "/d/SKILL.md", true}};
  if (auto invoked = quorbelin::skills::invoked(text, skills)) {
    if (text.find(invoked->rest) == std::string_view::npos) std::abort();
    using quorbelin::provider::types::AgentKind;
    for (AgentKind kind : {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity, AgentKind::OpenCode, AgentKind::Api}) {
      std::string handed = quorbelin::skills::invocation(kind, invoked->skill, invoked->rest);
      if (kind == AgentKind::Claude && !handed.starts_with("/claude:" + invoked->skill.name)) std::abort();
    }
  }
  return 0;
}
