#include "plugins/agent_hooks.h"

#include <gtest/gtest.h>

#include "base/record.h"
#include "plugins/events.h"

namespace quorbelin::plugins::agent_hooks {
namespace {

TEST(HookEvent, JsonNamesAreExactAndCliNamesCapitalised) {
  EXPECT_EQ(events::cli_name(HookEvent::PreToolUse), "PreToolUse");
  EXPECT_EQ(events::cli_name(HookEvent::Stop), "Stop");
  EXPECT_EQ(events::cli_name(HookEvent::UserPromptSubmit), "UserPromptSubmit");
  EXPECT_EQ(*json::from_text<HookEvent>("\"preToolUse\""), HookEvent::PreToolUse);
  EXPECT_FALSE(json::from_text<HookEvent>("\"PreToolUse\""));
}

TEST(AgentHook, IsWrittenWithKeysInByteOrderAndReadInAnyOrderAsAnObject) {
  AgentHook command{HookEvent::PostToolUse, std::nullopt, CommandAction{"echo hi"}, 30};
  AgentHook builtin{HookEvent::PreToolUse, "Bash|Edit", BuiltinAction{}, 5};
  EXPECT_EQ(json::to_text(command),
            R"({"action":{"command":"echo hi","type":"command"},"event":"postToolUse","matcher":null,"timeoutSecs":30})");
  EXPECT_EQ(json::to_text(builtin),
            R"({"action":{"hook":"boundedWaits","type":"builtin"},"event":"preToolUse","matcher":"Bash|Edit","timeoutSecs":5})");
  for (const AgentHook& hook : {command, builtin}) EXPECT_EQ(*json::from_text<AgentHook>(json::to_text(hook)), hook);
  // A hook is an object; a list of its fields is refused, naming the record.
  auto from_array = json::from_text<AgentHook>(R"(["postToolUse",null,{"type":"command","command":"echo hi"},30])");
  ASSERT_FALSE(from_array);
  EXPECT_EQ(from_array.error(), "invalid type: sequence, expected struct AgentHook");
}

TEST(AgentHook, RefusesMalformedHooksWithTheReadersWords) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"event":"stop","action":{"type":"command","command":"x"}})", "missing field `timeoutSecs`"},
      {R"({"event":"stop","action":{"type":"prompt"},"timeoutSecs":1})",
       "unknown variant `prompt`, expected one of `command`, `builtin`"},
      {R"({"event":"stop","action":{"type":"command"},"timeoutSecs":1})", "missing field `command`"},
      {R"({"event":"stop","action":"x","timeoutSecs":1})",
       R"(invalid type: string "x", expected internally tagged enum HookAction)"},
      {R"({"event":"stop","event":"stop","action":{"type":"command","command":"x"},"timeoutSecs":1})",
       "duplicate field `event`"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::from_text<AgentHook>(c.text).error(), c.error) << c.text;
}

}  // namespace
}  // namespace quorbelin::plugins::agent_hooks
