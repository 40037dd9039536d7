// Checkpoints, turn file lists, diffs and restores against real git repositories in temporary
// folders, with a git first on PATH that counts the processes each operation starts.
#include "orchestration/changes/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "system/test_support.h"
#include "system/text.h"
#include "workspace/test_repo.h"

namespace quorbelin::orchestration::changes::checkpoint {
namespace {

namespace stdfs = std::filesystem;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using workspace::git::kForeignWorkTree;
using workspace::testing::GitShim;
using workspace::testing::Repo;

// Both ids go straight into ref names: a capture of M in T writes refs/quorbelin/checkpoints/T/M.
// Tests compare those names as whole strings, so the ids must stay valid as parts of a ref name.
constexpr std::string_view T = "0b7b1f0e-0c1e-4f51-9d4e-1f6f1c2b3a40";
constexpr std::string_view M = "5e0f6c8a-1d2b-4c3d-8e9f-0a1b2c3d4e5f";

// Returns git's raw output, one full ref name per line in name order with a closing newline, and
// an empty string when there are none. Tests compare the whole text, so an extra or missing ref
// fails them as well.
std::string refs(const Repo& repo) { return repo.run("git for-each-ref --format='%(refname)' refs/quorbelin"); }

// `ref` may name a bare tree as well as a commit, since ls-tree accepts both. With -r the files
// come as full paths in git's byte order, which is why ".gitignore" stands before "a.txt" in the
// expected texts.
std::string tree_of(const Repo& repo, std::string_view ref) {
  return repo.run(fmt::format("git ls-tree -r --name-only {}", ref));
}

// Files named "quorbelin-index-*" in the repository's git folder.
std::vector<std::string> temporary_indexes(const Repo& repo) {
  std::vector<std::string> names;
  // This looks at the direct children of .git and does not descend. An index left in a linked work
  // tree's own git folder would be missed here, so the linked work tree test searches that folder
  // itself.
  for (const auto& entry : stdfs::directory_iterator(repo / ".git"))
    if (entry.path().filename().native().starts_with("quorbelin-index-")) names.push_back(entry.path().filename());
  return names;
}

// What no operation may change: HEAD, the branches, the index and the configuration, read as files.
struct Untouched {
  // Branches can live as loose files under refs/heads or as lines in packed-refs, so both are
  // held; a branch moved by either route shows up as a difference.
  std::string head, index, config, heads, packed;
  explicit Untouched(const Repo& repo) {
    // A missing file reads as "(none)", so creating or deleting one of these files counts as a
    // change just like editing it. Reading through git instead could itself alter the state, as
    // git status may rewrite the index.
    auto read = [&](std::string_view rel) {
      std::error_code ec;
      return stdfs::exists(repo / rel, ec) ? read_file(repo / rel) : std::string("(none)");
    };
    head = read(".git/HEAD");
    index = read(".git/index");
    config = read(".git/config");
    packed = read(".git/packed-refs");
    // The walk is recursive because a branch name with a slash is stored in subfolders. The path
    // goes in front of the content so that a renamed branch with the same commit still compares
    // unequal.
    for (const auto& entry : stdfs::recursive_directory_iterator(repo / ".git/refs/heads"))
      if (entry.is_regular_file()) heads += entry.path().native() + "=" + read_file(entry.path());
  }
  bool operator==(const Untouched&) const = default;
};

// Takes a second reading of the repository and compares it with `before`, so `before` must be
// taken after the test's last own git command that writes the index or configuration. The
// expectations do not stop the test; `step` tells which operation caused a failure.
void expect_untouched(const Repo& repo, const Untouched& before, std::string_view step) {
  EXPECT_TRUE(Untouched(repo) == before) << "changed by " << step;
  EXPECT_TRUE(temporary_indexes(repo).empty()) << "left by " << step;
}

// A committed repository: a.txt, b.txt, ".gitignore" ignoring "*.log".
Repo committed() {
  Repo repo;
  repo.write("a.txt", "one\ntwo\n");
  repo.write("b.txt", "bee\n");
  repo.write(".gitignore", "*.log\n");
  repo.commit_all();
  return repo;
}

// A repository whose project folder "proj" lies below its top, beside "top.txt".
Repo nested() {
  Repo repo;
  repo.write("top.txt", "top\n");
  repo.write("proj/in.txt", "in\n");
  repo.commit_all();
  return repo;
}

// Expects a checkpoint of M to exist already, since record_end returns nullopt without one. The
// check is an EXPECT because ASSERT cannot be used in a function that returns a value; on failure
// the caller goes on with empty trees.
TurnTrees turn_between(const Repo& repo) {
  auto trees = record_end(repo.root(), T, M, {"r1"});
  EXPECT_TRUE(trees.has_value());
  return trees.value_or(TurnTrees{});
}

// The turn of M: capture, what `turn` does, record_end with reply r1.
TurnTrees turn_of(const Repo& repo, const std::function<void()>& turn) {
  // The capture has to come before `turn` runs: its tree is the "before" side, and the tree
  // record_end takes afterwards is the "after" side.
  capture(repo.root(), T, M);
  turn();
  return turn_between(repo);
}

// Whether any object of the repository holds `text` (loose objects and packs alike).
bool in_objects(const Repo& repo, std::string_view text) {
  // --batch-all-objects also lists objects that no ref reaches, so content that was written and
  // then dropped is still found.
  std::string ids = repo.run("git cat-file --batch-all-objects --batch-check='%(objectname) %(objecttype)'");
  for (std::string_view line : system::text::split(ids, '\n')) {
    // Lines have the form "<id> <type>". This skips trees and commits, and also an empty piece
    // after the last newline. Each remaining blob costs one git process, which is acceptable for
    // the few objects of a test repository.
    if (!line.ends_with(" blob")) continue;
    std::string blob = repo.run(fmt::format("git cat-file blob {}", line.substr(0, line.find(' '))));
    if (blob.find(text) != std::string::npos) return true;
  }
  return false;
}

// A restore of M whose turns were never recorded (their replies carry no trees): from M's
// checkpoint until now.
RestoreScope unrecorded() { return {{}, {std::string(M)}}; }
// A restore of M whose one turn was recorded with `turn`.
RestoreScope recorded(const TurnTrees& turn) { return {{turn}, {}}; }

// ---- snapshots and refs ----------------------------------------------------------------------------

TEST(Capture, OutsideARepositoryRunsOneGitCallAndLeavesNoTrace) {
  Repo folder(false);
  folder.write("a.txt", "x");
  system::testing::capture_logs();
  GitShim shim;
  capture(folder.root(), T, M);
  // The whole list is compared, so a second git call outside a repository would fail here. One
  // failed lookup must be enough to give up.
  EXPECT_EQ(shim.commands(), std::vector<std::string>{"rev-parse"});
  EXPECT_EQ(record_end(folder.root(), T, M, {"r1"}), std::nullopt);
  EXPECT_TRUE(list(folder.root(), T).empty());
  // Having no repository is an ordinary case and must stay silent, unlike a capture that fails
  // inside a repository, which logs a warning.
  EXPECT_TRUE(system::testing::captured_logs().empty());
  // A default-constructed directory_iterator is the end, so this counts the folder's entries. The
  // one entry is a.txt; a created .git folder would make it two.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(folder.root()), {}), 1);
}

TEST(Capture, HoldsTrackedAndUntrackedFilesButNotIgnoredOnes) {
  Repo repo = committed();
  repo.write("new.txt", "new\n");
  repo.write("sub/c.txt", "see\n");
  repo.write("x.log", "ignored\n");
  repo.run("git status --porcelain >/dev/null");  // the index as a person's git leaves it
  Untouched before(repo);
  capture(repo.root(), T, M);
  expect_untouched(repo, before, "capture");
  // The thread id comes before the message id in the name, which lets list and remove work on one
  // thread by its prefix.
  EXPECT_EQ(refs(repo), fmt::format("refs/quorbelin/checkpoints/{}/{}\n", T, M));
  EXPECT_EQ(tree_of(repo, ref_name(T, M)), ".gitignore\na.txt\nb.txt\nnew.txt\nsub/c.txt\n");
  EXPECT_THAT(list(repo.root(), T), ElementsAre(std::string(M)));
  // Taking it again moves the ref.
  repo.write("later.txt", "later\n");
  capture(repo.root(), T, M);
  EXPECT_THAT(tree_of(repo, ref_name(T, M)), HasSubstr("later.txt"));
}

TEST(Capture, SeesAnEditThatMatchesTheIndexedSizeAndTime) {
  // An edit in the same moment as the index was written matches its entry's size and time; git
  // then compares the content because the index is no older than the entry, which the copy must
  // keep true.
  Repo repo;
  repo.write("a.txt", "one\ntwo\n");
  // With these two settings git compares little more than size and whole-second modification time.
  // The fixed time given to a.txt is stored in its index entry, so the test does not depend on how
  // fast it runs.
  repo.run("git config core.trustctime false && git config core.checkStat minimal && touch -d @1700000000 a.txt && "
           "git add a.txt && git commit -q -m a");
  // "one\ntwo\n" and "two\none\n" are both 8 bytes long, so the size gives the edit away no more
  // than the time does.
  repo.write("a.txt", "two\none\n");
  // The index gets the same time as its entry, which makes git distrust the entry and read the
  // file. If the copied index carried a newer time, git would believe the entry and the snapshot
  // would hold the old "one\ntwo\n".
  repo.run("touch -d @1700000000 a.txt .git/index");
  capture(repo.root(), T, M);
  EXPECT_EQ(repo.run(fmt::format("git cat-file blob {}:a.txt", ref_name(T, M))), "two\none\n");
}

TEST(Capture, ALinkedWorkTreeStartsFromItsOwnIndexWithNoLookupBeyondTheSession) {
  // The linked work tree's index lies in its own git folder: a file it tracks despite an ignore
  // rule is in the snapshot only when that index, not the main work tree's, is the start.
  Repo repo = committed();
  // kept.log matches "*.log" and is only staged with -f, not committed, so the linked work tree's
  // index is the one place that knows it. Starting from HEAD or from the main index would lose it.
  repo.run("git worktree add -q linked && cd linked && echo kept > kept.log && git add -f kept.log");
  GitShim shim;
  capture(repo / "linked", T, M);
  // Four processes take a whole snapshot. The ref exists afterwards although no update-ref is
  // among them, so an extra process for writing the ref would fail this line.
  EXPECT_THAT(shim.commands(), ElementsAre("rev-parse", "config", "add", "write-tree"));
  // Refs outside the few per-work-tree ones are shared by all work trees of a repository, so the
  // main one can read what the linked one wrote.
  EXPECT_EQ(tree_of(repo, ref_name(T, M)), ".gitignore\na.txt\nb.txt\nkept.log\n");
  for (const auto& entry : stdfs::directory_iterator(repo / ".git/worktrees/linked"))
    EXPECT_FALSE(entry.path().filename().native().starts_with("quorbelin-index-")) << entry.path();
}

TEST(Capture, ARepositoryWithoutCommitOrIndexIsSnapshotWhole) {
  Repo repo;
  repo.write("a.txt", "a\n");
  repo.write("d/b.txt", "b\n");
  capture(repo.root(), T, M);
  EXPECT_EQ(tree_of(repo, ref_name(T, M)), "a.txt\nd/b.txt\n");
  // With no index to copy, the snapshot starts from nothing. The repository's own index must still
  // not come into being as a side effect.
  EXPECT_FALSE(stdfs::exists(repo / ".git/index"));
  EXPECT_TRUE(temporary_indexes(repo).empty());
}

TEST(Capture, AProjectBelowTheTopSnapshotsTheWholeRepository) {
  Repo repo = nested();
  // The snapshot covers files above the project folder too. Limiting the work to the project
  // happens later, when turn files are listed or a restore is made.
  capture(repo / "proj", T, M);
  EXPECT_EQ(tree_of(repo, ref_name(T, M)), "proj/in.txt\ntop.txt\n");
}

TEST(Capture, AFailedAddLeavesNoTemporaryIndexAndWarnsOnce) {
  Repo repo = committed();
  repo.run("mkdir nested && cd nested && git init -q");  // a repository inside without a commit: add fails
  Untouched before(repo);
  system::testing::capture_logs();
  capture(repo.root(), T, M);
  expect_untouched(repo, before, "a failed capture");
  // No ref is written when the add fails: a partial tree under the checkpoint's name would make a
  // later restore treat the files missing from it as created since.
  EXPECT_EQ(refs(repo), "");
  auto logs = system::testing::captured_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, logging::LogLevel::Warning);
  // The message holds the operation, the git command and git's own error text in that order. The
  // log is where this test learns of the failure, as it gets nothing back from capture.
  EXPECT_THAT(logs[0].message, StartsWith("failed to take a checkpoint: git add -A: "));
  EXPECT_THAT(logs[0].message, HasSubstr("nested"));
}

TEST(RecordEnd, NeedsACheckpointAndMarksEveryReply) {
  Repo repo = committed();
  // Without a checkpoint there is no "before" side, so nothing is recorded and no turn-end ref is
  // left behind.
  EXPECT_EQ(record_end(repo.root(), T, M, {"r1"}), std::nullopt);
  EXPECT_EQ(refs(repo), "");
  capture(repo.root(), T, M);
  repo.write("a.txt", "changed\n");
  auto trees = record_end(repo.root(), T, M, {"r1", "r2"});
  ASSERT_TRUE(trees);
  // The first 40 characters are the hexadecimal SHA-1 id without the newline. `before` must be the
  // very object the checkpoint ref points to.
  EXPECT_EQ(trees->before, repo.run(fmt::format("git rev-parse {}", ref_name(T, M))).substr(0, 40));
  EXPECT_NE(trees->after, trees->before);
  // rev-parse prints one id per argument. Both replies point to the same tree, as one snapshot
  // serves the whole list of replies.
  EXPECT_EQ(repo.run(fmt::format("git rev-parse {} {}", turn_end_ref(T, "r1"), turn_end_ref(T, "r2"))),
            trees->after + "\n" + trees->after + "\n");
}

TEST(Remove, WithIdsTakesTheirRefsAndWithoutIdsEveryRefOfTheThread) {
  Repo repo = committed();
  std::string U = "1b7b1f0e-0c1e-4f51-9d4e-1f6f1c2b3a41";
  // Creates refs of the three kinds, checkpoints, turn-ends and restores, for T and one for a
  // second thread U. All point to one tree, as the names alone matter here. U has an m1 as well,
  // to show that removing m1 from T leaves the other thread alone.
  repo.run(fmt::format("t=$(git write-tree) && for r in checkpoints/{0}/m1 checkpoints/{0}/m2 turn-ends/{0}/m1 "
                       "turn-ends/{0}/r9 restores/{0}/m0 checkpoints/{1}/m1; do git update-ref refs/quorbelin/$r $t; done",
                       T, U));
  // The id m1 takes both checkpoints/T/m1 and turn-ends/T/m1. What stays is m2, r9 and m0 of T and
  // the m1 of U.
  remove(repo.root(), T, std::vector<std::string>{"m1"});
  EXPECT_EQ(refs(repo), fmt::format("refs/quorbelin/checkpoints/{0}/m2\nrefs/quorbelin/checkpoints/{1}/m1\n"
                                    "refs/quorbelin/restores/{0}/m0\nrefs/quorbelin/turn-ends/{0}/r9\n",
                                    T, U));
  // Leaving out the ids differs from naming some: the three kinds are then cleared for T,
  // including r9 and m0, which the first call left.
  remove(repo.root(), T);
  EXPECT_EQ(refs(repo), fmt::format("refs/quorbelin/checkpoints/{}/m1\n", U));
}

TEST(Runner, AFailingGitNamesTheCommandAndItsError) {
  Repo repo = committed();
  workspace::git::Session s(repo.root());
  auto out = git(s, {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(out);
  // The error is the command with its arguments, a colon and git's message, without a trailing
  // newline. Callers put their own text in front of it, as the capture warning does.
  EXPECT_EQ(out.error(), "git rev-parse --verify no-such-ref: fatal: Needed a single revision");
  // The folder does not exist, so git cannot even start there, and this must come back as an error
  // value with its own prefix. The temporary Session lives until the end of this statement, long
  // enough for the call.
  auto snap = snapshot(*std::make_unique<workspace::git::Session>(repo / "missing-folder"));
  ASSERT_FALSE(snap);
  EXPECT_THAT(snap.error(), StartsWith("Failed to run git: "));
}

// ---- a turn's files ------------------------------------------------------------------------------

TEST(TurnFiles, EveryStateAPathCanBeIn) {
  Repo repo;
  for (auto name : {"a.txt", "b.txt", "c.txt", "c2.txt", "d.txt", "e.txt", "pa.txt", "s p[a]*?.txt", "untouched.txt",
                    "line\nfeed.txt"})
    repo.write(name, "one\ntwo\n");
  // The length is given because the first byte is zero, and a plain literal would end there. A
  // zero byte also makes git treat the file as binary, so it has no line counts and the case below
  // expects 0 and 0.
  repo.write("bin.dat", std::string("\0\1\2", 3));
  repo.commit_all();
  capture(repo.root(), T, M);
  // The turn.
  for (auto name : {"a.txt", "b.txt", "c.txt", "c2.txt", "e.txt", "pa.txt", "s p[a]*?.txt", "line\nfeed.txt"})
    repo.write(name, "one\ntwo\nthree\n");
  repo.write("bin.dat", std::string("\0\3\4", 3));
  // Deleting a file of two lines gives 0 additions and 2 deletions.
  repo.run("rm d.txt");
  repo.write("n.txt", "n\n");
  repo.write("new.txt", "1\n2\n3\n");
  auto turn = turn_between(repo);
  // Taken before the later edits and the commit, so that the comparison further down can show the
  // diff depends on the turn's two trees and not on the files as they are now.
  std::string diff_at_end = *turn_file_diff(repo.root(), turn, "b.txt");
  // What happened since.
  repo.run("git checkout -q -- b.txt && git add c.txt c2.txt n.txt && git commit -q -m later && rm e.txt");
  // c2.txt was committed with the turn's content, but now differs both from HEAD and from the
  // checkpoint, so it counts as uncommitted again.
  repo.write("c2.txt", "edited further\n");
  // The new content does not matter: a path the turn itself deleted stays "deleted" even when a
  // file is back under that name.
  repo.write("d.txt", "made again\n");

  struct Case {
    std::string path;
    uint32_t additions, deletions;
    TurnFileState state;
  };
  // Counts come from the turn and the state from comparing with now. For example c.txt gained one
  // line, giving 1 and 0, and its present content equals HEAD, so it is committed. A path the turn
  // did not touch gets 0, 0 and unchanged.
  const Case cases[] = {
      {"line\nfeed.txt", 1, 0, TurnFileState::Uncommitted},  // looked up alone; shifts nobody below
      {"a.txt", 1, 0, TurnFileState::Uncommitted},
      {"b.txt", 1, 0, TurnFileState::Reverted},  // also HEAD's content: reverted comes first
      {"c.txt", 1, 0, TurnFileState::Committed},
      {"c2.txt", 1, 0, TurnFileState::Uncommitted},
      {"d.txt", 0, 2, TurnFileState::Deleted},  // deleted by the turn, made again since
      {"e.txt", 1, 0, TurnFileState::Deleted},  // gone since
      {"n.txt", 1, 0, TurnFileState::Committed},  // created, then committed
      {"new.txt", 3, 0, TurnFileState::Uncommitted},
      {"bin.dat", 0, 0, TurnFileState::Uncommitted},
      {"s p[a]*?.txt", 1, 0, TurnFileState::Uncommitted},
      {"p?.txt", 0, 0, TurnFileState::Unchanged},  // not a pattern for pa.txt
      {"untouched.txt", 0, 0, TurnFileState::Unchanged},
      {"a.txt", 1, 0, TurnFileState::Uncommitted},  // a path given twice is listed twice
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  auto files = turn_files(repo.root(), turn, paths);
  ASSERT_TRUE(files) << files.error();
  // Results come back in the order of the request with one entry per path, duplicates included.
  // The loop below pairs them by index, so a different size has to stop the test here.
  ASSERT_EQ(files->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ((*files)[i], (TurnFile{c.path, c.additions, c.deletions, c.state})) << c.path;
  }
  // Pins the JSON form: the order of the keys and the lower-case state name.
  EXPECT_EQ(json::to_text((*files)[1]), R"({"path":"a.txt","additions":1,"deletions":0,"state":"uncommitted"})");

  // The diff shows what the turn did, whatever happened since.
  EXPECT_EQ(*turn_file_diff(repo.root(), turn, "b.txt"), diff_at_end);
  EXPECT_THAT(diff_at_end, HasSubstr("+three"));
  // A path the turn left alone gives an empty diff, not an error.
  EXPECT_EQ(*turn_file_diff(repo.root(), turn, "untouched.txt"), "");
  // An empty list must give an empty answer. Passed on to git unchanged, no paths would mean no
  // limit, and the whole turn would be listed.
  auto empty = turn_files(repo.root(), turn, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(TurnFiles, StartsFiveGitProcessesAndADiffOne) {
  Repo repo = committed();
  capture(repo.root(), T, M);
  repo.write("a.txt", "changed\n");
  repo.write("new.txt", "new\n");
  auto turn = turn_between(repo);
  // Created after the turn has been recorded, so the processes of capture and record_end are not
  // in the list.
  GitShim shim;
  ASSERT_TRUE(turn_files(repo.root(), turn, {"a.txt", "new.txt", "b.txt"}));
  // The repository is found once, and the filter drivers once, for the content hashes (an index
  // without gitlinks has no submodule to look into).
  EXPECT_THAT(shim.commands(), ElementsAre("rev-parse", "diff-tree", "diff-tree", "cat-file", "config", "hash-object"));
  shim.clear();
  ASSERT_TRUE(turn_file_diff(repo.root(), turn, "a.txt"));
  EXPECT_THAT(shim.commands(), ElementsAre("rev-parse", "diff"));
}

TEST(TurnFiles, AProjectBelowTheTopUsesPathsOfItsOwn) {
  Repo repo = nested();
  stdfs::path proj = repo / "proj";
  capture(proj, T, M);
  repo.write("top.txt", "top changed\n");
  repo.write("proj/in.txt", "in changed\n");
  repo.write("proj/sub/new.txt", "new\n");
  auto trees = record_end(proj, T, M, {"r1"});
  ASSERT_TRUE(trees);
  repo.run("git add proj/in.txt && git commit -q -m in");
  // Paths count from the project folder, so "top.txt" means proj/top.txt, which does not exist,
  // and "../top.txt" lies outside. The turn did change the repository's top.txt, yet neither path
  // may report it. in.txt had its one line replaced, hence 1 addition and 1 deletion.
  auto files = turn_files(proj, *trees, {"in.txt", "sub/new.txt", "top.txt", "../top.txt"});
  ASSERT_TRUE(files) << files.error();
  EXPECT_THAT(*files, ElementsAre(TurnFile{"in.txt", 1, 1, TurnFileState::Committed},
                                  TurnFile{"sub/new.txt", 1, 0, TurnFileState::Uncommitted},
                                  TurnFile{"top.txt", 0, 0, TurnFileState::Unchanged},
                                  TurnFile{"../top.txt", 0, 0, TurnFileState::Unchanged}));
  // The header also uses the project's path, b/in.txt rather than b/proj/in.txt.
  EXPECT_THAT(*turn_file_diff(proj, *trees, "in.txt"), HasSubstr("+++ b/in.txt"));
}

TEST(TurnFiles, ThousandsOfCreatedFilesDoNotHang) {
  Repo repo = committed();
  capture(repo.root(), T, M);
  std::vector<std::string> paths;
  // Each path is 47 bytes long, so 3000 of them make 141000 bytes, more than the 64 KiB a Linux
  // pipe holds by default. Code that wrote all paths to a git process before reading any of its
  // answers could block for good.
  for (int i = 0; i < 3000; ++i) {
    paths.push_back(fmt::format("created/a-rather-long-folder-name/file-{:04}.txt", i));
    write_file(repo / paths.back(), "x\n");
  }
  auto turn = turn_between(repo);
  auto files = turn_files(repo.root(), turn, paths);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), paths.size());
  for (const auto& f : *files) ASSERT_EQ(f.state, TurnFileState::Uncommitted) << f.path;
}

// ---- restore ------------------------------------------------------------------------------------

TEST(Restore, PutsTheFilesBackAsAtTheCheckpoint) {
  Repo repo = committed();
  repo.write("gone.txt", "gone\n");
  repo.write("staged.txt", "staged\n");
  // commit_all leaves this file out because of "*.log", so neither the commit nor the checkpoint
  // knows it.
  repo.write("old.log", "ignored\n");
  repo.commit_all();
  capture(repo.root(), T, M);
  repo.write("new.txt", "new\n");
  repo.write("sub/deep/new.txt", "new\n");
  repo.write("a.txt", "changed\n");
  repo.write("staged.txt", "staged change\n");
  repo.run("rm gone.txt && git add staged.txt");
  repo.write("old.log", "ignored, changed\n");
  repo.write("new.log", "ignored, new\n");
  // Taken after "git add staged.txt", so the index that must survive the restore already holds the
  // staged change.
  Untouched before(repo);
  ASSERT_TRUE(restore(repo.root(), T, M, unrecorded()));
  expect_untouched(repo, before, "restore");
  EXPECT_FALSE(stdfs::exists(repo / "new.txt"));
  EXPECT_FALSE(stdfs::exists(repo / "sub/deep/new.txt"));
  EXPECT_EQ(read_file(repo / "gone.txt"), "gone\n");
  EXPECT_EQ(read_file(repo / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(repo / "staged.txt"), "staged\n");
  EXPECT_EQ(repo.run("git show :staged.txt"), "staged change\n");  // the index keeps the staged version
  EXPECT_EQ(read_file(repo / "old.log"), "ignored, changed\n");
  EXPECT_EQ(read_file(repo / "new.log"), "ignored, new\n");
  // The replaced tree is kept, so nothing the restore threw away is left to garbage collection.
  EXPECT_THAT(tree_of(repo, restore_ref(T, M)), HasSubstr("sub/deep/new.txt"));
}

TEST(Restore, NothingChangedRunsNoRestoreAndKeepsNothing) {
  Repo repo = committed();
  auto turn = turn_of(repo, [] {});
  // The recorded turn changed nothing, so this later edit is not the restore's business. Finding
  // that out takes one diff of the two recorded trees and no snapshot.
  repo.write("b.txt", "the person's edit\n");
  GitShim shim;
  ASSERT_TRUE(restore(repo.root(), T, M, recorded(turn)));
  EXPECT_THAT(shim.commands(), ElementsAre("rev-parse", "rev-parse", "diff-tree"));
  // A turn whose end was never recorded counts until now, which a snapshot tells.
  shim.clear();
  // The edit has to be undone first: an unrecorded turn counts until now, so a differing b.txt
  // would be something to restore.
  repo.write("b.txt", "bee\n");
  ASSERT_TRUE(restore(repo.root(), T, M, unrecorded()));
  EXPECT_THAT(shim.commands(),
              ElementsAre("rev-parse", "rev-parse", "rev-parse", "config", "add", "write-tree", "diff-tree"));
  // There is no restores/ ref, because a restore that replaces nothing has nothing to keep.
  EXPECT_EQ(refs(repo),
            fmt::format("refs/quorbelin/checkpoints/{0}/{1}\nrefs/quorbelin/turn-ends/{0}/r1\n", T, M));
}

TEST(Restore, AProjectBelowTheTopLeavesTheRestOfTheRepositoryAlone) {
  Repo repo = nested();
  capture(repo / "proj", T, M);
  repo.write("top.txt", "top changed\n");
  repo.write("outside.txt", "new\n");
  repo.write("proj/in.txt", "in changed\n");
  repo.write("proj/new.txt", "new\n");
  // The unrecorded scope counts every difference since the checkpoint, and the checkpoint holds
  // the whole repository. Without a limit to proj, top.txt would be put back and outside.txt
  // deleted.
  ASSERT_TRUE(restore(repo / "proj", T, M, unrecorded()));
  EXPECT_EQ(read_file(repo / "proj/in.txt"), "in\n");
  EXPECT_FALSE(stdfs::exists(repo / "proj/new.txt"));
  EXPECT_EQ(read_file(repo / "top.txt"), "top changed\n");
  EXPECT_TRUE(stdfs::exists(repo / "outside.txt"));
}

TEST(Restore, DeletesCreatedLinksThemselvesAndNamesByTheirBytes) {
  Repo repo = committed();
  TempDir outside;
  write_file(outside / "precious.txt", "keep me\n");
  capture(repo.root(), T, M);
  stdfs::create_symlink(outside / "precious.txt", repo / "link");
  stdfs::create_directory_symlink(outside.path(), repo / "folder-link");
  // The characters after the two escapes, "-" and ".", are not hexadecimal digits, so each escape
  // ends where it should. A restore that converted names to UTF-8 on the way would look for a file
  // that is not there.
  std::string odd = "caf\xe9-\xff.txt";  // Latin-1 bytes, not UTF-8
  write_file(repo.root() / odd, "odd\n");
  ASSERT_TRUE(restore(repo.root(), T, M, unrecorded()));
  // lstat asks about the name itself and does not follow links. A plain existence check would also
  // report "gone" for a link that is still there but whose target was deleted, which is the damage
  // to rule out.
  struct stat st {};
  EXPECT_NE(::lstat((repo / "link").c_str(), &st), 0);
  EXPECT_NE(::lstat((repo / "folder-link").c_str(), &st), 0);
  EXPECT_NE(::lstat((repo.root() / odd).c_str(), &st), 0);
  EXPECT_EQ(read_file(outside / "precious.txt"), "keep me\n");
}

TEST(Restore, AFailingRestoreDeletesNothing) {
  Repo repo = committed();
  repo.write("a.txt", "only in the checkpoint\n");
  capture(repo.root(), T, M);
  repo.write("a.txt", "later\n");
  repo.write("new.txt", "new\n");
  // The checkpoint's content of a.txt is lost from the object store, so git cannot write it back.
  std::string blob = repo.run(fmt::format("git rev-parse {}:a.txt", ref_name(T, M))).substr(0, 40);
  // A loose object lies in a folder named by the first 2 digits of its id, in a file named by the
  // other 38. The capture has just written this blob and nothing was packed, so removing that file
  // removes the content.
  stdfs::remove(repo / ".git/objects" / blob.substr(0, 2) / blob.substr(2));
  auto restored = restore(repo.root(), T, M, unrecorded());
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error(), StartsWith("git restore --source="));
  // Old content has to be written back before created files are deleted. With the opposite order
  // this failure would already have cost new.txt.
  EXPECT_TRUE(stdfs::exists(repo / "new.txt"));
  // Git may have emptied a.txt before it failed; its later content is kept under the restore ref.
  EXPECT_EQ(repo.run(fmt::format("git cat-file blob {}:a.txt", restore_ref(T, M))), "later\n");
}

TEST(Restore, LeavesIgnoredFilesAloneAlsoWhenTheTurnChangedTheIgnoreRules) {
  Repo repo = committed();
  repo.write(".gitignore", "*.log\nprod.env\nlocal.cfg\n");
  repo.commit_all();
  repo.write("prod.env", "API_KEY=hunter2-prod\n");
  repo.write("local.cfg", "password=hunter2-local\n");
  // The turn drops two ignore rules, so prod.env and local.cfg look newly created when the end
  // tree is compared with the checkpoint. Taking them for files the turn made would delete them.
  auto turn = turn_of(repo, [&] {
    repo.write(".gitignore", "*.log\n");
    repo.write("a.txt", "turn\n");
  });
  repo.write("prod.env", "API_KEY=hunter3-prod\n");  // changed by the person after the turn
  ASSERT_TRUE(restore(repo.root(), T, M, recorded(turn)));
  EXPECT_EQ(read_file(repo / ".gitignore"), "*.log\nprod.env\nlocal.cfg\n");
  EXPECT_EQ(read_file(repo / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(repo / "prod.env"), "API_KEY=hunter3-prod\n");
  EXPECT_EQ(read_file(repo / "local.cfg"), "password=hunter2-local\n");
  // The search is for hunter3 because that text was written after the turn ended. The tree kept
  // under the restore ref must therefore leave out files the checkpoint's rules ignore, even while
  // the looser .gitignore is in place.
  EXPECT_FALSE(in_objects(repo, "hunter3")) << "an ignored file's content entered git's objects";
}

TEST(Restore, ChangesOnlyWhatTheTurnsChangedAndKeepsWhatItReplaces) {
  Repo repo = committed();
  auto turn = turn_of(repo, [&] {
    repo.write("a.txt", "turn\n");
    repo.write("made.txt", "made by the turn\n");
  });
  repo.write("a.txt", "the person's edit after the turn\n");
  repo.write("b.txt", "the person's edit of another file\n");
  repo.write("other.txt", "another chat's new file\n");
  // The two recorded trees differ in a.txt and made.txt, so the restore is limited to these. Here
  // b.txt and other.txt changed after the end was recorded and stay as they are.
  ASSERT_TRUE(restore(repo.root(), T, M, recorded(turn)));
  // The content comes from the checkpoint, so the person's later edit of a path the turn touched
  // is replaced too; that is why it has to be kept under the restore ref.
  EXPECT_EQ(read_file(repo / "a.txt"), "one\ntwo\n");
  EXPECT_FALSE(stdfs::exists(repo / "made.txt"));
  EXPECT_EQ(read_file(repo / "b.txt"), "the person's edit of another file\n");
  EXPECT_EQ(read_file(repo / "other.txt"), "another chat's new file\n");
  // What the restore replaced or deleted is kept under the restore ref, and comes back from it.
  std::string kept = restore_ref(T, M);
  EXPECT_EQ(repo.run(fmt::format("git cat-file blob {}:a.txt", kept)), "the person's edit after the turn\n");
  EXPECT_EQ(repo.run(fmt::format("git cat-file blob {}:made.txt", kept)), "made by the turn\n");
  repo.run(fmt::format("git restore --source={} --worktree -- a.txt made.txt", kept));
  EXPECT_EQ(read_file(repo / "a.txt"), "the person's edit after the turn\n");
  EXPECT_EQ(read_file(repo / "made.txt"), "made by the turn\n");
  // Restoring the same message again keeps under a ref of its own, leaving the first as it was.
  std::string first = repo.run(fmt::format("git rev-parse {}", kept));
  repo.write("a.txt", "edited once more\n");
  ASSERT_TRUE(restore(repo.root(), T, M, recorded(turn)));
  EXPECT_EQ(repo.run(fmt::format("git rev-parse {}", kept)), first);
  // The second restore adds "-2" to the name, since reusing the first ref would drop the last hold
  // on what the first restore replaced.
  EXPECT_EQ(repo.run(fmt::format("git cat-file blob {}-2:a.txt", kept)), "edited once more\n");
}

TEST(Restore, BringsBackAFolderTheTurnTurnedIntoALink) {
  Repo repo = committed();
  repo.write("src/one.txt", "one\n");
  repo.write("src/deep/two.txt", "two\n");
  repo.commit_all();
  TempDir elsewhere;
  auto turn = turn_of(repo, [&] {
    stdfs::remove_all(repo / "src");
    stdfs::create_directory_symlink(elsewhere.path(), repo / "src");
  });
  // The link has to go before the files are written. Writing src/one.txt through it would put the
  // file into `elsewhere`, which the last check of this test would notice.
  auto restored = restore(repo.root(), T, M, recorded(turn));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(stdfs::is_symlink(repo / "src"));
  EXPECT_EQ(read_file(repo / "src/one.txt"), "one\n");
  EXPECT_EQ(read_file(repo / "src/deep/two.txt"), "two\n");
  EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
}

TEST(Restore, NeverClearsAFolderHoldingFilesTheTurnsDidNotWrite) {
  Repo repo = committed();
  repo.write(".gitignore", "*.cfg\n");
  // The link's target does not exist, which git does not mind: it stores the target's text. The
  // checkpoint therefore holds src as a link, and the turn puts a folder in its place.
  stdfs::create_directory_symlink("elsewhere", repo / "src");
  repo.commit_all();
  auto turn = turn_of(repo, [&] {
    stdfs::remove(repo / "src");
    repo.write("src/made.txt", "made\n");
    repo.write("src/deep/made.txt", "made deep\n");
  });
  // This file is ignored and was made after the turn, so no snapshot holds it. Clearing src to
  // make room for the link would lose it for good.
  repo.write("src/local.cfg", "the person's ignored file\n");
  // The link cannot return while the folder is there, so the restore has to refuse before removing
  // anything; made.txt still being present shows that it did not stop halfway.
  auto restored = restore(repo.root(), T, M, recorded(turn));
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error(), HasSubstr("src"));
  EXPECT_EQ(read_file(repo / "src/local.cfg"), "the person's ignored file\n");
  EXPECT_EQ(read_file(repo / "src/made.txt"), "made\n");
  // With the person's file moved away, the folder the turn made gives way to the link again.
  stdfs::rename(repo / "src/local.cfg", repo / "local.cfg");
  restored = restore(repo.root(), T, M, recorded(turn));
  ASSERT_TRUE(restored) << restored.error();
  // The target is read directly, as an existence check would follow the dangling link and report
  // nothing there.
  EXPECT_EQ(stdfs::read_symlink(repo / "src"), "elsewhere");
  EXPECT_EQ(repo.run(fmt::format("git cat-file blob {}:src/deep/made.txt", restore_ref(T, M))), "made deep\n");
}

TEST(Restore, ATurnWhoseTreesAreGoneCountsFromTheCheckpointUntilNow) {
  Repo repo = committed();
  turn_of(repo, [&] { repo.write("a.txt", "turn\n"); });
  repo.write("new.txt", "new\n");
  // Ids of forty equal digits have the right form but name no object here, as for trees that
  // garbage collection has taken away.
  TurnTrees gone{std::string(40, '1'), std::string(40, '2')};
  auto restored = restore(repo.root(), T, M, recorded(gone));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_file(repo / "a.txt"), "one\ntwo\n");
  // new.txt was written after the turn ended, so a restore from recorded trees would have left it.
  // It goes because the range falls back to everything since the checkpoint.
  EXPECT_FALSE(stdfs::exists(repo / "new.txt"));
}

TEST(Restore, AMessageWithoutCheckpointHasNothingToRestore) {
  Repo repo = committed();
  EXPECT_EQ(restore(repo.root(), T, M, unrecorded()),
            Status(fail("This message has no checkpoint to restore")));
}

// ---- the repository's own programs --------------------------------------------------------------

TEST(Checkpoint, NoProgramOfTheRepositoryRunsAndNothingOfItsOwnChanges) {
  Repo repo = committed();
  repo.write("c.txt", "sea\n");
  repo.commit_all();
  TempDir marks;
  stdfs::path marker = marks / "ran";
  // One program for every hook, filter, diff driver and monitor the configuration can name.
  system::testing::write_script(marks / "mark", "touch '" + marker.native() +
                                                    "'\nif [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\n");
  std::string mark = (marks / "mark").native();
  // Set up after the commits, because the person's own git add would run the filter and leave the
  // marker too early. With "required" set, a filter that cannot run is an error, so merely
  // blanking its commands would make the snapshot fail instead of passing over it.
  repo.run(fmt::format("git config filter.mark.clean '{0}' && git config filter.mark.smudge '{0}' && "
                       "git config filter.mark.process '{0}' && git config filter.mark.required true && "
                       "git config diff.external '{0}' && git config diff.mark.command '{0}' && "
                       "git config diff.mark.textconv '{0}' && git config core.fsmonitor '{0}' && "
                       "for h in reference-transaction post-index-change pre-commit post-checkout; do "
                       "cp '{0}' .git/hooks/$h; done",
                       mark));
  // The attributes tie the filter and the diff driver to every path; without them git would not
  // look at those settings. The file is not committed, but git reads it from the work tree and the
  // checkpoint includes it.
  repo.write(".gitattributes", "* filter=mark diff=mark\n");
  Untouched before(repo);

  system::testing::capture_logs();
  capture(repo.root(), T, M);
  expect_untouched(repo, before, "capture");
  repo.write("a.txt", "changed\n");
  repo.write("new.txt", "new\n");
  stdfs::remove(repo / "c.txt");
  auto trees = record_end(repo.root(), T, M, {"r1"});
  // record_end returns an empty optional without a reason, so a failure shows the first log
  // message instead.
  ASSERT_TRUE(trees) << (system::testing::captured_logs().empty() ? "" : system::testing::captured_logs()[0].message);
  expect_untouched(repo, before, "record_end");
  auto files = turn_files(repo.root(), *trees, {"a.txt", "new.txt", "c.txt"});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ((*files)[0].state, TurnFileState::Uncommitted);
  expect_untouched(repo, before, "turn_files");
  auto diff = turn_file_diff(repo.root(), *trees, "a.txt");
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_THAT(*diff, HasSubstr("+changed"));
  expect_untouched(repo, before, "turn_file_diff");
  ASSERT_TRUE(restore(repo.root(), T, M, recorded(*trees)));
  EXPECT_EQ(read_file(repo / "a.txt"), "one\ntwo\n");
  // Writing a deleted file back is where git would normally run the smudge filter, so c.txt covers
  // that direction while a.txt and new.txt cover the clean one.
  EXPECT_EQ(read_file(repo / "c.txt"), "sea\n");
  expect_untouched(repo, before, "restore");
  list(repo.root(), T);
  remove(repo.root(), T);
  expect_untouched(repo, before, "remove");
  // Checked once after all operations: the marker is not removed in between, so one run of the
  // program at any step is enough to fail.
  EXPECT_FALSE(stdfs::exists(marker)) << "a program of the repository ran";

  // The configuration is live: the person's own git does run the filter.
  repo.run("git hash-object a.txt >/dev/null 2>&1 || true");
  EXPECT_TRUE(stdfs::exists(marker));
}

TEST(Checkpoint, NoProgramNamedByASubmoduleRuns) {
  Repo repo = committed();
  repo.add_submodule("sub");
  // The submodule gets a commit with the attributes, which the top repository records, and then a
  // further commit that is only reachable by the printed id once the reset has gone back by one.
  // The quiet flags keep other text out of the output, so its first 40 characters are that id.
  std::string later = repo.run(
      "cd sub && echo '* filter=mark diff=mark' > .gitattributes && git add .gitattributes && "
      "git commit -q -m attributes && cd .. && git add sub && git commit -q -m attributes && cd sub && "
      "echo more > more.txt && git add more.txt && git commit -q -m later && git rev-parse HEAD && "
      "git reset -q --hard HEAD~1");
  TempDir marks;
  stdfs::path marker = marks / "ran";
  system::testing::write_script(marks / "mark", "touch '" + marker.native() + "'\ncat\n");
  // The submodule's configuration names the programs, the superproject asks for recursion.
  repo.run(fmt::format("cd .git/modules/sub && git config filter.mark.clean '{0}' && "
                       "git config filter.mark.smudge '{0}' && git config filter.mark.process '{0}' && "
                       "git config core.fsmonitor '{0}' && git config diff.mark.textconv '{0}' && cd ../../.. && "
                       "git config submodule.recurse true && git config diff.submodule diff",
                       (marks / "mark").native()));

  capture(repo.root(), T, M);
  // The turn edits a file of the submodule (same size, so git must read it) and moves its HEAD.
  repo.write("sub/s.txt", "t\n");
  // update-ref moves the submodule's HEAD without touching its files or index, and without a
  // checkout that would run the smudge filter and leave the marker itself. The top repository now
  // sees a changed submodule commit.
  repo.run("cd sub && git update-ref HEAD " + later.substr(0, 40));
  auto trees = record_end(repo.root(), T, M, {"r1"});
  ASSERT_TRUE(trees);
  auto files = turn_files(repo.root(), *trees, {"sub", "a.txt"});
  ASSERT_TRUE(files) << files.error();
  // With diff.submodule set to "diff", git would enter the submodule to show its changes in full,
  // so the diff must override that setting.
  ASSERT_TRUE(turn_file_diff(repo.root(), *trees, "sub"));
  ASSERT_TRUE(restore(repo.root(), T, M, unrecorded()));
  EXPECT_FALSE(stdfs::exists(marker)) << "a program of the submodule ran";

  // The configuration is live: the person's own git does run the filter.
  repo.run("git status >/dev/null 2>&1 || true");
  EXPECT_TRUE(stdfs::exists(marker));
}

TEST(Checkpoint, AWorkTreeOutsideTheProjectIsRefusedAndLeftAlone) {
  Repo repo = committed();
  // Taken while the work tree is still the project's own, so the restore below has a real
  // checkpoint and its refusal can only come from the changed work tree.
  capture(repo.root(), T, M);
  repo.write("a.txt", "changed\n");
  repo.write("new.txt", "new\n");
  TempDir elsewhere;
  write_file(elsewhere / "a.txt", "theirs\n");
  write_file(elsewhere / "new.txt", "theirs too\n");
  // From here on git run in the project treats `elsewhere` as the work tree. It has files of the
  // same names, so a restore that went ahead would overwrite a.txt and delete new.txt in a folder
  // that is not the project.
  repo.run("git config core.worktree '" + elsewhere.path().native() + "'");

  auto restored = restore(repo.root(), T, M, unrecorded());
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error(), StartsWith(std::string(kForeignWorkTree) + elsewhere.path().native()));
  EXPECT_EQ(read_file(elsewhere / "a.txt"), "theirs\n");
  EXPECT_EQ(read_file(elsewhere / "new.txt"), "theirs too\n");
  // The project's own files stay as well: the refusal must come before any change on either side.
  EXPECT_EQ(read_file(repo / "a.txt"), "changed\n");
  EXPECT_EQ(read_file(repo / "new.txt"), "new\n");
  EXPECT_FALSE(record_end(repo.root(), T, M, {"r1"}));

  system::testing::capture_logs();
  capture(repo.root(), T, "m2");
  // capture reports the refusal as one log entry, and the ref list below shows that m2 got no
  // checkpoint while the one of M remains.
  ASSERT_EQ(system::testing::captured_logs().size(), 1u);
  EXPECT_THAT(system::testing::captured_logs()[0].message, HasSubstr(std::string(kForeignWorkTree)));
  EXPECT_EQ(refs(repo), fmt::format("refs/quorbelin/checkpoints/{}/{}\n", T, M));
}

}  // namespace
}  // namespace quorbelin::orchestration::changes::checkpoint
