/*
 * Drives the chat log through real files: a test sends lines through a ThreadLog, waits, then
 * reads what the writer thread left in a temporary launch folder. A test must wait on flush or on
 * a report's answer before it reads a file, because lines are only queued when sent. The fixture's
 * log runs at debug level with a known home folder. Tests of the limits send or seed just enough
 * bytes to pass them, and the last tests cover lookup, splitting and home replacement without the
 * fixture.
 */
#include "logging/thread_log.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "logging/test_support.h"

namespace quorbelin::logging::thread_log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;

class ChatLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the log starts. The environment belongs to the whole process, so this also undoes
    // a HOME of "/" left by an earlier test.
    setenv("HOME", "/home/ann", 1);
    start(chat);
  }
  void start(ThreadLog& log) {
    log.init(launch.path());
    log.set_level(LogLevel::Debug);
  }
  fs::path file(std::string_view id) const { return launch.path() / fmt::format("chat-{}.log", id); }
  Result<fs::path> report(std::string id, std::string head) {
    // Waiting on the future means the writer has dealt with the report, so callers can read the
    // file without a flush.
    auto answer = chat.report(std::move(id), std::move(head));
    if (!answer) return fail("not started");
    return answer->get();
  }
  // Descriptors this process holds open on chat logs.
  static int open_chat_files() {
    int count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      // A descriptor may close between listing and reading its link; the error code makes that a
      // skipped entry instead of an exception.
      std::error_code ec;
      auto target = fs::read_symlink(fd.path(), ec);
      if (!ec && target.filename().string().starts_with("chat-")) ++count;
    }
    return count;
  }

  // Declared before the log so that it is destroyed after it: the folder outlives its writer.
  TempDir launch;
  ThreadLog chat;
};

TEST_F(ChatLog, HasNoFileUntilItsFirstWarning) {
  chat.text(LogLevel::Info, "t1", "chat", "created");
  chat.text(LogLevel::Debug, "t1", "chat", "model set");
  chat.text(LogLevel::Trace, "t1", "chat", "beyond the level");
  chat.text(LogLevel::Warning, "t2", "chat", "another chat");
  ASSERT_TRUE(chat.flush());
  EXPECT_FALSE(fs::exists(file("t1")));

  // This warning creates the file with the two waiting lines ahead of it. The info line after it
  // needs no further warning, which gives four lines in sending order.
  chat.text(LogLevel::Warning, "t1", "chat", "turn stopped");
  chat.text(LogLevel::Info, "t1", "chat", "renamed");
  ASSERT_TRUE(chat.flush());
  auto lines = lines_of(file("t1"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], EndsWith("[info] [thread t1] chat: created"));
  EXPECT_THAT(lines[1], EndsWith("[debug] [thread t1] chat: model set"));
  EXPECT_THAT(lines[2], EndsWith("[warning] [thread t1] chat: turn stopped"));
  EXPECT_THAT(lines[3], EndsWith("[info] [thread t1] chat: renamed"));
  EXPECT_EQ(testing::mode_of(file("t1")), 0600u);
}

TEST_F(ChatLog, QueueWithoutAFileDropsItsOldestLines) {
  const std::string filler(950, '.');
  // Each text is 954 bytes, so 600 of them come to at least 572,400 bytes and must overflow the
  // 524,288 allowed.
  for (int i = 0; i < 600; ++i) chat.text(LogLevel::Info, "t1", "", fmt::format("{:03} {}", i, filler));
  chat.text(LogLevel::Error, "t1", "", "failed");
  ASSERT_TRUE(chat.flush());

  auto lines = lines_of(file("t1"));
  ASSERT_GT(lines.size(), 2u);
  EXPECT_THAT(lines.back(), EndsWith("failed"));
  lines.pop_back();
  size_t kept = 0;
  for (const auto& line : lines) kept += line.size() + 1;
  // The newest lines that fit in 512 KiB, and not one more.
  EXPECT_LE(kept, 524'288u);
  // The filler lines are equally long, so the first kept line's size stands for that of the last
  // dropped one.
  EXPECT_GT(kept + lines.front().size() + 1, 524'288u);
  EXPECT_THAT(lines.back(), HasSubstr("599 ."));
  // With 500 lines kept the first would have to be number 100: the kept lines are an unbroken run
  // up to 599.
  EXPECT_THAT(lines.front(), HasSubstr(fmt::format("{:03} .", 600 - lines.size())));
}

// A chat without a file renders its lines only when they may still reach the file; the file must
// get exactly what it would have got had every line been rendered as it came. Chat "ta" has its
// file from the start and sees every line; "tb" gets the same records and its file only at the end.
TEST_F(ChatLog, HeldLinesReachTheFileAsIfEachHadBeenRenderedAtOnce) {
  chat.text(LogLevel::Warning, "ta", "", "file from the start");
  const std::string huge(300'000, 'x');
  for (int i = 0; i < 12'000; ++i) {
    Body body{Body::Kind::Brief, fmt::format(R"({{"type":"delta","n":{},"text":"the next few words"}})", i)};
    // Twelve of these bodies make 3.6 million bytes, which takes the raw records past the 4 MiB
    // that may wait unrendered.
    if (i % 1000 == 999) body = Body{Body::Kind::Brief, fmt::format(R"({{"n":{},"output":"{}"}})", i, huge)};
    if (i % 100 == 50) body = Body{Body::Kind::Brief, fmt::format("not json {}", i)};
    if (i % 100 == 70) body = Body{Body::Kind::Text, fmt::format("{} {}", i, std::string(2000, '.'))};
    for (const char* id : {"ta", "tb"}) chat.write(LogLevel::Debug, "out", Source::agent(AgentKind::Claude, 4242, id, "m1"), body);
  }
  chat.text(LogLevel::Error, "tb", "", "failed");
  ASSERT_TRUE(chat.flush());

  // Lines as the same record gives them in either chat: without the time, in the one thread.
  auto comparable = [](std::vector<std::string> lines) {
    for (auto& line : lines) {
      line = line.substr(line.find(" ["));
      // Both names are 11 characters long, so the replacement leaves line lengths unchanged for
      // the byte count below.
      if (auto at = line.find("[thread ta]"); at != std::string::npos) line.replace(at, 11, "[thread tb]");
    }
    return lines;
  };
  auto every = comparable(lines_of(file("ta")));
  auto held = comparable(lines_of(file("tb")));
  // The 12,000 shared records and the opening warning. The count also shows that this file was
  // never cut.
  ASSERT_EQ(every.size(), 12'001u);
  ASSERT_FALSE(held.empty());
  EXPECT_THAT(held.back(), EndsWith("failed"));
  held.pop_back();
  size_t time_size = lines_of(file("ta"))[1].find(" [");
  // Walks back from the newest line, adding the stripped time and the newline to each, until the
  // next would pass 512 KiB. Stopping at 1 leaves out the opening warning, which "tb" never got.
  size_t first = every.size(), bytes = 0;
  while (first > 1 && bytes + time_size + every[first - 1].size() + 1 <= 524'288)
    bytes += time_size + every[--first].size() + 1;
  EXPECT_EQ(held, std::vector<std::string>(every.begin() + static_cast<ptrdiff_t>(first), every.end()));
}

TEST_F(ChatLog, IdsThatCouldLeaveTheFolderGetNoFile) {
  for (std::string id : {"a.b", "../x", "a\\b"}) {
    chat.text(LogLevel::Error, id, "", "boom");
    EXPECT_EQ(report(id, "head"), Result<fs::path>(fail("Not a chat: " + id)));
  }
  ASSERT_TRUE(chat.flush());
  EXPECT_TRUE(fs::is_empty(launch.path()));
}

TEST_F(ChatLog, ReportStandsAtTheHeadAndASecondReplacesIt) {
  // A report creates the file without any warning, and white space at the end of its text is
  // trimmed before the separator line.
  EXPECT_EQ(report("t1", "First report\nline two \n\n"), Result<fs::path>(file("t1")));
  EXPECT_EQ(read_file(file("t1")), "First report\nline two\n== Chat log ==\n");

  chat.text(LogLevel::Info, "t1", "chat", "renamed");
  EXPECT_EQ(report("t1", "Second report"), Result<fs::path>(file("t1")));
  auto lines = lines_of(file("t1"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Second report");
  EXPECT_EQ(lines[1], "== Chat log ==");
  EXPECT_THAT(lines[2], EndsWith("chat: renamed"));
}

TEST_F(ChatLog, FilePastFourMebibytesIsCutToItsLastTwoAtALineStart) {
  std::string body;
  // Each line is 97 bytes, so the loop stops at 43,241 lines, the first total above 4 MiB.
  for (int i = 0; body.size() <= 4'194'304; ++i)
    body += fmt::format("old line {:06} {}\n", i, std::string(80, '-'));
  testing::write_file(file("t1"), "Report\n== Chat log ==\n" + body);

  chat.text(LogLevel::Warning, "t1", "chat", "new line");
  ASSERT_TRUE(chat.flush());
  std::string text = read_file(file("t1"));
  auto parts = split(text);
  ASSERT_TRUE(parts.head);
  EXPECT_EQ(*parts.head, "Report\n== Chat log ==\n");
  EXPECT_TRUE(parts.body.starts_with("old line ")) << parts.body.substr(0, 40);
  std::string_view old_part = parts.body.substr(0, parts.body.rfind("old line"));
  EXPECT_LE(old_part.size(), 2'097'152u);
  // Everything up to the last old line must be an unbroken tail of the seeded text, so only the
  // oldest lines went.
  EXPECT_TRUE(body.ends_with(parts.body.substr(0, parts.body.find('\n', parts.body.rfind("old line")) + 1)));
  EXPECT_THAT(lines_of(file("t1")).back(), EndsWith("chat: new line"));
}

TEST_F(ChatLog, RewriteKeepsAFileThatIsNotValidText) {
  testing::write_file(file("t1"), "old \xff\xfe line\nsecond line\n");
  // Putting a head on the file forces a rewrite; each of the two invalid bytes comes back as one
  // U+FFFD.
  ASSERT_TRUE(report("t1", "Report"));
  EXPECT_EQ(read_file(file("t1")),
            "Report\n== Chat log ==\nold \xEF\xBF\xBD\xEF\xBF\xBD line\nsecond line\n");
}

TEST_F(ChatLog, MoreThanThirtyTwoFilesAreClosedAfterEveryBurst) {
  for (int i = 0; i < 32; ++i) chat.text(LogLevel::Warning, fmt::format("t{}", i), "", "w");
  ASSERT_TRUE(chat.flush());
  EXPECT_EQ(open_chat_files(), 32);

  // The 33rd file passes the limit, and all are closed, not just the surplus one. Later lines
  // reopen their file and close it again.
  chat.text(LogLevel::Warning, "t32", "", "w");
  ASSERT_TRUE(chat.flush());
  EXPECT_EQ(open_chat_files(), 0);

  chat.text(LogLevel::Info, "t0", "", "again");
  ASSERT_TRUE(chat.flush());
  EXPECT_THAT(lines_of(file("t0")).back(), EndsWith("again"));
  EXPECT_EQ(open_chat_files(), 0);
}

TEST_F(ChatLog, HomeFolderIsWrittenAsTildeOnlyAsAWholePath) {
  chat.text(LogLevel::Warning, "t1", "", "/home/ann/src and /home/anna/src in \"/home/ann\", /home/ann");
  ASSERT_TRUE(chat.flush());
  EXPECT_THAT(read_file(file("t1")), EndsWith("~/src and /home/anna/src in \"~\", ~\n"));

  // A one-byte home counts as none, so the path must come out whole.
  setenv("HOME", "/", 1);
  TempDir other;
  ThreadLog root_home;
  root_home.init(other.path());
  root_home.set_level(LogLevel::Info);
  root_home.text(LogLevel::Warning, "t1", "", "/home/ann/src");
  ASSERT_TRUE(root_home.flush());
  EXPECT_THAT(read_file(other.path() / "chat-t1.log"), EndsWith(" /home/ann/src\n"));
}

TEST(Earlier, FindsTheChatsFilesInEarlierLaunchesOldestFirst) {
  TempDir logs;
  for (const char* launch : {"20240101T000001", "20240102T000001", "20240103T000001", "20240104T000001"}) {
    fs::create_directories(logs.path() / launch);
    if (std::string_view(launch) != "20240102T000001")
      testing::write_file(logs.path() / launch / "chat-t1.log", "x");
  }
  // Has the right name in an earlier launch, but must not be listed.
  fs::create_directories(logs.path() / "20240101T000009" / "chat-t1.log");  // a folder, not a log
  ThreadLog chat;
  EXPECT_TRUE(chat.earlier("t1").empty());
  chat.init(logs.path() / "20240104T000001");
  EXPECT_THAT(chat.earlier("t1"), ElementsAre(logs.path() / "20240101T000001" / "chat-t1.log",
                                              logs.path() / "20240103T000001" / "chat-t1.log"));
  // An id with "." or "/" is not valid, so it cannot reach into another launch folder.
  EXPECT_TRUE(chat.earlier("../20240101T000001/chat-t1").empty());
}

TEST(Split, SeparatesTheReportFromTheLines) {
  auto parts = split("Report\n== Chat log ==\nline\n== Chat log ==\n");
  EXPECT_EQ(parts.head, "Report\n== Chat log ==\n");
  EXPECT_EQ(parts.body, "line\n== Chat log ==\n");
  // The separator needs a newline before it, so at the very start of the text it is an ordinary
  // line.
  parts = split("== Chat log ==\nline\n");
  EXPECT_EQ(parts.head, std::nullopt);
  EXPECT_EQ(parts.body, "== Chat log ==\nline\n");
}

TEST(ReplaceHome, TableOfBoundaries) {
  EXPECT_EQ(replace_home("/home/ann", "/home/ann"), "~");
  EXPECT_EQ(replace_home("cd /home/ann/x:/home/ann;ls '/home/ann'", "/home/ann"), "cd ~/x:~;ls '~'");
  // A letter, a digit or "." after the home means a different, longer name.
  EXPECT_EQ(replace_home("/home/anna /home/ann2 /home/ann.bak", "/home/ann"),
            "/home/anna /home/ann2 /home/ann.bak");
  EXPECT_EQ(replace_home("/x", "/"), "/x");
}

TEST(ThreadLog, DropsEverythingUntilStarted) {
  ThreadLog chat;
  // Admits every level, so the missing init is the only reason the error is lost.
  chat.set_level(LogLevel::Trace);
  chat.text(LogLevel::Error, "t1", "", "lost");
  EXPECT_FALSE(chat.report("t1", "head"));
  EXPECT_TRUE(chat.flush());
}

}  // namespace
}  // namespace quorbelin::logging::thread_log
