/*
 * Checks glob matching, the folder walk, `glob`, `grep` and their entry through `dispatch::run`
 * against small trees built on disk. A test writes its files into a TempDir, or into a Repo where
 * git's rules matter, calls the search and compares the text it gives. `text_of` folds result and
 * error into one string, and `walked` turns a walk into a set of relative paths. Where ignore
 * rules are at stake, git itself supplies the expected list. The environment is shared by the
 * whole process, so it is set up before the first test runs.
 */
#include "harness/tools/search.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/unicode.h"
#include "harness/tools/dispatch.h"
#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::harness::tools::search {
namespace {
namespace stdfs = std::filesystem;
using system::testing::TempDir;
using system::testing::write_file;

// Keeps the person's git settings out: a home of the test's own, no system configuration. Set
// before main, while the process has one thread.
const bool git_isolated = [] {
  // Static, so that the folder outlives this lambda: HOME keeps pointing at it while the tests
  // run.
  static TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // Inherited values would outrank what a test sets up: GIT_DIR, for one, would send the git
  // commands of `Repo` to another repository than the one in their working folder.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_GLOBAL"}) ::unsetenv(name);
  // The value only gives the constant something to be initialised with; that initialisation is
  // what makes the lambda run.
  return true;
}();

// A fresh git repository in a temporary folder.
class Repo {
 public:
  // `dir_` is constructed before this body runs, so the command already has its folder to work in.
  Repo() { run("git init -q"); }
  const stdfs::path& root() const { return dir_.path(); }
  stdfs::path operator/(std::string_view rel) const { return dir_ / rel; }
  // Tests pass paths such as "a/b/.gitignore" without creating the folders first, so they count on
  // `write_file` to make missing parents.
  void write(std::string_view rel, std::string_view text) const { write_file(dir_ / rel, text); }
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. A script that
  // fails marks the test as failed but still hands back its output; a process that could not be
  // run gives an empty string.
  std::string run(std::string_view script) const {
    auto out = system::process::run(system::process::Command("/bin/sh").append({"-c", script}).dir(root()));
    EXPECT_TRUE(out && out->status.success()) << script;
    return out ? out->out : "";
  }

 private:
  TempDir dir_;
};

// The set takes away the order of the walk, which follows the file system and so differs between
// machines. Paths are written with "/" and relative to `base`, the form in which git lists them.
std::set<std::string> walked(const stdfs::path& base) {
  std::set<std::string> out;
  walk(base, [&](const stdfs::path& p) {
    out.insert(p.lexically_relative(base).generic_string());
    return true;
  });
  return out;
}

// With both outcomes as text, one comparison covers them, and a failed comparison prints the error
// message instead of only "false".
std::string text_of(const Result<std::string>& r) { return r ? *r : "error: " + r.error(); }

// Gives `path` a modification time `seconds` after the epoch.
void set_mtime(const stdfs::path& path, long seconds) {
  // The first entry is the access time, the second the modification time. A failed ASSERT below
  // leaves only this helper, not the test that called it.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(GlobPattern, MatchesWholePaths) {
  struct Case {
    const char* pattern;
    // Handed to `compile` as `star_crosses_slash`.
    bool cross;
    const char* path;
    bool match;
  } cases[] = {
      {"*.txt", false, "a.txt", true},
      {"*.txt", false, "d/a.txt", false},
      {"*.txt", true, "d/a.txt", true},
      {"?", false, "/", false},
      {"?", true, "/", true},
      {"?", false, "é", true},  // one character, two bytes
      {"notes/*.txt", false, "notes/a.txt", true},
      {"notes/*.txt", false, "notes/x/a.txt", false},
      {"**/*.md", false, "a.md", true},
      {"**/*.md", false, "x/y/a.md", true},
      {"src/**/main.c", false, "src/main.c", true},
      {"src/**/main.c", false, "src/a/b/main.c", true},
      {"src/**/main.c", false, "srcx/main.c", false},
      {"src/**", false, "src/a/b", true},
      {"src/**", false, "src", false},
      {"**", false, "a/b/c", true},
      {"a**b", false, "axb", true},  // not a whole component: an ordinary star
      {"a**b", false, "ax/b", false},
      {"*.{c,h}", false, "x.h", true},
      {"*.{c,h}", false, "x.cc", false},
      {"{src,lib{,64}}/x", false, "lib64/x", true},
      {"{src,lib{,64}}/x", false, "lib/x", true},
      {"{src,lib{,64}}/x", false, "lib32/x", false},
      {"a,b}", false, "a,b}", true},  // outside braces "," and "}" are themselves
      {"[abc].c", false, "b.c", true},
      {"[abc].c", false, "d.c", false},
      {"[!abc].c", false, "d.c", true},
      {"[!abc].c", false, "a.c", false},
      {"x[!a]y", false, "x/y", false},
      {"x[!a]y", true, "x/y", true},
      {"[a-c]x", false, "bx", true},
      {"[]]", false, "]", true},
      {"[!]]", false, "a", true},
      {"[\\]x]", false, "x", true},
      {"[.+(]", false, "+", true},
      {"[é-ê]", false, "ê", true},
      {"\\*", false, "*", true},
      {"\\*", false, "a", false},
      {"a\\{b", false, "a{b", true},
      {"(a|b).c", false, "(a|b).c", true},
      {"(a|b).c", false, "a.c", false},
      {"*.TXT", false, "a.txt", false},
      {".*", false, ".env", true},
  };
  // A pattern that does not compile ends the test, since there is nothing to match with; a wrong
  // match is recorded and the remaining rows still run.
  for (const auto& c : cases) {
    auto p = GlobPattern::compile(c.pattern, c.cross);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.path), c.match) << c.pattern << (c.cross ? " (crossing)" : "") << " on " << c.path;
  }
}

TEST(GlobPattern, RefusesBrokenPatternsWithASentence) {
  // In "a{b{c}" the one "}" closes the inner brace and the outer stays open. "abc\" ends in an
  // escape with nothing to escape, and "[z-a]" is a range running backwards.
  for (const char* bad : {"[abc", "[!", "{a,b", "a{b{c}", "abc\\", "[z-a]"}) {
    auto p = GlobPattern::compile(bad, false);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().starts_with("The glob pattern ")) << p.error();
  }
}

// A tree in a repository with ignore files at several levels; git's own list of untracked files
// that it does not ignore is what the walk must give.
TEST(Walk, YieldsWhatGitListsAsNotIgnored) {
  Repo repo;
  TempDir elsewhere;
  write_file(elsewhere / "excludes", "*.env\n");
  write_file(elsewhere / "config", "[core]\n\texcludesFile = " + (elsewhere / "excludes").string() + "\n");
  ::setenv("GIT_CONFIG_GLOBAL", (elsewhere / "config").c_str(), 1);

  // The last matching rule wins, and a deeper file outranks the ones above it. So "keep.log" comes
  // back at the root, and "!*.log" in a/.gitignore brings back "a/x.log" too. The leading "/" ties
  // "/top.txt" to the root, which leaves "docs/top.txt" in. Nothing returns from an excluded
  // folder: "build/keep.log" stays out despite "!keep.log".
  repo.write(".gitignore",
             "*.log\n!keep.log\nbuild/\n/top.txt\n**/deep/*.txt\n*.o\n!important.o\ngen\nout/**/*.map\n");
  repo.write("a/.gitignore", "!*.log\n/b/top.txt\n*.md\nbuild\n");
  repo.write("a/b/.gitignore", "!keep.md\n");
  repo.write(".git/info/exclude", "*.tmp\n");
  const char* dirs[] = {"",        "a/",     "a/b/",         "build/", "src/build/", "node_modules/x/", "target/",
                        ".hidden/", "docs/", "logs/deep/",   "a/deep/", "x/gen/",          "out/p/q/"};
  const char* names[] = {"x.log", "keep.log", "main.o", "important.o", "top.txt", "y.tmp",
                         "readme.md", "keep.md", ".env", "gen", "plain", "z.map"};
  int n = 0, written = 0;
  for (const char* d : dirs)
    for (const char* f : names)
      if (++n % 3 != 0) {  // not every name everywhere
        repo.write(std::string(d) + f, "x");
        ++written;
      }
  // Nothing is ever added to the index, so `--others` covers every file here, the .gitignore files
  // included. `-z` ends names with a NUL and keeps git from quoting unusual ones.
  auto listed = repo.run("git ls-files -z --others --exclude-standard");
  std::set<std::string> expected;
  // Relies on a NUL after the last name as well. For "a\0b\0" it takes "a" with end 1, then "b"
  // with end 3, and stops when no further NUL is found.
  for (size_t i = 0, end; (end = listed.find('\0', i)) != std::string::npos; i = end + 1)
    expected.insert(listed.substr(i, end - i));
  ASSERT_GT(expected.size(), 40u);
  // 13 folders times 12 names make 156 turns, of which every third is skipped, so `written` is
  // 104. Together the two bounds want between 41 and 73 listed files, so that neither an empty
  // list nor one with almost everything can pass.
  ASSERT_LT(expected.size() + 30, static_cast<size_t>(written));  // the rules leave out a good part
  // No rule names node_modules, so its files belong in the list: the walk may not skip such a
  // folder on its own account.
  EXPECT_TRUE(expected.count("node_modules/x/plain") || expected.count("node_modules/x/readme.md"));
  EXPECT_EQ(walked(repo.root()), expected);

  // From a folder inside, the rules of the folders above still hold.
  std::set<std::string> inside;
  // "a/b/keep.md" becomes "b/keep.md", which is how `walked` names it when the walk starts in "a".
  for (const auto& p : expected)
    if (p.starts_with("a/")) inside.insert(p.substr(2));
  EXPECT_EQ(walked(repo / "a"), inside);
}

TEST(Walk, HonoursDotIgnoreAndLeavesOutGitLinksAndSpecialFiles) {
  TempDir dir;  // not a repository: .gitignore means nothing here, .ignore does
  write_file(dir / ".gitignore", "*.txt\n");
  write_file(dir / ".ignore", "skip/\n*.bak\n");
  write_file(dir / "sub/.ignore", "!keep.bak\n");
  // "sub/.git/config" lies in a folder named .git, while "sub/x/.git" is itself a plain file of
  // that name; both must stay out. "sub/keep.bak" returns through the deeper .ignore,
  // "sub/other.bak" does not.
  for (const char* f : {"a.txt", "skip/x", "b.bak", "sub/keep.bak", "sub/other.bak", "sub/.git/config", "sub/x/.git",
                        ".hidden/h", "target/t", "node_modules/m"})
    write_file(dir / f, "x");
  // The targets are listed under their own names. If links were followed, "link.txt" and
  // "linked-sub/keep.bak" would turn up as well.
  stdfs::create_symlink(dir / "a.txt", dir / "link.txt");
  stdfs::create_directory_symlink(dir / "sub", dir / "linked-sub");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(walked(dir.path()), (std::set<std::string>{".gitignore", ".ignore", "sub/.ignore", "a.txt",
                                                      "sub/keep.bak", ".hidden/h", "target/t", "node_modules/m"}));
}

TEST(Glob, FindsNewestFirstRelativeToTheRoot) {
  Repo repo;
  repo.write(".gitignore", "ignored/\n");
  for (const char* f : {"README.md", "docs/a.md", "docs/deep/b.md", ".hidden/c.md", "ignored/d.md", "docs/x.txt"})
    repo.write(f, "x");
  write_file(repo / ".git/e.md", "x");
  long t = 1'000'000;
  // Runs from oldest to newest, 1,000,010 to 1,000,040 seconds, so the results below must come in
  // the reverse of this order. Set times are needed because files written in quick succession may
  // carry equal ones.
  for (const char* f : {"docs/deep/b.md", "README.md", ".hidden/c.md", "docs/a.md"}) set_mtime(repo / f, t += 10);

  // Without a "/" the pattern is held against the name alone and so reaches files at every depth;
  // the ignored folder and .git still give nothing.
  EXPECT_EQ(text_of(glob("*.md", repo.root(), repo.root())), "docs/a.md\n.hidden/c.md\nREADME.md\ndocs/deep/b.md");
  // With a "/" the whole relative path has to match, and "*" stops at the folder: "docs/deep/b.md"
  // is out.
  EXPECT_EQ(text_of(glob("docs/*.md", repo.root(), repo.root())), "docs/a.md");
  EXPECT_EQ(text_of(glob("**/b.md", repo.root(), repo.root())), "docs/deep/b.md");
  EXPECT_EQ(text_of(glob("*.md", repo / "docs", repo.root())), "docs/a.md\ndocs/deep/b.md");
  // The pattern sees "deep/b.md", relative to the base, while the answer is still named from the
  // root.
  EXPECT_EQ(text_of(glob("deep/*", repo / "docs", repo.root())), "docs/deep/b.md");
  EXPECT_EQ(text_of(glob("*.rs", repo.root(), repo.root())), "No files found");
  EXPECT_EQ(text_of(glob("{*.md", repo.root(), repo.root())),
            "error: The glob pattern has a \"{\" without its closing \"}\"");
}

TEST(Glob, ListsTwoHundredAndCountsTheRest) {
  TempDir dir;
  for (int i = 0; i < 201; ++i) write_file(dir / fmt::format("f{:03}.txt", i), "x");
  // This time lies in 2033, after that of the files just written. "f150.txt" must therefore come
  // first, which fails if the list is cut to 200 before it is sorted.
  set_mtime(dir / "f150.txt", 2'000'000'000);
  auto text = text_of(glob("*.txt", dir.path(), dir.path()));
  EXPECT_TRUE(text.starts_with("f150.txt\n")) << text;
  // 200 names have 199 line breaks between them, and one more stands before the closing note.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  EXPECT_TRUE(text.ends_with("\n(201 files in all; narrow the pattern)")) << text;
}

// `count` lines, of which those with numbers divisible by `every` hold "hit".
std::string lines_with_hits(int count, int every) {
  // The blanks and the tab around "hit" are there to be trimmed: the expected lines below show the
  // text without them.
  std::string text;
  for (int i = 1; i <= count; ++i) text += i % every == 0 ? fmt::format("  hit {}\t\n", i) : "miss\n";
  return text;
}

TEST(Grep, StopsAfterTwoHundredMatchesAndSaysSoOnlyWhenThereAreMore) {
  TempDir dir;
  write_file(dir / "exact.txt", lines_with_hits(400, 2));
  write_file(dir / "more/a.txt", lines_with_hits(150, 1));
  write_file(dir / "more/b.txt", lines_with_hits(51, 1));

  // Every second of 400 lines is a hit, exactly the limit of 200. That makes 199 line breaks and
  // no note.
  auto exact = text_of(grep("hit", dir / "exact.txt", std::nullopt, false, dir.path()));
  EXPECT_EQ(std::count(exact.begin(), exact.end(), '\n'), 199);
  EXPECT_TRUE(exact.starts_with("exact.txt:2: hit 2\nexact.txt:4: hit 4\n")) << exact.substr(0, 60);
  EXPECT_TRUE(exact.ends_with("exact.txt:400: hit 400")) << exact;

  // 150 and 51 hits make 201, and neither file passes the limit alone, so the count has to carry
  // over from one file to the next.
  auto more = text_of(grep("hit", dir / "more", std::nullopt, false, dir.path()));
  EXPECT_EQ(std::count(more.begin(), more.end(), '\n'), 200);
  EXPECT_TRUE(more.ends_with("\n(more than 200 matches; narrow the search)")) << more;
}

TEST(Grep, RefusesABadPatternBeforeLookingAtTheFilter) {
  TempDir dir;
  // Both the expression and the filter are broken here; the error must be the one about the
  // expression.
  auto bad = grep("(", dir.path(), "{", false, dir.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("The regular expression does not compile: ")) << bad.error();
  EXPECT_EQ(text_of(grep("x", dir.path(), "[", false, dir.path())),
            "error: The glob pattern has a \"[\" without its closing \"]\"");
  // RE2 has no lookahead, so this is refused like a syntax error. The first 47 characters end at
  // the colon and leave the detailed reason out of the comparison.
  EXPECT_EQ(text_of(grep("(?=x)", dir.path(), std::nullopt, false, dir.path())).substr(0, 47),
            "error: The regular expression does not compile:");
}

TEST(Grep, SearchesTextFilesTheWayTheyRead) {
  Repo repo;
  repo.write(".gitignore", "secret.txt\n");
  repo.write("secret.txt", "needle in an ignored file\n");
  // Here the NUL comes at offset 9013 and the file is still searched as text; in "bin.dat" it
  // comes at offset 97 and the file is passed over. The NULs are appended as characters because a
  // string built from a literal would end at them.
  std::string late_nul(9000, 'a');
  late_nul += '\0';
  repo.write("late-nul.txt", "needle first\n" + late_nul);
  std::string early_nul = "needle\n" + std::string(90, 'a') + '\0';
  repo.write("bin.dat", early_nul);
  repo.write("src/crlf.c", "int needle;\r\nNEEDLE\r\n");
  repo.write("src/deep/x.c", "\xff needle \xfe\n");
  repo.write("long.txt", "needle " + std::string(400, 'x') + "\n");
  repo.write("greek.txt", "ΣΊΣΥΦΟΣ\n");
  const auto& root = repo.root();

  // A file named directly is searched even if it is ignored; the search from the root just below
  // must leave it out.
  EXPECT_EQ(text_of(grep("needle", repo / "secret.txt", std::nullopt, false, root)),
            "secret.txt:1: needle in an ignored file");
  auto all = text_of(grep("needle", root, std::nullopt, false, root));
  EXPECT_EQ(all.find("secret.txt"), std::string::npos) << all;
  EXPECT_EQ(all.find("bin.dat"), std::string::npos) << all;
  EXPECT_NE(all.find("late-nul.txt:1: needle first"), std::string::npos) << all;
  EXPECT_NE(all.find("src/deep/x.c:1: \uFFFD needle \uFFFD"), std::string::npos) << all;
  // The line has 407 characters and is shown up to 300: "needle " takes 7, which leaves 293 of the
  // "x".
  auto cut = all.find("long.txt:1: needle " + std::string(293, 'x'));
  ASSERT_NE(cut, std::string::npos) << all;
  // "long.txt:1: " is 12 characters long, so this is the one right after the 300 shown.
  EXPECT_NE(all[cut + 12 + 300], 'x');

  // "$" matches only if the "\r" of the line ending is not taken as part of the line.
  EXPECT_EQ(text_of(grep("^needle$", repo / "src", std::nullopt, true, root)), "src/crlf.c:2: NEEDLE");
  // The pattern ends in "ς", the form of sigma used at the end of a word, which must also match
  // the capital "Σ".
  EXPECT_EQ(text_of(grep("σίσυφος", root, std::nullopt, true, root)), "greek.txt:1: ΣΊΣΥΦΟΣ");
  EXPECT_EQ(text_of(grep("σίσυφος", root, std::nullopt, false, root)), "No matches");
  // In the filter "*" crosses folders; the file name alone is tried too.
  EXPECT_EQ(text_of(grep("needle", root, "src/*.c", false, root)),
            text_of(grep("needle", repo / "src", "*.c", false, root)));
  EXPECT_EQ(text_of(grep("needle;", root, "src/*.c", false, root)), "src/crlf.c:1: int needle;");
  // The relative path "src/deep/x.c" does not match "x.c"; the name alone does.
  EXPECT_EQ(text_of(grep("needle", root, "x.c", false, root)), "src/deep/x.c:1: \uFFFD needle \uFFFD");
  // The filter holds for a single named file too.
  EXPECT_EQ(text_of(grep("needle", repo / "secret.txt", "*.md", false, root)), "No matches");
}

TEST(Grep, ReadsLargeFilesInPiecesWithLinesAcrossThem) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 30'000; ++i) text += i == 29'999 ? "the needle line\n" : fmt::format("line {}\n", i);
  text += std::string(3 * 1024 * 1024, 'y') + " needle at the end of a huge line\nneedle after it";
  write_file(dir / "big.txt", text);
  // The huge line is searched only in its beginning, so the "needle" at its end is not reported.
  // It still counts as one line, which gives the next its number 30002.
  EXPECT_EQ(text_of(grep("needle", dir.path(), std::nullopt, false, dir.path())),
            "big.txt:29999: the needle line\nbig.txt:30002: needle after it");
  EXPECT_EQ(text_of(grep("^y+$", dir.path(), std::nullopt, false, dir.path())).substr(0, 20), "big.txt:30001: yyyyy");
}

// A file is searched a block of lines at a time; what it finds must be exactly the lines a search
// of each line on its own finds: no line twice, none left out, no line after the last, right numbers.
TEST(Grep, FindsInABlockExactlyTheLinesThatMatchOnTheirOwn) {
  TempDir dir;
  // Chosen so that neighbours could match together: over a block, "a\s+[de]" would run from
  // "delta" across the line break into "end", though no line matches alone. "\s" must likewise not
  // count the line breaks, and "x*", which matches the empty string, must not report a seventh
  // line after the last break.
  const std::vector<std::string> lines{"alpha", "", "beta gamma", "  ", "delta", "end"};
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  write_file(dir / "f.txt", text);
  write_file(dir / "g.txt", "ok\n\xff\nfine\n");
  struct Case {
    const char* pattern;
    std::vector<int> found;  // line numbers of f.txt
  } cases[] = {
      {"^$", {2}},           {"^\\s*$", {2, 4}},       {"a\\s+[de]", {}},  {"a$", {1, 3, 5}},
      {"d$", {6}},           {"x*", {1, 2, 3, 4, 5, 6}}, {"\\Abeta", {3}}, {"(?-m:^)delta", {5}},
      {"gamma\\s*$", {3}}, {"\\s", {3, 4}},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (int n : c.found)
      expected += (expected.empty() ? "" : "\n") + fmt::format("f.txt:{}: {}", n, unicode::trim(lines[n - 1]));
    EXPECT_EQ(text_of(grep(c.pattern, dir / "f.txt", std::nullopt, false, dir.path())),
              expected.empty() ? "No matches" : expected)
        << c.pattern;
  }
  // A line that is no UTF-8 is searched as its readable form, whatever else its block holds.
  EXPECT_EQ(text_of(grep("^.$", dir / "g.txt", std::nullopt, false, dir.path())), "g.txt:2: \uFFFD");
}

TEST(Grep, PassesOverPipesAndDevicesInsteadOfWaiting) {
  TempDir dir;
  write_file(dir / "a.txt", "needle\n");
  // Opening a pipe that has no writer blocks, and /dev/zero never comes to an end, so reading
  // either would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", dir / "zero");
  EXPECT_EQ(text_of(grep("needle", dir.path(), std::nullopt, false, dir.path())), "a.txt:1: needle");
  // Named directly, the pipe does not pass through the walk, so `grep` has to check the kind of
  // file itself; for "zero" that means the target of the link.
  EXPECT_EQ(text_of(grep("needle", dir / "pipe", std::nullopt, false, dir.path())), "No matches");
  EXPECT_EQ(text_of(grep("needle", dir / "zero", std::nullopt, false, dir.path())), "No matches");
}

TEST(Dispatch, RunsGlobAndGrepFromTheirArguments) {
  TempDir dir;
  write_file(dir / "docs/a.md", "hello\n");
  EXPECT_EQ(text_of(dispatch::run("glob", {{"pattern", "*.md"}}, dir.path())), "docs/a.md");
  // "docs" is taken relative to the folder passed last, and "HELLO" finds "hello" only if the case
  // flag reaches `grep`.
  EXPECT_EQ(text_of(dispatch::run("grep", {{"pattern", "HELLO"}, {"path", "docs"}, {"case_insensitive", true}},
                                  dir.path())),
            "docs/a.md:1: hello");
}

}  // namespace
}  // namespace quorbelin::harness::tools::search
