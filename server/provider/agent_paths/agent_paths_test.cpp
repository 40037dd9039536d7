/*
 * Checks the process-wide path list through its two functions, including that a second call
 * forgets what the first one set.
 */
#include "provider/agent_paths/agent_paths.h"

#include <gtest/gtest.h>

namespace quorbelin::provider {
namespace {

TEST(AgentPaths, KeepsTrimmedPathsDropsBlankOnesAndReplacesTheWholeList) {
  set_agent_paths({{AgentKind::Claude, "  /opt/claude/bin/claude\t"},
                   {AgentKind::Codex, " \n "},
                   {AgentKind::Api, ""},
                   {AgentKind::OpenCode, "opencode"}});
  EXPECT_EQ(agent_path(AgentKind::Claude), "/opt/claude/bin/claude");
  EXPECT_EQ(agent_path(AgentKind::OpenCode), "opencode");
  EXPECT_EQ(agent_path(AgentKind::Codex), std::nullopt);
  EXPECT_EQ(agent_path(AgentKind::Api), std::nullopt);
  EXPECT_EQ(agent_path(AgentKind::Antigravity), std::nullopt);

  set_agent_paths({{AgentKind::Codex, "/usr/bin/codex"}});
  EXPECT_EQ(agent_path(AgentKind::Claude), std::nullopt);
  EXPECT_EQ(agent_path(AgentKind::Codex), "/usr/bin/codex");
}

}  // namespace
}  // namespace quorbelin::provider
