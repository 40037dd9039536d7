/*
 * Exercises the secret files on a real file system: their place, modes and contents, the errors,
 * the sweep by age, and the cleanup. Tests steer the folder through XDG_RUNTIME_DIR and the
 * installed state folder, both process-wide, and set file times by hand instead of waiting a day.
 * Those on the fixture get a temporary runtime folder of their own.
 */
#include "secrets/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "base/uuid.h"
#include "system/dirs.h"
#include "system/test_support.h"

namespace quorbelin::secrets {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using system::testing::mode_of;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void set_mtime(const stdfs::path& path, std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // Splits the nanoseconds into seconds and rest, so 1500000000 becomes 1 s and 500000000 ns, and
  // uses the pair for both access and modification time. Not following links is needed for the
  // dangling link below, whose target has no times to set.
  struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class SecretFiles : public ::testing::Test {
 protected:
  // The runtime folder exists already but its quorbelin/secrets does not, so a test that stores
  // first also covers creating it.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }
  TempDir runtime;
  stdfs::path folder() const { return runtime / "quorbelin/secrets"; }
};

TEST_F(SecretFiles, OwnerOnlyFileNamedByAUuidHoldingExactlyTheTypedBytes) {
  ::umask(0);  // the modes must not depend on the umask
  auto file = store("  pa$$ word\n");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->parent_path(), folder());
  EXPECT_TRUE(uuid::is_v4(file->filename().native())) << *file;
  EXPECT_EQ(read_file(*file), "  pa$$ word\n");
  EXPECT_EQ(mode_of(*file), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(runtime / "quorbelin"), 0700u);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{file->filename()});  // no temporary file left

  auto second = store("x");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *file);
}

TEST_F(SecretFiles, FolderLeftOpenByAnOlderVersionIsClosed) {
  // Created the ordinary way and then opened to 0755, so store meets an existing folder it has to
  // tighten.
  stdfs::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  ASSERT_TRUE(store("x"));
  EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(SecretFiles, FailuresSayWhatWentWrong) {
  write_file(runtime / "quorbelin", "a file where the folder belongs");
  EXPECT_EQ(store("x").error(), "Could not save the secret: Not a directory (os error 20)");
  stdfs::remove(runtime / "quorbelin");
  stdfs::create_directories(runtime / "quorbelin");
  ::symlink("/tmp", folder().c_str());  // never write through a link planted in place of the folder
  EXPECT_EQ(store("x").error(), "Could not save the secret: Not a directory (os error 20)");
}

TEST(SecretFolder, NeverTheWorkingFolder) {
  ::unsetenv("XDG_RUNTIME_DIR");  // and no folder set installed
  // With no runtime folder and no absolute state folder, secrets_dir returns an empty path, which
  // save refuses before it creates anything.
  EXPECT_EQ(store("x").error(), "Could not save the secret: there is no folder for secrets yet");
}

TEST(SecretFolder, StateFolderWithoutARuntimeFolder) {
  TempDir state;
  ::setenv("XDG_RUNTIME_DIR", (state / "missing").c_str(), 1);  // named but absent: not used
  system::dirs::init({.state = state.path()});
  auto file = store("x");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->parent_path(), state / "secrets");
  EXPECT_EQ(mode_of(state / "secrets"), 0700u);
}

TEST_F(SecretFiles, SweepDeletesWhatIsOlderThanADay) {
  system::testing::capture_logs();
  auto now = std::chrono::system_clock::now();
  stdfs::create_directories(folder());
  struct Case {
    const char* name;
    std::chrono::system_clock::duration age;
    bool kept;
  };
  // Ages are taken from the same now that is passed to sweep, so the limit can be hit exactly. The
  // name plays no part: "x.partial" goes like other old files.
  const Case cases[] = {
      {"just-over", 24h + 1s, false}, {"exactly-a-day", 24h, true}, {"almost", 23h + 59min, true},
      {"future", -1h, true},          {"x.partial", 48h, false},  {"link", 48h, false},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "link")
      ::symlink("/nonexistent", (folder() / c.name).c_str());
    else
      write_file(folder() / c.name, "s");
    set_mtime(folder() / c.name, now - c.age);
  }
  // unlink cannot remove a folder, so this old one stays and accounts for the single warning
  // expected below.
  stdfs::create_directories(folder() / "old-folder");
  set_mtime(folder() / "old-folder", now - 48h);

  sweep(folder(), now);
  // symlink_status looks at the link itself; plain exists would follow it to its absent target and
  // report it gone whether or not it was deleted.
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(stdfs::symlink_status(folder() / c.name)), c.kept) << c.name;
  EXPECT_TRUE(stdfs::exists(folder() / "old-folder"));
  auto logs = system::testing::captured_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].target, "quorbelin_server::secrets");
  EXPECT_EQ(logs[0].message, "could not delete an expired secret file: Is a directory (os error 21)");

  sweep(runtime / "nothing-here", now);  // a missing folder is no error
}

TEST_F(SecretFiles, KeptSweptAtOnceAndInBothFolders) {
  TempDir state;
  system::dirs::init({.state = state.path()});
  auto old = std::chrono::system_clock::now() - 25h;
  write_file(folder() / "a", "s");
  write_file(state / "secrets/b", "s");  // left by a run without a runtime folder
  set_mtime(folder() / "a", old);
  set_mtime(state / "secrets/b", old);
  // The short interval lets the same thread come round again within the test, which the file c
  // further down relies on.
  keep_swept(10ms);
  EXPECT_TRUE(system::testing::eventually(
      [&] { return !stdfs::exists(folder() / "a") && !stdfs::exists(state / "secrets/b"); }))
      << "the sweep never removed the expired files";
  EXPECT_FALSE(stdfs::exists(folder() / "a"));
  EXPECT_FALSE(stdfs::exists(state / "secrets/b"));
  // Swept again later: a file that expires afterwards goes too.
  write_file(folder() / "c", "s");
  set_mtime(folder() / "c", old);
  EXPECT_TRUE(system::testing::eventually([&] { return !stdfs::exists(folder() / "c"); }))
      << "the next sweep never removed the file that expired later";
  EXPECT_FALSE(stdfs::exists(folder() / "c"));
}

TEST_F(SecretFiles, CleanupRemovesWhatThisProcessSaved) {
  auto a = store("a");
  auto b = store("b");
  ASSERT_TRUE(a && b);
  // cleanup ignores unlink errors, so a recorded file that is already gone does not stop the
  // others.
  stdfs::remove(*b);  // already gone: no matter
  write_file(folder() / "someone-elses", "s");
  // The file someone-elses did not go through store, so it is not on the list that cleanup works
  // from.
  cleanup();
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"someone-elses"});
}

}  // namespace
}  // namespace quorbelin::secrets
