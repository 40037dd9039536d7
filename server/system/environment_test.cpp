/*
 * Checks the parser on fixed text, single probes on fake shell scripts, and the full capture on
 * the real bash with a temporary home folder. The fake shells record their process id, which lets
 * a test check that the whole process group has ended and not only that `probe` returned. Tests
 * that go through `login_env` need a process of their own, because the capture happens once per
 * process and depends on the environment variables set before it.
 */
#include "system/environment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "system/processes.h"
#include "system/test_support.h"

namespace quorbelin::system::environment {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::optional<std::string> value_of(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return std::nullopt;
}

TEST(Environment, IsName) {
  for (auto yes : {"PATH", "_x", "a1", "_"}) EXPECT_TRUE(is_name(yes)) << yes;
  // The last entry is a letter outside ASCII, encoded as two bytes.
  for (auto no : {"", "1a", "A-B", "\xC3\x84"}) EXPECT_FALSE(is_name(no)) << no;
}

TEST(Environment, ParsesBothPrintedForms) {
  using std::string_literals::operator""s;
  // The `s` suffix keeps the embedded NULs; a plain literal would end at the first one.
  EXPECT_EQ(parse("A=1\0B=x=y\0junk\0C=\0"s), (Pairs{{"A", "1"}, {"B", "x=y"}, {"C", ""}}));
  EXPECT_EQ(parse("A=1\0M=multi\nline\0"s), (Pairs{{"A", "1"}, {"M", "multi\nline"}}));
  // "orphan" comes before any pair and is dropped. The carriage return after "one" goes, then
  // "two", "1ABC=x", the empty line and "B-C=y" all join the value of A, since none begins with a
  // valid name and "=". D starts a new pair.
  EXPECT_EQ(parse("orphan\nA=one\r\ntwo\n1ABC=x\n\nB-C=y\nD=4\n"),
            (Pairs{{"A", "one\ntwo\n1ABC=x\n\nB-C=y"}, {"D", "4"}}));
  EXPECT_EQ(parse("_=/usr/bin/env\nPWD=/h\nSHLVL=2\nOLDPWD=/\nZSH_TMUX_AUTOSTART=false\nDISABLE_AUTO_UPDATE=true\n"
                  "ZSH_TMUX_AUTOSTARTED=true\nQUORBELIN_X=1\nKEEP=1\n"),
            (Pairs{{"KEEP", "1"}}));
}

// A fake shell: records its pid, then runs the script it was given as its last argument.
void fake_shell(const stdfs::path& path, std::string_view before, std::string_view after = "") {
  testing::write_script(path, fmt::format("echo $$ > \"$0.pid\"\nPATH=/usr/bin:/bin\n{}\nfor a; do last=$a; done\n"
                                          "eval \"$last\"\n{}",
                                          before, after));
}

// The pid is also the process group id, because `probe` starts the shell as a session leader.
int32_t pid_of(const stdfs::path& shell) { return std::stoi(testing::read_file(shell.native() + ".pid")); }

TEST(LoginShell, SlowShellHitsTheDeadlineAndItsGroupIsKilled) {
  TempDir tmp;
  testing::capture_logs();
  // The sleep runs in the background of the same group, so the group check below fails if only the
  // shell itself is ended.
  fake_shell(tmp / "slowsh", "sleep 30 & wait");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe((tmp / "slowsh").native(), {"-l", "-i", "-c"}, {.deadline = 300ms}), std::nullopt);
  // Far below the 30 seconds of the sleep, yet above the 300 ms deadline plus the two seconds a
  // shell gets after SIGTERM.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(processes::group_alive(pid_of(tmp / "slowsh")));
  ASSERT_FALSE(testing::captured_logs().empty());
  EXPECT_EQ(testing::captured_logs().back(),
            (testing::LogLine{logging::LogLevel::Warning, "quorbelin_server::system::environment",
                              (tmp / "slowsh").native() + " -l -i -c did not print its environment in time"}));
}

// A profile that holds a lock while it works (pyenv's rehash) gets to release it when its time runs
// out: a lock left behind would make every later login shell wait on it.
TEST(LoginShell, ASlowProfileRunsItsExitTrapBeforeItIsEnded) {
  if (!stdfs::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  TempDir tmp;
  // `exec` keeps the process id, so the recorded pid is that of the bash holding the lock. The
  // arguments after the script become its $0 and $1, which puts the lock next to the fake shell.
  fake_shell(tmp / "locksh",
             "exec /bin/bash -c 'mkdir \"$1.lock\"; trap \"rmdir \\\"$1.lock\\\"\" EXIT; sleep 30 & wait' _ \"$0\"");
  EXPECT_EQ(probe((tmp / "locksh").native(), {"-l", "-c"}, {.deadline = 500ms}), std::nullopt);
  EXPECT_FALSE(processes::group_alive(pid_of(tmp / "locksh")));
  EXPECT_FALSE(stdfs::exists(tmp / "locksh.lock")) << "the profile's lock was left behind";
}

TEST(LoginShell, ShellThatStaysAfterPrintingIsKilledWithItsGroup) {
  TempDir tmp;
  fake_shell(tmp / "staysh", "echo banner; export FROM_FAKE=1", "echo trailing; sleep 30 & wait");
  // `probe` returns as soon as the second marker is in, and a detached thread ends the shell after
  // the 200 ms linger. That is why the group check further down has to wait.
  auto pairs = probe((tmp / "staysh").native(), {"-l", "-c"}, {.linger = 200ms});
  ASSERT_TRUE(pairs);
  EXPECT_EQ(value_of(*pairs, "FROM_FAKE"), "1");
  int32_t group = pid_of(tmp / "staysh");
  EXPECT_TRUE(testing::eventually([&] { return !processes::group_alive(group); }))
      << "the shell's group, with the sleep it left, was never ended";
}

TEST(LoginShell, CandidatesThatAreNeitherPosixNorFishAreReplacedByBash) {
  TempDir tmp;
  // Running this script itself would give no environment, so a result shows that another shell
  // took its place.
  testing::write_script(tmp / "nu", "exit 1");
  fake_shell(tmp / "bin/bash", "export PROBED_BY=bash");
  fake_shell(tmp / "fish", "export PROBED_BY=fish");
  fake_shell(tmp / "dash", "export PROBED_BY=dash");
  stdfs::create_directories(tmp / "empty");

  ::setenv("PATH", (tmp / "bin").c_str(), 1);
  EXPECT_EQ(value_of(*read_login_env({(tmp / "nu").native()}), "PROBED_BY"), "bash");
  EXPECT_EQ(value_of(*read_login_env({(tmp / "fish").native()}), "PROBED_BY"), "fish");
  ::setenv("PATH", (tmp / "empty").c_str(), 1);
  // With no bash on PATH the first candidate is passed over, the second does not exist, and the
  // third answers.
  EXPECT_EQ(value_of(*read_login_env({(tmp / "nu").native(), (tmp / "missing-sh").native(), (tmp / "dash").native()}),
                     "PROBED_BY"),
            "dash");
  EXPECT_EQ(read_login_env({(tmp / "nu").native()}), std::nullopt);
}

// The real bash and a temporary HOME whose start-up files set variables and print banners.
struct RealBash : ::testing::Test {
  TempDir home;
  void SetUp() override {
    if (!stdfs::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
    // Both start-up files set FROM_PROFILE, to different values, so a test can tell which run won.
    // The profile does not source .bashrc, so FROM_RC can come only from the run without "-l".
    testing::write_file(home / ".bash_profile",
                        "echo 'Welcome to the login shell'\n"
                        "export FROM_PROFILE=yes\nexport EMPTY_IN_LOGIN=\n"
                        "export PATH=/opt/login-bin:$PATH:" + (home / "bin").native() + "\n");
    testing::write_file(home / ".bashrc",
                        "echo 'rc banner'\nexport FROM_RC=yes\nexport FROM_PROFILE=rc\n"
                        "export PATH=/opt/login-bin:/opt/rc-bin:$PATH\n");
    testing::write_script(home / "bin/quorbelin-login-tool", "");
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("QUORBELIN_LOGIN_ENV");
  }
};

TEST_F(RealBash, MergesTheLoginAndInteractiveRuns) {
  auto pairs = read_shell("/bin/bash");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(value_of(*pairs, "FROM_PROFILE"), "yes");  // the first run's value wins
  EXPECT_EQ(value_of(*pairs, "FROM_RC"), "yes");       // only the interactive run sets it
  std::string path = *value_of(*pairs, "PATH");
  EXPECT_TRUE(path.starts_with("/opt/login-bin:")) << path;
  // The interactive run's extra entry comes after all of the login run's entries.
  EXPECT_GT(path.find(":/opt/rc-bin"), path.find((home / "bin").native())) << path;
  // Needed beside the comparison above: a missing entry gives npos, the largest value, which would
  // pass as "after".
  EXPECT_NE(path.find(":/opt/rc-bin"), std::string::npos) << path;
  // The search starts at 1 to pass over the entry at the front, so a hit would mean the merge had
  // added it a second time.
  EXPECT_EQ(path.find("/opt/login-bin", 1), std::string::npos) << path;
  for (auto hidden : {"_", "PWD", "SHLVL", "QUORBELIN_TEST_SOURCE"}) EXPECT_EQ(value_of(*pairs, hidden), std::nullopt);
  for (const auto& [name, value] : *pairs) EXPECT_EQ(value.find("banner"), std::string::npos) << name;
}

TEST_F(RealBash, LoginVariablesComeFirstAndEmptyOnesHideTheProcessValue) {
  ::setenv("EMPTY_IN_LOGIN", "from-process", 1);
  ::setenv("ONLY_IN_PROCESS", "p", 1);
  EXPECT_EQ(login_var("FROM_PROFILE"), "yes");
  // The profile exports this one empty. The captured empty value hides "from-process" instead of
  // falling back to it.
  EXPECT_EQ(login_var("EMPTY_IN_LOGIN"), std::nullopt);
  EXPECT_EQ(login_var("ONLY_IN_PROCESS"), "p");
  EXPECT_TRUE(search_path()->starts_with("/opt/login-bin:"));
  EXPECT_EQ(find_program("quorbelin-login-tool"), home / "bin/quorbelin-login-tool");
}

// The variable is set to an empty string because its presence alone turns the capture off. Lookups
// then see just this process's own values.
TEST_F(RealBash, PresetLoginEnvSkipsTheCapture) {
  ::setenv("QUORBELIN_LOGIN_ENV", "", 1);
  EXPECT_TRUE(login_env()->empty());
  EXPECT_EQ(login_var("FROM_PROFILE"), std::nullopt);
  EXPECT_EQ(search_path(), std::string(std::getenv("PATH")));
}

}  // namespace
}  // namespace quorbelin::system::environment
