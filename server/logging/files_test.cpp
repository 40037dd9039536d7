#include "logging/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "logging/test_support.h"

namespace quorbelin::logging::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(IsSession, HasTheShapeOfALocalStartTime) {
  EXPECT_TRUE(is_session("20240529T162640"));
  for (std::string_view name :
       {"20240529t162640", "20240529T16264", "20240529T1626400", "2024052xT162640", "20240529-162640", "",
        "\xff\xfe"
        "0240529T16264"})
    EXPECT_FALSE(is_session(name)) << name;
}

TEST(SessionDir, KeepsTheTenNewestLaunchesAndRemovesTheOlderLayout) {
  TempDir logs;
  for (int i = 1; i <= 12; ++i)
    fs::create_directories(logs.path() / fmt::format("20240101T0000{:02}", i) / "x");
  for (const char* name : {"agents.log", "app.log.1", "imports.log.old", "20240101T000000"})
    testing::write_file(logs.path() / name, "old");
  fs::create_directories(logs.path() / "app.log");
  fs::create_directory_symlink(logs.path() / "20240101T000012", logs.path() / "20991231T235959");

  const fs::path& launch = session_dir(logs.path());
  EXPECT_EQ(launch.parent_path(), logs.path());
  EXPECT_TRUE(is_session(launch.filename().string()));
  EXPECT_EQ(testing::mode_of(launch), 0700u);

  // The nine newest earlier launches and this one; a link or a file of the same shape is none.
  std::vector<std::string> expected;
  for (int i = 4; i <= 12; ++i) expected.push_back(fmt::format("20240101T0000{:02}", i));
  expected.push_back(launch.filename().string());
  EXPECT_EQ(names(sessions(logs.path())), expected);
  EXPECT_TRUE(fs::exists(logs.path() / "20240101T000000"));
  EXPECT_TRUE(fs::is_directory(logs.path() / "app.log"));
  for (const char* name : {"agents.log", "app.log.1", "imports.log.old"})
    EXPECT_FALSE(fs::exists(logs.path() / name));

  // Fixed for the life of the process.
  TempDir other;
  EXPECT_EQ(session_dir(other.path()), launch);
  ASSERT_NE(session(), nullptr);
  EXPECT_EQ(*session(), launch);
}

TEST(SessionDir, CreatesMissingParentsOwnerOnly) {
  TempDir base;
  EXPECT_EQ(session(), nullptr);
  const fs::path& launch = session_dir(base.path() / "state" / "logs");
  EXPECT_TRUE(fs::is_directory(launch));
  EXPECT_EQ(testing::mode_of(base.path() / "state"), 0700u);
}

TEST(Sessions, EmptyWhenTheFolderCannotBeListed) {
  TempDir base;
  testing::write_file(base.path() / "file", "x");
  EXPECT_TRUE(sessions(base.path() / "missing").empty());
  EXPECT_TRUE(sessions(base.path() / "file").empty());
}

}  // namespace
}  // namespace quorbelin::logging::files
