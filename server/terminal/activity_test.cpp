/*
 * Checks the shell hooks at three levels: the startup files and launch changes that prepare makes,
 * the verdict on hand-written state files, and real bash and zsh processes on a pseudo terminal.
 * The first two levels compare text and run no shell; the last skips itself when the shell is
 * missing. With a real shell, prepare has to run before the spawn, because the arguments and
 * environment it changes are what load the hooks. The test then types commands and polls inspect
 * until the state file says what is expected.
 */
#include "terminal/activity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "system/shells.h"
#include "system/test_support.h"
#include "terminal/test_shell.h"

namespace quorbelin::terminal {
namespace {

namespace stdfs = std::filesystem;
using system::testing::eventually;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. An empty `from` would match forever and never return.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(Quote, MakesOneShellWord) {
  EXPECT_EQ(activity::quote("a b"), "'a b'");
  // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote is added
  // and the word is reopened: it's becomes 'it'\''s'.
  EXPECT_EQ(activity::quote("it's"), "'it'\\''s'");
  EXPECT_EQ(activity::quote(""), "''");
}

TEST(Prepare, WritesTheZshStartupFile) {
  // `zdotdir` is the value the person had before prepare, and `first_line` is the shell code that
  // has to restore it, with no value meaning the variable is unset again.
  struct Case {
    std::optional<std::string> zdotdir;
    std::string first_line;
  } cases[] = {
      {std::nullopt, "unset ZDOTDIR"},
      {"/home/p/zsh conf", "ZDOTDIR='/home/p/zsh conf'"},
      {"/home/p/it's", "ZDOTDIR='/home/p/it'\\''s'"},
      {"/home/@STATE@", "ZDOTDIR='/home/@STATE@'"},  // stays inside its quotes
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The space in the folder name makes the quoting of both file paths matter.
    stdfs::path folder = dir / "a folder";
    stdfs::create_directories(folder);
    Launch start{"/usr/bin/zsh", {"-i"}, "/", {{"PATH", "/bin"}}};
    if (c.zdotdir) start.env["ZDOTDIR"] = *c.zdotdir;
    auto hooks = activity::prepare(start, folder);
    ASSERT_TRUE(hooks);
    EXPECT_EQ(hooks->state(), folder / "state");
    // zsh looks for .zshenv in ZDOTDIR, so the environment alone leads it to the written file and
    // the arguments stay as they were.
    EXPECT_EQ(start.env["ZDOTDIR"], folder.string());
    EXPECT_EQ(start.args, std::vector<std::string>{"-i"});
    std::string expected(activity::kZshText);
    expected = replaced(expected, "@STATE@", "'" + (folder / "state").string() + "'");
    expected = replaced(expected, "@GUARDS@", "'" + (folder / "guards").string() + "'");
    // The person's value goes in last. Replaced earlier, a value such as /home/@STATE@ would have
    // its own text expanded by the later steps, and the expected file would be wrong.
    expected = replaced(expected, "@ZDOTDIR@", c.first_line);
    EXPECT_EQ(read_file(folder / ".zshenv"), expected) << c.first_line;
    EXPECT_EQ(system::testing::mode_of(folder / ".zshenv"), 0600u);
  }
  // Counts line feeds in the template itself, so adding or removing a line in kZshText means
  // changing this number too.
  EXPECT_EQ(std::count(activity::kZshText.begin(), activity::kZshText.end(), '\n'), 25);
}

TEST(Prepare, WritesTheBashStartupFile) {
  TempDir dir;
  // The apostrophe in the folder name forces the '\'' form into each quoted path checked below.
  stdfs::path folder = dir / "it's";
  stdfs::create_directories(folder);
  Launch start{"/bin/bash", {"-i"}, "/", {}};
  ASSERT_TRUE(activity::prepare(start, folder));
  // bash wants its long options ahead of the single-letter ones, so --rcfile has to come before
  // -i.
  EXPECT_EQ(start.args, (std::vector<std::string>{"--rcfile", (folder / "bashrc").string(), "-i"}));
  std::string state_q = "'" + dir.path().string() + "/it'\\''s/state'";
  std::string text = read_file(folder / "bashrc");
  EXPECT_NE(text.find("    builtin trap -p >| '" + dir.path().string() + "/it'\\''s/guards'\n"), std::string::npos);
  EXPECT_NE(text.find("\"$activity\" >| " + state_q + "\n"), std::string::npos);
  // bash expands PS0 after reading a command and before running it, so this substitution writes
  // the busy line at command start. printf is redirected, so nothing shows on the screen, and >|
  // overwrites the file even when noclobber is set. The path is quoted twice: once as the redirect
  // target and again when the whole text becomes one word for PS0+=.
  std::string ps0 = "$(builtin printf '%s:%s:busy' \"$__quorbelin_shell_pid\" \"$__quorbelin_shell_sequence\" >| " +
                    state_q + ")";
  EXPECT_NE(text.find("  PS0+=" + activity::quote(ps0) + "\nfi\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
}

TEST(Prepare, LeavesOtherShellsAlone) {
  TempDir dir;
  // Each launch breaks one condition: the first three are other shells, bash has an argument
  // besides -i, and zsh lacks -i.
  for (Launch start : {Launch{"/usr/bin/fish", {"-i"}, "/", {}}, Launch{"/bin/sh", {"-i"}, "/", {}},
                       Launch{"/usr/bin/pwsh", {"-NoLogo"}, "/", {}}, Launch{"/bin/bash", {"-i", "-l"}, "/", {}},
                       Launch{"/bin/zsh", {}, "/", {}}}) {
    Launch before = start;
    EXPECT_FALSE(activity::prepare(start, dir.path())) << start.program;
    EXPECT_EQ(start.args, before.args);
    EXPECT_EQ(start.env, before.env);
  }
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
  // A folder that cannot take the file (it is a file): no hooks, launch unchanged.
  write_file(dir / "plain", "x");
  Launch start{"/bin/bash", {"-i"}, "/", {}};
  EXPECT_FALSE(activity::prepare(start, dir / "plain"));
  EXPECT_EQ(start.args, std::vector<std::string>{"-i"});
}

TEST(ShellActivityReport, JudgesTheReportLine) {
  TempDir dir;
  ShellActivity hooks(dir / "state");
  EXPECT_EQ(hooks.inspect(4242).first, Activity::Unknown);  // no report yet
  // The first two rows hold the same text, so they also show that the verdict follows the pid
  // passed in and not just a change of the file. The others drop the final line feed, empty or
  // spoil the sequence, add a field or use another word.
  struct Case {
    const char* text;
    int32_t pid;
    Activity expected;
  } cases[] = {
      {"4242:7:idle\n", 4242, Activity::Idle},   {"4242:7:idle\n", 4243, Activity::Unknown},
      {"4242:7:busy", 4242, Activity::Busy},     {"4242::idle\n", 4242, Activity::Unknown},
      {"4242:x7:idle", 4242, Activity::Unknown}, {"4242:7:idle:more", 4242, Activity::Unknown},
      {"4242:7:sleeping", 4242, Activity::Unknown}, {"4242:8:unknown\n", 4242, Activity::Unknown},
      {"", 4242, Activity::Unknown},
  };
  for (const auto& c : cases) {
    write_file(dir / "state", c.text);
    EXPECT_EQ(hooks.inspect(c.pid).first, c.expected) << c.text;
  }
}

TEST(ShellActivityReport, TypingMakesTheReportStale) {
  TempDir dir;
  ShellActivity hooks(dir / "state");
  write_file(dir / "state", "10:1:idle\n");
  auto [now, changes] = hooks.inspect(10);
  EXPECT_EQ(now, Activity::Idle);
  EXPECT_EQ(hooks.inspect(10).second, changes);  // nothing happened, same count
  hooks.invalidate();
  // The file still holds 10:1:idle; only the call to invalidate turned the verdict to unknown and
  // raised the count by one.
  auto after = hooks.inspect(10);
  EXPECT_EQ(after.first, Activity::Unknown);
  EXPECT_EQ(after.second, changes + 1);
  // Only the sequence differs from the stale line. Without it, a second idle prompt would write
  // the same text and could not be told from the old report.
  write_file(dir / "state", "10:2:idle\n");
  EXPECT_EQ(hooks.inspect(10), std::pair(Activity::Idle, changes + 2));
}

// A real interactive shell, killed and reaped when the test ends.
class RealShell : public testing::ShellOnPty {
 public:
  using ShellOnPty::ShellOnPty;
  // SIGKILL cannot be caught or ignored, so the blocking waitpid is sure to return, and reaping
  // leaves no zombie behind.
  ~RealShell() {
    ::kill(pid(), SIGKILL);
    ::waitpid(pid(), nullptr, 0);
  }
};

TEST(ShellActivityReport, FollowsARealBash) {
  if (!stdfs::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  stdfs::create_directories(dir / "home");
  stdfs::create_directories(dir / "private");
  // The touched file proves later that the person's own rc file still runs under --rcfile, which
  // replaces it.
  write_file(dir / "home" / ".bashrc", "touch \"$HOME/bashrc ran\"\nPS1='$ '\n");
  Launch start{"/bin/bash", {"-i"}, dir.path(),
               {{"HOME", (dir / "home").string()}, {"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}}};
  auto hooks = activity::prepare(start, dir / "private");
  ASSERT_TRUE(hooks);
  RealShell shell(start);
  std::string idle_at;
  // Drains the terminal before each look: a shell whose output nobody reads can block on a full
  // buffer and never reach its next prompt.
  auto reads = [&](Activity want) {
    return eventually([&] {
      shell.drain();
      return hooks->inspect(shell.pid()).first == want;
    });
  };
  ASSERT_TRUE(reads(Activity::Idle)) << read_file(dir / "private" / "state");
  EXPECT_TRUE(stdfs::exists(dir / "home" / "bashrc ran"));
  std::string first = read_file(dir / "private" / "state");
  // The sequence starts at 1 with the first prompt, and the pid is that of the spawned process
  // itself.
  EXPECT_EQ(first, std::to_string(shell.pid()) + ":1:idle\n");

  shell.type("sleep 2\n");
  // Busy has to be seen first, since the idle report from the previous prompt would otherwise
  // satisfy the next wait at once. The two seconds of sleep give the polling time to catch it.
  ASSERT_TRUE(reads(Activity::Busy));
  ASSERT_TRUE(reads(Activity::Idle));

  // Typed but not sent: unknown until the shell reports again.
  hooks->invalidate();
  // Nothing was sent to the shell yet, so the state file is unchanged and the unknown comes from
  // staleness alone.
  EXPECT_EQ(hooks->inspect(shell.pid()).first, Activity::Unknown);
  // An empty line runs no command but brings a new prompt, and with it a report with a new
  // sequence.
  shell.type("\n");
  ASSERT_TRUE(reads(Activity::Idle));

  // A trap is something the prompt cannot see through.
  shell.type("trap 'echo hi' USR1\n");
  ASSERT_TRUE(reads(Activity::Unknown));
  // An unknown verdict could also come from a stale or malformed line, so the raw file is read to
  // show that the shell itself reported unknown.
  EXPECT_TRUE(eventually([&] { return read_file(dir / "private" / "state").ends_with(":unknown\n"); }));
}

TEST(ShellActivityReport, BashWithAReadOnlyPromptCommandRunsUnhooked) {
  if (!stdfs::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  stdfs::create_directories(dir / "home");
  stdfs::create_directories(dir / "private");
  // bash refuses to assign to a readonly variable, and this file is sourced before the hooks are
  // set up, so they cannot take hold.
  write_file(dir / "home" / ".bashrc", "readonly PROMPT_COMMAND='true'\n");
  Launch start{"/bin/bash", {"-i"}, dir.path(), {{"HOME", (dir / "home").string()}, {"PATH", "/usr/bin:/bin"}}};
  auto hooks = activity::prepare(start, dir / "private");
  // prepare still succeeds, because it only writes the file and cannot see what happens in the
  // shell later. Its caller must cope with a terminal that stays unknown.
  ASSERT_TRUE(hooks);
  RealShell shell(start);
  shell.type("touch done\n");
  ASSERT_TRUE(eventually([&] {
    shell.drain();
    return stdfs::exists(dir / "done");
  }));
  shell.type("touch again\n");
  ASSERT_TRUE(eventually([&] {
    shell.drain();
    return stdfs::exists(dir / "again");
  }));
  // Two prompts later, still no report: the shell was never hooked.
  EXPECT_FALSE(stdfs::exists(dir / "private" / "state"));
  EXPECT_EQ(hooks->inspect(shell.pid()).first, Activity::Unknown);
}

TEST(ShellActivityReport, FollowsARealZsh) {
  auto zsh = system::shells::find_shell("zsh");
  if (!zsh) GTEST_SKIP() << "zsh is not installed here";
  TempDir dir;
  stdfs::create_directories(dir / "home");
  stdfs::create_directories(dir / "private");
  write_file(dir / "home" / ".zshenv", "touch \"$HOME/zshenv ran\"\n");
  write_file(dir / "home" / ".zshrc", "touch \"$HOME/zshrc ran\"\nPS1='%% '\n");
  // ZDOTDIR is not set here, so the written .zshenv has to unset it again for zsh to go on to the
  // startup files in HOME.
  Launch start{*zsh, {"-i"}, dir.path(), {{"HOME", (dir / "home").string()}, {"PATH", "/usr/bin:/bin"}}};
  auto hooks = activity::prepare(start, dir / "private");
  ASSERT_TRUE(hooks);
  RealShell shell(start);
  auto reads = [&](Activity want) {
    return eventually([&] {
      shell.drain();
      return hooks->inspect(shell.pid()).first == want;
    });
  };
  ASSERT_TRUE(reads(Activity::Idle));
  // zsh has already taken .zshenv from the private folder, so this marker shows that the person's
  // own one was run as well; the next shows that .zshrc was then found in HOME.
  EXPECT_TRUE(stdfs::exists(dir / "home" / "zshenv ran"));
  EXPECT_TRUE(stdfs::exists(dir / "home" / "zshrc ran"));
  shell.type("sleep 2\n");
  ASSERT_TRUE(reads(Activity::Busy));
  ASSERT_TRUE(reads(Activity::Idle));
  shell.type("trap 'echo hi' USR1\n");
  ASSERT_TRUE(reads(Activity::Unknown));
}

}  // namespace
}  // namespace quorbelin::terminal
