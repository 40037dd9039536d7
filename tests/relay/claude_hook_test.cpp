// The pinned agent programs with the hooks a turn's launch gives them. Claude Code runs the
// permission-hook helper before a Bash call: the relay judges the call with a deny rule, Claude
// Code is refused, the model service receives the refusal as the tool's result, and the command
// never runs. Codex lists the permission hook of its "-c" overrides, so that it can be trusted.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/agent_run.h"
#include "permissions/decide.h"
#include "permissions/hook/hook.h"
#include "provider/claude/launch/launch.h"
#include "provider/hooks.h"
#include "provider/mcp/relay.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

using fake_model::Reply;
using fake_model::Service;
namespace relay = provider::mcp::relay;
namespace stdfs = std::filesystem;

// The relay and its handler live in this test process, while Claude Code and the helper it starts
// are processes of their own; the hook variable set on the command is what joins them. The outcome
// is proved twice, by the text the model service received and by the file still being there.
TEST(ClaudeHook, DenyRuleStopsABashCallThroughTheRealHelper) {
  auto claude = find_program(Program::Claude);
  if (!claude) GTEST_SKIP() << claude.error();
  Sandbox sandbox;
  std::ofstream(sandbox.project() / "x") << "keep me";
  relay::start(sandbox / "state");
  // A helper that meets no relay refuses with a fixed text, so a slow start left unnoticed here
  // would show up far below as a wrong refusal.
  ASSERT_TRUE(relay::wait_ready(system::testing::kStuck)) << "the relay never got ready";
  relay::set_hook_handler([](const Json& request) -> Json {
    permissions::types::PermissionSettings settings;
    settings.everywhere.rules.push_back(
        {"r1", permissions::types::PermissionKind::Command, "rm -rf", permissions::types::Effect::Deny});
    // The kind is fixed instead of read from the request, which holds as long as the hook entry
    // below matches Bash alone. A request without resources is judged on an empty list.
    auto target = permissions::decide::Target::of_json(permissions::types::PermissionKind::Command,
                                                       request.value("resources", Json::array()));
    auto verdict = permissions::decide::answer(settings, std::nullopt, request.value("root", ""), target, {});
    // A string under "deny" refuses the call with that text and null lets it go on, so a verdict
    // that decides nothing goes on as well.
    if (verdict.decided() && !verdict.decided()->allowed) return Json{{"deny", "Blocked by the rule rm -rf"}};
    return Json{{"deny", nullptr}};
  });
  // The returned object owns the turn's token and must live until the agent has finished; once a
  // token is gone, the relay refuses the variable made with it.
  auto hook = permissions::hook::env(provider::types::AgentKind::Claude, "t1", sandbox.project().string());
  ASSERT_EQ(hook.vars.size(), 1u);

  Service service;
  // The id toolu_rm ties the script together: the request that offers tools is answered with this
  // call, the one that brings its result gets the closing words.
  service.rule({.result_of = "toolu_rm"}, Reply::say({"Understood."}));
  Reply first = Reply::say({"Removing it."});
  first.tool_calls.push_back({"toolu_rm", "Bash", {{"command", "rm -rf x"}, {"description", "Remove x"}}});
  service.rule({.has_tools = true}, first, true);

  std::string command = provider::hooks::quorbelin_command_for(
      QUORBELIN_EXECUTABLE, provider::types::AgentKind::Claude, {"--permission-hook", "claude"});
  // Claude Code counts a hook's timeout in seconds, so 86400 gives the helper a whole day for an
  // answer.
  Json settings{
      {"hooks",
       {{"PreToolUse",
         Json::array({Json{
             {"hooks", Json::array({Json{{"command", command}, {"timeout", 86400}, {"type", "command"}}})},
             {"matcher", "Bash"}}})}}}};
  auto cmd = agent_testing::command(Program::Claude, *claude, service, sandbox,
                                    {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode",
                                     "bypassPermissions", "--settings", json::write(settings), "Remove x."});
  // Set on the agent, the variable is inherited by the helper it starts; without it the helper
  // would refuse with its own text and the rule would not be reached.
  cmd.set_env(hook.vars[0].first, hook.vars[0].second);
  Finished run = agent_testing::run(cmd);
  ASSERT_EQ(run.status.code(), 0) << run.err << run.out;

  std::optional<std::string> result;
  for (const auto& request : service.requests())
    if (auto r = request.tool_result("toolu_rm")) result = r;
  ASSERT_TRUE(result) << run.out;
  EXPECT_NE(result->find("Blocked by the rule rm -rf"), std::string::npos) << *result;
  EXPECT_TRUE(stdfs::exists(sandbox.project() / "x"));
}

TEST(ClaudeHook, AnMcpCallWithADeepArgumentIsRefusedWhenTheRelayRefusesEverything) {
  // JSON allows any depth, and the engine's own reader stops at 128 levels: the hook must still
  // read the call and ask, not let it go unchecked.
  auto claude = find_program(Program::Claude);
  if (!claude) GTEST_SKIP() << claude.error();
  Sandbox sandbox;
  relay::start(sandbox / "state");
  ASSERT_TRUE(relay::wait_ready(std::chrono::seconds(10)));
  // Static, so the lambdas need no capture, and atomic because they are called while this thread
  // waits for the agent. Counting both shows where the call stopped: 1 question asked and 0 tools
  // run.
  static std::atomic<int> asked{0}, ran{0};
  relay::set_hook_handler([](const Json&) -> Json {
    asked++;
    return Json{{"deny", "The test relay refuses every call"}};
  });
  relay::set_tool_handler([](std::string_view, std::string_view, const Json&,
                             const std::function<bool()>&) -> Result<std::string> {
    ran++;
    return std::string("The tool ran");
  });
  auto hook = permissions::hook::env(provider::types::AgentKind::Claude, "t1", sandbox.project().string());
  ASSERT_EQ(hook.vars.size(), 1u);
  auto relay_file = hook.token->relay_file();
  ASSERT_TRUE(relay_file);

  Json deep = 1;
  // Each round puts one more array around the value, so the 1 ends up 200 arrays deep, well past
  // the 128 levels.
  for (int i = 0; i < 200; ++i) deep = Json::array({std::move(deep)});
  Service service;
  Reply first = Reply::say({"Asking."});
  // Claude Code names MCP tools mcp__server__tool, so the middle part must equal the server's key
  // in the configuration below.
  first.tool_calls.push_back(
      {"toolu_deep", "mcp__quorbelin__request_secret", {{"deep", deep}, {"label", "Key"}, {"reason", "Testing"}}});
  service.rule({.has_tools = true}, first, true);

  Json servers{{"mcpServers",
                {{"quorbelin",
                  {{"args", {"--mcp-proxy", relay_file->string(), "quorbelin", "t1"}},
                   {"command", QUORBELIN_EXECUTABLE},
                   {"type", "stdio"}}}}}};
  std::string command = provider::hooks::quorbelin_command_for(
      QUORBELIN_EXECUTABLE, provider::types::AgentKind::Claude, {"--permission-hook", "claude"});
  // The prompt follows "--" because --mcp-config takes a list of values and would swallow it. With
  // --strict-mcp-config no servers from the user's own configuration join in.
  auto cmd = agent_testing::command(
      Program::Claude, *claude, service, sandbox,
      {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "bypassPermissions", "--settings",
       provider::claude::launch::permission_settings(command), "--strict-mcp-config", "--mcp-config",
       json::write(servers), "--", "Ask for the key."});
  cmd.set_env(hook.vars[0].first, hook.vars[0].second);
  Finished run = agent_testing::run(cmd);
  ASSERT_EQ(run.status.code(), 0) << run.err << run.out;

  // The call's result as Claude Code reports it: the model service's next request holds the deep
  // arguments too, deeper than the service's own reader goes.
  std::optional<std::string> result;
  for (const Json& line : run.json_lines())
    if (line.value("type", "") == "user")
      for (const Json& part : line.value("message", Json::object()).value("content", Json::array()))
        if (part.value("tool_use_id", "") == "toolu_deep") result = json::write(part);
  ASSERT_TRUE(result) << run.out;
  EXPECT_NE(result->find("The test relay refuses every call"), std::string::npos) << *result;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ran, 0) << "the tool ran unchecked";
}

TEST(CodexHook, PinnedCodexListsThePermissionHookOfItsOverrides) {
  auto codex = find_program(Program::Codex);
  if (!codex) GTEST_SKIP() << codex.error();
  Service service;
  Sandbox sandbox;
  auto cmd = agent_testing::command(Program::Codex, *codex, service, sandbox, {});
  std::string permission = provider::hooks::quorbelin_command_for(
      QUORBELIN_EXECUTABLE, provider::types::AgentKind::Codex, {"--permission-hook", "codex"});
  auto overrides = provider::hooks::codex_overrides({}, permission);
  auto trust = provider::hooks::codex_trust(overrides, sandbox.project().string(), cmd);
  if (!trust) {
    // Tell a Codex without the listing apart from a fault of ours: ask it directly.
    auto direct = cmd;
    direct.arg("app-server");
    for (const auto& o : overrides) direct.append({"-c", o});
    // The app-server takes one JSON message per line and wants the initialize exchange before
    // other requests. The answer to the listing is recognised by its id 2.
    auto out = system::process::run(
        direct, {.input = std::string(
                     R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"t","version":"1"}}})"
                     "\n"
                     R"({"method":"initialized"})"
                     "\n"
                     R"({"id":2,"method":"hooks/list","params":{"cwds":["/"]}})"
                     "\n"),
                 .timeout = std::chrono::seconds(30)});
    // An answer to request 2 together with an error skips the test; no answer, or one without an
    // error, fails it with the whole output.
    if (out && out->out.find(R"("id":2)") != std::string::npos &&
        out->out.find(R"("error")") != std::string::npos)
      GTEST_SKIP() << "the pinned Codex does not answer hooks/list: " << out->out;
    FAIL() << "Codex listed none of Quorbelin's hooks: " << (out ? out->out : out.error().message);
  }
  EXPECT_TRUE(trust->starts_with("hooks.state={")) << *trust;
  EXPECT_NE(trust->find("trusted_hash="), std::string::npos) << *trust;
}

}  // namespace
}  // namespace quorbelin::agent_testing
