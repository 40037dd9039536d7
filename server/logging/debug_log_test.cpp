/*
 * Drives the debug logs end to end and reads back what lands on disk. Each log test makes a
 * temporary launch folder and its own `DebugLog`, queues records through it, and then compares the
 * files with the expected lines. The records are written by another thread, so `flush` has to
 * succeed before a file is looked at. The tests at the end call the application level and the
 * error-word search directly, with no folder or writer involved.
 */
#include "logging/debug_log.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/test_support.h"
#include "logging/thread_log.h"

namespace quorbelin::logging::debug_log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::lines_of;
using testing::TempDir;

Body text(std::string t) {
  return Body{Body::Kind::Text, std::move(t)};
}

// The body of each line: what follows the time and the label.
std::vector<std::string> bodies(const fs::path& path) {
  // Drops the first 24 characters of each line, so that expectations don't depend on the clock. A
  // shorter line would make `substr` throw.
  std::vector<std::string> out;
  for (const auto& line : lines_of(path)) out.push_back(line.substr(24));
  return out;
}

TEST(DebugLog, WritesWhatItsLevelAdmitsIntoTheRightFile) {
  TempDir launch;
  // The log keeps a bare pointer to the chat log, so `chat` is declared first and destroyed last.
  thread_log::ThreadLog chat;
  DebugLog log{"agents.log", &chat};
  log.set_level(LogLevel::Info);
  log.send(LogLevel::Info, "", {}, text("before init"));
  log.init(launch.path());
  // Only the first `init` starts a writer, so this folder is never used or created.
  log.init(launch.path() / "ignored");
  log.send(LogLevel::Info, "out", {}, text("kept"));
  log.send(LogLevel::Debug, "out", {}, text("too detailed"));
  log.send(LogLevel::Off, "out", {}, text("level off"));
  log.send(LogLevel::Warning, "", Source::agent(AgentKind::Claude, 7, "t1", std::nullopt), text("to claude"));
  // Levels are judged when a record is queued, so switching the log off here does not take back
  // the records sent above.
  log.set_level(LogLevel::Off);
  log.send(LogLevel::Error, "", {}, text("log off"));
  ASSERT_TRUE(log.flush());

  EXPECT_THAT(bodies(launch.path() / "agents.log"), ElementsAre("[info] out: kept"));
  EXPECT_THAT(bodies(launch.path() / "agent-claude.log"),
              ElementsAre("[warning] [pid 7] [thread t1] to claude"));
  EXPECT_EQ(testing::mode_of(launch.path() / "agents.log"), 0600u);
  EXPECT_FALSE(fs::exists(launch.path() / "ignored"));
}

// A case that expects nothing also has no file to read: the writer opens one only once a record
// has rendered to a line. "Error: disk full" at Info does pass the word search, but it is not JSON
// and so yields no line.
TEST(DebugLog, LineChoosesLevelAndShapeFromTheLogsLevel) {
  struct Case {
    LogLevel level;
    std::string text;
    std::vector<std::string> written;
  };
  const std::string result = R"({"type":"result","is_error":true})";
  const std::vector<Case> cases = {
      {LogLevel::Off, "Error: disk full", {}},
      {LogLevel::Info, "Error: disk full", {}},
      {LogLevel::Error, "plain line", {}},
      {LogLevel::Info, result, {"[error] out: " + result}},
      {LogLevel::Debug, "Error: disk full", {"[debug] out: <16 chars>"}},
      {LogLevel::Debug,
       R"({"type":"text","text":"hi"})",
       {R"([debug] out: {"type":"text","text":"<2 chars>"})"}},
      {LogLevel::Trace, "Error: token=abcdefgh", {"[trace] out: Error: token=[REDACTED]"}},
  };
  for (const auto& c : cases) {
    TempDir launch;
    thread_log::ThreadLog chat;
    DebugLog log{"agents.log", &chat};
    log.init(launch.path());
    log.set_level(c.level);
    // The empty source has no thread, so the chat log is left out and only this log's level
    // counts.
    log.line("out", {}, c.text);
    ASSERT_TRUE(log.flush());
    EXPECT_EQ(bodies(launch.path() / "agents.log"), c.written) << c.text << " at " << level_name(c.level);
  }
}

TEST(DebugLog, ChatRecordsAreCopiedByTheChatLogsOwnLevel) {
  TempDir launch;
  thread_log::ThreadLog chat;
  DebugLog log{"agents.log", &chat};
  log.init(launch.path());
  chat.init(launch.path());
  log.set_level(LogLevel::Info);
  chat.set_level(LogLevel::Debug);
  // With a kind set, this log's records go to "agent-codex.log" instead of "agents.log"; the
  // thread is what brings in the chat log.
  Source source = Source::agent(AgentKind::Codex, 9, "t1", "m1");
  log.line("out", source, "hello");                            // agents: nothing; chat: its length
  log.write(LogLevel::Debug, "in", source, text("sent"));      // chat only
  log.write(LogLevel::Trace, "in", source, text("too much"));  // neither
  chat.text(LogLevel::Warning, "t1", "chat", "stopped");       // the chat's file now exists
  // A line handed over whole reaches both logs whole when both take it.
  log.line_owned("out", source, std::string(R"({"type":"failed","text":"no"})"));
  ASSERT_TRUE(log.flush());
  ASSERT_TRUE(chat.flush());

  EXPECT_THAT(bodies(launch.path() / "agent-codex.log"),
              ElementsAre(R"([error] [pid 9] [thread t1] [message m1] out: {"type":"failed","text":"no"})"));
  // At Debug the chat log is handed the last line as a brief debug record, yet it is expected
  // whole and labelled error, because its JSON reports a failure.
  EXPECT_THAT(bodies(launch.path() / "chat-t1.log"),
              ElementsAre("[debug] [pid 9] [thread t1] [message m1] out: <5 chars>",
                          "[debug] [pid 9] [thread t1] [message m1] in: sent",
                          "[warning] [thread t1] chat: stopped",
                          R"([error] [pid 9] [thread t1] [message m1] out: {"type":"failed","text":"no"})"));
}

TEST(DebugLog, SevenRotationsKeepFiveGenerations) {
  TempDir launch;
  thread_log::ThreadLog chat;
  DebugLog log{"agents.log", &chat, 1000};
  log.init(launch.path());
  log.set_level(LogLevel::Info);
  // Each line is about 130 bytes, so a file takes 8 lines before it passes 1000 bytes.
  for (int i = 0; i < 8 * 8; ++i)
    log.send(LogLevel::Info, "", {}, text(fmt::format("line {:02} {}", i, std::string(90, '.'))));
  ASSERT_TRUE(log.flush());

  auto first_line_number = [&](const fs::path& path) {
    auto lines = bodies(path);
    // "[info] line " is 12 characters long, so the two digits follow it. A missing or empty file
    // gives -1, which matches no expected number.
    return lines.empty() ? -1 : std::stoi(lines.front().substr(12, 2));
  };
  EXPECT_EQ(first_line_number(launch.path() / "agents.log"), 56);
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(first_line_number(launch.path() / fmt::format("agents.{}.log", n)), 56 - 8 * n) << n;
  EXPECT_FALSE(fs::exists(launch.path() / "agents.6.log"));
}

TEST(DebugLog, RotatesAnOversizedFileWhenItFirstOpensIt) {
  TempDir launch;
  testing::write_file(launch.path() / "agent-claude.log", std::string(1500, 'x'));
  thread_log::ThreadLog chat;
  DebugLog log{"agents.log", &chat, 1000};
  log.init(launch.path());
  log.set_level(LogLevel::Info);
  // The file is opened with the first record bound for it, not by `init`, so this send is what
  // moves the old 1500 bytes aside.
  log.send(LogLevel::Info, "", Source::agent(AgentKind::Claude, 1, "t", std::nullopt), text("new"));
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(testing::read_file(launch.path() / "agent-claude.1.log"), std::string(1500, 'x'));
  EXPECT_THAT(bodies(launch.path() / "agent-claude.log"), ElementsAre(HasSubstr("new")));
}

// The level is shared by the whole process and stays at Warning afterwards; the first two checks
// rely on nothing having set it earlier.
TEST(AppLevel, InfoUntilTheEngineSetsIt) {
  EXPECT_TRUE(app_logs(LogLevel::Info));
  EXPECT_FALSE(app_logs(LogLevel::Debug));
  set_app_level(LogLevel::Warning);
  EXPECT_TRUE(app_logs(LogLevel::Error));
  EXPECT_FALSE(app_logs(LogLevel::Info));
}

// These texts are all shorter than 33 bytes, so they skip the block loop and are checked by the
// closing byte-by-byte scan.
TEST(MayReportError, LooksForErrorOrFailInAnyCase) {
  EXPECT_TRUE(may_report_error("ERROR"));
  EXPECT_TRUE(may_report_error("tool_failed"));
  EXPECT_TRUE(may_report_error("Fail"));
  EXPECT_FALSE(may_report_error("err: fa il"));
  EXPECT_TRUE(may_report_error("eerror at the end: fail"));
  EXPECT_FALSE(may_report_error("cut at the end: erro"));
  EXPECT_FALSE(may_report_error("fai"));
  EXPECT_FALSE(may_report_error(""));
  // Long lines are read in blocks: a word is found wherever it stands against a block's edge.
  const std::string filler(100, '.');
  // Positions 0 to 100 cross the block edges at 32, 64 and 96. With "error" at 31, the "rr" lies
  // in the second block while the word starts one byte before it. The full filler after the word
  // keeps it within the blocks, out of reach of the closing scan.
  for (size_t at = 0; at <= filler.size(); ++at) {
    for (std::string_view word : {"error", "ErRoR", "fail", "FAIL"})
      EXPECT_TRUE(may_report_error(filler.substr(0, at) + std::string(word) + filler)) << word << " at " << at;
    // Each near miss holds "rr" or "ai", so it triggers the close look at its block and must be
    // turned down there. Near the end of the text the closing scan has to reject it too.
    for (std::string_view near : {"erro", "rror", "fai", "ail", "err or", "f ail"})
      EXPECT_FALSE(may_report_error(filler.substr(0, at) + std::string(near) + filler.substr(at))) << near << " at " << at;
  }
}

}  // namespace
}  // namespace quorbelin::logging::debug_log
