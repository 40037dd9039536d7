/*
 * Checks how the environment of a command started on the host differs from the program's own. The
 * first two tests feed made-up variable lists to the functions and compare the resulting changes,
 * with their order. The last one puts similar values into the test process itself, starts a real
 * child and reads back what it received. Those variables are not restored, so a test that runs
 * later in the same process still sees them.
 */
#include "system/host.h"

#include <gtest/gtest.h>

#include "system/process.h"

namespace quorbelin::system::host {
namespace {
using process::EnvChange;
}  // namespace
}  // namespace quorbelin::system::host

namespace quorbelin::system::process {
// GoogleTest finds this through the type's own namespace, which is why it stands outside the
// test's. A failed comparison then prints `PATH=/usr/bin:/bin` or `APPDIR removed`.
void PrintTo(const EnvChange& c, std::ostream* os) { *os << c.name << (c.value ? "=" + *c.value : " removed"); }
}  // namespace quorbelin::system::process

namespace quorbelin::system::host {
namespace {
using process::EnvChange;

TEST(HostEnv, UndoesTheAppImageLayout) {
  // PATH loses its mounted entry and the empty one between the two colons, which leaves
  // `/usr/bin:/bin`. LD_LIBRARY_PATH has nothing left, so it is removed instead of set empty. The
  // `.mount_other` entry goes too, though it is not under APPDIR, and HOME yields no change at
  // all.
  EnvList env{{"HOME", "/home/p"},
              {"APPDIR", "/tmp/.mount_abc123"},
              {"PATH", "/tmp/.mount_abc123/usr/bin:/usr/bin::/bin"},
              {"LD_LIBRARY_PATH", "/tmp/.mount_abc123/usr/lib"},
              {"XDG_DATA_DIRS", "/usr/share:/tmp/.mount_other/usr/share"},
              {"APPIMAGE", "/home/p/Q.AppImage"},
              {"OWD", "/home/p"}};
  // APPDIR lies inside itself, so it is also cleaned away in order; the removals follow.
  std::vector<EnvChange> expected{{"APPDIR", std::nullopt},
                                  {"PATH", "/usr/bin:/bin"},
                                  {"LD_LIBRARY_PATH", std::nullopt},
                                  {"XDG_DATA_DIRS", "/usr/share"},
                                  {"APPDIR", std::nullopt},
                                  {"APPIMAGE", std::nullopt},
                                  {"ARGV0", std::nullopt},
                                  {"OWD", std::nullopt}};
  // ARGV0 is among the expected removals although the list does not hold it: the four fixed names
  // come last whether they are set or not.
  EXPECT_EQ(host_env_changes(env), expected);

  // Without APPDIR only ".mount_" folders mark an entry.
  EnvList plain{{"PATH", "/opt/app/bin:/usr/bin"}, {"MANPATH", "/a/.mount_x/man"}};
  // PATH is missing here because a variable that keeps its value yields no change.
  std::vector<EnvChange> only_mounts{{"MANPATH", std::nullopt}, {"APPDIR", std::nullopt},
                                     {"APPIMAGE", std::nullopt}, {"ARGV0", std::nullopt},
                                     {"OWD", std::nullopt}};
  EXPECT_EQ(host_env_changes(plain), only_mounts);
}

TEST(HostEnv, DropsAClaudeCodeSessionsOwnVariables) {
  // The near misses matter: `CLAUDE_AGENT_SDK_` counts as a match, the same name without its last
  // underscore does not.
  std::vector<std::string> names{"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_AGENT_SDK_VERSION",
                                 "CLAUDE_AGENT_SDK_", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_OAUTH_TOKEN",
                                 "CLAUDE_CONFIG_DIR", "CLAUDE_PID", "CLAUDE_EFFORT", "CLAUDE_AGENT_SDK"};
  EXPECT_EQ(claude_session_vars(names),
            (std::vector<std::string>{"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_AGENT_SDK_VERSION",
                                      "CLAUDE_AGENT_SDK_", "CLAUDE_PID", "CLAUDE_EFFORT"}));

  EnvList outside{{"CLAUDE_CODE_ENTRYPOINT", "cli"}};
  EXPECT_EQ(host_env_changes(outside).size(), 4u);  // only the four AppImage names
  // CLAUDECODE makes the difference to the list above: two removals follow the four fixed ones, 4
  // + 2 = 6, and the token stays.
  EnvList inside{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"CLAUDE_CODE_OAUTH_TOKEN", "t"}};
  auto changes = host_env_changes(inside);
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_EQ(changes[4], (EnvChange{"CLAUDECODE", std::nullopt}));
  EXPECT_EQ(changes[5], (EnvChange{"CLAUDE_CODE_ENTRYPOINT", std::nullopt}));
}

TEST(HostEnv, ChildOfAHostCommandSeesNoPackagingEnvironment) {
  ::setenv("APPDIR", "/tmp/.mount_abc123", 1);
  ::setenv("APPIMAGE", "/x/Q.AppImage", 1);
  ::setenv("LD_LIBRARY_PATH", "/tmp/.mount_abc123/usr/lib", 1);
  ::setenv("PATH", ("/tmp/.mount_abc123/usr/bin:" + std::string(std::getenv("PATH"))).c_str(), 1);
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
  ::setenv("CLAUDE_CONFIG_DIR", "/c", 1);

  // With `-0` each entry ends in a NUL, so a value that holds a line break still reads as one
  // entry.
  auto out = process::run(host_command("env").arg("-0"));
  ASSERT_TRUE(out);
  std::vector<std::string> seen;
  for (size_t i = 0, j; (j = out->out.find('\0', i)) != std::string::npos; i = j + 1) seen.push_back(out->out.substr(i, j - i));
  auto has = [&](std::string_view prefix) {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  // The `=` belongs to the prefix, so that a longer name with the same beginning is not taken for
  // the variable.
  for (auto gone : {"APPDIR=", "APPIMAGE=", "LD_LIBRARY_PATH=", "CLAUDECODE=", "CLAUDE_CODE_ENTRYPOINT="})
    EXPECT_FALSE(has(gone)) << gone;
  EXPECT_TRUE(has("CLAUDE_CONFIG_DIR=/c"));
  EXPECT_FALSE(has("PATH=/tmp/.mount_abc123"));
  EXPECT_TRUE(has("PATH=/"));

  // The same result as a list, without a child process.
  EnvList env = host_env();
  EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const auto& v) { return v.first == "APPDIR"; }));
  auto path = std::find_if(env.begin(), env.end(), [](const auto& v) { return v.first == "PATH"; });
  ASSERT_NE(path, env.end());
  EXPECT_EQ(path->second.find(".mount_"), std::string::npos);
}

}  // namespace
}  // namespace quorbelin::system::host
