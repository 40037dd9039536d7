/*
 * Checks how shells are named, listed and started. Listing works on a small tree in a temporary
 * folder, while the two script tests run real shells. Those set QUORBELIN_LOGIN_ENV so that the
 * test's own environment stands in for the login one, and they must do so before shell_command
 * first asks for it.
 */
#include "system/shells.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "system/test_support.h"

namespace quorbelin::system::shells {
namespace {
namespace stdfs = std::filesystem;
using testing::TempDir;

TEST(Shells, NamesAndPosixShells) {
  struct Case {
    // The odd rows mark the edges: "/" has no name, ".sh" has no extension to cut, a trailing
    // slash is passed over, and a byte that is not UTF-8 gives an empty name.
    std::string_view path, name;
    bool posix;
  } cases[] = {
      {"/usr/bin/Bash", "bash", true},    {"/opt/tools/pwsh.exe", "pwsh", false}, {"/", "", false},
      {"/usr/local/bin/ZSH", "zsh", true}, {"/bin/dash", "dash", true},            {"/usr/bin/fish", "fish", false},
      {"/usr/bin/tcsh", "tcsh", false},   {"/usr/bin/nu", "nu", false},           {"/x/.sh", ".sh", false},
      {"/bin/sh/", "sh", true},           {"/x/\xff", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_name(c.path), c.name) << c.path;
    EXPECT_EQ(is_posix(c.path), c.posix) << c.path;
  }
}

TEST(Shells, ArgumentsByShellName) {
  EXPECT_EQ(shell_args("/usr/bin/pwsh", "S"), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "S"}));
  EXPECT_EQ(shell_args("C:/Windows/cmd.exe", "S"), (std::vector<std::string>{"/C", "S"}));
  EXPECT_EQ(shell_args("/bin/zsh", "S"), (std::vector<std::string>{"-c", "S"}));
}

TEST(Shells, LoginShellIsThePasswordEntrys) {
  struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  std::optional<std::string> expected;
  // An empty shell field is expected as nullopt, the same as a missing one.
  if (entry->pw_shell && *entry->pw_shell) expected = entry->pw_shell;
  EXPECT_EQ(login_shell(), expected);
}

TEST(Shells, ListsEachSystemShellOnce) {
  TempDir tmp;
  testing::write_script(tmp / "usr/bin/bash", "");
  testing::write_script(tmp / "usr/bin/git-shell", "");
  // Through this link both bash lines below reach one and the same file.
  stdfs::create_directory_symlink(tmp / "usr/bin", tmp / "bin");
  std::string usr = (tmp / "usr/bin").native(), linked = (tmp / "bin").native();
  // The link comes before the real path, so a plain first-one-wins rule would fail; the other
  // lines each have a reason to be dropped.
  testing::write_file(tmp / "shells", "# comment\n" + linked + "/bash\n  " + usr + "/bash  \n" + usr +
                                          "/git-shell\n" + usr + "/missing\nrelative/bash\n\n");
  EXPECT_EQ(available_shells(tmp / "shells"), std::vector<std::string>{usr + "/bash"});

  testing::write_file(tmp / "shells", linked + "/bash\n" + linked + "/bash\n");
  // Neither line is its own canonical path, so the first one stands for the program, and both
  // match its text.
  EXPECT_EQ(available_shells(tmp / "shells"), (std::vector<std::string>{linked + "/bash", linked + "/bash"}));
  EXPECT_TRUE(available_shells(tmp / "no-such-file").empty());
}

TEST(Shells, ScriptCommandRunsBashPlainly) {
  if (!stdfs::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);  // no login capture: the process environment stands
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::setenv("BASH_ENV", "/etc/evil", 1);
  ::setenv("PAGER", "less", 1);
  // The form ${ENV-none} prints "none" only for an unset variable, so this shows removal and not
  // just an empty value.
  auto cmd = shell_command("echo \"$TERM $NO_COLOR $PAGER $GIT_PAGER ${BASH_ENV-none} ${ENV-none}\"");
  EXPECT_EQ(shell_name(cmd.program), "bash");
  EXPECT_EQ(std::vector<std::string>(cmd.args.begin(), cmd.args.begin() + 3),
            (std::vector<std::string>{"--noprofile", "--norc", "-c"}));
  auto out = process::run(cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "dumb 1 cat cat none none\n");
}

TEST(Shells, ScriptCommandFallsBackToSh) {
  TempDir tmp;
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
  ::setenv("PATH", tmp.path().c_str(), 1);  // no bash on the search path
  auto cmd = shell_command("exit 7");
  EXPECT_EQ(cmd.program, "/bin/sh");
  // The options --noprofile and --norc belong to bash and must not reach sh.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-c", "exit 7"}));
  // The script's own exit status comes through unchanged.
  EXPECT_EQ(process::run(cmd)->status.code(), 7);
}

}  // namespace
}  // namespace quorbelin::system::shells
