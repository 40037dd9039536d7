/*
 * Runs launch and its helpers against a temporary folder of small shell scripts instead of the
 * machine's own shells. The tests steer the code through this process's environment variables and
 * through settings given as JSON or set directly, then compare the resulting program, arguments,
 * folder and environment. Variables set in a test stay set until it changes them again, so the
 * order of the steps within a test matters.
 */
#include "terminal/launch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>

#include "system/test_support.h"

namespace quorbelin::terminal::launch {
namespace {

namespace stdfs = std::filesystem;

// A folder of stand-in shell programs on PATH, with the login capture skipped so that this
// process's environment is the login environment. CTest runs each case in a process of its own.
class Launching : public ::testing::Test {
 protected:
  // PATH is replaced as a whole, not extended, so shells installed on the machine cannot slip into
  // the results.
  void SetUp() override {
    root_ = temp_.path();
    stdfs::create_directories(bin());
    // powershell is left out although the code looks for it, so the lists below also show that a
    // missing candidate is skipped.
    for (const char* name : {"zsh", "bash", "fish", "pwsh", "cmd"}) {
      std::ofstream(bin() / name) << "#!/bin/sh\n";
      // A file made by ofstream has no execute permission; owner_all adds it.
      stdfs::permissions(bin() / name, stdfs::perms::owner_all);
    }
    ::setenv("QUORBELIN_LOGIN_ENV", "skip", 1);
    ::setenv("PATH", bin().c_str(), 1);
    ::setenv("SHELL", (bin() / "zsh").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
  }
  stdfs::path bin() const { return root_ / "bin"; }
  system::testing::TempDir temp_;
  stdfs::path root_;
};

// The parse result is dereferenced unchecked, so `json_text` must be valid settings JSON.
settings::Settings with_terminal(std::string_view json_text) {
  settings::Settings s;
  s.terminal = *json::from_text<settings::TerminalSettings>(json_text);
  return s;
}

TEST_F(Launching, ChoosesTheShellAndItsArguments) {
  // Shares its name with the script in bin but lies outside PATH, so the last case can tell a path
  // taken as given from a search by name.
  std::ofstream(root_ / "fish") << "";
  struct Case {
    std::optional<std::string> asked;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {std::nullopt, (bin() / "zsh").string(), {"-i"}},
      {"pwsh", (bin() / "pwsh").string(), {"-NoLogo"}},
      {"cmd", (bin() / "cmd").string(), {}},
      {"bash", (bin() / "bash").string(), {"-i"}},
      {(root_ / "fish").string(), (root_ / "fish").string(), {"-i"}},  // a path: taken as it is
  };
  for (const auto& c : cases) {
    auto start = launch({}, std::nullopt, c.asked);
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(start->program, c.program);
    EXPECT_EQ(start->args, c.args) << c.program;
  }
  // The message repeats what was asked for, whether that was a name or a path.
  EXPECT_EQ(launch({}, std::nullopt, "nosuchshell").error(), "nosuchshell is not installed");
  EXPECT_EQ(launch({}, std::nullopt, (root_ / "nope" / "zsh").string()).error(),
            (root_ / "nope" / "zsh").string() + " is not installed");
  // A path is never searched for, and a folder is not a shell.
  EXPECT_FALSE(find_shell("./zsh"));
  EXPECT_FALSE(find_shell(bin().string() + "/"));
}

TEST_F(Launching, BuildsTheEnvironment) {
  ::setenv("FOO", "inherited", 1);
  ::setenv("EDITOR", "vim", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("LANG", "de_DE.ISO-8859-1", 1);
  // Each entry shows one rule: TERM loses to the terminal's own value, null removes the inherited
  // FOO, PATH extends its inherited value, and W takes in the workspace folder.
  auto start = launch(with_terminal(R"({"env":{"TERM":"dumb","FOO":null,"PATH":"${env:PATH}:/opt/tools",
      "A":"${env:B}","B":"x","W":"${workspaceFolder}!"}})"),
                      root_, std::nullopt);
  ASSERT_TRUE(start) << start.error();
  auto& env = start->env;
  EXPECT_EQ(env["TERM"], "xterm-256color");
  EXPECT_EQ(env["COLORTERM"], "truecolor");
  EXPECT_EQ(env["TERM_PROGRAM"], "quorbelin");
  EXPECT_EQ(env["TERM_PROGRAM_VERSION"], "26.11.10");
  EXPECT_FALSE(env.contains("FOO"));
  // Set in this process above, yet it must not reach the shell.
  EXPECT_FALSE(env.contains("WEBKIT_DISABLE_DMABUF_RENDERER"));
  // The entry replaces PATH while its own text still reads the inherited value, so the result is
  // the old path with the new folder behind it.
  EXPECT_EQ(env["PATH"], bin().string() + ":/opt/tools");
  EXPECT_EQ(env["A"], "");  // entries do not see each other
  EXPECT_EQ(env["B"], "x");
  EXPECT_EQ(env["W"], root_.string() + "!");
  EXPECT_EQ(env["EDITOR"], "vim");
  EXPECT_EQ(env["LANG"], "de_DE.UTF-8");
  EXPECT_EQ(env["PWD"], root_.string());
  EXPECT_FALSE(env.contains("SHELL") && env["SHELL"] != (bin() / "zsh").string());

  // Without inheritance only the allowlist, the entries and the terminal's own variables remain.
  start = launch(with_terminal(R"({"inheritEnv":false,"env":{"MINE":"1"}})"), root_, std::nullopt);
  ASSERT_TRUE(start);
  std::vector<std::string> names;
  for (auto& [name, value] : start->env) names.push_back(name);
  // std::map iterates in name order, so this list has to be sorted. FOO and EDITOR are still set
  // in this process but no longer get through.
  EXPECT_EQ(names, (std::vector<std::string>{"COLORTERM", "HOME", "LANG", "MINE", "PATH", "PWD", "SHELL",
                                             "TERM", "TERM_PROGRAM", "TERM_PROGRAM_VERSION"}));
}

TEST_F(Launching, ForcesAUtf8Locale) {
  // Under "auto", a value that already says UTF-8 keeps its spelling, so en_GB.utf8 stays, while
  // "on" rewrites it to en_GB.UTF-8. Another encoding or a modifier such as @euro is replaced, and
  // C, POSIX or no value become en_US.UTF-8. "off" leaves LANG alone, even when it is absent.
  struct Case {
    const char* rule;
    std::optional<std::string> lang;
    std::optional<std::string> after;
  } cases[] = {
      {"auto", std::nullopt, "en_US.UTF-8"},     {"auto", "de_DE.ISO-8859-1", "de_DE.UTF-8"},
      {"auto", "de_DE@euro", "de_DE.UTF-8"},     {"auto", "C", "en_US.UTF-8"},
      {"auto", "POSIX", "en_US.UTF-8"},          {"auto", "C.UTF-8", "C.UTF-8"},
      {"auto", "en_GB.utf8", "en_GB.utf8"},      {"on", "en_GB.utf8", "en_GB.UTF-8"},
      {"off", std::nullopt, std::nullopt},       {"off", "C", "C"},
  };
  for (const auto& c : cases) {
    // Sets or clears LANG each time, since the value from the previous case would otherwise
    // remain.
    if (c.lang)
      ::setenv("LANG", c.lang->c_str(), 1);
    else
      ::unsetenv("LANG");
    // Doubled braces are fmt's escape for single ones, so the text becomes {"detectLocale":"auto"}
    // for the first rule.
    auto start = launch(with_terminal(fmt::format(R"({{"detectLocale":"{}"}})", c.rule)), root_, std::nullopt);
    ASSERT_TRUE(start);
    auto it = start->env.find("LANG");
    EXPECT_EQ(it == start->env.end() ? std::nullopt : std::optional(it->second), c.after)
        << c.rule << " " << c.lang.value_or("(unset)");
  }
}

TEST_F(Launching, ChoosesTheStartFolder) {
  stdfs::path p = root_ / "p";
  stdfs::create_directories(p / "build");
  stdfs::create_directories(p / "src");
  // A relative folder is joined to the project folder, an absolute one is taken as it is, and a
  // missing, blank or unset one falls back to the project.
  struct Case {
    std::optional<std::string> cwd;
    stdfs::path expected;
  } cases[] = {
      {std::nullopt, p},      {"build", p / "build"}, {"missing", p},
      {"${workspaceFolder}/src", p / "src"},          {"/tmp", "/tmp"},
      {"   ", p},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.terminal.cwd = c.cwd;
    auto start = launch(s, p, std::nullopt);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->cwd, c.expected) << c.cwd.value_or("(none)");
    EXPECT_EQ(start->env["PWD"], c.expected.string());
  }
  // No folder asked: this process's home, whatever the terminal's own HOME becomes.
  auto start = launch(with_terminal(R"({"env":{"HOME":"/elsewhere"}})"), std::nullopt, std::nullopt);
  EXPECT_EQ(start->cwd, root_);
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/profile", 1);
  // With HOME gone, USERPROFILE is the next choice, and the root folder is the last when both are
  // unset.
  EXPECT_EQ(launch({}, std::nullopt, std::nullopt)->cwd, "/profile");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(launch({}, std::nullopt, std::nullopt)->cwd, "/");
}

TEST(Resolve, CopiesWhatItDoesNotKnow) {
  std::map<std::string, std::string> env{{"HOME", "/h"}};
  // An unknown placeholder and one without its closing brace are copied as they stand; only
  // ${env:HOME} is expanded.
  EXPECT_EQ(resolve("a${x}b${env:HOME}c${workspaceFolder", env, "/w"), "a${x}b/hc${workspaceFolder");
  // A known kind with an empty or unset name expands to nothing, which leaves just the workspace
  // and the full stop.
  EXPECT_EQ(resolve("${workspaceFolder}${env:}${env:NOPE}.", env, "/w"), "/w.");
}

TEST_F(Launching, ListsEachShellOnce) {
  stdfs::create_directories(root_ / "more");
  std::ofstream(root_ / "more" / "bash") << "#!/bin/sh\n";
  stdfs::permissions(root_ / "more" / "bash", stdfs::perms::owner_all);
  ::setenv("SHELL", (root_ / "more" / "bash").c_str(), 1);
  auto list = shells();
  // The default first; its program name counts once even though another bash is on PATH.
  EXPECT_EQ(list, (std::vector<TerminalShell>{{(root_ / "more" / "bash").string(), "bash"},
                                              {(bin() / "zsh").string(), "zsh"},
                                              {(bin() / "fish").string(), "fish"},
                                              {(bin() / "pwsh").string(), "pwsh"},
                                              {(bin() / "cmd").string(), "cmd"}}));
  // The list is built from the disk on each call, so removed programs are gone the next time. zsh
  // is now both the default and a candidate, and still appears once.
  stdfs::remove(bin() / "pwsh");
  stdfs::remove(bin() / "cmd");
  stdfs::remove(root_ / "more" / "bash");
  ::setenv("SHELL", (bin() / "zsh").c_str(), 1);
  list = shells();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "zsh");
  EXPECT_EQ(list[1].name, "bash");
  EXPECT_EQ(list[2].name, "fish");
  EXPECT_EQ(file_name("/usr/bin/zsh"), "zsh");
  EXPECT_EQ(file_name("/"), "/");
  // The last component is "..", so the whole path is shown instead.
  EXPECT_EQ(file_name("a/.."), "a/..");
}

}  // namespace
}  // namespace quorbelin::terminal::launch
