/*
 * Pins down the terminal rules by calling each one directly, mostly with tables of inputs and
 * expected results. Environments are built in memory and compared whole, so a variable too many
 * fails a case just as a missing one does. The start folder case alone needs real folders and this
 * process's own variables, so it creates the first under the test's temporary folder and sets the
 * second itself.
 */
#include "settings/terminal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>

namespace quorbelin::settings {
namespace {

// The table covers both outcomes of a lookup and the forms that stay as written: an unknown name,
// a missing "}", a plain "$HOME" and an empty "${}".
TEST(TerminalRules, PlaceholdersExpandLeftToRight) {
  Environment env{{"PATH", "/usr/bin"}, {"HOME", "/home/ann"}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"${env:PATH}:/opt/bin", "/usr/bin:/opt/bin"},
      {"${workspaceFolder}/src", "/work/p/src"},
      {"${env:UNSET}", ""},
      {"${env:HOME}${env:PATH}", "/home/ann/usr/bin"},
      {"a${other}b${env:HOME}", "a${other}b/home/ann"},
      {"${env:HOME", "${env:HOME"},
      {"$HOME ${} {x}", "$HOME ${} {x}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_placeholders(c.in, "/work/p", env), c.out) << c.in;
  // Without a workspace the placeholder vanishes but the text around it stays, so the result
  // becomes an absolute path.
  EXPECT_EQ(expand_placeholders("${workspaceFolder}/src", std::nullopt, env), "/src");
}

TEST(TerminalRules, BaseEnvironmentInheritsOrKeepsTheFewNamedVariables) {
  // PATH stands in both maps to show which one wins, and BAD holds a byte that is not valid UTF-8,
  // so the pair must disappear.
  Environment host{{"LANG", "de_DE.UTF-8"},
                   {"EDITOR", "vim"},
                   {"PATH", "/host/bin"},
                   {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                   {"BAD", "\xff"}};
  Environment login{{"PATH", "/login/bin"}, {"HOME", "/home/ann"}};
  TerminalSettings t;
  Environment env = base_environment(t, host, login);
  EXPECT_EQ(env,
            (Environment{
                {"EDITOR", "vim"}, {"HOME", "/home/ann"}, {"LANG", "de_DE.UTF-8"}, {"PATH", "/login/bin"}}));
  // Only EDITOR is lost compared with the result above: HOME, LANG and PATH are on the kept list,
  // and the other two host variables were already dropped.
  t.inherit_env = false;
  env = base_environment(t, host, login);
  EXPECT_EQ(env, (Environment{{"HOME", "/home/ann"}, {"LANG", "de_DE.UTF-8"}, {"PATH", "/login/bin"}}));
}

TEST(TerminalRules, EnvEntriesSetAndRemoveAgainstTheBaseEnvironment) {
  // The null for BAR must survive parsing as an entry without a value, since that is what removes
  // a variable. NOPE is unset, so EMPTY ends up set to empty text, not absent.
  auto t = *json::from_text<TerminalSettings>(
      R"({"env":{"FOO":"a","BAR":null,"PATH":"${env:PATH}:/opt/bin","A":"${env:FOO}","EMPTY":"${env:NOPE}"}})");
  Environment env{{"BAR", "old"}, {"PATH", "/usr/bin"}, {"FOO", "base"}};
  apply_env_entries(t, env, std::nullopt);
  // "A" is set before "FOO" in name order, and expands against the environment before the entries.
  EXPECT_EQ(env, (Environment{{"A", "base"}, {"EMPTY", ""}, {"FOO", "a"}, {"PATH", "/usr/bin:/opt/bin"}}));
}

TEST(TerminalRules, DetectLocale) {
  struct Case {
    DetectLocale rule;
    // No value means that LANG is not set at all, before or after; an empty string is a LANG that
    // is set but empty.
    std::optional<std::string> lang;
    std::optional<std::string> after;
  } cases[] = {
      {DetectLocale::Auto, "en_GB.UTF-8", "en_GB.UTF-8"},
      {DetectLocale::Auto, "en_GB.utf8", "en_GB.utf8"},
      {DetectLocale::Auto, "C", "en_US.UTF-8"},
      {DetectLocale::Auto, std::nullopt, "en_US.UTF-8"},
      {DetectLocale::Auto, "de_DE.ISO-8859-1", "de_DE.UTF-8"},
      {DetectLocale::Auto, "sr_RS@latin", "sr_RS.UTF-8"},
      {DetectLocale::Auto, "", "en_US.UTF-8"},
      {DetectLocale::On, "C.UTF-8", "en_US.UTF-8"},
      {DetectLocale::On, "fr_FR.UTF-8", "fr_FR.UTF-8"},
      {DetectLocale::Off, "C", "C"},
      {DetectLocale::Off, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Environment env;
    if (c.lang) env["LANG"] = *c.lang;
    apply_detect_locale(c.rule, env);
    auto it = env.find("LANG");
    // Turns an absent LANG into nullopt, so that Off on an empty environment is seen to add
    // nothing.
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional(it->second), c.after)
        << c.lang.value_or("(none)");
  }
}

TEST(TerminalRules, StartFolder) {
  auto root = std::filesystem::path(::testing::TempDir()) / "start_folder";
  // Clears what an earlier run may have left, so that "missing" really is missing.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "project" / "src");
  // A second "project", below the home folder, shows that a relative setting follows HOME when no
  // folder was asked for.
  std::filesystem::create_directories(root / "home" / "project");
  std::ofstream(root / "project" / "file") << "x";
  // Expected paths are built from the same root text, because the results are compared as strings
  // and not as resolved paths.
  std::string project = (root / "project").string();
  std::string home = (root / "home").string();
  // CTest runs each case in a process of its own, so changing HOME here touches no other case.
  ::setenv("HOME", home.c_str(), 1);
  // The terminal's own HOME plays no part in where it starts.
  Environment env{{"HOME", "/elsewhere"}, {"SUB", "src"}};

  struct Case {
    std::optional<std::string> cwd;
    std::optional<std::string> folder;
    std::string expected;
  } cases[] = {
      {std::nullopt, project, project},
      {"   ", project, project},
      {"${workspaceFolder}/src", project, project + "/src"},
      {"src", project, project + "/src"},
      {"${env:SUB}", project, project + "/src"},
      {"missing", project, project},
      {"file", project, project},                            // not a folder
      {(root / "project").string(), std::nullopt, project},  // absolute
      {std::nullopt, std::nullopt, home},                    // this process's HOME
      {"project", std::nullopt, home + "/project"},          // relative to it
  };
  // The folder serves as the workspace too; without one the workspace is empty text.
  for (const auto& c : cases) {
    TerminalSettings t;
    t.cwd = c.cwd;
    std::optional<std::filesystem::path> folder;
    if (c.folder) folder = *c.folder;
    EXPECT_EQ(start_folder(t, env, folder, c.folder.value_or("")).string(), c.expected)
        << c.cwd.value_or("(none)");
  }
  TerminalSettings t;
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/profile", 1);
  // "/profile" need not exist: with no "cwd" setting the start folder is returned without a look
  // at the disk.
  EXPECT_EQ(start_folder(t, env, std::nullopt, ""), "/profile");
  ::unsetenv("USERPROFILE");
  // With both variables gone, only the last fallback is left.
  EXPECT_EQ(start_folder(t, env, std::nullopt, ""), "/");
}

}  // namespace
}  // namespace quorbelin::settings
