/*
 * Exercises the workspace git functions against real repositories: running git, reading changes
 * and diffs, reverting and accepting files, writing refs, and naming the branch and files. A test
 * usually prepares a Repo, edits files or runs plain git in it, calls the function under test,
 * then checks both the answer and what is left on disk. Where the processes started matter, a
 * GitShim records them; it is created or cleared after the setup and read before plain git runs
 * again, so only the call under test shows. Tests that no configured program runs rely on a mark
 * file, then run plain git to prove that the trap works.
 */
#include "workspace/git.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include "system/test_support.h"
#include "workspace/test_repo.h"

namespace quorbelin::workspace::git {
namespace {
namespace stdfs = std::filesystem;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using workspace::testing::GitShim;
using workspace::testing::Repo;

// The changes of a project without their content hashes, which only ever compare with each other.
std::vector<FileChange> changes_of(const stdfs::path& root) {
  // ASSERT_ macros need a function returning void, so a failed call is recorded with EXPECT_ and
  // goes on as an empty list. With `content` at zero, an expected FileChange can be written with
  // its first five fields alone.
  auto list = git_changes(root);
  EXPECT_TRUE(list.has_value()) << list.error();
  auto changes = list.value_or(std::vector<FileChange>{});
  for (auto& change : changes) change.content = 0;
  return changes;
}
std::vector<FileChange> changes_of(const Repo& repo) { return changes_of(repo.root()); }

// The git commands a shim saw, without the lookups the runner makes before them: the repository,
// the filter drivers and the submodules.
std::vector<std::string> commands(const GitShim& shim) {
  // The two lists run in step: names[i] is the git command of the argument list calls[i].
  auto calls = shim.calls();
  auto names = shim.commands();
  std::vector<std::string> kept;
  for (size_t i = 0; i < calls.size(); ++i) {
    auto has = [&](std::string_view arg) { return std::find(calls[i].begin(), calls[i].end(), arg) != calls[i].end(); };
    // Both the command and its argument have to match, so a plain "ls-files" that lists project
    // files is kept while "ls-files --stage" is dropped.
    bool lookup = has("--absolute-git-dir") || (names[i] == "config" && has("^filter\\.")) ||
                  (names[i] == "ls-files" && has("--stage"));
    if (!lookup) kept.push_back(names[i]);
  }
  return kept;
}

// ---- the runner --------------------------------------------------------------------------------

TEST(GitRunner, JudgesTheExitStatusAndKeepsOutputAsGitWroteIt) {
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all();
  repo.write("a.txt", "two\n");

  EXPECT_EQ(git(repo.root(), {"rev-parse", "--abbrev-ref", "HEAD"}).value(), "main\n");
  // "diff --quiet" reports a difference by exit status 1 and prints nothing, so the error is the
  // command line followed by an empty message.
  EXPECT_EQ(git(repo.root(), {"diff", "--quiet"}).error(), "git diff --quiet: ");
  EXPECT_EQ(git(repo.root(), {"cat-file", "-e", "HEAD:nope"}).error(),
            "git cat-file -e HEAD:nope: fatal: path 'nope' does not exist in 'HEAD'");
  // git_raw hands back the status instead of judging it: exit 1 is a value here, while the same
  // command through git() above is an error.
  auto raw = git_raw(repo.root(), {"diff", "--quiet"});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status.code(), 1);
}

TEST(GitRunner, FeedsInputWhileReadingOutputAndReplacesInvalidUtf8) {
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all();
  // The literal is split because "b" is a hex digit: written in one piece, "\xfeb" would be read
  // as a single escape. The text holds two bytes that can't occur in UTF-8.
  auto id = git(repo.root(), {"hash-object", "-w", "--stdin"}, std::string("a\xff\xfe" "b\n"));
  ASSERT_TRUE(id.has_value()) << id.error();
  // The first 40 characters are the object id without the newline git prints after it. Each
  // invalid byte gets a replacement character of its own, so two bytes give two.
  EXPECT_EQ(git(repo.root(), {"cat-file", "-p", id->substr(0, 40)}).value(), "a\uFFFD\uFFFDb\n");

  // More than a pipe holds each way: writing all input before reading would leave both blocked.
  auto blob = git(repo.root(), {"hash-object", "-w", "--stdin"}, std::string(1000, 'x'));
  ASSERT_TRUE(blob.has_value()) << blob.error();
  std::string input;
  // Each line is 41 bytes, so the input comes to 82,000 bytes, while the answer carries 2000 blobs
  // of 1000 bytes.
  for (int i = 0; i < 2000; ++i) input += blob->substr(0, 40) + "\n";
  auto out = git(repo.root(), {"cat-file", "--batch", "--buffer"}, input);
  ASSERT_TRUE(out.has_value()) << out.error();
  // Strictly greater, because git also writes a header line before each blob and a newline after
  // it.
  EXPECT_GT(out->size(), 2000u * 1000u);
}

TEST(GitRunner, ChildSeesNoOptionalLocksAndNoPackagingEnvironment) {
  Repo repo;
  ::setenv("APPIMAGE", "/tmp/Quorbelin.AppImage", 1);
  ::setenv("APPDIR", "/tmp/.mount_x", 1);
  // An alias that starts with "!" is run as a shell command, so this prints the environment git
  // itself was given and passes on.
  auto env = git(repo.root(), {"-c", "alias.showenv=!env", "showenv"});
  ASSERT_TRUE(env.has_value()) << env.error();
  // With this variable at 0, git skips locks it can do without, such as the one "status" takes to
  // write back a refreshed index, and so doesn't get in the way of git commands the user runs.
  EXPECT_THAT(*env, HasSubstr("GIT_OPTIONAL_LOCKS=0\n"));
  EXPECT_THAT(*env, Not(HasSubstr("APPIMAGE=")));
  EXPECT_THAT(*env, Not(HasSubstr("APPDIR=")));
}

TEST(GitRunner, NoGitOnPathIsReportedAsSuch) {
  Repo repo;
  repo.write("a.txt", "one\n");
  // The repository is prepared first, while git can still be found; from here on PATH names only
  // an empty folder.
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);

  // git_output keeps the failure in a form that can be asked not_found(), which tells a missing
  // program from other failures; git_raw and git below give only its text.
  auto out = git_output(repo.root(), {"status"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().not_found());
  EXPECT_EQ(git_raw(repo.root(), {"status"}).error(), "Failed to run git: No such file or directory (os error 2)");
  EXPECT_EQ(git(repo.root(), {"status"}).error(), "Failed to run git: No such file or directory (os error 2)");
  // Not a clean tree: the interface must not show "no changes" when it cannot know.
  EXPECT_EQ(git_changes(repo.root()).error(), "git is not installed");
  // Unlike the change list, the branch and the file list treat a missing git as nothing to show:
  // no branch, and an empty list that counts as success.
  EXPECT_EQ(git_branch(repo.root()), std::nullopt);
  EXPECT_EQ(list_files(repo.root()).value(), std::vector<std::string>{});
}

TEST(GitRunner, RepositoryConfigurationRunsNoProgram) {
  Repo repo;
  TempDir marks;
  auto spy = marks / "spy";
  // The script leaves the file "ran" behind, so a single check at the end covers all the ways it
  // could have been started.
  system::testing::write_script(spy, "touch '" + marks.path().native() + "/ran'\nexit 1");
  repo.write("a.txt", "one\n");
  // The attribute ties the .txt files to the diff driver "conv", without which the textconv
  // program set below would not apply to them.
  repo.write(".gitattributes", "*.txt diff=conv\n");
  repo.commit_all();
  // Four separate routes to the same script: the file system monitor, the external diff program,
  // the text conversion of the "conv" driver and the hook git runs after writing the index.
  repo.run("git config core.fsmonitor '" + spy.native() + "' && git config diff.external '" + spy.native() +
           "' && git config diff.conv.textconv '" + spy.native() + "' && cp '" + spy.native() +
           "' .git/hooks/post-index-change");
  repo.write("a.txt", "two\n");
  repo.write("b.txt", "new\n");

  // The calls cover the status check, the diff of a tracked and of an untracked file, staging and
  // restoring, since each makes git consult different settings.
  EXPECT_TRUE(git_changes(repo.root()).has_value());
  EXPECT_THAT(git_file_diff(repo.root(), "a.txt").value(), HasSubstr("+two"));
  EXPECT_THAT(git_file_diff(repo.root(), "b.txt").value(), HasSubstr("+new"));
  EXPECT_TRUE(accept_file(repo.root(), "b.txt").has_value());
  EXPECT_TRUE(revert_file(repo.root(), "a.txt").has_value());
  EXPECT_FALSE(stdfs::exists(marks / "ran"));

  // Without this control the test would also pass if the configuration were simply wrong and no
  // git would ever start the script.
  repo.run("echo three > a.txt && git diff >/dev/null 2>&1 || true");  // plain git does run them
  EXPECT_TRUE(stdfs::exists(marks / "ran"));
}

// "git config" commands writing to `file` a program that leaves a mark each time it runs, for every
// filter, diff driver and monitor a configuration can name.
std::string marking_config(const stdfs::path& mark, std::string_view file) {
  // {0} is the program and {1} the configuration file, each used many times. "required" makes a
  // failing filter an error for git instead of something it passes over.
  return fmt::format("git config -f '{1}' filter.mark.clean '{0}' && git config -f '{1}' filter.mark.smudge '{0}' && "
                     "git config -f '{1}' filter.mark.process '{0}' && git config -f '{1}' filter.mark.required true && "
                     "git config -f '{1}' diff.mark.textconv '{0}' && git config -f '{1}' diff.mark.command '{0}' && "
                     "git config -f '{1}' core.fsmonitor '{0}'",
                     mark.native(), file);
}

TEST(GitRunner, NoProgramNamedByASubmoduleRuns) {
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all();
  repo.add_submodule("sub");
  TempDir marks;
  auto mark = marks / "mark";
  // Ending in "cat" makes the script hand its input through unchanged, so it works as a clean or
  // smudge filter and the setup's own git commands don't fail on it.
  system::testing::write_script(mark, "touch '" + (marks / "ran").native() + "'\ncat");
  // Only a file that the submodule's own configuration includes names the programs; the
  // superproject asks git to go into submodules wherever it can.
  repo.run("cd sub && echo '* filter=mark diff=mark' > .gitattributes && git add .gitattributes && "
           "git commit -q -m attributes && cd .. && git config -f .git/modules/sub/config include.path included && " +
           marking_config(mark, ".git/modules/sub/included"));
  // The moved submodule commit is recorded in the superproject first, so what remains afterwards
  // are the edits inside "sub" and to a.txt.
  repo.run("git add sub && git commit -q -m moved && git config submodule.recurse true && "
           "git config diff.submodule diff && git config status.submoduleSummary true");
  // Same size, new time: git must read the file to know whether it changed.
  repo.write("sub/s.txt", "t\n");
  repo.write("a.txt", "two\n");

  auto changes = git_changes(repo.root());
  ASSERT_TRUE(changes.has_value()) << changes.error();
  // With diff.submodule set to "diff", git would print the changes of files inside the submodule,
  // and for that it would consult the submodule's own drivers. The edited line must therefore be
  // absent.
  EXPECT_THAT(git_file_diff(repo.root(), "sub").value(), Not(HasSubstr("+t")));
  EXPECT_TRUE(accept_file(repo.root(), "sub").has_value());
  EXPECT_TRUE(revert_file(repo.root(), "a.txt").has_value());
  EXPECT_TRUE(list_files(repo.root()).has_value());
  EXPECT_FALSE(stdfs::exists(marks / "ran")) << "a program of the submodule ran";

  // Plain git status enters the submodule and has to read s.txt, which starts the clean filter;
  // this proves that the marks above could have been left.
  repo.run("git status >/dev/null 2>&1 || true");  // plain git does run them
  EXPECT_TRUE(stdfs::exists(marks / "ran"));
}

// The listing costs one more git process, so it is left out when the index shows that it holds no
// gitlink. Wherever the index can't tell, as with a split or linked one, the answer has to be "may
// hold one".
TEST(GitRunner, ListsSubmodulesOnlyWhenTheIndexMayHoldOne) {
  // Whether a call that reads files first lists the index's gitlinks ("ls-files --stage").
  auto lists = [](const Repo& repo) {
    // The shim lives only as long as this call, so git commands from preparing the repository are
    // not counted. "status" is not "ls-files", so finding that name means the lookup ran.
    GitShim shim;
    EXPECT_TRUE(Session(repo.root()).checked({"status", "--porcelain"}).has_value());
    auto names = shim.commands();
    return std::find(names.begin(), names.end(), "ls-files") != names.end();
  };
  // Writing a file stages nothing, so this repository has no .git/index at all and there is
  // nothing that could be a gitlink.
  Repo fresh;
  fresh.write("a.txt", "one\n");
  EXPECT_FALSE(lists(fresh)) << "no index yet";
  struct Case {
    const char* what;
    std::function<void(const Repo&)> make;
    bool lists;
  };
  for (const auto& c : std::vector<Case>{
           {"an index of files alone", [](const Repo&) {}, false},
           {"a split index keeps its entries elsewhere", [](const Repo& r) { r.run("git update-index --split-index"); },
            true},
           {"a gitlink", [](const Repo& r) { r.add_submodule("sub"); }, true},
           {"an index reached through a link is not read",
            [](const Repo& r) { r.run("mv .git/index .git/real-index && ln -s real-index .git/index"); }, true},
       }) {
    Repo repo;
    repo.write("a.txt", "one\n");
    // The commit comes before `make`, so each case changes an index that already exists.
    repo.commit_all();
    c.make(repo);
    EXPECT_EQ(lists(repo), c.lists) << c.what;
  }
}

// A ref is written as git's own file where refs are files: from a linked work tree into the folder
// every work tree shares, over a packed value, and never through a link. Anything else is git's.
TEST(GitRunner, SetsARefAsAFileWhereGitKeepsThemSoAndLeavesTheRestToGit) {
  constexpr std::string_view kRef = "refs/quorbelin/checkpoints/t1/m1";
  // The two flags are independent: when another writer holds the lock, or the name is refused,
  // update-ref does run but fails, so `by_git` is true and `set` is false.
  struct Case {
    const char* what;
    std::function<void(const Repo&)> make;
    std::string ref;
    bool by_git;  // update-ref runs
    bool set;     // git reads the new value afterwards
  };
  TempDir outside;
  // The "reftable" folder alone is enough to hand the ref to git. Its configuration still says
  // that refs are files, so update-ref succeeds and the value can be read back.
  const std::vector<Case> cases = {
      {"a plain repository", [](const Repo&) {}, std::string(kRef), false, true},
      {"a value packed before", [&](const Repo& r) { r.run(fmt::format("git update-ref {} HEAD && git pack-refs --all", kRef)); },
       std::string(kRef), false, true},
      {"refs kept in a table", [](const Repo& r) { r.run("mkdir .git/reftable"); }, std::string(kRef), true, true},
      {"a link on the way",
       [&](const Repo& r) { r.run("mkdir -p .git/refs && ln -s '" + outside.path().native() + "' .git/refs/quorbelin"); },
       std::string(kRef), true, true},
      {"another writer's lock", [&](const Repo& r) { r.run(fmt::format("mkdir -p .git/refs/quorbelin/checkpoints/t1 && touch .git/{}.lock", kRef)); },
       std::string(kRef), true, false},
      {"a name git refuses", [](const Repo&) {}, "refs/quorbelin/a..b", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Repo repo;
    repo.write("a.txt", "one\n");
    repo.commit_all();
    c.make(repo);
    // The new value is a tree id while the packed case stored the commit HEAD names. The two
    // differ, so reading the tree back shows that the new value won over the packed one.
    std::string tree = repo.run("git write-tree").substr(0, 40);
    GitShim shim;
    auto set = Session(repo.root()).set_ref(c.ref, tree);
    // The names are taken before "git rev-parse" runs below, which would otherwise be at risk of
    // being mixed into the commands of set_ref.
    auto names = shim.commands();
    EXPECT_EQ(std::find(names.begin(), names.end(), "update-ref") != names.end(), c.by_git);
    EXPECT_EQ(set.has_value(), c.set);
    if (c.set) {
      EXPECT_EQ(repo.run("git rev-parse " + c.ref).substr(0, 40), tree);
    }
    // Looks only at entries directly inside .git/refs. The lock planted by the "another writer's
    // lock" case lies deeper, at refs/quorbelin/checkpoints/t1/m1.lock, and is meant to stay.
    for (const auto& entry : stdfs::directory_iterator(repo / ".git/refs"))
      EXPECT_FALSE(entry.path().native().ends_with(".lock")) << entry.path();
  }
  {
    SCOPED_TRACE("a linked work tree");
    Repo repo;
    repo.write("a.txt", "one\n");
    repo.commit_all();
    repo.run("git worktree add -q linked");
    std::string tree = repo.run("git write-tree").substr(0, 40);
    GitShim shim;
    ASSERT_TRUE(Session(repo / "linked").set_ref(std::string(kRef), tree));
    // One lookup to find the repository and no update-ref: the ref was written without git.
    EXPECT_THAT(shim.commands(), ElementsAre("rev-parse"));
    // The file is in the main repository's .git, not in the linked tree's private folder, and
    // holds the id and a newline as git would write it.
    EXPECT_EQ(read_file(repo / ".git" / kRef), tree + "\n");
  }
}

TEST(GitRunner, AWorkTreeOutsideTheProjectIsRefusedAndLeftAlone) {
  TempDir elsewhere;
  write_file(elsewhere / "a.txt", "theirs\n");
  // An ASSERT_ in here leaves only the lambda, so the remaining blocks still run. Each function
  // has to refuse with the same prefix, and the change list also names the foreign folder so that
  // the user can see which one is meant.
  auto expect_refused = [&](const stdfs::path& root) {
    auto changes = git_changes(root);
    ASSERT_FALSE(changes.has_value());
    EXPECT_THAT(changes.error(), StartsWith(std::string(kForeignWorkTree) + elsewhere.path().native()));
    EXPECT_THAT(revert_file(root, "a.txt").error(), StartsWith(kForeignWorkTree));
    EXPECT_THAT(accept_file(root, "a.txt").error(), StartsWith(kForeignWorkTree));
    EXPECT_THAT(git(root, {"status"}).error(), StartsWith(kForeignWorkTree));
    // Had the revert gone through, git would have written the committed "one" over this file.
    EXPECT_EQ(read_file(elsewhere / "a.txt"), "theirs\n");
  };
  {
    SCOPED_TRACE("core.worktree");
    Repo repo;
    repo.write("a.txt", "one\n");
    repo.commit_all();
    // From now on git takes the other folder for the work tree, although it is started in the
    // project.
    repo.run("git config core.worktree '" + elsewhere.path().native() + "'");
    expect_refused(repo.root());
  }
  {
    SCOPED_TRACE("a .git file");
    Repo other;
    other.write("a.txt", "one\n");
    other.commit_all();
    other.run("git config core.worktree '" + elsewhere.path().native() + "'");
    // Repo(false) is a folder without a repository. Its .git is a file that leads to another
    // repository, whose core.worktree in turn names the foreign folder, so the detour has two
    // steps.
    Repo project(false);
    project.write(".git", "gitdir: " + (other / ".git").native() + "\n");
    expect_refused(project.root());
  }
  {
    SCOPED_TRACE("a linked work tree is the project's own");
    Repo main;
    main.write("a.txt", "one\n");
    main.commit_all();
    TempDir linked;
    // A linked work tree also has a .git file instead of a folder, so that alone must not cause a
    // refusal; what counts is that the work tree is the project itself.
    main.run("git worktree add -q '" + (linked / "tree").native() + "'");
    write_file(linked / "tree/a.txt", "two\n");
    EXPECT_THAT(changes_of(linked / "tree"), ElementsAre(FileChange{"a.txt", "modified", 1, 1, false}));
    EXPECT_TRUE(revert_file(linked / "tree", "a.txt").has_value());
    EXPECT_EQ(read_file(linked / "tree/a.txt"), "one\n");
  }
}

// ---- git_changes -------------------------------------------------------------------------------

TEST(GitChanges, CleanTreeIsEmptyAndRunsNoDiff) {
  GitShim shim;
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all();
  // Drops the commands of the setup, which the shim has seen because it was created before the
  // repository.
  shim.clear();
  EXPECT_EQ(changes_of(repo), std::vector<FileChange>{});
  EXPECT_THAT(commands(shim), ElementsAre("status"));

  repo.write("new.txt", "x\n");  // only untracked files: still one git process
  shim.clear();
  // The one addition comes from counting the lines of new.txt directly, since git diff doesn't
  // report untracked files.
  EXPECT_EQ(changes_of(repo), (std::vector<FileChange>{{"new.txt", "untracked", 1, 0, false}}));
  EXPECT_THAT(commands(shim), ElementsAre("status"));
}

// A tree edited at the last look gets its diff beside status; the counts are the same either way,
// and a tree found clean goes back to status alone.
TEST(GitChanges, AnEditedTreeKeepsItsCountsAndACleanOneRunsStatusAlone) {
  GitShim shim;
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all();
  repo.write("a.txt", "one\ntwo\n");
  const std::vector<FileChange> edited{{"a.txt", "modified", 1, 0, false}};
  // The first look learns of the edit from status, later ones may start both commands at once.
  // Their order is therefore not fixed, which is why the match ignores it.
  for (const char* look : {"first", "again", "third"}) {
    SCOPED_TRACE(look);
    shim.clear();
    EXPECT_EQ(changes_of(repo), edited);
    EXPECT_THAT(commands(shim), UnorderedElementsAre("status", "diff"));
  }
  repo.commit_all();
  shim.clear();
  EXPECT_EQ(changes_of(repo), std::vector<FileChange>{});  // the diff started beside status is dropped
  // The look just above still remembered an edited tree, so its commands are not checked. It found
  // the tree clean, and only the next look has to get by with status.
  shim.clear();
  EXPECT_EQ(changes_of(repo), std::vector<FileChange>{});
  EXPECT_THAT(commands(shim), ElementsAre("status"));
  // The committed file now has two lines, so going back to "one" is one deletion and no addition.
  repo.write("a.txt", "one\n");
  EXPECT_EQ(changes_of(repo), (std::vector<FileChange>{{"a.txt", "modified", 0, 1, false}}));
}

TEST(GitChanges, ReportsEachKindOfChangeSortedByPathBytes) {
  Repo repo;
  repo.write("mod.txt", "a\nb\n");
  repo.write("staged.txt", "a\n");
  repo.write("both.txt", "a\n");
  repo.write("del.txt", "a\nb\nc\n");
  // The content moves unchanged to new.txt later, which lets git pair the two as a rename: one
  // entry under the new name, with no lines counted.
  repo.write("old.txt", "same\ncontent\nhere\n");
  repo.write("bin.dat", std::string("\0\1\2", 3));
  repo.write("B.txt", "a\n");
  repo.commit_all();

  repo.write("mod.txt", "a\nc\nd\n");
  repo.write("staged.txt", "a\nb\n");
  repo.write("both.txt", "b\n");
  repo.run("git add staged.txt both.txt && git rm -q del.txt && git mv old.txt new.txt");
  // Edited again after staging, so HEAD has "a", the index "b" and the work tree "b", "c". Counted
  // from HEAD to the work tree that is 2 additions and 1 deletion, not the sum of both steps.
  repo.write("both.txt", "b\nc\n");
  repo.write("bin.dat", std::string("\0\1\3", 3));
  repo.write("B.txt", "b\n");
  repo.write("empty.txt", "");
  // A last line without a newline still counts, so this file and twolf.txt both have 2 lines.
  // nul.txt below holds a zero byte and is treated as binary, with a count of 0.
  repo.write("two.txt", "a\nb");
  repo.write("twolf.txt", "a\nb\n");
  repo.write("nul.txt", std::string("a\0b\n", 4));

  // "B.txt" comes before "bin.dat" because the order is by byte value, where capitals precede
  // small letters; a sort that ignores case would put it after.
  EXPECT_EQ(changes_of(repo), (std::vector<FileChange>{
                                  {"B.txt", "modified", 1, 1, false},
                                  {"bin.dat", "modified", 0, 0, false},  // numstat "-": not counted by lines
                                  {"both.txt", "modified", 2, 1, true},
                                  {"del.txt", "deleted", 0, 3, true},
                                  {"empty.txt", "untracked", 0, 0, false},
                                  {"mod.txt", "modified", 2, 1, false},
                                  {"new.txt", "renamed", 0, 0, true},
                                  {"nul.txt", "untracked", 0, 0, false},
                                  {"staged.txt", "modified", 1, 0, true},
                                  {"two.txt", "untracked", 2, 0, false},
                                  {"twolf.txt", "untracked", 2, 0, false},
                              }));
}

TEST(GitChanges, WithoutCommitSumsUnstagedAndStagedCounts) {
  GitShim shim;
  Repo repo;
  repo.write("a.txt", "1\n2\n");
  repo.write("b.txt", "x\n");
  repo.run("git add a.txt b.txt");
  repo.write("a.txt", "1\n2\n3\n");
  shim.clear();
  // With no commit to compare against, a.txt has 2 lines in the index against nothing plus 1 in
  // the work tree against the index, which makes 3.
  EXPECT_EQ(changes_of(repo), (std::vector<FileChange>{{"a.txt", "added", 3, 0, true}, {"b.txt", "added", 1, 0, true}}));
  EXPECT_THAT(commands(shim), ElementsAre("status", "diff", "diff", "diff"));
}

TEST(GitChanges, OutsideRepositoryOrFolderIsEmpty) {
  Repo plain(false);
  plain.write("a.txt", "x\n");
  EXPECT_EQ(changes_of(plain), std::vector<FileChange>{});
  // A folder that doesn't exist is an empty list too, not an error.
  EXPECT_EQ(git_changes(plain / "gone").value(), std::vector<FileChange>{});
  EXPECT_EQ(list_files(plain.root()).value(), std::vector<std::string>{});
  EXPECT_EQ(git_branch(plain.root()), std::nullopt);
}

TEST(GitChanges, AProjectBelowTheTopNamesOnlyItsOwnFilesFromItself) {
  Repo repo;
  repo.write("top.txt", "top\n");
  repo.write("proj/in.txt", "in\n");
  repo.write("proj/deep/kept.txt", "kept\n");
  repo.commit_all();
  repo.write("top.txt", "top changed\n");
  repo.write("outside.txt", "new\n");
  repo.write("projection.txt", "new\n");  // shares the folder's name as a prefix, not as a folder
  repo.write("proj/in.txt", "in\nmore\n");
  repo.write("proj/deep/new.txt", "1\n2\n");
  repo.run("git rm -q proj/deep/kept.txt");
  stdfs::path proj = repo / "proj";

  // Paths are given from the project folder, so "proj/in.txt" is "in.txt". The changes to top.txt,
  // outside.txt and projection.txt are in the same repository but stay out of the list.
  EXPECT_EQ(changes_of(proj), (std::vector<FileChange>{{"deep/kept.txt", "deleted", 0, 1, true},
                                                       {"deep/new.txt", "untracked", 2, 0, false},
                                                       {"in.txt", "modified", 1, 0, false}}));
  EXPECT_THAT(git_file_diff(proj, "in.txt").value(), HasSubstr("+++ b/in.txt\n"));
  // A file committed at proj/in.txt is put back from there, never taken for a new file and deleted.
  ASSERT_TRUE(revert_file(proj, "in.txt").has_value());
  EXPECT_EQ(read_file(proj / "in.txt"), "in\n");
  ASSERT_TRUE(revert_file(proj, "deep/kept.txt").has_value());
  EXPECT_EQ(read_file(proj / "deep/kept.txt"), "kept\n");
  // The restored file is listed again, along with new.txt, which is untracked but not ignored.
  EXPECT_THAT(list_files(proj).value(), UnorderedElementsAre("deep/kept.txt", "in.txt", "deep/new.txt"));
}

TEST(GitChanges, CountsOnlyRegularFilesInsideTheProject) {
  Repo repo;
  repo.write("a.txt", "x\n");
  repo.commit_all();
  TempDir outside;
  system::testing::write_file(outside / "secret.txt", "1\n2\n3\n");
  repo.write("two.txt", "a\nb\n");
  // Opening a FIFO for reading waits until someone writes to it, and nobody does here.
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
  repo.run("ln -s pipe to-fifo && ln -s /dev/zero zero && ln -s two.txt to-two && ln -s '" +
           (outside / "secret.txt").native() + "' out && ln -s \"$PWD/two.txt\" absolute-in");

  // A FIFO or /dev/zero read in full would hang: run it where a hang fails the test.
  std::packaged_task<Result<std::vector<FileChange>>()> task([&] { return git_changes(repo.root()); });
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "counting lines hung";
  auto list = result.get();
  ASSERT_TRUE(list.has_value()) << list.error();
  std::map<std::string, uint32_t> counts;
  for (const auto& c : *list) counts[c.path] = c.additions;
  EXPECT_EQ(counts["to-fifo"], 0u);
  EXPECT_EQ(counts["zero"], 0u);
  EXPECT_EQ(counts["out"], 0u);  // never followed out of the project
  // A link that stays inside the project counts the lines of its target, whether the link is
  // written as a relative or an absolute path.
  EXPECT_EQ(counts["to-two"], 2u);
  EXPECT_EQ(counts["absolute-in"], 2u);
  EXPECT_EQ(counts["two.txt"], 2u);
}

TEST(GitChanges, UntrackedCountFollowsContentChanges) {
  Repo repo;
  repo.write("a.txt", "1\n");
  // at(0) throws on an empty list, so a file missing from the changes fails the test instead of
  // reading past the end.
  EXPECT_EQ(changes_of(repo).at(0).additions, 1u);
  repo.write("a.txt", "1\n2\n3\n");  // new size: counted again
  EXPECT_EQ(changes_of(repo).at(0).additions, 3u);
}

// ---- diffs ---------------------------------------------------------------------------------------

TEST(GitFileDiff, DiffsTrackedUntrackedAndUncommittedFiles) {
  Repo repo;
  repo.write("a.txt", "a\nb\n");
  repo.commit_all();
  repo.write("a.txt", "a\nc\n");
  repo.write("new.txt", "hello\n");

  auto tracked = git_file_diff(repo.root(), "a.txt");
  ASSERT_TRUE(tracked.has_value()) << tracked.error();
  EXPECT_THAT(*tracked, HasSubstr("-b\n+c\n"));
  // A difference is the expected outcome for a new file, so exit status 1 has to count as success
  // here, unlike in git().
  auto untracked = git_file_diff(repo.root(), "new.txt");  // git exits with 1 here
  ASSERT_TRUE(untracked.has_value()) << untracked.error();
  EXPECT_THAT(*untracked, HasSubstr("--- /dev/null\n+++ b/new.txt\n"));
  EXPECT_THAT(*untracked, HasSubstr("+hello\n"));

  Repo fresh;
  fresh.write("s.txt", "staged\n");
  fresh.run("git add s.txt");
  // Leaves one line staged and one only in the work tree. Without a commit no single comparison
  // shows both, so the result is two diffs joined together.
  fresh.write("s.txt", "staged\nmore\n");
  auto both = git_file_diff(fresh.root(), "s.txt");
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_THAT(*both, HasSubstr("+staged\n"));  // index against nothing, then work tree against index
  EXPECT_THAT(*both, HasSubstr("+more\n"));
  EXPECT_LT(both->find("+staged"), both->find("+more"));
}

TEST(GitFileDiff, RefusesPathsOutsideTheProject) {
  TempDir outside;
  system::testing::write_file(outside / "secret.txt", "private\n");
  Repo repo;
  repo.write("a.txt", "x\n");
  repo.commit_all();
  // The link itself lies inside the project, so a check of the path's text alone would let
  // "link/secret.txt" through; it has to be followed to see where it leads.
  ASSERT_EQ(::symlink(outside.path().c_str(), (repo / "link").c_str()), 0);
  std::string up = "../" + outside.path().filename().native() + "/secret.txt";
  // Besides three ways out of the project, "." and the empty path are refused as well: both would
  // mean the project folder itself, not a file in it.
  for (std::string path : {(outside / "secret.txt").native(), up, std::string("link/secret.txt"), std::string("."),
                           std::string("")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(git_file_diff(repo.root(), path).error(), "Path is outside the project");
    EXPECT_EQ(revert_file(repo.root(), path).error(), "Path is outside the project");
    EXPECT_EQ(accept_file(repo.root(), path).error(), "Path is outside the project");
  }
  EXPECT_EQ(read_file(outside / "secret.txt"), "private\n");
}

// ---- revert and accept ---------------------------------------------------------------------------

TEST(RevertFile, UndoesEachKindOfChange) {
  Repo repo;
  repo.write("committed.txt", "orig\n");
  repo.write("gone.txt", "keep me\n");
  repo.write("target.txt", "target\n");
  repo.commit_all();
  repo.write("committed.txt", "changed\n");
  repo.write("added.txt", "new\n");
  repo.write("untracked.txt", "scratch\n");
  repo.run("git add committed.txt added.txt && git rm -q gone.txt && ln -s target.txt link");
  // One edit is staged and another lies on top of it, so the revert has to replace both the index
  // entry and the file with the committed text.
  repo.write("committed.txt", "changed again\n");

  for (const char* path : {"committed.txt", "added.txt", "untracked.txt", "gone.txt", "link"}) {
    auto done = revert_file(repo.root(), path);
    EXPECT_TRUE(done.has_value()) << path << ": " << done.error();
  }
  EXPECT_EQ(read_file(repo / "committed.txt"), "orig\n");
  EXPECT_FALSE(stdfs::exists(repo / "added.txt"));
  EXPECT_FALSE(stdfs::exists(repo / "untracked.txt"));
  EXPECT_EQ(read_file(repo / "gone.txt"), "keep me\n");  // a staged deletion comes back
  EXPECT_FALSE(stdfs::is_symlink(repo / "link"));        // the link goes, not what it points to
  EXPECT_EQ(read_file(repo / "target.txt"), "target\n");
  // An empty list also shows that the index is back at HEAD: a leftover staged entry would still
  // be reported here.
  EXPECT_EQ(changes_of(repo), std::vector<FileChange>{});
}

TEST(RevertFile, FailuresLeaveThingsInPlace) {
  Repo repo;
  repo.write("a.txt", "x\n");
  repo.commit_all();
  repo.write("dir/inner.txt", "x\n");
  EXPECT_EQ(revert_file(repo.root(), "nope.txt").error(), "nope.txt: No such file or directory (os error 2)");
  // An untracked folder is refused and not removed with all it contains; the file inside must
  // survive.
  EXPECT_EQ(revert_file(repo.root(), "dir").error(), "Is a directory (os error 21)");
  EXPECT_TRUE(stdfs::exists(repo / "dir/inner.txt"));

  Repo fresh;  // no commit yet: an added file leaves index and disk
  fresh.write("a.txt", "x\n");
  fresh.run("git add a.txt");
  EXPECT_TRUE(revert_file(fresh.root(), "a.txt").has_value());
  EXPECT_FALSE(stdfs::exists(fresh / "a.txt"));
  // Deleting only the file would leave its index entry behind, and the path would then show up as
  // deleted.
  EXPECT_EQ(fresh.run("git ls-files"), "");
}

TEST(RevertFile, PathsAreLiteralNotPatterns) {
  Repo repo;
  // As a pattern, "[id]" stands for one character, "i" or "d", so it would match the two sibling
  // folders below and touch their unfinished edits.
  repo.write("app/[id]/page.tsx", "route\n");
  repo.write("app/i/page.tsx", "other\n");
  repo.write("app/d/page.tsx", "other\n");
  repo.commit_all();
  repo.write("app/[id]/page.tsx", "route edited\n");
  repo.write("app/i/page.tsx", "work in progress\n");
  repo.write("app/d/page.tsx", "work in progress\n");

  ASSERT_TRUE(accept_file(repo.root(), "app/[id]/page.tsx").has_value());
  EXPECT_EQ(repo.run("git diff --cached --name-only"), "app/[id]/page.tsx\n");
  ASSERT_TRUE(revert_file(repo.root(), "app/[id]/page.tsx").has_value());
  EXPECT_EQ(read_file(repo / "app/[id]/page.tsx"), "route\n");
  EXPECT_EQ(read_file(repo / "app/i/page.tsx"), "work in progress\n");
  EXPECT_EQ(read_file(repo / "app/d/page.tsx"), "work in progress\n");
  // Taken as a pattern this would match the .tsx files of the project; taken literally it names no
  // file, and git says so.
  EXPECT_EQ(accept_file(repo.root(), "*.tsx").error(), "git add -- *.tsx: fatal: pathspec '*.tsx' did not match any files");
}

// ---- branch and file list ------------------------------------------------------------------------

TEST(GitBranch, NamesBranchDetachedHeadOrNothing) {
  Repo repo;
  EXPECT_EQ(git_branch(repo.root()), std::nullopt);  // no commit yet
  repo.write("a.txt", "x\n");
  repo.commit_all();
  EXPECT_EQ(git_branch(repo.root()), "main");
  repo.run("git checkout -q --detach");
  // A detached HEAD is on no branch, and the answer is then the word "HEAD", not an empty value.
  EXPECT_EQ(git_branch(repo.root()), "HEAD");
}

TEST(ListFiles, ListsTrackedAndUnignoredFilesUpTo5000) {
  Repo repo;
  repo.write(".gitignore", "*.log\n");
  repo.write("tracked.txt", "x\n");
  repo.commit_all();
  repo.write("skip.log", "x\n");
  // With .gitignore and tracked.txt this makes 5003 files that could be listed, so the limit of
  // 5000 cuts some off; skip.log must not take up a place.
  for (int i = 0; i < 5001; ++i) repo.write("many/" + std::to_string(i), "");
  auto files = list_files(repo.root());
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_EQ(files->size(), 5000u);
  std::string all = repo.run("git ls-files -z --cached --others --exclude-standard");
  std::vector<std::string> expected;
  // Splits git's output at the zero bytes that -z puts after each name: `i` is the start of a
  // name, and the next one begins just past the following zero byte. The first 5000 names, in
  // git's own order, are what list_files must return.
  for (size_t i = 0; expected.size() < 5000; i = all.find('\0', i) + 1) expected.push_back(all.substr(i, all.find('\0', i) - i));
  EXPECT_EQ(*files, expected);
  EXPECT_EQ(std::count(files->begin(), files->end(), "skip.log"), 0);
}

// ---- records -------------------------------------------------------------------------------------

TEST(ProjectChangedJson, WritesEveryKeyWithNullsForMissingValues) {
  // Only the optional branch and changes become null when unset; in the second record the unset
  // `paths` is written as an empty array.
  ProjectChanged empty{.project_id = "p", .paths = {"a.txt"}};
  EXPECT_EQ(json::to_text(empty), R"({"projectId":"p","paths":["a.txt"],"branch":null,"changes":null})");
  ProjectChanged full{.project_id = "p", .branch = "main", .changes = std::vector<FileChange>{{"a", "added", 1, 0, true}}};
  // The content hash of a change has no key in the text, so it never reaches the reader of this
  // record.
  EXPECT_EQ(json::to_text(full),
            R"({"projectId":"p","paths":[],"branch":"main","changes":[{"path":"a","status":"added","additions":1,"deletions":0,"staged":true}]})");
}

}  // namespace
}  // namespace quorbelin::workspace::git
