/*
 * Checks, through this header, how agent kinds are spelled in JSON and how a slash command is read
 * and written, down to the exact error messages.
 */
#include "provider/types.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace quorbelin::provider::types {
namespace {

TEST(AgentKind, ReadsTheSixSpellingsAndWritesFive) {
  EXPECT_EQ(*json::from_text<AgentKind>("\"gemini\""), AgentKind::Antigravity);
  EXPECT_EQ(json::to_text(AgentKind::Antigravity), "\"antigravity\"");
  EXPECT_EQ(json::to_text(AgentKind::OpenCode), "\"opencode\"");
  EXPECT_EQ(json::display_name(AgentKind::OpenCode), "OpenCode");
  // Case counts: the capital letter alone makes this an unknown spelling.
  EXPECT_EQ(json::from_text<AgentKind>("\"Claude\"").error(),
            "unknown variant `Claude`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`");
  // As the key of a map, the same spellings.
  auto paths = json::from_text<std::map<AgentKind, std::string>>(R"({"gemini":"/a","api":"/b"})");
  ASSERT_TRUE(paths);
  // The old key is written back under the new spelling, and the map sorts its keys, so the output
  // need not follow the input's order.
  EXPECT_EQ(json::to_text(*paths), R"({"antigravity":"/a","api":"/b"})");
}

TEST(ProviderSlashCommand, DescriptionIsWrittenAsNullWhenAbsent) {
  auto c = json::from_text<ProviderSlashCommand>(R"({"name":"review"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(json::to_text(*c), R"({"name":"review","description":null})");
  EXPECT_EQ(json::from_text<ProviderSlashCommand>("{}").error(), "missing field `name`");
}

}  // namespace
}  // namespace quorbelin::provider::types
