/*
 * Checks the chat report from its parts up to the file it ends in. A shared fixture chat and fake
 * agent lookups feed the text builders, whose output is compared with literal text. A fixture
 * class then gives the functions that read a launch's logs a real folder under a temporary
 * directory, and the last tests run the whole path from the sources through delivery to the
 * returned path or error sentence. The time zone, HOME, the log sink, the agent lookup and the
 * chat log are process-wide, so a test sets those it depends on before it builds a report.
 */
#include "logging/report/report.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "logging/files.h"
#include "logging/test_support.h"
#include "logging/thread_log.h"

namespace quorbelin::logging::report {
namespace {

namespace fs = std::filesystem;
using namespace threads::messages;
using threads::types::AccessMode;
using threads::types::AgentKind;
using threads::types::Goal;
using threads::types::GoalStatus;
using threads::types::ThreadParent;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

constexpr uint64_t kT0 = 1'718'000'000'000;  // 2024-06-10 06:13:20 UTC

// The report prints local time, so the expected timestamps hold only with the zone fixed; tzset
// makes the C library take up the changed TZ.
void use_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// One agent that is found and one that is not, without running a program. A kind other than Codex
// gets the Claude path, but only Claude gets a version.
system::AgentLookup fake_agents() {
  return {[](AgentKind kind) -> Result<fs::path> {
            if (kind == AgentKind::Codex) return fail("Codex is not installed");
            return fs::path("/home/ann/.local/bin/claude");
          },
          [](AgentKind kind) -> std::optional<std::string> {
            if (kind == AgentKind::Claude) return "2.0.14";
            return std::nullopt;
          }};
}

// An output of nullopt is a tool that returned nothing, which the summary prints as "no output"
// when the tool failed.
ToolCall tool(std::string id, std::string name, StepStatus status, std::optional<std::string> output) {
  ToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.status = status;
  call.output = std::move(output);
  return call;
}

// A chat with a user message and two replies that between them show every piece of a summary line.
Thread fixture() {
  Thread t;
  t.id = "0f3c2a1e-5b6d-4c7e-8f90-a1b2c3d4e5f6";
  t.title = "Fix the build";
  t.project_id = "p1";
  t.agent = AgentKind::Claude;
  t.model = "opus";
  t.access_mode = AccessMode::AutoAcceptEdits;
  t.effort = "high";
  t.compact_window = 200000;
  t.session_id = "sess-1";
  t.created_at = kT0;
  // The golden text shows the goal's status and checks but not its objective.
  t.goal = Goal{.objective = "green tests", .status = GoalStatus::Paused, .checks = 2};
  t.parent = ThreadParent{"parent-thread", "tool-9"};
  t.imported_from = "/home/ann/.claude/projects/app/x.jsonl";
  t.role = "reviewer";

  Message ask;
  // Sixteen characters, of which the summary line keeps the first eight, "a1b2c3d4"; the id "c3d4"
  // further down is shorter and is shown whole.
  ask.id = "a1b2c3d4e5f60718";
  ask.role = Role::User;
  // 13 characters but 14 bytes in UTF-8, because of the "ë"; the golden line says 13, so the
  // length is counted in characters.
  ask.text = "Plëase fix it";
  ask.created_at = kT0 + 1000;
  ask.queued = true;
  ask.steer = true;
  // Only the word "attachments" may reach the summary line, neither the name nor the path.
  ask.attachments.push_back({AttachmentKind::File, "/home/ann/log.txt", "log.txt"});

  // 723 characters over three lines.
  std::string long_output = "first line\nsecond line\n" + std::string(700, 'y');
  Message reply;
  reply.id = "b2c3d4e5-reply";
  reply.role = Role::Assistant;
  reply.text = "Working on it";
  reply.created_at = kT0 + 2000;
  // 12,345 ms after the start, printed as "12.3s".
  reply.finished_at = kT0 + 2000 + 12'345;
  reply.status = MessageStatus::Error;
  // Three tools of which two failed: only the failed ones get a line of their own, one with an
  // output that has to be cut and one with none.
  reply.tools = {tool("toolu_1", "Bash", StepStatus::Done, "ok"),
                 tool("toolu_2", "Bash", StepStatus::Error, long_output),
                 tool("toolu_3", "Read", StepStatus::Error, std::nullopt)};
  reply.files = {"src/a.rs", "src/b.rs"};
  reply.approvals.push_back(Approval{.id = "ap1", .title = "Run cargo"});
  reply.background_tasks.push_back(BackgroundTask{.tool_id = "toolu_1"});
  reply.cut_off = true;
  // The first three numbers add up to 123, the figure the golden line shows as tokens in; 50 is
  // shown as tokens out.
  reply.usage = TokenUsage{100, 20, 3, 50, 123};
  reply.checks = TurnChecks{.status = CheckStatus::Failed};
  // The quotes and the line break in the category show that it is printed as an escaped literal,
  // so that the refusal stays on one line.
  reply.refusal = Refusal{"cyber \"attack\"\n", "Not something I can help with."};
  // Holds both a line break and a secret: the golden line shows the break as a literal \n and the
  // token's value blanked.
  reply.error = "exited with 1\nsee token=abcd1234efgh";

  Message refused;
  refused.id = "c3d4";
  refused.role = Role::Assistant;
  refused.created_at = kT0 + 60'000;
  // The difference is -1,000 ms, which must come out as "0.0s".
  refused.finished_at = kT0 + 59'000;  // before it began: no negative duration
  refused.status = MessageStatus::Cancelled;
  // Without a category the refusal line says "None", where the reply above prints Some with the
  // quoted text.
  refused.refusal = Refusal{std::nullopt, "Declined."};
  refused.checks = TurnChecks{.status = CheckStatus::NotRun};

  t.messages = {Cow<Message>(std::move(ask)), Cow<Message>(std::move(reply)), Cow<Message>(std::move(refused))};
  return t;
}

TEST(ReportText, GoldenForAFixtureChat) {
  // This test expects an empty warnings section, which is what problems() gives while the process
  // has no launch folder. It must therefore not run after a test that has called session_dir in
  // the same process.
  use_utc();
  ::setenv("HOME", "/home/ann", 1);
  // The members are deliberately out of order here; the expected text has them sorted by key.
  Json facts = {{"version", "26.11.10"}, {"app", "Quorbelin"}, {"agents", Json::object()}};
  Json settings = {{"theme", "dark"}, {"apiKey", "sk-secret-value"}, {"logging", {{"app", "info"}}}};
  // One hour after kT0, hence 07:13:20 in the heading, while the chat's own createdAt stays at
  // 06:13:20.
  std::string text = report::text(fixture(), Result<std::string>("~/code/app"), facts, settings, kT0 + 3'600'000,
                                  fake_agents());

  // The expected text is a format string, so literal braces are doubled and the single {} takes
  // the 577 "y". The long output is cut at 600 characters: its first two lines with their breaks
  // take 23, which leaves 577 of the 700, and the remaining 123 are reported as "(+123 chars)". In
  // the raw string \n is a backslash and an "n", as the report prints it.
  EXPECT_EQ(text, fmt::format(R"text(Quorbelin chat report, 2024-06-10 07:13:20.000

== System ==
{{
  "agents": {{}},
  "app": "Quorbelin",
  "version": "26.11.10"
}}

== Chat ==
{{
  "accessMode": "auto-accept-edits",
  "agent": "Claude",
  "archived": false,
  "cli": "~/.local/bin/claude",
  "cliVersion": "2.0.14",
  "compactWindow": 200000,
  "contextPending": false,
  "createdAt": "2024-06-10 06:13:20.000",
  "effort": "high",
  "goal": {{
    "checks": 2,
    "status": "paused",
    "tokensUsed": null
  }},
  "id": "0f3c2a1e-5b6d-4c7e-8f90-a1b2c3d4e5f6",
  "importedFrom": "~/.claude/projects/app/x.jsonl",
  "messages": 3,
  "model": "opus",
  "parent": {{
    "threadId": "parent-thread",
    "toolId": "tool-9"
  }},
  "planMode": false,
  "project": "~/code/app",
  "role": "reviewer",
  "sessionId": "sess-1",
  "title": "Fix the build"
}}

== Replies ==
2024-06-10 06:13:21.000 a1b2c3d4 User Complete, 13 chars, 0 tools (0 failed), 0 files, 0 approvals, steer, queued, attachments
2024-06-10 06:13:22.000 b2c3d4e5 Assistant Error in 12.3s, 13 chars, 3 tools (2 failed), 2 files, 1 approvals, cut off, background tasks, tokens in 123 out 50 context 123, checks Failed
    tool Bash toolu_2 failed: first line\nsecond line\n{}…(+123 chars)
    tool Read toolu_3 failed: no output
    refused (Some("cyber \"attack\"\n")): Not something I can help with.
    error: exited with 1\nsee token=[REDACTED]
2024-06-10 06:14:20.000 c3d4 Assistant Cancelled in 0.0s, 0 chars, 0 tools (0 failed), 0 files, 0 approvals, checks NotRun
    refused (None): Declined.

== This launch's warnings and errors ==


== Settings ==
{{
  "apiKey": "[REDACTED]",
  "logging": {{
    "app": "info"
  }},
  "theme": "dark"
}}
)text",
                              std::string(577, 'y')));
}

TEST(ReportText, RepliesRedactEachTextBeforeItIsPutOnOneLine) {
  // After "\\n" a token would no longer start a word, and a cut could leave half of it.
  const std::string token = "ghp_" + std::string(30, 'A');
  Message m;
  m.id = "m1";
  m.role = Role::Assistant;
  m.status = MessageStatus::Error;
  // The second output is 590 + 1 + 34 = 625 characters. Cut at 600 before redaction, it would keep
  // "ghp_AAAAA", which the search for "ghp_" below would find.
  m.tools = {tool("t1", "Bash", StepStatus::Error, "done\n" + token),
             tool("t2", "Bash", StepStatus::Error, std::string(590, 'y') + " " + token)};
  m.error = "failed\n" + token;
  std::string text = report::replies({Cow<Message>(std::move(m))});
  EXPECT_EQ(text.find("ghp_"), std::string::npos) << text;
  EXPECT_NE(text.find("failed: done\\n[REDACTED]"), std::string::npos) << text;
  EXPECT_NE(text.find("error: failed\\n[REDACTED]"), std::string::npos) << text;
}

TEST(ReportChat, ShowsAChatWithoutProjectAnUnavailableProjectAndTheBuiltInAgent) {
  use_utc();
  Thread t = fixture();
  // The return type is deduced as a value, so the member is copied out before the parsed temporary
  // is destroyed.
  auto member = [](const std::string& text, std::string_view key) { return Json::parse(text)[std::string(key)]; };

  // No project at all and a project whose lookup failed are different outcomes: the first is
  // nullopt, the second an error whose sentence becomes part of the value.
  EXPECT_EQ(member(chat(t, std::nullopt, fake_agents()), "project"), "none (a chat)");
  EXPECT_EQ(member(chat(t, Result<std::string>(fail("unknown project p1")), fake_agents()), "project"),
            "unavailable: unknown project p1");

  t.agent = AgentKind::Codex;  // not installed: the lookup's sentence, and no version
  std::string codex = chat(t, std::nullopt, fake_agents());
  EXPECT_EQ(member(codex, "cli"), "Codex is not installed");
  EXPECT_EQ(member(codex, "cliVersion"), nullptr);

  // The fake lookup would give this kind the Claude path and no version, so "built in" and the
  // version number can only come from the report's own handling of the built-in agent.
  t.agent = AgentKind::Api;
  std::string api = chat(t, std::nullopt, fake_agents());
  EXPECT_EQ(member(api, "cli"), "built in");
  EXPECT_EQ(member(api, "cliVersion"), "26.11.10");
  EXPECT_EQ(member(api, "agent"), "Api");
}

TEST(DebugOption, PrintsAsRustsDebugDoes) {
  struct Case {
    std::optional<std::string> text;
    std::string_view debug;
  };
  for (const auto& [text, debug] : {
           Case{std::nullopt, "None"},
           Case{"cyber", R"(Some("cyber"))"},
           Case{"a\"b\\c", R"(Some("a\"b\\c"))"},
           Case{"tab\tcr\rnl\nnul" + std::string(1, '\0'), R"(Some("tab\tcr\rnl\nnul\0"))"},
           Case{"bell\x07 del\x7f", R"(Some("bell\u{7} del\u{7f}"))"},
           Case{"it's é 日本", R"(Some("it's é 日本"))"},
           Case{"nb\u00a0sp zw\u200bsp e\u0301 \u2764\ufe0f", R"(Some("nb\u{a0}sp zw\u{200b}sp e\u{301} ❤\u{fe0f}"))"},
       })
    EXPECT_EQ(debug_option(text), debug) << debug;
}

// Gives each test a launch folder of its own inside a temporary directory. problems() takes no
// folder as an argument, so the call to session_dir in SetUp is what lets it find the log files
// the tests write.
class ReportInLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    use_utc();
    launch = files::session_dir(logs.path());
  }
  TempDir logs;
  fs::path launch;
};

TEST_F(ReportInLaunch, ProblemsAreTheWarningAndErrorLinesSortedAndRedacted) {
  testing::write_file(launch / "main.log",
                      "2024-06-10 06:00:02.000 [warning] slow start\r\n"
                      "2024-06-10 06:00:01.000 [info] started\n"
                      "2024-06-10 06:00:03.000 [error] login failed: password=hunter2222\n");
  testing::write_file(launch / "window.log", "2024-06-10 06:00:00.500 [error] [thread 12345678] page crashed\n");
  // The lines of both files are merged and sorted as text, which is time order because each starts
  // with its timestamp. The [info] line is dropped, the carriage return of the first line is gone,
  // and the last line has no line break after it.
  EXPECT_EQ(problems(),
            "2024-06-10 06:00:00.500 [error] [thread 12345678] page crashed\n"
            "2024-06-10 06:00:02.000 [warning] slow start\n"
            "2024-06-10 06:00:03.000 [error] login failed: password=[REDACTED]");
}

TEST_F(ReportInLaunch, ProblemsKeepTheLast300LinesOrSayNone) {
  EXPECT_EQ(problems(), "none");
  testing::write_file(launch / "main.log", "[info] only information\n");
  EXPECT_EQ(problems(), "none");

  std::string lines;
  // 301 warnings, one more than is kept. The number is padded to three digits so that sorting as
  // text keeps the counting order; "w0" sorts first and is the one dropped.
  for (int i = 0; i < 301; ++i) lines += fmt::format("2024-06-10 06:00:{:03} [warning] w{}\n", i, i);
  testing::write_file(launch / "main.log", lines);
  std::string kept = problems();
  // 300 lines joined by line breaks hold 299 of them.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 299);
  EXPECT_THAT(kept, StartsWith("2024-06-10 06:00:001 [warning] w1\n"));
}

TEST_F(ReportInLaunch, EarlierLaunchesShowTheChatsLogBelowItsReportHead) {
  const std::string id = "0f3c2a1e-5b6d-4c7e-8f90-a1b2c3d4e5f6";
  // The first log has a report head, which must be left out up to and including the "== Chat log
  // ==" line; the second has none and is shown whole.
  for (auto [folder, content] : std::initializer_list<std::pair<std::string, std::string>>{
           {"20240101T000001", "old report\n== Chat log ==\nfirst launch line\n"},
           {"20240102T000001", "second launch line\n"},
       }) {
    fs::create_directories(logs.path() / folder);
    testing::write_file(logs.path() / folder / fmt::format("chat-{}.log", id), content);
  }
  // A launch in which this chat wrote no log; it must not leave an empty heading in the result.
  fs::create_directories(logs.path() / "20240103T000001");
  thread_log::THREAD_LOG.init(launch);
  // This launch's own log is no earlier launch, so its line must not appear.
  testing::write_file(launch / fmt::format("chat-{}.log", id), "this launch\n");

  EXPECT_EQ(earlier(id),
            "-- 20240101T000001 --\nfirst launch line\n"
            "-- 20240102T000001 --\nsecond launch line\n");
  EXPECT_EQ(earlier("another"), "");
}

TEST_F(ReportInLaunch, IsWrittenAtTheHeadOfTheChatsLogWithTheHomeFolderAsATilde) {
  // A home folder with a known last part, "ann", so that the same path with an "a" added names a
  // neighbour, "anna", that is not inside it.
  TempDir home_parent;
  fs::path home = home_parent.path() / "ann";
  ::setenv("HOME", home.c_str(), 1);
  auto capture = std::make_shared<testing::Capture>();
  set_sink(capture);
  system::set_agents(fake_agents());
  thread_log::THREAD_LOG.init(launch);

  Thread t = fixture();
  // A path of a neighbour whose name begins like the home folder's stays as it is.
  t.messages.front().mut().error = fmt::format("{}/x and {}a/y", home.string(), home.string());
  // No deliver is given, so the report goes through the real chat log started above. The functions
  // refer to t and home by reference, which both outlive the call.
  ReportSources sources{
      .thread = [&](std::string_view id) { return id == t.id ? std::optional(t) : std::nullopt; },
      .project_root = [&](std::string_view) -> Result<fs::path> { return home / "code" / "app"; },
      .settings = []() -> Result<Json> { return Json{{"theme", "dark"}}; },
      .agents = fake_agents(),
  };
  // Returns only once the writer has answered, so the file can be read straight away.
  auto path = thread_report(t.id, sources);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, launch / fmt::format("chat-{}.log", t.id));

  std::string written = testing::read_file(*path);
  EXPECT_THAT(written, StartsWith("Quorbelin chat report, "));
  EXPECT_THAT(written, HasSubstr("\"project\": \"~/code/app\""));
  EXPECT_THAT(written, HasSubstr(fmt::format("error: ~/x and {}a/y", home.string())));
  EXPECT_THAT(written, HasSubstr("\n== Chat log ==\n"));
  EXPECT_THAT(capture->taken(), ::testing::Contains(testing::Captured{
                                    LogLevel::Info, "quorbelin_server::logging::report",
                                    fmt::format("wrote a chat's report: {}", path->string())}));
}

// The report's failures, each with a source that produces it.
TEST(ThreadReport, FailsWithTheSentenceOfEachFailure) {
  // The case with to_chat_log needs a process in which THREAD_LOG has not been started. Tests
  // above start it, so this one relies on running in a process of its own.
  use_utc();
  system::set_agents(fake_agents());
  Thread t = fixture();
  // The project lookup fails in each of these sources, yet the last case succeeds: that error goes
  // into the text and does not stop the report.
  auto sources = [&](Deliver deliver) {
    return ReportSources{
        .thread = [&](std::string_view id) { return id == t.id ? std::optional(t) : std::nullopt; },
        .project_root = [](std::string_view) -> Result<fs::path> { return fail("unknown project p1"); },
        .settings = []() -> Result<Json> { return Json::object(); },
        .agents = fake_agents(),
        .deliver = std::move(deliver),
        .wait = std::chrono::milliseconds(50),
    };
  };
  // Kept alive until the end of the test so that its future stays pending and the 50 ms wait runs
  // out. Its future can be taken only once; a second get_future would throw.
  std::promise<Result<fs::path>> never;
  auto answer = [](Result<fs::path> result) {
    // The result is captured by value because the returned function outlives the parameter. The
    // value is set before the promise is destroyed, so the future is ready at once.
    return [result](std::string, std::string) -> Delivery {
      std::promise<Result<fs::path>> promise;
      promise.set_value(result);
      return promise.get_future();
    };
  };
  // Shows that an unknown chat and failing settings end the call before anything is handed to the
  // writer.
  bool delivered = false;
  auto unexpected = [&](std::string, std::string) -> Delivery {
    delivered = true;
    return std::unexpected(Undelivered::NotStarted);
  };

  EXPECT_EQ(thread_report("no-such-chat", sources(unexpected)), Result<fs::path>(fail("Chat not found")));
  auto bad_settings = sources(unexpected);
  bad_settings.settings = []() -> Result<Json> { return fail("invalid type: map, expected a string"); };
  EXPECT_EQ(thread_report(t.id, bad_settings), Result<fs::path>(fail("invalid type: map, expected a string")));
  EXPECT_FALSE(delivered);

  // The real chat log, never started in this process.
  EXPECT_EQ(thread_report(t.id, sources(to_chat_log)), Result<fs::path>(fail("There are no logs yet")));
  EXPECT_EQ(thread_report(t.id, sources([](std::string, std::string) -> Delivery {
              return std::unexpected(Undelivered::Stopped);
            })),
            Result<fs::path>(fail("The chat log has stopped")));
  EXPECT_EQ(thread_report(t.id, sources([&](std::string, std::string) -> Delivery { return never.get_future(); })),
            Result<fs::path>(fail("The chat log did not answer")));
  // The promise is destroyed without a value, which makes the future ready with a broken-promise
  // exception. That must become the same sentence as a timeout and not escape to the caller.
  EXPECT_EQ(thread_report(t.id, sources([](std::string, std::string) -> Delivery {
              std::promise<Result<fs::path>> dropped;
              return dropped.get_future();
            })),
            Result<fs::path>(fail("The chat log did not answer")));
  EXPECT_EQ(thread_report(t.id, sources(answer(fail("Could not write /x: Read-only file system")))),
            Result<fs::path>(fail("Could not write /x: Read-only file system")));
  EXPECT_EQ(thread_report(t.id, sources(answer(fs::path("/logs/chat.log")))), Result<fs::path>(fs::path("/logs/chat.log")));
}

}  // namespace
}  // namespace quorbelin::logging::report
