#include "logging/read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "logging/files.h"
#include "logging/test_support.h"

namespace quorbelin::logging::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void append(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::app | std::ios::binary) << text; }

// A log of about `bytes` bytes whose lines differ in length, ending with a line end.
std::string generated_log(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += fmt::format("line {:07} {}\n", i, std::string(i % 97, 'x'));
  return text;
}

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override { launch = session_dir(logs.path()); }
  TempDir logs;
  fs::path launch;
};

TEST_F(ReadTest, FirstReadOfALargeLogIsItsLastMebibyteOfWholeLinesThenOnlyWhatWasAdded) {
  std::string content = generated_log(3 * 1024 * 1024);
  testing::write_file(launch / "agents.log", content);

  auto first = read("agents.log", 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->reset);
  EXPECT_EQ(first->offset, content.size());
  // The page began inside a line: that line is left out, and what is left starts a line.
  ASSERT_LE(first->text.size(), kPage);
  ASSERT_GT(first->text.size(), kPage - 200);
  size_t at = content.size() - first->text.size();
  EXPECT_EQ(content[at - 1], '\n');
  EXPECT_EQ(content.substr(at), first->text);

  // Later reads continue exactly after it; a line still being written waits for its end.
  append(launch / "agents.log", "added one\nadded two\nhalf a li");
  auto second = read("agents.log", first->offset, first->file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->text, "added one\nadded two\n");
  EXPECT_FALSE(second->reset);
  EXPECT_EQ(second->offset, content.size() + 20);
  EXPECT_EQ(second->file, first->file);

  append(launch / "agents.log", "ne\n");
  auto third = read("agents.log", second->offset, second->file);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->text, "half a line\n");
  EXPECT_FALSE(third->reset);

  // Nothing new: an empty chunk at the same offset.
  auto fourth = read("agents.log", third->offset, third->file);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->text, "");
  EXPECT_EQ(fourth->offset, third->offset);
  EXPECT_FALSE(fourth->reset);
}

// Where the page begins exactly at a line start, that line is whole and kept; a line the page
// begins inside of, even on its line end, is left out.
TEST_F(ReadTest, APageBeginningAtALineStartKeepsThatLine) {
  std::string lines;
  for (int i = 0; lines.size() < 2 * kPage; ++i) lines += fmt::format("{:063}\n", i);  // 64 bytes a line
  struct Case {
    std::string content;
    size_t kept;  // bytes of the end of `content` the first read answers
  } cases[] = {
      {lines, kPage},                                   // the page begins a line
      {lines + "\n", kPage - 63},                       // one byte into a line
      {lines + std::string(62, 'z') + "\n", kPage - 1},  // on a line end
  };
  for (const Case& c : cases) {
    testing::write_file(launch / "agents.log", c.content);
    auto chunk = read("agents.log", 0);
    ASSERT_TRUE(chunk) << chunk.error();
    EXPECT_EQ(chunk->text.size(), c.kept);
    EXPECT_TRUE(c.content.ends_with(chunk->text));
    EXPECT_TRUE(chunk->reset);
  }
}

TEST_F(ReadTest, ASmallLogIsReadWholeAndALineWithoutItsEndIsHeldBack) {
  testing::write_file(launch / "main.log", "one\ntwo\nthr");
  auto chunk = read("main.log", 0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, (LogChunk{"one\ntwo\n", 8, false, chunk->file}));

  testing::write_file(launch / "window.log", "no line end yet");
  auto none = read("window.log", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "");
  EXPECT_EQ(none->offset, 0u);

  // Invalid bytes are replaced; the offset counts the bytes of the file.
  testing::write_file(launch / "imports.log", "bad \xff byte\n");
  auto replaced = read("imports.log", 0);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->text, "bad \xEF\xBF\xBD byte\n");
  EXPECT_EQ(replaced->offset, 11u);
}

TEST_F(ReadTest, ARotatedLogIsReadAsNewWhetherItIsShorterOrAlreadyLongerThanTheOffset) {
  fs::path log = launch / "agents.log";
  testing::write_file(log, generated_log(200'000));
  auto before = read("agents.log", 0);
  ASSERT_TRUE(before);

  // Rotated, and the new file is still shorter than the viewer's offset: its size tells.
  fs::rename(log, launch / "agents.1.log");
  testing::write_file(log, "fresh\n");
  auto shorter = read("agents.log", before->offset, before->file);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->text, "fresh\n");
  EXPECT_TRUE(shorter->reset);
  EXPECT_NE(shorter->file, before->file);

  // Rotated again, and the new file has grown past the offset: only its identity tells.
  fs::rename(log, launch / "agents.2.log");
  std::string grown = generated_log(300'000);
  testing::write_file(log, grown);
  auto longer = read("agents.log", shorter->offset, shorter->file);
  ASSERT_TRUE(longer);
  EXPECT_TRUE(longer->reset);
  EXPECT_EQ(longer->text, grown);
  EXPECT_EQ(longer->offset, grown.size());

  // A rotated file larger than a page gives its last page, cut at a line start.
  fs::rename(log, launch / "agents.3.log");
  std::string large = generated_log(1'500'000);
  testing::write_file(log, large);
  auto page = read("agents.log", longer->offset, longer->file);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->reset);
  EXPECT_LE(page->text.size(), kPage);
  EXPECT_TRUE(large.ends_with(page->text));
  EXPECT_EQ(large[large.size() - page->text.size() - 1], '\n');
}

TEST_F(ReadTest, OnlyPlainNamesInsideTheLaunchFolderAreRead) {
  fs::create_directories(launch / "sub");
  testing::write_file(launch / "sub" / "b.log", "inner\n");
  testing::write_file(logs.path() / "x.log", "outside\n");

  for (std::string_view refused : std::initializer_list<std::string_view>{"../x.log", "/etc/passwd", "./a.log", ".", "sub/../../x.log", "..",
                                   std::string_view("a\0.log", 6)})
    EXPECT_EQ(read(refused, 0), Result<LogChunk>(fail(fmt::format("Not a log: {}", refused)))) << refused;

  for (std::string_view allowed : {"sub/b.log", "sub/./b.log", "sub//b.log"}) {
    auto chunk = read(allowed, 0);
    ASSERT_TRUE(chunk) << allowed << ": " << chunk.error();
    EXPECT_EQ(chunk->text, "inner\n");
  }

  EXPECT_EQ(read("missing.log", 0),
            Result<LogChunk>(fail("Could not open missing.log: No such file or directory (os error 2)")));
}

TEST_F(ReadTest, ChannelsAreTheLaunchsLogsWithoutChatLogsAndRotatedGenerations) {
  for (const char* name : {"main.log", "agents.log", "agents.1.log", "agents.+2.log", "chat-t1.log",
                           "agent-claude.log", "agent-claude.5.log", "notes.txt", "sub/deep.log", "sub/chat-x.log"}) {
    fs::create_directories((launch / name).parent_path());
    testing::write_file(launch / name, "x\n");
  }
  fs::create_symlink(launch / "main.log", launch / "link.log");
  EXPECT_EQ(channels(), (std::vector<std::string>{"agent-claude.log", "agents.log", "main.log", "sub/chat-x.log",
                                                   "sub/deep.log"}));
}

TEST(ReadBeforeLaunch, ThereAreNoLogsYet) {
  EXPECT_EQ(read("main.log", 0), Result<LogChunk>(fail("There are no logs yet")));
  EXPECT_TRUE(channels().empty());
}

TEST(IsGeneration, IsANumberOfAtMost32BitsBeforeTheLogSuffix) {
  struct Case {
    std::string_view name;
    bool generation;
  };
  for (auto [name, generation] : {Case{"agents.1.log", true}, Case{"agents.+1.log", true},
                                  Case{"1.log", true}, Case{"a.4294967295.log", true},
                                  Case{"a.4294967296.log", false}, Case{"a.-1.log", false}, Case{"a.+.log", false},
                                  Case{"agents.log", false}, Case{"a.1.log.log", true}, Case{"v1.2x.log", false}})
    EXPECT_EQ(is_generation(name), generation) << name;
}

TEST(FilesUnder, IsDepthFirstInByteOrderWithoutLinks) {
  TempDir dir;
  for (const char* name : {"b.log", "B.log", "a/z.log", "a/c/d.log", "a0.log"}) {
    fs::create_directories((dir.path() / name).parent_path());
    testing::write_file(dir.path() / name, "");
  }
  fs::create_symlink(dir.path() / "b.log", dir.path() / "c.log");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "d");
  std::vector<std::string> names;
  for (const auto& path : files_under(dir.path())) names.push_back(path.lexically_relative(dir.path()).string());
  EXPECT_EQ(names, (std::vector<std::string>{"B.log", "a/c/d.log", "a/z.log", "a0.log", "b.log"}));
  EXPECT_TRUE(files_under(dir.path() / "missing").empty());
}

TEST(LogChunk, IsSentWithItsKeysInOrder) {
  EXPECT_EQ(json::to_text(LogChunk{"a\n", 2, true, "1:2"}), R"({"text":"a\n","offset":2,"reset":true,"file":"1:2"})");
}

}  // namespace
}  // namespace quorbelin::logging::files
