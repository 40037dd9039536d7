/*
 * Checks program lookup, command building and shell choice against a fake host whose home, search
 * and scratch folders are filled by the tests. A test puts program files in place, asks, then adds
 * or removes files and asks again, which works because lookups read the file system anew. The
 * expectations within a test therefore depend on the order of its steps: files left by an earlier
 * step still take part in later searches.
 */
#include "provider/locate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/claude/cli.h"
#include "provider/opencode/config.h"
#include "provider/testing.h"
#include "system/environment.h"
#include "system/shells.h"

namespace quorbelin::provider::locate {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeHost;

// None when the command makes no change to PATH, so the Optional matchers report a mismatch rather
// than reading through an empty result.
std::optional<std::string> path_of(const system::process::Command& command) {
  auto change = command.env_change("PATH");
  if (!change) return std::nullopt;
  return *change;
}

TEST(Locate, AConfiguredPathThatNamesNoFileIsNeverReplacedByASearch) {
  FakeHost host;
  // This file would be found if a search ran, so the failure below proves that the configured path
  // alone was considered.
  host.program(host.search / "codex");
  set_agent_paths({{AgentKind::Codex, (host.dir / "nowhere" / "codex").string()}});
  auto command = agent_command(AgentKind::Codex);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), "Codex is not installed");
  EXPECT_EQ(codex_binary(), std::nullopt);

  set_agent_paths({{AgentKind::Codex, "   "}});  // blank counts as not configured
  EXPECT_EQ(codex_binary(), host.search / "codex");

  auto configured = host.program(host.dir / "mine" / "codex");
  set_agent_paths({{AgentKind::Codex, configured.string()}});
  command = agent_command(AgentKind::Codex);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, configured.string());
  EXPECT_THAT(path_of(*command), ::testing::Optional((host.dir / "mine").string() + ":" + host.search.string() + ":/usr/bin:/bin"));

  // No file for these three has been placed, so each lookup runs dry and gives the message of its
  // kind.
  for (auto [kind, message] : {std::pair{AgentKind::Claude, "Claude Code is not installed"},
                               {AgentKind::Antigravity, "Antigravity CLI is not installed"},
                               {AgentKind::OpenCode, "OpenCode CLI is not installed"}})
    EXPECT_EQ(agent_command(kind).error(), message);
}

TEST(Locate, TheFallbackFoldersComeInTheirOrderAndEachIsSearched) {
  FakeHost host;
  stdfs::path appdata = host.dir / "appdata", local = host.dir / "local";
  ::setenv("APPDATA", appdata.c_str(), 1);
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  stdfs::path codex_bin = local / "OpenAI/Codex/bin";
  stdfs::create_directories(codex_bin / "old");
  stdfs::create_directories(codex_bin / "new");
  auto now = stdfs::file_time_type::clock::now();
  // The times are set by hand, an hour apart, because folders made in quick succession could carry
  // the same time and then keep the order the directory was read in.
  stdfs::last_write_time(codex_bin / "old", now - std::chrono::hours(2));
  stdfs::last_write_time(codex_bin / "new", now - std::chrono::hours(1));
  stdfs::path nvm = host.home / ".nvm/versions/node";
  // The versions are created in neither order; by bytes 1 comes before 2 and 2 before 9, which
  // gives 18.20.4, 20.11.0, 9.0.0.
  for (const char* version : {"9.0.0", "20.11.0", "18.20.4"}) stdfs::create_directories(nvm / version / "bin");

  EXPECT_THAT(fallback_dirs(),
              ::testing::ElementsAre(host.home / ".local/bin", host.home / ".cargo/bin", host.home / ".bun/bin",
                                     "/usr/local/bin", "/opt/homebrew/bin", appdata / "npm", codex_bin / "new",
                                     codex_bin / "old", nvm / "18.20.4/bin", nvm / "20.11.0/bin", nvm / "9.0.0/bin"))
      << "nvm folders in byte order, not version order; the newer Codex folder first";

  // A program in any one of the folders (the writable ones) is found there.
  for (const stdfs::path& folder : {host.home / ".local/bin", host.home / ".cargo/bin", host.home / ".bun/bin",
                                    appdata / "npm", codex_bin / "old", nvm / "9.0.0/bin"}) {
    host.program(folder / "qb-fake-tool");
    EXPECT_EQ(find_binary("qb-fake-tool"), folder / "qb-fake-tool");
    // Without the removal the copy in .local/bin would go on winning, and the later folders would
    // not be put to the test.
    stdfs::remove(folder / "qb-fake-tool");
  }
  // Several at once: the first in the list wins; the search path beats them all.
  host.program(nvm / "9.0.0/bin/claude");
  host.program(nvm / "20.11.0/bin/claude");
  host.program(nvm / "18.20.4/bin/claude");
  EXPECT_EQ(claude::cli::binary(), nvm / "18.20.4/bin/claude");
  host.program(codex_bin / "old/codex");
  host.program(codex_bin / "new/codex");
  EXPECT_EQ(codex_binary(), codex_bin / "new/codex");
  // Both Codex folders still hold a codex here, so the new file wins by its place in the order,
  // not for want of others.
  host.program(host.search / "codex");
  EXPECT_EQ(codex_binary(), host.search / "codex");
  EXPECT_EQ(find_binary("qb-nowhere"), std::nullopt);
}

TEST(Locate, AProgramOnlyInAFallbackFolderRunsWithThatFolderFirstOnPath) {
  FakeHost host;
  auto claude = host.program(host.home / ".local/bin/claude");
  auto command = agent_command(AgentKind::Claude);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, claude.string());
  EXPECT_THAT(path_of(*command), ::testing::Optional(::testing::StartsWith((host.home / ".local/bin:").string())));

  // OpenCode's own installer folder is its instance's last resort.
  EXPECT_EQ(opencode::config::opencode_bin(), std::nullopt);
  auto opencode = host.program(host.home / ".opencode/bin/opencode");
  EXPECT_EQ(opencode::config::opencode_bin(), opencode);
  EXPECT_EQ(agent_command(AgentKind::OpenCode)->program, opencode.string());
  // The same installed file serves both calls; just the major version, 1 or 2, decides whether it
  // or the bridge is started.
  auto turn = turn_command(AgentKind::OpenCode, 1);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->program, opencode.string()) << "major version 1 runs the program itself";
  auto bridge = turn_command(AgentKind::OpenCode, 2);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->program, own_executable()->string()) << "the turn's version 2 runs the bridge";
}

TEST(Locate, TheBuiltInAgentRunsThisProgramWithTheLoginEnvironment) {
  FakeHost host;
  ::unsetenv("QUORBELIN_LOGIN_ENV");  // capture the real login shell's environment
  auto self = own_executable();
  ASSERT_TRUE(self) << self.error();
  auto command = turn_command(AgentKind::Api, 1);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, self->string());
  auto login = system::environment::login_env();
  // An ASSERT, since the indexed reads below would run past the end of a shorter list; the 2
  // stands for PATH and QUORBELIN_LOGIN_ENV.
  ASSERT_GE(command->env_changes.size(), login->size() + 2);
  for (size_t i = 0; i < login->size(); ++i) {
    EXPECT_EQ(command->env_changes[i].name, (*login)[i].first);
    EXPECT_EQ(command->env_changes[i].value, (*login)[i].second);
  }
  size_t n = command->env_changes.size();
  EXPECT_EQ(command->env_changes[n - 2], (system::process::EnvChange{"PATH", system::environment::search_path()}));
  EXPECT_EQ(command->env_changes[n - 1], (system::process::EnvChange{"QUORBELIN_LOGIN_ENV", "1"}));
  EXPECT_EQ(agent_command(AgentKind::Api)->program, self->string());
}

TEST(Locate, EachKindGetsItsShell) {
  FakeHost host;
  ::setenv("PATH", host.search.c_str(), 1);  // no system shells on the search path
  EXPECT_EQ(agent_shell(AgentKind::Claude), std::nullopt);
  for (auto kind : {AgentKind::Antigravity, AgentKind::OpenCode, AgentKind::Api})
    EXPECT_EQ(agent_shell(kind), "/bin/sh");
  // zsh is added before bash, so that Claude is seen taking zsh while it stands alone and bash
  // once both are there.
  auto zsh = host.program(host.search / "zsh");
  EXPECT_EQ(agent_shell(AgentKind::Claude), zsh.string());
  auto bash = host.program(host.search / "bash");
  for (auto kind : {AgentKind::Claude, AgentKind::Antigravity, AgentKind::OpenCode, AgentKind::Api})
    EXPECT_EQ(agent_shell(kind), bash.string());
  auto login = system::shells::login_shell();
  // The test does not fix the login shell, so the expected value is worked out by the same rule:
  // the shell when it is POSIX, none when it is not or is unknown.
  EXPECT_EQ(agent_shell(AgentKind::Codex), login && system::shells::is_posix(*login) ? login : std::nullopt);
}

TEST(Locate, AProgramThePersonNamesIsTakenAsGivenWhenFoundNowhere) {
  FakeHost host;
  auto command = user_command("qb-mcp-server");
  EXPECT_EQ(command.program, "qb-mcp-server");
  // A named program gets the search path alone, without its folder in front as an agent program
  // would have.
  EXPECT_EQ(path_of(command), system::environment::search_path());
  auto found = host.program(host.home / ".cargo/bin/qb-mcp-server");
  EXPECT_EQ(user_command("qb-mcp-server").program, found.string());
}

}  // namespace
}  // namespace quorbelin::provider::locate
