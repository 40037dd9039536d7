// The output reader against real agent processes: small sh scripts that lead their own process
// group, print lines the test parser turns into items, and read their input; a real engine with its
// SQLite store receives what the reader publishes.
#include "orchestration/output/ingest/read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "engine/test_engine.h"
#include "logging/debug_log.h"
#include "logging/thread_log.h"
#include "orchestration/fake_engine.h"
#include "orchestration/output/ingest/reader.h"
#include "orchestration/output/ingest/test_parser.h"
#include "orchestration/output/ingest/test_reading.h"
#include "orchestration/runner.h"
#include "orchestration/turn/test_agents.h"
#include "persistence/store.h"
#include "provider/turn.h"
#include "usage/fetch/cache.h"

namespace quorbelin::orchestration::output::ingest::read {
namespace {

using namespace std::chrono_literals;
using namespace events;
using logging::LogLevel;
using logging::debug_log::AGENT_LOG;
using threads::messages::TaskStatus;
using threads::types::GoalStatus;
namespace sp = system::process;
namespace process = turn::process;

// Everything the engine handed to the interface.
struct Seen {
  // The engine may call the emitter from several threads at once while the test body reads, so the
  // push in the engine's callback and the copy in `events()` both take this lock.
  std::mutex mutex;
  // Kept in the order they were emitted, for all chats together: a subagent's child chat lands
  // here too, so readers filter by thread id.
  std::vector<AgentEventEnvelope> all;
};

// Picks the events of one variant for one thread, as copies and in emission order. An event of
// another thread or variant is skipped, so an empty result means that none came.
template <class T>
std::vector<T> of(const std::vector<AgentEventEnvelope>& all, std::string_view thread) {
  std::vector<T> out;
  for (const auto& e : all)
    if (e.thread_id == thread)
      if (auto* t = std::get_if<T>(&e.event)) out.push_back(*t);
  return out;
}

using testing::eventually;

// Runs a script as the agent of one stored thread. `SetUp` makes the thread with its reply "r1",
// `start` launches the script and the reader, `finished` waits for the end, and the assertions
// then look at the store and at the collected events. A test that plays several cases calls
// `TearDown()` itself and renews `handles` before the next `start`.
class Reading : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.server);
    auto created = testing::thread_with_reply(*engine.server, "r1");
    ASSERT_TRUE(created) << created.error();
    thread = *created;
  }

  // Also called by hand at the top of the looping tests. After `finished()` the thread is already
  // joined, so it is no longer joinable and this does nothing.
  void TearDown() override {
    if (reader.joinable()) {
      // A test that failed early may leave the script running. Joining straight away could then
      // block for good, so the end is awaited first for a limited time.
      if (!eventually([&] { return handles.ended->load(); })) {
        ADD_FAILURE() << "the reader did not end";
        // The whole group is killed, not just the leader: a child of the script may hold the
        // output pipe open, and the reader would go on waiting for its end.
        process::signal_group(pid, SIGKILL);
      }
      reader.join();
    }
  }

  // Starts `script` as the agent of the thread's turn, entered into the engine's runner, with its
  // output read by `ingest` on a thread of its own.
  void start(std::string_view script, AgentKind kind = AgentKind::Antigravity,
             std::optional<std::string> session = std::nullopt) {
    agent = std::make_unique<orchestration::testing::FakeAgent>(script);
    // Copied here because the child is moved into the reader below, while `TearDown` and the group
    // checks still need the process id.
    pid = agent->pid;
    auto& child = agent->child;
    // The input has to be taken before `child` is moved away. It goes into the shared handle, so
    // the test can later write a line to the agent or close its input.
    if (auto input = process::AgentStdin::take(child, kind, thread)) *handles.input->lock() = std::move(*input);
    Turn turn;
    // Assigns just the handles part of the turn. The handles point to shared state, so the flags
    // and queues the reader changes are the ones the test watches through `handles`.
    static_cast<TurnHandles&>(turn) = handles;
    turn.thread_id = thread;
    // Has to match the reply made in `SetUp`; the reader finishes the message with this id.
    turn.message_id = "r1";
    turn.root = dir.path().string();
    turn.kind = kind;
    turn.session_id = std::move(session);
    turn.engine = engine.server->engine_context();
    auto read = testing::read_agent(std::move(turn), std::move(child), options);
    ASSERT_TRUE(read) << read.error();
    reader = std::move(*read);
  }

  // Waits for the end of the turn.
  void finished() {
    // The flag is awaited with a time limit so that a stuck agent fails the test here instead of
    // hanging in `join`. `ASSERT_TRUE` leaves this function on a timeout, and `TearDown` then
    // kills the group and joins.
    ASSERT_TRUE(eventually([&] { return handles.ended->load(); })) << "the agent's output did not end";
    reader.join();
  }

  // Returns a copy made under the lock, so that callers can walk the list while the engine goes on
  // adding to it.
  std::vector<AgentEventEnvelope> events() {
    std::lock_guard lock(seen->mutex);
    return seen->all;
  }
  // Without an argument it looks at the test's own thread; a child chat's id selects the events of
  // a subagent instead.
  template <class T>
  std::vector<T> events_of(std::optional<std::string> in = std::nullopt) {
    return of<T>(events(), in.value_or(thread));
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.thread_id == thread) out.emplace_back(type_name(e.event));
    return out;
  }
  // The final status and error of the last reply message.
  TurnCompleted last_completed() {
    // With no finished reply yet it gives a streaming status with the error "none", which no
    // expectation here matches. A comparison then fails plainly, where `back()` on an empty vector
    // would be undefined.
    auto done = events_of<TurnCompleted>();
    return done.empty() ? TurnCompleted{"", MessageStatus::Streaming, "none"} : done.back();
  }
  persistence::Store& store() { return engine.context().store; }
  // Start time 42 and objective "ship it" come back in the held-goal note, which the goal test
  // expects as "42:ship it".
  void set_goal(GoalStatus status) {
    ASSERT_TRUE(store().update_thread(thread, [&](threads::types::Thread& t) {
      t.goal = threads::types::Goal{.objective = "ship it", .status = status, .started_at = 42};
    }));
  }
  // Flushes first, so that records still buffered are in the files, then joins the contents of the
  // files whose names start with "agent". Without a log folder the result is empty. Text of
  // earlier cases stays in it, so a looping test must search from the end.
  std::string agent_log() {
    AGENT_LOG.flush();
    const auto* folder = logging::thread_log::THREAD_LOG.folder();
    if (!folder) return "";
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(*folder))
      if (entry.path().filename().string().starts_with("agent"))
        all += system::testing::read_file(entry.path());
    return all;
  }

  // Declared before `engine` because members are initialised in declaration order and the engine's
  // callback copies this pointer. The copy also keeps the list alive for as long as the callback
  // exists.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  quorbelin::testing::TestEngine engine{[seen = seen](const AgentEventEnvelope& e) {
    std::lock_guard lock(seen->mutex);
    seen->all.push_back(e);
  }};
  system::testing::TempDir dir;
  std::string thread;
  // Copying shares the state behind it, and `handles = {}` makes a new set. Looping tests depend
  // on that: the old set still has `ended` raised and may carry a stop request.
  TurnHandles handles;
  // Short waits keep the tests quick. `start` hands these options to the reader, so a test that
  // wants another parser must set it before calling `start`.
  Options options{.kill_grace = 300ms, .keep_open = 300ms, .parse = testing::parse_items};
  std::unique_ptr<orchestration::testing::FakeAgent> agent;
  uint32_t pid = 0;
  std::thread reader;
};

// ---- lines and items ----------------------------------------------------------------------------

TEST_F(Reading, LinesWithoutJsonAreLoggedOnceAndPublishNothing) {
  // Set before the agent starts, so that the records about skipped lines, looked for below, are
  // written.
  AGENT_LOG.set_level(LogLevel::Debug);
  // Two lines that are not JSON, then two JSON objects that yield no items: each pair should leave
  // a single record, "unparsed" for the first and "ignored" for the second.
  start("echo hello\necho world\necho '{\"type\":\"noise\"}'\necho '{\"type\":\"noise\"}'");
  finished();
  EXPECT_EQ(types(), (std::vector<std::string>{"messageStarted", "turnCompleted"}));
  std::string log = agent_log();
  size_t first = log.find("unparsed");
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from one character past the first hit shows that there is no second record.
  EXPECT_EQ(log.find("unparsed", first + 1), std::string::npos) << log;
  size_t ignored = log.find("ignored");
  ASSERT_NE(ignored, std::string::npos) << log;
  EXPECT_EQ(log.find("ignored", ignored + 1), std::string::npos) << log;
}

TEST_F(Reading, ToolCallsAreShownOnceAndFinishWhereTheyStarted) {
  // The same call is announced twice, and a steering message opens a new segment before the call
  // finishes. The second announcement must not show a second card, and the finish must go to r1,
  // where the call began, not to the segment that is open by then.
  start(R"(echo '{"items":[{"toolStarted":{"id":"t1","name":"Bash","summary":"ls"}}]}'
echo '{"items":[{"toolStarted":{"id":"t1","name":"Bash","summary":"ls"}}]}'
echo '{"items":[{"steered":true},{"text":"next"}]}'
echo '{"items":[{"toolFinished":{"id":"t1","output":"done"}}]}')");
  finished();
  EXPECT_EQ(events_of<ToolStarted>().size(), 1u);
  auto finished_calls = events_of<ToolFinished>();
  ASSERT_EQ(finished_calls.size(), 1u);
  EXPECT_EQ(finished_calls[0].message_id, "r1");
  ASSERT_EQ(events_of<MessageStarted>().size(), 2u);
  auto stored = store().thread(thread);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages[0]->tools.at(0).output, "done");
  EXPECT_EQ(stored->messages[1]->text, "next");
}

TEST_F(Reading, AnInvalidByteMidReplyIsReplacedAndLaterLinesAreStillRead) {
  // The shell's printf turns \377 into the byte 0xFF, which is never valid in UTF-8. It sits
  // inside a JSON string, so rejecting the line would lose the text around it.
  start("printf '{\"items\":[{\"text\":\"a\\377b\"}]}\\n'\necho '{\"items\":[{\"fileTouched\":\"x\"},{\"text\":\"c\"}]}'");
  finished();
  auto stored = store().thread(thread);
  ASSERT_TRUE(stored);
  // EF BF BD is the replacement character U+FFFD. The literal is split before "b" because b is a
  // hexadecimal digit and would otherwise be read as part of the \xBD escape. The two text items
  // are stored a blank line apart.
  EXPECT_EQ(stored->messages.back()->text, "a\xEF\xBF\xBD" "b\n\nc");
  EXPECT_EQ(last_completed().status, MessageStatus::Complete);
}

TEST_F(Reading, ARunModeOpenCodeReplyOpensWithWhatTheProgramCannotAskAbout) {
  // A supervised turn: OpenCode's run mode refuses what it would have to ask about, and says so
  // first, one paragraph apart from the agent's own text.
  start(R"(echo '{"items":[{"text":"Hello."}]}')", AgentKind::OpenCode);
  finished();
  auto texts = events_of<TextDelta>();
  // One delta for the notice and one for the agent's own text, in that order.
  ASSERT_EQ(texts.size(), 2u);
  std::string notice = texts[0].text;
  EXPECT_TRUE(notice.starts_with("OpenCode cannot ask you for approval in this mode")) << notice;
  auto stored = store().thread(thread);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages.back()->text, notice + "\n\nHello.");
}

TEST_F(Reading, AReplyThatTouchedFilesInAProjectWithChecksOnHasThemRun) {
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);  // make is found on the test's own PATH
  // The project's folder is the turn's root, and the thread joins the project before the agent
  // starts. Without the project, or with its checks switched off, there would be nothing to run
  // after the reply.
  auto project = engine.server->add_project(dir.path().string());
  ASSERT_TRUE(project) << project.error();
  ASSERT_TRUE(store().update_thread(thread, [&](threads::types::Thread& t) { t.project_id = project->id; }));
  ASSERT_TRUE(store().update_settings([&](settings::Settings& s) { s.checks.projects[project->id] = true; }));
  // `.SILENT` stops make from printing the recipe line itself, so the output is just "# tests 3",
  // from which the count of 3 expected below is taken.
  system::testing::write_file(dir / "Makefile", ".SILENT:\ncheck:\n\techo '# tests 3'\n");

  start("echo '{\"items\":[{\"fileTouched\":\"x\"},{\"text\":\"done\"}]}'");
  finished();
  // `finished()` covers the agent's output but not the checks, which record their result later.
  // The long limit leaves time for make to run. Two records are awaited: one when the checks begin
  // and one with their outcome.
  ASSERT_TRUE(eventually([&] { return events_of<ChecksRecorded>().size() >= 2; }, 60s));
  auto records = events_of<ChecksRecorded>();
  EXPECT_EQ(records[0].message_id, "r1");
  EXPECT_EQ(records[0].checks.status, threads::messages::CheckStatus::Running);
  EXPECT_EQ(records[1].checks.status, threads::messages::CheckStatus::Passed);
  EXPECT_EQ(records[1].checks.tests, 3u);
}

// ---- the turn's final status --------------------------------------------------------------------

TEST_F(Reading, TheFinalStatusAndErrorComeFromTheFirstAvailableSource) {
  struct Case {
    std::string name;
    std::string script;
    // Raises the stop flag before the agent starts, as if the person had asked for the stop.
    bool stop;
    MessageStatus status;
    std::optional<std::string> error;
    // Text looked for in the agent log, to find the line that records how the process ended.
    std::string exit_record;
  };
  // Read together, the cases give the order of precedence. A requested stop wins over stderr and
  // the exit code and leaves no error; a reported failure counts even with exit 0, and the first
  // one is kept; then comes the stderr text, and last a sentence built from the exit code. A
  // SIGKILL that no stop explains is put down to low memory.
  const std::vector<Case> cases = {
      {"clean exit", "exit 0", false, MessageStatus::Complete, std::nullopt, "exit status: 0"},
      {"two failures, exit 0", R"(echo '{"items":[{"failed":"first"},{"failed":"second"}]}'; exit 0)", false,
       MessageStatus::Error, "first", "exit status: 0"},
      {"exit 1, nothing on stderr", "exit 1", false, MessageStatus::Error, "Agent exited with code 1", "exit status: 1"},
      {"a stderr tail", "echo 'quota exceeded' >&2; exit 3", false, MessageStatus::Error, "quota exceeded",
       "exit status: 3"},
      {"killed", "kill -9 $$", false, MessageStatus::Error, "The agent was stopped because the system ran low on memory",
       "signal: 9 (SIGKILL)"},
      {"stopped", "echo oops >&2; exit 1", true, MessageStatus::Cancelled, std::nullopt, "exit status: 1"},
  };
  AGENT_LOG.set_level(LogLevel::Info);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // New flags for each case: the previous one left `ended` raised, and `finished()` would take
    // that for the end of the new agent.
    handles = {};
    seen->all.clear();
    handles.stop_requested->store(c.stop);
    start(c.script);
    finished();
    auto done = last_completed();
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.error, c.error);
    std::string log = agent_log();
    // The log still holds the earlier cases, and several share "exit status: 0" or "exit status:
    // 1", so the last match is the one of this case.
    size_t at = log.rfind(c.exit_record);
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts out the whole line around the match. With the newline before it at 40 and the one after
    // it at 90, it takes 50 characters from 41, the closing newline included. On the first line
    // `rfind` gives npos, and npos + 1 wraps to 0, so the cut still starts correctly.
    std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
    // The level follows the process, not the reply: the case with two failures ends in an error,
    // yet its exit status 0 is logged as info.
    bool info = c.stop || c.exit_record == "exit status: 0";
    EXPECT_NE(line.find(info ? "[info]" : "[error]"), std::string::npos) << line;
  }
}

TEST_F(Reading, EightIdenticalCallsWithoutProgressStopTheAgentAndItsChildren) {
  // A child in the agent's group with its output sent elsewhere, so that it does not hold the
  // reader's pipe. It shows whether the whole group is stopped or just the leader.
  std::string script = "sleep 100 >/dev/null 2>&1 &\n";
  // The ids run from t0 to t7 while name, summary and output stay the same, so the calls must be
  // recognised as repeats by their content. The doubled braces are fmt's escapes for single ones.
  for (int i = 0; i < 8; ++i)
    script += fmt::format(
        "echo '{{\"items\":[{{\"toolStarted\":{{\"id\":\"t{0}\",\"name\":\"Bash\",\"summary\":\"ls\"}}}},"
        "{{\"toolFinished\":{{\"id\":\"t{0}\",\"output\":\"same\"}}}}]}}'\n",
        i);
  // Keeps the agent alive well past the test's patience, so the turn can end in time just because
  // the reader stops it.
  script += "exec sleep 100";
  start(script);
  finished();
  auto done = last_completed();
  EXPECT_EQ(done.status, MessageStatus::Error);
  EXPECT_EQ(done.error, "Stopped: the agent called Bash 8 times in a row without getting anywhere.");
  EXPECT_TRUE(orchestration::testing::group_gone(pid));
}

TEST_F(Reading, AChildLeftByAnExitedLeaderIsKilled) {
  // The leader exits cleanly while its child lives on. The child does not hold the output pipe, so
  // the output still ends, and the reply must count as complete even though a process had to be
  // killed.
  start("sleep 100 >/dev/null 2>&1 &\nexit 0");
  finished();
  EXPECT_TRUE(orchestration::testing::group_gone(pid, 2s));
  EXPECT_EQ(last_completed().status, MessageStatus::Complete);
}

// ---- steering -----------------------------------------------------------------------------------

TEST_F(Reading, SteeringOpensOneSegmentAndARefusalQueuesTheMessage) {
  // Three messages wait for the agent to take them. The two "steered" items account for u2 and u3,
  // so the first refusal falls on u4, which must be reported as queued.
  handles.steered->lock()->push_back(FollowUp{.id = "u2"});
  handles.steered->lock()->push_back(FollowUp{.id = "u3"});
  handles.steered->lock()->push_back(FollowUp{.id = "u4"});
  start(R"(echo '{"items":[{"text":"a"},{"steered":true},{"steered":true},{"text":"b"}]}'
echo '{"items":[{"steerRejected":"busy"},{"steerRejected":"busy"}]}')");
  finished();
  auto started = events_of<MessageStarted>();
  // r1 and one new segment: two steered items in a row, with no text between them, do not open
  // two.
  ASSERT_EQ(started.size(), 2u);
  auto done = events_of<TurnCompleted>();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].message_id, "r1");
  EXPECT_EQ(done[1].message_id, started[1].message.id);
  auto queued = events_of<MessageQueued>();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued[0], (MessageQueued{"u4", true}));
}

TEST_F(Reading, ACutOffIsDroppedOnlyWhileAStopIsUnderWay) {
  for (bool stopping : {false, true}) {
    SCOPED_TRACE(stopping);
    TearDown();
    handles = {};
    seen->all.clear();
    handles.stop_requested->store(stopping);
    start(R"(echo '{"items":[{"cutOff":true}]}')");
    finished();
    // While a stop is under way the cut-off belongs to the stop and is not published; otherwise
    // the person sees it once.
    EXPECT_EQ(events_of<MessageCutOff>().size(), stopping ? 0u : 1u);
  }
}

// ---- session, usage and the usage cache ---------------------------------------------------------

TEST_F(Reading, SessionIdsUsageAndLimitsReachTheStoreAndTheCache) {
  // q1 is reported twice and its later figures replace the earlier ones, while q2 is added: input
  // 6 + 1 = 7, output 2 + 1 = 3. q2 is not from the main conversation, so the context stays at
  // q1's 8. Adding all the reports up would give 12 and 4.
  start(R"(echo '{"items":[{"sessionId":"s-1"},{"usage":{"id":"q1","input":5,"output":1,"context":7}}]}'
echo '{"items":[{"usage":{"id":"q1","input":6,"output":2,"context":8}},{"usage":{"id":"q2","input":1,"output":1,"main":false}}]}'
echo '{"items":[{"usageLimits":[{"label":"Weekly","usedPercent":12}]}]}')");
  finished();
  auto stored = store().thread(thread);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_id, "s-1");
  auto usage = events_of<UsageUpdated>();
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage.back().usage, (TokenUsage{.input = 7, .output = 3, .context = 8}));
  // The limits belong to the agent kind's account, not to the thread, so they are read from the
  // usage cache.
  auto figures = engine.context().usage.get(AgentKind::Antigravity, false);
  ASSERT_EQ(figures.windows.size(), 1u);
  EXPECT_EQ(figures.windows[0].label, "Weekly");
}

// ---- Claude Code: idle between replies ----------------------------------------------------------

TEST_F(Reading, AClaudeReplyEndKeepsTheAgentIdleAndItsNextReplyIsANewSegment) {
  handles.queued->lock()->push_back(FollowUp{.id = "u9"});
  // Each `read line` blocks the script after a reply, which keeps the process alive while it is
  // idle. The init line that follows the first read announces the next reply.
  start(R"(echo '{"items":[{"text":"one"},{"replyEnded":true}]}'
read line
echo '{"type":"system","subtype":"init"}'
echo '{"items":[{"text":"two"},{"replyEnded":true}]}'
read line
exit 0)",
        AgentKind::Claude);
  // The idle flag is set before the queued messages are held.
  ASSERT_TRUE(eventually([&] { return handles.idle->load() && !events_of<MessageQueued>().empty(); }));
  // Idle is not ended: the reply is finished for the person, but the process and its reader go on.
  EXPECT_FALSE(handles.ended->load());
  EXPECT_EQ(last_completed(), (TurnCompleted{"r1", MessageStatus::Complete, std::nullopt}));
  EXPECT_EQ(events_of<MessageQueued>(), (std::vector<MessageQueued>{{"u9", true}}));
  EXPECT_TRUE(handles.queued->lock()->empty());

  process::write_line(*handles.input, "next");
  // `idle` was already raised by the first reply, so the start of a second message is awaited as
  // well.
  ASSERT_TRUE(eventually([&] { return events_of<MessageStarted>().size() == 2 && handles.idle->load(); }));
  auto second = events_of<MessageStarted>()[1].message.id;
  EXPECT_EQ(last_completed(), (TurnCompleted{second, MessageStatus::Complete, std::nullopt}));

  // End of input makes the pending `read` return and the script reach its exit. No steered message
  // is waiting, so the close goes through.
  process::close_stdin_unless_steered(*handles.input, *handles.steered);
  finished();
  EXPECT_EQ(events_of<TurnCompleted>().size(), 2u);  // the end of the output finds nothing open
  auto stored = store().thread(thread);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages.back()->text, "two");
}

TEST_F(Reading, AStopOfAClaudeReplyGoesIdleCancelledOrEndsTheAgentWithAGoal) {
  // The order matters: the goal is stored in the thread, which both rounds share, so the round
  // without a goal has to come first.
  for (bool with_goal : {false, true}) {
    SCOPED_TRACE(with_goal);
    TearDown();
    handles = {};
    seen->all.clear();
    if (with_goal) set_goal(GoalStatus::Active);
    handles.stop_requested->store(true);
    // One interrupt sent and not yet settled. The reply that ends for it must settle it, which the
    // comparison of `settled` with 1 checks below.
    handles.interrupts->requested.store(1);
    handles.steered->lock()->push_back(FollowUp{.id = "u5"});
    start(R"(echo '{"items":[{"text":"par"},{"failed":"interrupted"},{"replyEnded":true}]}'
read line
exit 0)",
          AgentKind::Claude);
    if (!with_goal) {
      ASSERT_TRUE(eventually([&] { return handles.idle->load(); }));
      EXPECT_EQ(last_completed(), (TurnCompleted{"r1", MessageStatus::Cancelled, std::nullopt}));
      // The stop is used up with the reply it ended; left raised, it would make the agent's next
      // reply look stopped too.
      EXPECT_FALSE(handles.stop_requested->load());
      EXPECT_EQ(handles.interrupts->settled.load(), 1u);
      EXPECT_EQ(events_of<MessageQueued>(), (std::vector<MessageQueued>{{"u5", true}}));
      process::close_stdin_unless_steered(*handles.input, *handles.steered);
    }
    finished();
    // With an active goal the agent is not kept idle. The test never closes the input in this
    // round, so the reader itself has to bring the process to its end, and the goal is paused.
    if (with_goal) {
      EXPECT_EQ(last_completed(), (TurnCompleted{"r1", MessageStatus::Cancelled, std::nullopt}));
      auto stored = store().thread(thread);
      ASSERT_TRUE(stored && stored->goal);
      EXPECT_EQ(stored->goal->status, GoalStatus::Paused);
    }
  }
}

TEST_F(Reading, ARunningReportedTaskKeepsTheReplyWaitingUntilItEnds) {
  // The reply ends while task k1 still runs, and the task's end follows 0.3 seconds later. The
  // reply may be completed just after that.
  start(R"(echo '{"items":[{"task":{"started":{"toolId":"b1","taskId":"k1","kind":"local_bash","description":"build"}}},{"replyEnded":true}]}'
sleep 0.3
echo '{"items":[{"task":{"ended":{"taskId":"k1"}}}]}'
read line
exit 0)",
        AgentKind::Claude);
  ASSERT_TRUE(eventually([&] { return handles.idle->load(); }));
  auto all = types();
  auto ended = std::find(all.begin(), all.end(), "backgroundTaskEnded");
  auto completed = std::find(all.begin(), all.end(), "turnCompleted");
  // For an event that never came `find` gives the end of the list, so a missing task end compares
  // as too late and fails.
  EXPECT_LT(ended - all.begin(), completed - all.begin());
  process::close_stdin_unless_steered(*handles.input, *handles.steered);
  finished();
}

TEST_F(Reading, ATaskStartedAgainUnderItsToolEndsTheEarlierOneFirst) {
  // Both tasks name the tool b1. The agent never reports the end of k1, so the start of k2 must
  // close it as stopped before k2 is shown.
  start(R"(echo '{"items":[{"task":{"started":{"toolId":"b1","taskId":"k1","kind":"local_agent"}}}]}'
echo '{"items":[{"task":{"started":{"toolId":"b1","taskId":"k2","kind":"local_agent"}}}]}'
echo '{"items":[{"task":{"ended":{"taskId":"k2"}}}]}')");
  finished();
  std::vector<std::string> order;
  // Starts and ends go into one list, because their order relative to each other is what is
  // checked.
  for (const auto& e : events()) {
    if (auto* s = std::get_if<BackgroundTaskStarted>(&e.event)) order.push_back("started " + s->task.task_id.value_or(""));
    if (auto* d = std::get_if<BackgroundTaskEnded>(&e.event))
      order.push_back("ended " + d->task.task_id.value_or("") + (d->task.status == TaskStatus::Stopped ? " stopped" : ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"started k1", "ended k1 stopped", "started k2", "ended k2"}));
}

TEST_F(Reading, AStopTextWithARunningTaskGoesIdleAtOnceWithIt) {
  // Task k1 never ends here. Unlike a normal reply, one that failed with a text that stops the
  // agent must not wait for it, or the person would not see the error.
  start(R"(echo '{"items":[{"task":{"started":{"toolId":"b1","taskId":"k1","kind":"local_bash"}}},{"failed":"not logged in"},{"replyEnded":true}]}'
read line
exit 0)",
        AgentKind::Claude);
  ASSERT_TRUE(eventually([&] { return handles.idle->load(); }));
  auto done = last_completed();
  EXPECT_EQ(done.status, MessageStatus::Error);
  ASSERT_TRUE(done.error);
  // The agent's own words come first, followed by advice on signing in.
  EXPECT_TRUE(done.error->starts_with("not logged in\n\nSign in to Claude Code")) << *done.error;
  process::close_stdin_unless_steered(*handles.input, *handles.steered);
  finished();
}

// ---- Codex: the input closes after the reply ----------------------------------------------------

TEST_F(Reading, ACodexReplyEndClosesTheInputAndTheAgentExits) {
  // The loop ends at the end of its input and nothing in the test closes it, so the script can
  // exit by itself just if the reader closes the input after the reply.
  start("echo '{\"items\":[{\"text\":\"ok\"},{\"replyEnded\":true}]}'\nwhile read line; do :; done\nexit 0",
        AgentKind::Codex);
  finished();
  EXPECT_EQ(last_completed(), (TurnCompleted{"r1", MessageStatus::Complete, std::nullopt}));
}

TEST_F(Reading, ACodexGoalKeepsTheInputOpenAWhileUnlessTheAgentStartsAnotherTurn) {
  const std::string goal = R"({"goal":{"replace":{"objective":"o","status":"active","startedAt":1}}})";
  for (bool new_turn : {false, true}) {
    SCOPED_TRACE(new_turn);
    TearDown();
    handles = {};
    seen->all.clear();
    std::string script = "echo '{\"items\":[" + goal + ",{\"replyEnded\":true}]}'\n";
    if (new_turn) script += "echo '{\"items\":[{\"turnId\":\"t2\"},{\"text\":\"again\"}]}'\n";
    script += "while read line; do :; done\nexit 0";
    // Held in an optional so that `reset()` can end the manual time before the turn is finished.
    std::optional<clock::testing::Manual> time(std::in_place);
    start(script, AgentKind::Codex);
    // One sleeper means that the delayed close is waiting. Moving the time before that would let
    // the delay start too late to be passed.
    ASSERT_TRUE(time->wait_for_sleepers(1)) << "the reply's end did not put off closing the input";
    if (new_turn) {
      // The new turn's text comes after its id: once it is out, the reader knows of the new turn.
      ASSERT_TRUE(eventually([&] {
        auto texts = events_of<TextDelta>();
        return std::any_of(texts.begin(), texts.end(), [](const auto& t) { return t.text == "again"; });
      })) << "the new turn's text never came";
    }
    // Three times the delay, 900 ms against 300 ms, so the close is clearly due when the input is
    // looked at.
    time->advance(options.keep_open * 3);
    bool open = handles.input->with([](const auto& input) { return input.has_value(); });
    EXPECT_EQ(open, new_turn) << "the input is closed after the delay unless the agent started another turn";
    time.reset();
    // In this round the input was left open, so the script's loop needs the test to close it. In
    // the other round the reader has done so already.
    if (new_turn) process::close_stdin_unless_steered(*handles.input, *handles.steered);
    finished();
  }
}

// A file change's approval names only the change's item: the files come from that item's start.
// Under full access the change whose files are known is allowed at once; one whose item was never
// seen names nothing and waits for the person.
TEST_F(Reading, ACodexFileChangeApprovalNamesTheFilesItsItemAnnounced) {
  // Uses the real Codex parser in place of the test items and gives it a copy of the turn's spec
  // with full access, since the turn that `start` builds does not set it.
  options.parse = [](AgentKind kind, const Json& line, const provider::spec::TurnSpec& spec, std::string_view reply) {
    auto full = spec;
    full.access_mode = threads::types::AccessMode::FullAccess;
    return provider::turn::parse_line(kind, line, full, reply);
  };
  std::string root = dir.path().string();
  // Item e1 announces a file under the root, request 5 refers to it, and request 6 names an item
  // that was never announced. Each line the agent receives is appended to a file, which shows at
  // the end what was answered.
  start(fmt::format(R"(echo '{{"method":"item/started","params":{{"item":{{"type":"fileChange","id":"e1","changes":[{{"path":"{0}/a.txt"}}]}}}}}}'
echo '{{"id":5,"method":"item/fileChange/requestApproval","params":{{"itemId":"e1"}}}}'
echo '{{"id":6,"method":"item/fileChange/requestApproval","params":{{"itemId":"unseen"}}}}'
while read line; do echo "$line" >> {0}/input; done)",
                    root),
        AgentKind::Codex);
  ASSERT_TRUE(eventually([&] { return !events_of<ApprovalRequested>().empty(); }));
  auto asked = events_of<ApprovalRequested>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].approval.status, threads::messages::ApprovalStatus::Pending);
  EXPECT_EQ(asked[0].approval.kind, permissions::types::PermissionKind::Edit);
  // The pending entry must be that of request 6, with a target that is present but lists no
  // resources: the kind of action is known, the files are not.
  bool kept = handles.approvals->with([&](auto& all) {
    auto it = all.find(asked[0].approval.id);
    return it != all.end() && it->second.request == Json{{"id", 6}} && it->second.target &&
           it->second.target->resources.empty();
  });
  EXPECT_TRUE(kept);
  process::close_stdin_unless_steered(*handles.input, *handles.steered);
  finished();
  // Read after the script has ended, so everything it received is written. The single line is the
  // acceptance of request 5; request 6 was never answered.
  EXPECT_EQ(system::testing::read_file(dir / "input"), "{\"id\":5,\"result\":{\"decision\":\"accept\"}}\n");
}

// ---- subagents ----------------------------------------------------------------------------------

TEST_F(Reading, SubagentLinesReachTheirChildChatWhichEndsWithTheTurn) {
  // The call t1 opens a child chat, and lines naming it as their parent go there. The agent then
  // exits with 1 while the call is still open, so the child's reply must end in the same error
  // status as the turn.
  start(R"(echo '{"items":[{"toolStarted":{"id":"t1","name":"Task","summary":"explore","subagent":{"kind":"Explore","description":"look around"}}}]}'
echo '{"type":"assistant","parent_tool_use_id":"t1","message":{"content":[{"type":"text","text":"found"}]},"items":[{"text":"parent too"}]}'
echo '{"type":"assistant","parent_tool_use_id":"t1","message":{"content":[{"type":"text","text":"more"}]}}'
exit 1)",
        AgentKind::Claude);
  finished();
  auto started = events_of<ToolStarted>();
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(started[0].tool.child_thread_id);
  std::string child = *started[0].tool.child_thread_id;
  auto texts = events_of<TextDelta>(child);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "found");
  // A later text starts a new paragraph in the child chat, and the break is part of the published
  // piece.
  EXPECT_EQ(texts[1].text, "\n\nmore");
  auto child_done = events_of<TurnCompleted>(child);
  ASSERT_EQ(child_done.size(), 1u);
  EXPECT_EQ(child_done[0].status, MessageStatus::Error);
  auto stored = store().thread(thread);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages.back()->text, "parent too");  // the parent's parser saw the line too
}

TEST_F(Reading, ACodexNotificationOfAnotherThreadNeverReachesTheParser) {
  // The session is s1. The first line is a notification for another thread and is dropped; the
  // second has an id and no method, so it is a response and passes despite its thread; the third
  // names the session itself.
  start(R"(echo '{"method":"item/started","params":{"threadId":"other"},"items":[{"text":"leak"}]}'
echo '{"id":3,"params":{"threadId":"other"},"items":[{"text":"kept"}]}'
echo '{"method":"item/started","params":{"threadId":"s1"},"items":[{"text":" too"}]}')",
        AgentKind::Codex, "s1");
  finished();
  auto stored = store().thread(thread);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages.back()->text, "kept\n\n too");
}

// ---- the goal at the end of the output ----------------------------------------------------------

TEST_F(Reading, TheGoalEndSettlesTheGoalAndChoosesTheAgentsGoalText) {
  struct Case {
    std::string name;
    AgentKind kind;
    GoalStatus stored;
    MessageStatus final_status;
    bool checking;
    GoalStatus expected;
    std::optional<std::string> text;
    // Whether a note of the goal is left in the store's state after the call.
    bool held_note;
  };
  // The same end means different things by agent. An active goal whose reply completed is complete
  // for Antigravity, and for Claude once it was being checked, but paused for Codex. A failed
  // reply pauses it, and a blocked goal stays blocked. The text is what the agent itself must be
  // told to drop its goal.
  const std::vector<Case> cases = {
      {"antigravity done", AgentKind::Antigravity, GoalStatus::Active, MessageStatus::Complete, false,
       GoalStatus::Complete, std::nullopt, false},
      {"antigravity failed", AgentKind::Antigravity, GoalStatus::Active, MessageStatus::Error, false, GoalStatus::Paused,
       std::nullopt, false},
      {"codex paused", AgentKind::Codex, GoalStatus::Active, MessageStatus::Complete, false, GoalStatus::Paused,
       std::nullopt, false},
      {"codex blocked", AgentKind::Codex, GoalStatus::Blocked, MessageStatus::Complete, false, GoalStatus::Blocked,
       "/goal clear", false},
      {"claude blocked", AgentKind::Claude, GoalStatus::Blocked, MessageStatus::Complete, false, GoalStatus::Blocked,
       std::nullopt, false},
      {"claude checked, held", AgentKind::Claude, GoalStatus::Active, MessageStatus::Complete, true,
       GoalStatus::Complete, "/goal clear", true},
      {"claude failed", AgentKind::Claude, GoalStatus::Active, MessageStatus::Error, true, GoalStatus::Paused,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_goal(c.stored);
    // Empties the note, so that one left by an earlier case cannot satisfy or spoil this one.
    ASSERT_TRUE(store().set_state("held-goal:" + thread, ""));
    // Calls the goal step directly, with no process or output. This local hides the fixture's
    // thread of the same name, which stays unstarted, so `TearDown` has nothing to join.
    Reader reader;
    reader.turn.thread_id = thread;
    reader.turn.message_id = "r1";
    reader.turn.kind = c.kind;
    reader.turn.session_id = "0b7c1e52-4c1f-4d55-8a53-6f1f3f0a1d22";
    reader.turn.engine = engine.server->engine_context();
    reader.goal_checking = c.checking;
    EXPECT_EQ(reader.goal_end(c.final_status, false), c.text);
    auto stored = store().thread(thread);
    ASSERT_TRUE(stored && stored->goal);
    EXPECT_EQ(stored->goal->status, c.expected);
    // The note is the goal's start time and objective joined by a colon, as `set_goal` stored
    // them.
    EXPECT_EQ(store().state("held-goal:" + thread), c.held_note ? "42:ship it" : "");
  }
}

// ---- without an engine --------------------------------------------------------------------------

// The reader needs no engine object: its turn's context carries the store, the runner and the
// outlet, and the end of the reply calls back into whatever implements the engine's calls.
TEST(ReadingWithoutAnEngine, TheReplyGoesThroughTheContextAndItsEndAsksForTheQueue) {
  auto fake = orchestration::testing::FakeEngine::open();
  ASSERT_TRUE(fake);
  auto context = orchestration::testing::FakeEngine::context_of(fake);
  auto thread = fake->thread_with_reply(*context, "r1");
  ASSERT_TRUE(thread) << thread.error();
  orchestration::testing::FakeAgent agent(R"(echo '{"items":[{"text":"hello"}]}')");
  // Taken before the child is moved into the reader; the timeout branch below needs it to kill the
  // group.
  uint32_t pid = agent.pid;
  TurnHandles handles;
  if (auto input = process::AgentStdin::take(agent.child, AgentKind::Antigravity, *thread))
    handles.input->with([&](auto& held) { held = std::move(*input); });
  Turn turn;
  static_cast<TurnHandles&>(turn) = handles;
  turn.thread_id = *thread;
  turn.message_id = "r1";
  turn.root = fake->dir.path().string();
  turn.kind = AgentKind::Antigravity;
  turn.engine = context;
  auto reader = testing::read_agent(std::move(turn), std::move(agent.child),
                                    {.kill_grace = 300ms, .keep_open = 300ms, .parse = testing::parse_items});
  ASSERT_TRUE(reader) << reader.error();
  // `FAIL` returns from the test, and destroying a `std::thread` that is still joinable terminates
  // the program. So on a timeout the group is killed and the thread joined before the failure is
  // reported.
  if (!eventually([&] { return handles.ended->load(); })) {
    process::signal_group(pid, SIGKILL);
    reader->join();
    FAIL() << "the agent's output did not end";
  }
  reader->join();

  auto stored = fake->store->thread(*thread);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages.back()->text, "hello");
  auto done = fake->seen->of<TurnCompleted>(*thread);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, MessageStatus::Complete);
  // The end of the turn must also take the thread out of the runner, or a later message would find
  // it still busy.
  EXPECT_FALSE(fake->runner.is_running(*thread));
  EXPECT_TRUE(fake->calls.called("send_queued_later", *thread));
  EXPECT_FALSE(fake->calls.called("check_after_turn", *thread)) << "a chat without a project has no checks";
}

}  // namespace
}  // namespace quorbelin::orchestration::output::ingest::read
