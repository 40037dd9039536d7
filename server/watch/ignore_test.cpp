/*
 * Builds throwaway repositories with ignore files and checks the decisions of `Ignores` against
 * them. The main test takes git itself as the reference: the same paths go through `git
 * check-ignore` and through `ignored()`, and the two answers must agree path by path. The other
 * tests pin down which global excludes file is found and that a fixed rule list reads no nested
 * files.
 */
#include "watch/ignore.h"

#include <gtest/gtest.h>

#include <set>

#include "system/process.h"
#include "system/test_support.h"
#include "workspace/test_repo.h"

namespace quorbelin::watch {
namespace {
namespace stdfs = std::filesystem;
using system::testing::write_file;
using workspace::testing::Repo;

// Every pattern form git knows, spread over nested .gitignore files, info/exclude and the global
// excludes file, so that precedence between the files is exercised as well.
constexpr std::string_view kRootRules =
    "# a comment\n"
    "*.log\n"
    "!keep.log\n"
    "build/\n"
    "/anchored.txt\n"
    "doc/*.txt\n"
    "**/deep/leaf\n"
    "logs/**\n"
    "a/**/z\n"
    "\\#hash\n"
    "\\!bang\n"
    "trailing\\ \n"
    "spaced   \n"
    "[abc].c\n"
    "[!x]y.q\n"
    "[[:digit:]]n\n"
    "file?.md\n"
    "*.o\n"
    "!important.o\n"
    "cache/\n"
    "!cache/keep\n"
    "nested/*/mid\n"
    "!x.tmp\n"
    "crlf.txt\r\n"
    "back\\\n"
    "*.[oa]b\n"
    "mid/**/\n";
// Overrides the root file from one folder down: "!*.log" takes back "*.log", so sub/a.log is kept
// while a.log stays ignored. "/only-here" is tied to sub, so it matches sub/only-here but not
// sub/deeper/only-here.
constexpr std::string_view kSubRules = "local.txt\n!*.log\n/only-here\n";
// Sits between the .gitignore files and the global file: "*.tmp" ignores a.tmp but loses x.tmp to
// the root's "!x.tmp", and "!keep.swp" wins over the global "*.swp".
constexpr std::string_view kInfoExclude = "excluded-by-info\n*.tmp\n!keep.swp\n";
constexpr std::string_view kGlobal = "global.bak\n*.swp\n";

// Pairs matches with near misses. f/build is a file, so "build/" leaves it alone, and cache/keep
// stays ignored despite "!cache/keep" because its folder is ignored.
const std::vector<std::string> kFiles = {
    "a.log", "keep.log", "sub/a.log", "sub/keep.log", "build/x", "x/build/y", "f/build",
    "anchored.txt", "sub/anchored.txt", "doc/a.txt", "doc/x/a.txt", "deep/leaf", "q/r/deep/leaf",
    "logs/a", "logs/x/y", "a/z", "a/b/z", "a/b/c/z", "b/a/z", "#hash", "!bang", "trailing ", "spaced",
    "a.c", "d.c", "zy.q", "xy.q", "7n", "xn", "file1.md", "file12.md", "main.o", "important.o",
    "cache/keep", "cache/other", "nested/a/mid", "nested/a/b/mid", "local.txt", "sub/local.txt",
    "sub/only-here", "sub/deeper/only-here", "excluded-by-info", "a.tmp", "x.tmp", "global.bak",
    "a.swp", "keep.swp", "crlf.txt", "back\\", "back", "x.ob", "x.ab", "x.cb", "mid/q/file",
    "mid/r/s/file", "plain.txt"};
const std::vector<std::string> kDirs = {"build", "x/build", "logs", "cache", "sub", "sub/deeper", "mid/r", "mid/r/s",
                                        "nested/a"};

TEST(Ignores, AgreeWithGitCheckIgnore) {
  Repo repo;
  repo.write(".gitignore", kRootRules);
  repo.write("sub/.gitignore", kSubRules);
  repo.write(".git/info/exclude", kInfoExclude);
  auto global = stdfs::path(std::getenv("XDG_CONFIG_HOME")) / "git" / "ignore";
  write_file(global, kGlobal);
  for (const auto& f : kFiles) repo.write(f, "x");
  for (const auto& d : kDirs) stdfs::create_directories(repo / d);

  std::string input;
  // NUL ends each path, as -z requires, so names such as "trailing " and "back\" reach git and
  // come back unquoted.
  for (const auto& p : kFiles) input += p + '\0';
  for (const auto& p : kDirs) input += p + '\0';
  auto out = system::process::run(system::process::Command("git")
                                      .append({"check-ignore", "--no-index", "--stdin", "-z"})
                                      .dir(repo.root()),
                                  {.input = input});
  ASSERT_TRUE(out.has_value());
  std::set<std::string> ignored_by_git;
  // Cuts the output at each NUL: for "a.log" followed by "build/x", the first name spans 0 to 5
  // and the next starts at 6.
  for (size_t i = 0; i < out->out.size();) {
    size_t end = out->out.find('\0', i);
    ignored_by_git.insert(out->out.substr(i, end - i));
    i = end + 1;
  }
  ASSERT_GT(ignored_by_git.size(), 20u) << out->err;  // the table is not trivially agreeing

  EXPECT_EQ(global_excludes_file(repo.root()), global);
  Ignores ignores = Ignores::for_work_tree(repo.root(), global);
  // Uses `ignored()` rather than `match()` because git also reports paths whose folder is ignored,
  // such as build/x.
  auto check = [&](const std::string& path, bool is_dir) {
    EXPECT_EQ(ignores.ignored(repo / path, is_dir), ignored_by_git.count(path) == 1)
        << path << (is_dir ? " (folder)" : "") << (ignored_by_git.count(path) ? " is ignored by git" : " is kept by git");
  };
  for (const auto& p : kFiles) check(p, false);
  for (const auto& p : kDirs) check(p, true);
}

TEST(Ignores, GlobalExcludesFileFollowsGitConfiguration) {
  Repo repo;
  EXPECT_EQ(global_excludes_file(repo.root()), stdfs::path(std::getenv("XDG_CONFIG_HOME")) / "git" / "ignore");
  // The repository's own setting must win over the XDG default. The test never creates
  // my-excludes, so the answer can't depend on that file existing.
  repo.run("git config core.excludesFile ~/my-excludes");
  EXPECT_EQ(global_excludes_file(repo.root()), stdfs::path(std::getenv("HOME")) / "my-excludes");
}

TEST(Ignores, FixedFilesIgnoreOnlyWhatTheySay) {
  Repo repo;
  repo.write(".gitignore", "*.o\n");
  repo.write("sub/.gitignore", "*.txt\n");
  // The second file doesn't exist and must count as having no rules, leaving the first one's "*.o"
  // in force.
  auto rules = Ignores::fixed(repo.root(), {IgnoreRules::read(repo.root(), repo / ".gitignore"),
                                            IgnoreRules::read(repo.root(), repo / "missing")});
  EXPECT_TRUE(rules.ignored(repo / "sub/a.o", false));
  EXPECT_FALSE(rules.ignored(repo / "sub/a.txt", false));  // nested files are not part of it
  EXPECT_FALSE(rules.ignored(repo.root(), true));
}

}  // namespace
}  // namespace quorbelin::watch
