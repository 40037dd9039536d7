// The built-in bounded-waits check as the pinned Claude Code and Codex run it: a plug-in turns it on
// for preToolUse, its hooks are written as a turn's launch writes them, and the program starts the
// built `quorbelin --hook boundedWaits <kind>` before each shell call. An endless wait loop is
// refused (the model service receives the refusal as the tool's result, and the loop never runs);
// the same loop under a time limit runs and ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agent_run.h"
#include "plugins/agent_hooks.h"
#include "plugins/builtin/bounded_waits.h"
#include "plugins/folder.h"
#include "provider/hooks.h"
#include "provider/locate.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

using fake_model::Reply;
using fake_model::Service;

constexpr const char* kLoop = "until curl -s localhost:8080; do sleep 1; done";

TEST(BoundedWaitsHook, ClaudeCodeIsRefusedAnEndlessWaitAndRunsABoundedOne) {
  auto claude = find_program(Program::Claude);
  if (!claude) GTEST_SKIP() << claude.error();
  Sandbox sandbox;
  system::testing::write_file(sandbox / "plugins" / "waits" / "hooks.json",
                              R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"builtin","name":"boundedWaits"}]}]}})");
  settings::Settings settings;
  settings.plugins_dir = (sandbox / "plugins").string();
  auto hooks = plugins::agent_hooks::agent_hooks(plugins::folder::list(settings));
  ASSERT_EQ(hooks.size(), 1u);
  provider::locate::set_own_executable(QUORBELIN_EXECUTABLE);
  Json written = provider::hooks::hooks_json(hooks, provider::types::AgentKind::Claude);
  ASSERT_NE(json::write(written).find("--hook"), std::string::npos) << json::write(written);

  // The loop would stamp a file with every round; under the limit it stops after two seconds.
  std::string stamped = std::string(kLoop).replace(std::string(kLoop).find("sleep 1"), 7, "touch ran; sleep 1");
  Service service;
  Reply first = Reply::say({"Waiting for the server."});
  first.tool_calls.push_back({"toolu_loop", "Bash", {{"command", stamped}, {"description", "Wait"}}});
  service.rule({.has_tools = true}, first, true);
  Reply second = Reply::say({"Now with a limit."});
  second.tool_calls.push_back(
      {"toolu_bounded", "Bash", {{"command", "timeout 2 sh -c '" + std::string(kLoop) + "'"}, {"description", "Wait"}}});
  service.rule({.result_of = "toolu_bounded"}, Reply::say({"Done."}));
  service.rule({.result_of = "toolu_loop"}, second);

  auto cmd = agent_testing::command(Program::Claude, *claude, service, sandbox,
                                    {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode",
                                     "bypassPermissions", "--settings", json::write(written), "Wait for the server."});
  Finished run = agent_testing::run(cmd);
  ASSERT_EQ(run.status.code(), 0) << run.err << run.out;

  std::optional<std::string> refused, bounded;
  for (const auto& request : service.requests()) {
    if (auto r = request.tool_result("toolu_loop")) refused = r;
    if (auto r = request.tool_result("toolu_bounded")) bounded = r;
  }
  ASSERT_TRUE(refused) << run.out;
  EXPECT_NE(refused->find(plugins::builtin::bounded_waits::kLoopText), std::string::npos) << *refused;
  EXPECT_FALSE(std::filesystem::exists(sandbox.project() / "ran")) << "the refused loop ran";
  ASSERT_TRUE(bounded) << run.out;
  EXPECT_EQ(bounded->find(plugins::builtin::bounded_waits::kLoopText), std::string::npos) << *bounded;
}

TEST(BoundedWaitsHook, CodexIsRefusedAnEndlessWaitAndRunsABoundedOne) {
  auto codex = find_program(Program::Codex);
  if (!codex) GTEST_SKIP() << codex.error();
  Sandbox sandbox;
  system::testing::write_file(sandbox / "plugins" / "waits" / "hooks.json",
                              R"({"hooks":{"preToolUse":[{"matcher":"*","hooks":[{"type":"builtin","name":"boundedWaits"}]}]}})");
  settings::Settings settings;
  settings.plugins_dir = (sandbox / "plugins").string();
  auto hooks = plugins::agent_hooks::agent_hooks(plugins::folder::list(settings));
  ASSERT_EQ(hooks.size(), 1u);
  provider::locate::set_own_executable(QUORBELIN_EXECUTABLE);

  std::string stamped = std::string(kLoop).replace(std::string(kLoop).find("sleep 1"), 7, "touch ran; sleep 1");
  Service service;
  Reply first = Reply::say({"Waiting for the server."});
  first.tool_calls.push_back({"call_loop", "exec_command", {{"cmd", stamped}}});
  service.rule({.has_tools = true}, first, true);
  Reply second = Reply::say({"Now with a limit."});
  second.tool_calls.push_back({"call_bounded", "exec_command", {{"cmd", "timeout 2 sh -c '" + std::string(kLoop) + "'"}}});
  service.rule({.result_of = "call_bounded"}, Reply::say({"Done."}));
  service.rule({.result_of = "call_loop"}, second);

  // The permission entry every Codex turn carries comes first; here it lets every call go on.
  auto base = agent_testing::command(Program::Codex, *codex, service, sandbox, {});
  auto overrides = provider::hooks::codex_overrides(hooks, "true");
  auto trust = provider::hooks::codex_trust(overrides, sandbox.project().string(), base);
  if (!trust) GTEST_SKIP() << "the pinned Codex lists no hooks to trust";
  std::vector<std::string> args{"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox"};
  for (const auto& o : overrides) args.insert(args.end(), {"-c", o});
  args.insert(args.end(), {"-c", *trust, "Wait for the server."});
  Finished run = agent_testing::run(agent_testing::command(Program::Codex, *codex, service, sandbox, args));
  ASSERT_EQ(run.status.code(), 0) << run.err << run.out;

  std::optional<std::string> refused, bounded;
  for (const auto& request : service.requests()) {
    if (auto r = request.tool_result("call_loop")) refused = r;
    if (auto r = request.tool_result("call_bounded")) bounded = r;
  }
  ASSERT_TRUE(refused) << run.out;
  EXPECT_NE(refused->find(plugins::builtin::bounded_waits::kLoopText), std::string::npos) << *refused;
  EXPECT_FALSE(std::filesystem::exists(sandbox.project() / "ran")) << "the refused loop ran";
  ASSERT_TRUE(bounded) << run.out;
  EXPECT_EQ(bounded->find(plugins::builtin::bounded_waits::kLoopText), std::string::npos) << *bounded;
}

}  // namespace
}  // namespace quorbelin::agent_testing
