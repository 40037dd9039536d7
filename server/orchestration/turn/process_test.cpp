#include "orchestration/turn/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/utf8.h"
#include "logging/debug_log.h"
#include "orchestration/turn/test_agents.h"
#include "system/test_support.h"

namespace quorbelin::orchestration::turn::process {
namespace {

using namespace std::chrono_literals;
using orchestration::testing::FakeAgent;
using orchestration::testing::group_gone;
namespace script = orchestration::testing::script;
namespace sp = system::process;
using logging::debug_log::AGENT_LOG;

// The agents' debug log at trace level in a temporary folder, read back whole.
struct AgentLog {
  system::testing::TempDir dir;
  AgentLog() {
    AGENT_LOG.init(dir.path());
    AGENT_LOG.set_level(logging::LogLevel::Trace);
  }
  std::string text() {
    AGENT_LOG.flush();
    std::string all;
    // Directory order is unspecified, so the joined text is good for searching and counting but
    // not for comparing order across files.
    for (const auto& file : std::filesystem::directory_iterator(dir.path()))
      all += system::testing::read_file(file.path());
    return all;
  }
};

// Steps one character past each match, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- input ------------------------------------------------------------------------------------

TEST(AgentInput, LinesFromSeveralThreadsArriveWholeAndInQueueOrder) {
  FakeAgent agent(script::kEcho);
  agent.read();
  ASSERT_TRUE(agent.saw("ready"));
  constexpr int kWriters = 4, kLines = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i)  // longer than the pipe's atomic size, so a torn write would show
        EXPECT_TRUE(write_line(*agent.handles.input, fmt::format("{}:{}:{}", w, i, std::string(10000, 'a' + w))));
    });
  for (auto& t : writers) t.join();
  agent.handles.input->with([](auto& slot) { slot.reset(); });  // input ends: cat ends
  ASSERT_TRUE(agent.ended());
  auto lines = agent.lines();
  // The script's "ready" comes first, then 4 * 50 lines, 201 in all.
  ASSERT_EQ(lines.size(), 1u + kWriters * kLines);
  // The next number expected from each writer. Writers may interleave freely, but the lines of one
  // writer must keep the order in which it queued them.
  std::map<int, int> next;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Reads the writer from a single digit, so kWriters must stay at 10 or below.
    int w = lines[i][0] - '0';
    EXPECT_EQ(lines[i], fmt::format("{}:{}:{}", w, next[w], std::string(10000, 'a' + w)));
    ++next[w];
  }
  EXPECT_TRUE(group_gone(agent.pid));
}

TEST(AgentInput, LinesQueuedBeforeTheLastHandleDropsAreWrittenBeforeInputCloses) {
  FakeAgent agent(script::kEcho);
  agent.read();
  {
    // Moves the channel out of the shared slot while the lock is held, which leaves this scope's
    // handles as the ones that keep the input open. When both are gone the script sees its input
    // end.
    std::optional<AgentStdin> input = std::exchange(*agent.handles.input->lock(), std::nullopt);
    AgentStdin copy = *input;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(write_to(input, std::to_string(i)));
    input.reset();
    EXPECT_TRUE(copy.send("last"));  // a copy keeps the channel open
  }
  ASSERT_TRUE(agent.ended());
  auto lines = agent.lines();
  // "ready", the numbers 0 to 999 and "last" make 1002 lines, so number i sits at index i + 1.
  ASSERT_EQ(lines.size(), 1002u);
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[1000], "999");
  EXPECT_EQ(lines[1001], "last");
}

TEST(AgentInput, ClosedInputTakesNothingAndLogsNothing) {
  AgentLog log;
  FakeAgent agent(script::kEcho);
  agent.read();
  ASSERT_TRUE(write_line(*agent.handles.input, "before close"));
  // One waiting steered message is enough to make the first close request do nothing; the same
  // call closes the input once the list is empty.
  Steered steered;
  steered.lock()->push_back(FollowUp{.id = "m1", .text = "steered"});
  close_stdin_unless_steered(*agent.handles.input, steered);
  EXPECT_TRUE(agent.handles.input->lock()->has_value()) << "a steered message keeps input open";
  steered.lock()->clear();
  close_stdin_unless_steered(*agent.handles.input, steered);
  EXPECT_FALSE(agent.handles.input->lock()->has_value());
  EXPECT_FALSE(write_line(*agent.handles.input, "after close"));
  ASSERT_TRUE(agent.ended());
  EXPECT_EQ(agent.lines(), (std::vector<std::string>{"ready", "before close"}));
  std::string text = log.text();
  // An accepted line is logged once. A refused one must leave no entry, or the log would show
  // input the agent never got.
  EXPECT_EQ(count_of(text, "before close"), 1u);
  EXPECT_EQ(count_of(text, "after close"), 0u);
}

TEST(AgentInput, AnAgentThatNeverReadsNeverBlocksASender) {
  FakeAgent agent(script::kNeverReads);
  agent.read();
  ASSERT_TRUE(agent.saw("ready"));
  std::string big(1 << 16, 'x');  // 200 of them: far more than a pipe holds
  // About 13 MB is accepted although the script reads none of it, so a true result means the line
  // was queued, not that the agent received it.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_line(*agent.handles.input, big));
  signal_group(agent.pid, SIGKILL);
  EXPECT_TRUE(agent.ended());
  EXPECT_TRUE(group_gone(agent.pid));
}

TEST(AgentInput, AFailedWriteIsLoggedOnceAndLaterSendsFail) {
  AgentLog log;
  system::testing::capture_logs();
  FakeAgent agent(script::kClosesInput);
  agent.read();
  ASSERT_TRUE(agent.saw("ready"));
  // Sends are accepted until a write to the closed pipe has failed, so the first few may still
  // return true; the loop repeats until one is refused.
  EXPECT_TRUE(system::testing::eventually([&] { return !write_line(*agent.handles.input, "hello"); }, system::testing::kStuck,
                                          5ms))
      << "the agent never closed its input";
  EXPECT_FALSE(write_line(*agent.handles.input, "again"));
  size_t warnings = 0;
  for (const auto& line : system::testing::captured_logs())
    if (line.message.starts_with("failed to write to agent: ")) {
      ++warnings;
      EXPECT_EQ(line.target, "quorbelin_server::orchestration::turn::process");
    }
  // Several lines may have been accepted before the failure showed, yet the warning and the
  // "write_failed" entry each appear once for the agent, not once for each line.
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(count_of(log.text(), "write_failed"), 1u);
}

TEST(AgentInput, TheLoggedLineShowsNeitherImageDataNorSecrets) {
  // Base64 packs 3 bytes into 4 characters, so 4000 characters without padding are the 3000 bytes
  // that the shortened form must report.
  std::string image(4000, 'Q');
  struct Case {
    std::string line;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
           image + R"("}},{"type":"text","text":"look"}]}})",
       {"[image/png, 3000 bytes]", "\"look\""}, {image}},
      {R"({"type":"steer","images":[{"url":"data:image/jpeg;base64,)" + image + R"("}]})",
       {"[image/jpeg, 3000 bytes]"}, {image}},
      {R"({"provider":{"apiKey":"abc123secret","baseUrl":"http://x"},"headers":{"Authorization":"Bearer zz-top"},"password":"hunter2","token":null})",
       {"http://x", "\"token\":null"}, {"abc123secret", "zz-top", "hunter2"}},
      {"not json at all", {"not json at all"}, {}},
  };
  for (const auto& c : cases) {
    std::string logged = logged_input(c.line);
    for (const auto& s : c.shown) EXPECT_NE(logged.find(s), std::string::npos) << logged;
    for (const auto& h : c.hidden) EXPECT_EQ(logged.find(h), std::string::npos) << logged;
  }

  // Through a real agent: the log holds the short form, the agent the line as it was.
  AgentLog log;
  FakeAgent agent(script::kEcho);
  agent.read();
  ASSERT_TRUE(write_line(*agent.handles.input, cases[0].line));
  ASSERT_TRUE(write_line(*agent.handles.input, cases[2].line));
  // This line was sent last and order is kept, so once it has come back the image line before it
  // has been through as well.
  ASSERT_TRUE(agent.saw(cases[2].line));
  EXPECT_TRUE(agent.saw(cases[0].line));
  std::string text = log.text();
  EXPECT_EQ(text.find(image), std::string::npos);
  EXPECT_EQ(text.find("abc123secret"), std::string::npos);
  EXPECT_NE(text.find("image/png, 3000 bytes"), std::string::npos);
}

// ---- output -----------------------------------------------------------------------------------

std::vector<std::string> lines_of(std::string_view bytes) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Writes from a second thread so that input larger than the pipe's buffer could not block before
  // reading starts. Closing the write end afterwards is what lets the reading loop finish.
  std::thread writer([&] {
    EXPECT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(p[1]);
  });
  // The reader works on the bare descriptor, which stays open until this function closes it after
  // the loop.
  auto reader = output_reader(p[0]);
  std::vector<std::string> lines;
  while (auto line = next_line(reader)) lines.push_back(*line);
  writer.join();
  ::close(p[0]);
  return lines;
}

// Only "\n" ends a line, and a final newline does not add an empty line after it: "\n\n" gives two
// empty lines, not three. Each invalid byte becomes one U+FFFD, and text left without a newline at
// the end still counts as a line.
TEST(AgentOutput, LinesKeepCarriageReturnsAndBecomeValidText) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\n", {"a\r", "b"}},
      {"\n\n", {"", ""}},
      {"bad \xff\xfe byte\n", {"bad \uFFFD\uFFFD byte"}},
      {"last without newline", {"last without newline"}},
      {"first\nlast", {"first", "last"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.bytes), c.lines) << c.bytes;
}

TEST(AgentOutput, AnOverLongLineIsDroppedWithOneWarningAndReadingGoesOn) {
  system::testing::capture_logs();
  // The first line is exactly kLineLimit bytes and is kept; the second is one byte longer and is
  // dropped. The newline itself does not count towards the limit.
  FakeAgent agent(
      "head -c 8388608 /dev/zero | tr '\\0' a; echo\n"
      "head -c 8388609 /dev/zero | tr '\\0' b; echo\n"
      "echo next\n"
      "printf unterminated");
  agent.read();
  ASSERT_TRUE(agent.ended(60s));
  auto lines = agent.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(kLineLimit, 'a'));
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(lines[2], "unterminated");
  size_t warnings = 0;
  for (const auto& line : system::testing::captured_logs())
    warnings += line.message == "dropped agent output line over 8388608 bytes";
  EXPECT_EQ(warnings, 1u);
}

TEST(AgentOutput, TheStandardErrorTailIsBoundedAndStartsOnACharacter) {
  // 5000 two-byte characters and the closing " \n" make 10002 bytes, enough to force a cut at the
  // front of the tail.
  FakeAgent agent("yes 'é' | head -n 5000 | tr -d '\\n' >&2\necho ' ' >&2");
  agent.read();
  ASSERT_TRUE(agent.ended());
  std::string tail = agent.tail();
  EXPECT_LE(tail.size(), kTailLimit);
  // A UTF-8 character has at most 4 bytes, so moving a cut to the next character start gives up at
  // most 3.
  EXPECT_GE(tail.size(), kTailLimit - 3);
  EXPECT_TRUE(utf8::is_valid(tail));
  EXPECT_EQ(tail.substr(0, 2), "é");
  EXPECT_TRUE(tail.ends_with(" \n"));
  EXPECT_TRUE(group_gone(agent.pid));
}

// Lines of only spaces or tabs are skipped before counting, and a trailing "\r" is removed. With
// no line left the result is empty rather than an empty string.
TEST(AgentOutput, LastLinesAreTheLastThreeThatAreNotBlank) {
  EXPECT_EQ(last_lines("a\n\nb\n  \nc\nd\n"), "b\nc\nd");
  EXPECT_EQ(last_lines("x\r\ny"), "x\ny");
  EXPECT_EQ(last_lines("only\n"), "only");
  EXPECT_EQ(last_lines(" \n\t\n"), std::nullopt);
  EXPECT_EQ(last_lines(""), std::nullopt);
}

// SIGKILL is worded as a lack of memory, another signal as an unexpected exit, and a plain exit by
// its code. In the scripts "$$" is the shell's own process id, so the shell itself dies by the
// signal.
TEST(AgentOutput, ExitErrorsNameWhatEndedTheAgent) {
  struct Case {
    std::string_view script;
    std::string text;
  } cases[] = {
      {"kill -9 $$", "The agent was stopped because the system ran low on memory"},
      {"exit 2", "Agent exited with code 2"},
      {"kill -SEGV $$", "Agent exited unexpectedly"},
  };
  for (const auto& c : cases) {
    FakeAgent agent(c.script);
    agent.read();
    auto status = agent.ended();
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(exit_error(status), c.text) << c.script;
    EXPECT_TRUE(group_gone(agent.pid));
  }
  // A missing status and a default one carry neither a code nor a signal to name, so both get the
  // general sentence.
  EXPECT_EQ(exit_error(std::nullopt), "Agent exited unexpectedly");
  EXPECT_EQ(exit_error(sp::ExitStatus()), "Agent exited unexpectedly");
}

// Phrases match whatever their case, and the remedy follows the unchanged text after a blank line.
// When both kinds of phrase occur, the update advice wins over the sign-in advice. Texts without a
// known phrase, and those of other agents, come back as they were.
TEST(AgentOutput, ClaudeCodeErrorsGetTheirRemedy) {
  const std::string update = "Update Claude Code: run `claude update` in a terminal, then try again, or pick another model.";
  const std::string sign_in = "Sign in to Claude Code: run `claude` in a terminal and type /login, then try again.";
  struct Case {
    AgentKind kind;
    std::string text;
    std::string result;
  } cases[] = {
      {AgentKind::Claude, "Error: INVALID API KEY", "Error: INVALID API KEY\n\n" + sign_in},
      {AgentKind::Claude, "Not logged in", "Not logged in\n\n" + sign_in},
      {AgentKind::Claude, "please run /login", "please run /login\n\n" + sign_in},
      {AgentKind::Claude, "OAuth token has expired", "OAuth token has expired\n\n" + sign_in},
      {AgentKind::Claude, "authentication_error", "authentication_error\n\n" + sign_in},
      {AgentKind::Claude, "Authentication failed", "Authentication failed\n\n" + sign_in},
      {AgentKind::Claude, "This account Does Not Support This Model", "This account Does Not Support This Model\n\n" + update},
      {AgentKind::Claude, "model does not support this model; invalid api key",
       "model does not support this model; invalid api key\n\n" + update},
      {AgentKind::Claude, "Agent exited with code 1", "Agent exited with code 1"},
      {AgentKind::Codex, "Error: INVALID API KEY", "Error: INVALID API KEY"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_remedy(c.kind, c.text), c.result);
}

// ---- terminating ------------------------------------------------------------------------------

TEST(Terminate, AnAgentIgnoringTermIsKilledAfterTheGraceNeverBefore) {
  FakeAgent agent(script::kIgnoresTerm);
  agent.read();
  ASSERT_TRUE(agent.saw("ready"));
  // Taken before terminate() so that the measured time includes the whole grace; started later, it
  // could come out below 300ms.
  auto start = std::chrono::steady_clock::now();
  terminate(agent.pid, "", agent.handles.ended, 300ms);
  auto status = agent.ended();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(group_gone(agent.pid));
}

TEST(Terminate, NoKillOnceTheTurnHasEnded) {
  FakeAgent agent(script::kIgnoresTerm);
  agent.read();
  ASSERT_TRUE(agent.saw("ready"));
  // A flag of the test's own, separate from agent.handles.ended, lets the turn count as ended
  // while the process still lives. Its use count falls back to 1 when the timer has let go of its
  // copy.
  Flag ended = new_flag();
  ended->store(true);  // the turn ended before the grace ran out
  terminate(agent.pid, "", ended, 100ms);
  // The kill timer holds the flag until it has decided.
  ASSERT_TRUE(system::testing::eventually([&] { return ended.use_count() == 1; })) << "the kill timer never ran";
  EXPECT_FALSE(agent.ended(0ms)) << "still alive: it ignores SIGTERM and got no SIGKILL";
  // The agent outlives terminate() here, so the test has to end the group itself.
  signal_group(agent.pid, SIGKILL);
  EXPECT_TRUE(agent.ended());
  EXPECT_TRUE(group_gone(agent.pid));
}

TEST(Terminate, ReachesTheWholeGroupGrandchildrenIncluded) {
  FakeAgent agent(script::kGrandchildren);
  agent.read();
  ASSERT_TRUE(agent.saw("ready"));
  terminate(agent.pid, "", agent.handles.ended, 300ms);
  auto status = agent.ended();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  // The status above speaks only for the group's leader; this check covers the grandchildren.
  EXPECT_TRUE(group_gone(agent.pid));
}

}  // namespace
}  // namespace quorbelin::orchestration::turn::process
