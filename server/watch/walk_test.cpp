/*
 * Checks walks and watch placement on real temporary folders: each test writes a small tree, runs
 * the code on it and compares whole sets of paths, so an entry too many fails as surely as a
 * missing one. The walk tests go through `walk_of`, which names entries relative to the start
 * folder; the last test reads the watched folders back from a live inotify instance.
 */
#include "watch/walk.h"

#include <gtest/gtest.h>

#include <set>

#include "system/test_support.h"
#include "workspace/test_repo.h"

namespace quorbelin::watch {
namespace {
namespace stdfs = std::filesystem;
using system::testing::TempDir;
using system::testing::write_file;
using workspace::testing::Repo;

// Folders get a trailing slash, so the set also shows how an entry was classed: the start folder
// is "/", the folder src is "src/", and a link to a folder stays "link".
std::set<std::string> walk_of(const Walker& w, const stdfs::path& root) {
  std::set<std::string> seen;
  w.each([&](const WalkEntry& e) {
    std::string rel = e.path == root ? "" : e.path.lexically_relative(root).native();
    seen.insert(rel + (e.is_dir ? "/" : ""));
  });
  return seen;
}

TEST(Walker, HonoursEveryIgnoreFileAndPrunesDependencyFolders) {
  Repo repo;
  TempDir elsewhere;
  stdfs::create_directory(elsewhere / "linked");
  write_file(elsewhere / "linked/inside", "x");
  repo.write(".gitignore", "*.gen\n");
  repo.write("src/.gitignore", "local/\n");
  // The deeper file wins over the top one: `*.gen` drops src/x.gen, while `!keep.gen` here brings
  // src/keep.gen back.
  repo.write("src/.ignore", "!keep.gen\nscratch\n");
  repo.write(".git/info/exclude", "*.tmp\n");
  auto global = stdfs::path(std::getenv("XDG_CONFIG_HOME")) / "git" / "ignore";
  write_file(global, "*.swp\n");
  for (const char* f : {"src/main.rs", "src/x.gen", "src/keep.gen", "src/scratch", "src/local/a", "a.tmp", "a.swp",
                        ".env", "node_modules/pkg/index.js", "src/target/debug", "sub/.git/HEAD", "top.gen"})
    repo.write(f, "x");
  stdfs::create_directory_symlink(elsewhere / "linked", repo / "link");

  EXPECT_EQ(walk_of(walker(repo.root(), global), repo.root()),
            (std::set<std::string>{"/", ".gitignore", ".env", "src/", "src/.gitignore", "src/.ignore", "src/main.rs",
                                   "src/keep.gen", "sub/", "link"}));
  // A walk below the top still honours the folders above it.
  EXPECT_EQ(walk_of(walker(repo / "src", global), repo / "src"),
            (std::set<std::string>{"/", ".gitignore", ".ignore", "main.rs", "keep.gen"}));
  // Depth 1 stops at the direct entries: src/ is yielded, src/main.rs at depth 2 is not.
  EXPECT_EQ(walk_of(walker(repo.root(), global).max_depth(1), repo.root()),
            (std::set<std::string>{"/", ".gitignore", ".env", "src/", "sub/", "link"}));
}

TEST(Walker, OutsideARepositoryOnlyIgnoreFilesCount) {
  TempDir dir;
  write_file(dir / ".gitignore", "*.gen\n");
  write_file(dir / ".ignore", "*.tmp\n");
  write_file(dir / "a.gen", "x");
  write_file(dir / "a.tmp", "x");
  // a.gen stays because a .gitignore has no say outside a work tree; a.tmp goes because .ignore
  // applies anywhere.
  EXPECT_EQ(walk_of(walker(dir.path(), std::nullopt), dir.path()),
            (std::set<std::string>{"/", ".gitignore", ".ignore", "a.gen"}));
}

TEST(WatchTree, WatchesWhatTheWalkYieldsAndNewFoldersOnlyWhenNotIgnored) {
  Repo repo;
  repo.write(".gitignore", "build/\n");
  repo.write("src/a.rs", "x");
  repo.write("build/out", "x");
  repo.write("node_modules/m/i.js", "x");
  auto inotify = Inotify::create([](Instant, WatchItem) {});
  ASSERT_TRUE(inotify.has_value()) << inotify.error();
  watch_project(**inotify, repo.root(), std::nullopt);
  auto watched = (*inotify)->watched();
  EXPECT_EQ(std::set<stdfs::path>(watched.begin(), watched.end()),
            (std::set<stdfs::path>{repo.root(), repo / "src", repo / ".git"}));

  repo.write("fresh/deep/file", "x");
  // The nested folder fresh/deep is watched rather than returned, so only the file comes back.
  EXPECT_EQ(dir_created(**inotify, repo / "fresh", std::nullopt), std::vector<stdfs::path>{repo / "fresh/deep/file"});
  EXPECT_EQ(dir_created(**inotify, repo / "build", std::nullopt), std::vector<stdfs::path>{});
  watched = (*inotify)->watched();
  EXPECT_EQ(std::set<stdfs::path>(watched.begin(), watched.end()),
            (std::set<stdfs::path>{repo.root(), repo / "src", repo / ".git", repo / "fresh", repo / "fresh/deep"}));
}

}  // namespace
}  // namespace quorbelin::watch
