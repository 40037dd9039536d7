/*
 * Exercises the folder and path operations on real temporary folders, links and a FIFO, and with
 * the real git. Most checks compare whole error texts or paths, so a changed wording fails here
 * too. Expected paths are built from the TempDir path while the code returns resolved ones, so the
 * two agree only if that path holds no links itself. Tests that climb out with ".." also need two
 * TempDirs to be siblings.
 */
#include "workspace/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/uuid.h"
#include "system/test_support.h"
#include "workspace/test_repo.h"

namespace quorbelin::workspace::fs {
namespace {
namespace stdfs = std::filesystem;
using system::testing::TempDir;
using system::testing::write_file;
using workspace::testing::sh;

TEST(CreateProjectDir, TrimsTheNameAndStartsARepositoryOnMain) {
  workspace::testing::isolate_git();
  TempDir parent;
  auto project = create_project_dir(parent.path(), "  my app \t");
  ASSERT_TRUE(project.has_value()) << project.error();
  EXPECT_EQ(project->name, "my app");
  EXPECT_EQ(project->path, (parent / "my app").native());
  EXPECT_TRUE(uuid::is_v4(project->id));
  // The output is compared with its line feed, as sh hands it back untrimmed.
  EXPECT_EQ(sh(parent / "my app", "git symbolic-ref HEAD"), "refs/heads/main\n");

  stdfs::create_directory(parent / "empty");  // an existing empty folder is taken
  ASSERT_TRUE(create_project_dir(parent.path(), "empty").has_value());
  EXPECT_TRUE(stdfs::is_directory(parent / "empty/.git"));
}

TEST(CreateProjectDir, RefusesBadNamesAndTakenPlaces) {
  TempDir parent;
  // " / " shows that the name is trimmed before it is checked: what remains is a lone slash.
  for (std::string name : {"", "   ", ".", "..", "a/b", "a\\b", " / "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(create_project_dir(parent.path(), name).error(), "Project name must be a single folder name");
  }
  // The folder holds nothing but a dot file, which must be enough to make it count as not empty.
  write_file(parent / "hidden/.env", "x");
  write_file(parent / "file", "x");
  for (std::string name : {"hidden", "file"})
    EXPECT_EQ(create_project_dir(parent.path(), name).error(), (parent / name).native() + " already exists and is not empty");
  // Here the parent itself is a file, so the refusal names the parent and not the target.
  EXPECT_EQ(create_project_dir(parent / "file", "x").error(), (parent / "file").native() + " is not a folder");
  EXPECT_EQ(create_project_dir(parent / "nope", "x").error(),
            "Cannot open " + (parent / "nope").native() + ": No such file or directory (os error 2)");
}

TEST(CreateProjectDir, KeepsTheFolderWhenGitCannotRun) {
  // The empty folder becomes the whole search path, so git cannot be found. By then
  // create_directories has already run, and the new folder must survive the failure.
  TempDir parent, empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  EXPECT_EQ(create_project_dir(parent.path(), "app").error(), "Failed to run git: No such file or directory (os error 2)");
  EXPECT_TRUE(stdfs::is_directory(parent / "app"));
}

TEST(MakeProject, ResolvesLinksAndRefusesWhatIsNoFolder) {
  TempDir dir;
  stdfs::create_directory(dir / "real");
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  write_file(dir / "file", "x");
  // Both path and name must come from the link's target, not from the link.
  auto project = make_project(dir / "link");
  ASSERT_TRUE(project.has_value()) << project.error();
  EXPECT_EQ(project->path, (dir / "real").native());
  EXPECT_EQ(project->name, "real");
  EXPECT_EQ(make_project("/").value().name, "/");
  EXPECT_EQ(make_project(dir / "file").error(), (dir / "file").native() + " is not a folder");
  EXPECT_EQ(make_project(dir / "gone").error(),
            "Cannot open " + (dir / "gone").native() + ": No such file or directory (os error 2)");
}

TEST(ResolveInside, FollowsLinksAndRefusesEscapes) {
  TempDir outside, root;
  write_file(outside / "secret", "x");
  write_file(root / "src/a.rs", "x");
  stdfs::create_directory_symlink(outside.path(), root / "out");
  stdfs::create_symlink("src/a.rs", root / "inner");
  // Leaves the root and enters the other temporary folder by name, giving a relative path to a
  // file that does exist.
  std::string up = "../" + outside.path().filename().native();

  struct Case {
    std::string path;
    std::string result;  // the resolved path, or the error
  } cases[] = {
      {"src/a.rs", (root / "src/a.rs").native()},
      {"inner", (root / "src/a.rs").native()},
      {"src/../src/a.rs", (root / "src/a.rs").native()},
      {up + "/secret", "Path is outside the project"},
      {(outside / "secret").native(), "Path is outside the project"},
      {"out/secret", "Path is outside the project"},
      {up + "/missing", up + "/missing: No such file or directory (os error 2)"},
      {"/no/such/file", "/no/such/file: No such file or directory (os error 2)"},
  };
  // The order inside resolve_inside shows in the results: an existing entry outside is refused as
  // outside, while a missing one fails earlier, in real_path, with the system's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = resolve_inside(root.path(), c.path);
    EXPECT_EQ(got ? got->native() : got.error(), c.result);
  }
  // When the root itself cannot be resolved, the error carries no path in front.
  EXPECT_EQ(resolve_inside(root / "gone", "a").error(), "No such file or directory (os error 2)");
}

TEST(Confine, AcceptsPlainPathsBelowTheRootEvenWhenGone) {
  TempDir outside, root;
  stdfs::create_directory(root / "src");
  stdfs::create_directory_symlink(outside.path(), root / "out");
  stdfs::create_symlink(outside.path(), root / "link-file");
  // "link-file" points outside yet passes, because only the folder above the last component is
  // resolved. "gone/deep/file" passes because the search climbs to the root.
  for (std::string ok : {"src/a.rs", "gone/deep/file", "./src/x", "src/./x", "link-file"})
    EXPECT_TRUE(confine(root.path(), ok).has_value()) << ok;
  // For "out/deep/gone" the folder out/deep does not exist, so out is judged next, and it resolves
  // to the outside folder.
  for (std::string bad : {"", ".", "..", "src/..", "../x", "/etc/passwd", "out/x", "out/deep/gone"})
    EXPECT_EQ(confine(root.path(), bad).error(), "Path is outside the project") << bad;
}

TEST(ReadFile, ReadsTextUpToTheLimit) {
  TempDir root;
  write_file(root / "exact", std::string(kMaxReadBytes, 'a'));
  write_file(root / "over", std::string(kMaxReadBytes + 1, 'a'));
  // The length is given because a string built from the bare literal would end at the NUL, leaving
  // "ab".
  write_file(root / "nul", std::string("ab\0c", 4));
  // A lone E9 byte is a Latin-1 letter but not valid UTF-8, so it comes back as one replacement
  // character.
  write_file(root / "latin", "caf\xe9");
  stdfs::create_directory(root / "dir");

  EXPECT_EQ(read_file(root.path(), "exact").value().size(), kMaxReadBytes);
  EXPECT_EQ(read_file(root.path(), "over").error(), "File is larger than 2 MB");
  EXPECT_EQ(read_file(root.path(), "nul").error(), "Binary file");
  EXPECT_EQ(read_file(root.path(), "latin").value(), "caf\uFFFD");
  EXPECT_EQ(read_file(root.path(), "dir").error(), "dir is not a file");
  // The error of resolve_inside is passed on unchanged, so a missing file is not reported as "is
  // not a file".
  EXPECT_EQ(read_file(root.path(), "../quorbelin-no-such").error(), "../quorbelin-no-such: No such file or directory (os error 2)");
}

// The FIFO has no writer, so opening it for reading would block: without the type check this test
// would hang rather than fail.
TEST(ReadFile, NeverOpensAFifo) {
  TempDir root;
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_file(root.path(), "pipe").error(), "pipe is not a file");
}

TEST(MissingFiles, ListsGoneEntriesInOrderButNotDanglingLinks) {
  TempDir root;
  write_file(root / "here", "x");
  stdfs::create_symlink("nowhere", root / "dangling");
  // "gone" is asked for twice and must be listed twice. The folder of "dir/also-gone" is missing
  // too, which confine accepts, so lstat decides.
  EXPECT_EQ(missing_files(root.path(), {"gone", "here", "dangling", "gone", "dir/also-gone"}),
            (std::vector<std::string>{"gone", "gone", "dir/also-gone"}));
}

TEST(MissingFiles, PathsLeadingOutOfTheProjectCountAsMissing) {
  TempDir outside, root;
  write_file(outside / "secret", "x");
  write_file(root / "here", "x");
  stdfs::create_symlink(outside.path(), root / "out");
  std::string absolute = (outside / "secret").native();
  std::string climbing = "../" + outside.path().filename().native() + "/secret";
  // The three outside paths all lead to the same existing file, and each is refused by a different
  // check in confine: absolute, "..", and a parent folder that resolves outside. "here" shows that
  // ordinary files are still found.
  EXPECT_EQ(missing_files(root.path(), {absolute, climbing, "out/secret", "here"}),
            (std::vector<std::string>{absolute, climbing, "out/secret"}));
}

}  // namespace
}  // namespace quorbelin::workspace::fs
