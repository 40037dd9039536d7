/*
 * Checks how the folder set is derived, how the process-wide set is filled, and how files of the
 * older layout move into the new folders. The derivation tests compare whole `Dirs` values, while
 * the adoption tests build an old installation in a temporary folder, run `adopt_old_layout` and
 * look at the files and the returned problems. The tests change environment variables and do not
 * restore them. The two tests of the process-wide set each need a process in which it has not been
 * read or set before.
 */
#include "system/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "system/test_support.h"

namespace quorbelin::system::dirs {
namespace {
namespace stdfs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A null value removes the variable, which `make` treats differently from an empty HOME: only a
// missing HOME makes it look at USERPROFILE.
void set_or_unset(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

// The cases cover, in order: plain bases; equal config and data bases, written "/b" and "/b/";
// equal data and cache bases with a relative XDG_STATE_HOME; all bases equal with only USERPROFILE
// to go by; and no home at all, where state falls back to the data folder.
TEST(Dirs, FollowsTheBaseFoldersAndTheStateRules) {
  struct Case {
    const char *config, *data, *cache;
    const char *xdg_state, *home, *userprofile;
    Dirs expected;
  } cases[] = {
      {"/c", "/d", "/k", nullptr, "/home/p", nullptr,
       {"/c/quorbelin", "/d/quorbelin", "/k/quorbelin", "/home/p/.local/state/quorbelin",
        "/home/p/.local/state/quorbelin/logs"}},
      {"/b", "/b/", "/k", "/var/st", "/home/p", nullptr,
       {"/b/quorbelin", "/b/quorbelin/data", "/k/quorbelin", "/var/st/quorbelin", "/var/st/quorbelin/logs"}},
      {"/c", "/b", "//b", "st", "/home/p", nullptr,
       {"/c/quorbelin", "/b/quorbelin", "/b/quorbelin/cache", "/home/p/.local/state/quorbelin",
        "/home/p/.local/state/quorbelin/logs"}},
      {"/b", "/b", "/b", "", nullptr, "/u",
       {"/b/quorbelin", "/b/quorbelin/data", "/b/quorbelin", "/u/.local/state/quorbelin",
        "/u/.local/state/quorbelin/logs"}},
      {"/c", "/d", "/k", nullptr, nullptr, nullptr,
       {"/c/quorbelin", "/d/quorbelin", "/k/quorbelin", "/d/quorbelin", "/d/quorbelin/logs"}},
  };
  for (const auto& c : cases) {
    // All three variables are set or removed for each case, so nothing leaks in from the case
    // before or from the caller's environment.
    set_or_unset("XDG_STATE_HOME", c.xdg_state);
    set_or_unset("HOME", c.home);
    set_or_unset("USERPROFILE", c.userprofile);
    Dirs d = Dirs::make(c.config, c.data, c.cache);
    EXPECT_EQ(d, c.expected) << c.config << " " << c.data << " " << c.cache;
  }
}

// The read in the first line already stores the empty set, so the later `init` is dropped.
TEST(Dirs, ReadBeforeInitStaysEmptyForGood) {
  EXPECT_EQ(dirs(), Dirs{});
  init(Dirs::make("/c", "/d", "/k"));
  EXPECT_EQ(dirs(), Dirs{});
}

TEST(Dirs, FirstInitWins) {
  ::setenv("HOME", "/h", 1);
  // `first` is kept for the comparison because its state folder comes from the environment, not
  // just from the three bases.
  Dirs first = Dirs::make("/c", "/d", "/k");
  init(first);
  init(Dirs::make("/x", "/y", "/z"));
  EXPECT_EQ(dirs(), first);
}

// An installation of the older layout: everything in the configuration folder.
struct Adoption : ::testing::Test {
  TempDir tmp;
  Dirs d;
  // Only the config folder is created. Data and cache stay missing, so a test can tell whether the
  // adoption made them.
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1);
    d = Dirs::make(tmp / "config", tmp / "data", tmp / "cache");
    stdfs::create_directories(d.config);
  }
  void old(std::string_view name, std::string_view text = "x") { write_file(d.config / name, text); }
  // The three files have different contents, so a test can see that each one arrived under its own
  // name.
  void old_database() {
    old("quorbelin.db", "main");
    old("quorbelin.db-wal", "log");
    old("quorbelin.db-shm", "index");
  }
};

// Without old files the adoption must not leave empty folders behind.
TEST_F(Adoption, NothingToMoveChangesNothing) {
  EXPECT_TRUE(d.adopt_old_layout().empty());
  EXPECT_FALSE(stdfs::exists(d.data));
  EXPECT_FALSE(stdfs::exists(d.cache));
}

TEST_F(Adoption, MovesTheDatabaseWithItsLogIntoAPrivateFolder) {
  old_database();
  EXPECT_TRUE(d.adopt_old_layout().empty());
  EXPECT_EQ(read_file(d.data / "quorbelin.db"), "main");
  EXPECT_EQ(read_file(d.data / "quorbelin.db-wal"), "log");
  EXPECT_EQ(read_file(d.data / "quorbelin.db-shm"), "index");
  EXPECT_FALSE(stdfs::exists(d.config / "quorbelin.db-wal"));
  EXPECT_EQ(mode_of(d.data), 0700u);
}

// The write-ahead log can hold committed changes that the main file lacks, so the three files must
// move together or not at all. One blocked file therefore has to leave all of them in the config
// folder, with a single problem that names the blocked one.
TEST_F(Adoption, DatabaseStaysWholeWhenItsLogCannotMove) {
  old_database();
  stdfs::create_directories(d.data / "quorbelin.db-wal");  // in the way: neither rename nor copy works
  // A file inside keeps the folder from being empty, so it cannot simply be replaced or removed as
  // an empty one could.
  write_file(d.data / "quorbelin.db-wal/x", "");
  auto problems = d.adopt_old_layout();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("quorbelin.db-wal: ")) << problems[0];
  EXPECT_EQ(read_file(d.config / "quorbelin.db"), "main");
  EXPECT_EQ(read_file(d.config / "quorbelin.db-wal"), "log");
  EXPECT_EQ(read_file(d.config / "quorbelin.db-shm"), "index");
  EXPECT_FALSE(stdfs::exists(d.data / "quorbelin.db"));
  EXPECT_FALSE(stdfs::exists(d.data / "quorbelin.db-shm"));
}

TEST_F(Adoption, CopiesAcrossFileSystems) {
  struct stat here {}, shm {};
  // A rename fails between file systems, which is what forces the copy. With equal device numbers
  // a plain rename would work and the test would prove nothing, so it is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system (/dev/shm) beside " << tmp.path();
  TempDir other;  // created under TMPDIR; move the data folder to /dev/shm instead
  std::string templ = "/dev/shm/quorbelin-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so `templ` holds the real folder name afterwards.
  ASSERT_TRUE(::mkdtemp(templ.data()));
  d.data = stdfs::path(templ) / "data";
  old("quorbelin.db", "main");
  old("quorbelin.db-wal", "log");
  EXPECT_TRUE(d.adopt_old_layout().empty());
  EXPECT_EQ(read_file(d.data / "quorbelin.db"), "main");
  EXPECT_EQ(read_file(d.data / "quorbelin.db-wal"), "log");
  EXPECT_FALSE(stdfs::exists(d.config / "quorbelin.db"));
  EXPECT_FALSE(stdfs::exists(d.config / "quorbelin.db-wal"));
  stdfs::remove_all(templ);
}

// Both the database and the provider list exist in old and new form. Neither old file may
// overwrite the new one, and neither is deleted or reported as a problem.
TEST_F(Adoption, LeavesOldFilesAloneWhenTheNewOnesExist) {
  old("quorbelin.db", "old");
  write_file(d.data / "quorbelin.db", "new");
  old("api-providers.json", "old");
  old("providers.json", "new");
  EXPECT_TRUE(d.adopt_old_layout().empty());
  EXPECT_EQ(read_file(d.config / "quorbelin.db"), "old");
  EXPECT_EQ(read_file(d.data / "quorbelin.db"), "new");
  EXPECT_EQ(read_file(d.config / "providers.json"), "new");
  EXPECT_EQ(read_file(d.config / "api-providers.json"), "old");
}

TEST_F(Adoption, MovesSingleFilesAndSplitsTheRenamedMcpFile) {
  // Each entry under "mcpServers" becomes a file of its own, here mcp/a.json, with its keys in
  // their old order. The "other" key has no place in the new layout, and the old file is expected
  // to be gone afterwards.
  old("mcp-servers.json", R"({"mcpServers":{"a":{"command":"x","args":[]}},"other":1})");
  old("api-sessions/s1.json", "s");
  old("mcp-cli-tools.json", "tools");
  old("logs/20240101T000000/app.log", "log");
  old("claude/hook.sh");
  old("hooks.log");
  old("mcp-relay.json");
  EXPECT_TRUE(d.adopt_old_layout().empty());
  EXPECT_EQ(read_file(d.data / "api-sessions/s1.json"), "s");
  EXPECT_EQ(read_file(d.cache / "mcp-cli-tools.json"), "tools");
  EXPECT_EQ(read_file(d.logs / "20240101T000000/app.log"), "log");
  EXPECT_EQ(read_file(d.config / "mcp/a.json"), "{\n  \"command\": \"x\",\n  \"args\": []\n}");
  // Server entries may carry credentials in their settings, so only the owner may read the file.
  EXPECT_EQ(mode_of(d.config / "mcp/a.json"), 0600u);
  for (auto gone : {"mcp-servers.json", "mcp.json", "claude", "hooks.log", "mcp-relay.json"})
    EXPECT_FALSE(stdfs::exists(d.config / gone)) << gone;
}

TEST_F(Adoption, ReportsServerNamesThatCannotBeFileNamesOnEveryStart) {
  // The file lists "c/d" before ".b", but the problems are expected in name order. The valid entry
  // "a" is still written although its neighbours are refused.
  old("mcp.json", R"({"mcpServers":{"c/d":{},"a":{"n":1},".b":{}}})");
  std::vector<std::string> expected{"mcp.json: .b: the name cannot be a file name",
                                    "mcp.json: c/d: the name cannot be a file name"};
  EXPECT_EQ(d.adopt_old_layout(), expected);
  EXPECT_EQ(read_file(d.config / "mcp/a.json"), "{\n  \"n\": 1\n}");
  // The old file stays because of the refused names, so the second call meets "a" again. It must
  // not overwrite what has been edited since.
  write_file(d.config / "mcp/a.json", "edited");
  EXPECT_EQ(d.adopt_old_layout(), expected);
  EXPECT_EQ(read_file(d.config / "mcp/a.json"), "edited");
  EXPECT_TRUE(stdfs::exists(d.config / "mcp.json"));
}

// Valid JSON without "mcpServers" has nothing to carry over, so the file goes. Text that does not
// parse might still be repaired by hand, so it stays and is reported.
TEST_F(Adoption, McpFileWithoutServersIsDroppedAndUnreadableOneKept) {
  old("mcp.json", R"({"servers":{}})");
  EXPECT_TRUE(d.adopt_old_layout().empty());
  EXPECT_FALSE(stdfs::exists(d.config / "mcp.json"));

  old("mcp.json", "not json");
  auto problems = d.adopt_old_layout();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("mcp.json: expected")) << problems[0];
  EXPECT_TRUE(stdfs::exists(d.config / "mcp.json"));
}

// With state and config being the same folder, the old place of this file is also the current one,
// so it must not be cleared away as it is in the test with separate folders.
TEST_F(Adoption, KeepsTheRelayFileWhenStateIsTheConfigFolder) {
  d.state = d.config;
  old("mcp-relay.json");
  EXPECT_TRUE(d.adopt_old_layout().empty());
  EXPECT_TRUE(stdfs::exists(d.config / "mcp-relay.json"));
}

}  // namespace
}  // namespace quorbelin::system::dirs
