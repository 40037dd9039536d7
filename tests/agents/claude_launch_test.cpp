// The pinned real Claude Code with what its launch gives it: the program information the settings
// screens read from it, and a turn against the fake model service whose Bash tool sees both a
// variable of the shell environment file and a credential handed over in its environment, and
// whose model service receives the system prompt from its file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agent_run.h"
#include "provider/agent_paths/agent_paths.h"
#include "provider/claude/cli.h"
#include "provider/claude/config.h"
#include "provider/claude/launch/launch.h"
#include "system/fs.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

using fake_model::Reply;
using fake_model::Service;
namespace claude = provider::claude;

// This process's home is the sandbox's, so that probes of the program keep to it.
struct ClaudeHost {
  std::filesystem::path program;
  Sandbox sandbox;
  system::testing::SavedEnv saved{"HOME", "CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "IS_SANDBOX",
                                  "DISABLE_AUTOUPDATER", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"};
  explicit ClaudeHost(std::filesystem::path path) : program(std::move(path)) {
    ::setenv("HOME", sandbox.home().c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("ANTHROPIC_MODEL");
    ::setenv("DISABLE_AUTOUPDATER", "1", 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    provider::set_agent_paths({{provider::types::AgentKind::Claude, program.string()}});
  }
  ~ClaudeHost() { provider::set_agent_paths({}); }
};

#define FIND_OR_SKIP(var)                    \
  auto var = find_program(Program::Claude);  \
  if (!var) GTEST_SKIP() << var.error();

TEST(ClaudeLaunch, ProgramInformationComesFromTheRealProgram) {
  FIND_OR_SKIP(path);
  ClaudeHost host(*path);
  auto info = claude::cli::info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->version, "2.1.346 (Claude Code)");
  EXPECT_EQ(info->path, path->string());

  provider::types::AgentStatus status;
  claude::config::auth(status);
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.detail, "Not signed in — run `claude` to log in");
  ::setenv("ANTHROPIC_API_KEY", "fake-key-for-tests", 1);
  claude::config::auth(status);
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.detail, "Signed in with api_key");

  auto mcp = claude::cli::command(provider::cli_info::Info::Mcp);
  ASSERT_TRUE(mcp) << mcp.error();
  EXPECT_NE(mcp->find("No MCP servers configured"), std::string::npos) << *mcp;
}

TEST(ClaudeLaunch, ShellEnvironmentAndCredentialsReachTheBashToolAndThePromptFileTheModel) {
  FIND_OR_SKIP(path);
  ClaudeHost host(*path);
  Service service;
  Reply first = Reply::say({"Checking."});
  first.tool_calls.push_back(
      {"toolu_env", "Bash", {{"command", "printf '%s|%s' \"$QB_FROM_FILE\" \"$GITHUB_TOKEN\""}, {"description", "Show"}}});
  service.rule({.has_tools = true, .contains = "Show the variables"}, first, true);
  service.rule({.result_of = "toolu_env"}, Reply::say({"Shown."}));

  // The login environment as the launch splits it: the token stays out of the file.
  std::string token = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";
  auto split = claude::launch::split_login_env({{"QB_FROM_FILE", "it's $here"}, {"GITHUB_TOKEN", token}});
  ASSERT_EQ(split.secrets.size(), 1u);
  auto env_file = claude::launch::write_shell_env(split.file_text, host.sandbox / "cache" / "shell-env.sh");
  ASSERT_TRUE(env_file);
  EXPECT_EQ(system::testing::read_file(*env_file).find(token), std::string::npos);
  std::string prompt = "Always end with the word PINEAPPLE-7.";
  ASSERT_TRUE(system::fs::write_private(host.sandbox / "cache" / "prompt.md", prompt));

  auto cmd = command(Program::Claude, *path, service, host.sandbox,
                     {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "bypassPermissions",
                      "--append-system-prompt-file", (host.sandbox / "cache" / "prompt.md").string(),
                      "Show the variables."});
  cmd.set_env("CLAUDE_ENV_FILE", env_file->string());
  for (const auto& [name, value] : split.secrets) cmd.set_env(name, value);
  Finished run = agent_testing::run(cmd);
  ASSERT_EQ(run.status.code(), 0) << run.err << run.out;

  std::optional<std::string> result;
  bool prompt_seen = false;
  for (const auto& request : service.requests()) {
    if (auto r = request.tool_result("toolu_env")) result = r;
    if (json::write(request.body).find(prompt) != std::string::npos) prompt_seen = true;
  }
  ASSERT_TRUE(result) << run.out;
  // Claude Code appends its own reminders to a tool's output.
  EXPECT_TRUE(result->starts_with("it's $here|" + token + "\n") || *result == "it's $here|" + token) << *result;
  EXPECT_TRUE(prompt_seen) << "the appended system prompt did not reach the model service";
}

}  // namespace
}  // namespace quorbelin::agent_testing
