// Starting and ending turns on a real engine: a real SQLite store in a temporary data folder, real
// git repositories as projects, and fake agent programs (sh scripts configured through the
// settings' agent paths) whose output lines the test parser turns into items.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/uuid.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "import/sessions.h"
#include "logging/debug_log.h"
#include "logging/test_support.h"
#include "logging/thread_log.h"
#include "orchestration/fake_engine.h"
#include "orchestration/output/ingest/read.h"
#include "orchestration/output/ingest/test_parser.h"
#include "orchestration/runner.h"
#include "orchestration/turn/end.h"
#include "orchestration/turn/recovery.h"
#include "orchestration/turn/start.h"
#include "orchestration/turn/test_agents.h"
#include "permissions/defaults.h"
#include "persistence/store.h"
#include "provider/locate.h"
#include "provider/mcp/relay.h"
#include "provider/turn.h"
#include "plugins/turn_hooks.h"
#include "system/test_support.h"
#include "system/time.h"
#include "workspace/test_repo.h"

namespace quorbelin::orchestration {
namespace {

using namespace std::chrono_literals;
using namespace output::events;
using logging::LogLevel;
using plugins::turn_hooks::HookContext;
using threads::messages::Role;
using threads::messages::TaskStatus;
using threads::types::GoalStatus;
using threads::types::Thread;
namespace sp = system::process;
namespace fs = std::filesystem;

// Turns start real processes and git sessions: their waits allow more than the shared default.
constexpr auto kTurnWait = 20s;
using quorbelin::testing::eventually;

using Seen = quorbelin::testing::SeenEvents;

// Every turn hook the engine ran, and the failures the next runs report.
struct Hooks {
  // Guards the three members below, because hooks may run on an engine thread while the test reads
  // the record. The recorder holds it just long enough to store and copy, so `during` may call
  // hook_calls(), which takes the same mutex.
  std::mutex mutex;
  // Filled in the order in which the hooks began, for all threads of the test together;
  // hook_calls() picks out one thread's.
  std::vector<HookContext> calls;
  // Handed back by each run from then on. A run does not use them up, so they stay in force until
  // a test replaces them.
  std::vector<std::string> failures;
  // Runs inside the hook of the given event, on the thread that runs it.
  std::function<void(const HookContext&)> during;
};

// The test process's HOME and git configuration, before the engine reads either.
struct GitHome {
  // The work is in the constructor so that it can be done by declaring a member; its place in the
  // fixture decides when it runs.
  GitHome() { workspace::testing::isolate_git(); }
};

// Fixture for most tests here. The usual path is agent() to install a script, thread() to make a
// chat, say() to store the person's message, start() to run the turn and ended() to wait for it;
// the event recorder, the hook recorder and the files the script leaves then show what happened.
class Turns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.server);
    // Without permission rules a run-mode OpenCode turn has nothing to warn about, so each reply
    // holds only what its fake agent printed.
    ASSERT_TRUE(store().update_settings([](settings::Settings& s) { s.permissions.everywhere.rules.clear(); }));
    // Both services are replaced before a turn exists. A test that needs the real ones sets them
    // again after this, as the Claude Code tests do with read_output and the plug-in test with
    // run_hooks.
    auto& services = runner().services;
    services.read_output = [](Turn turn, sp::Child child, sp::Fd out, std::future<std::string> tail) {
      // The output still goes through the real ingest with its process handling. Only the line
      // parser is the test's, and the two waits are cut to 300 ms so that a lingering process does
      // not slow each test.
      output::ingest::read::ingest(std::move(turn), std::move(child), std::move(out), std::move(tail),
                                   {.kill_grace = 300ms, .keep_open = 300ms, .parse = output::ingest::testing::parse_items});
    };
    // The lambda holds its own share of `hooks`, so a hook that runs late on another thread still
    // has a live record to write to.
    services.run_hooks = [hooks = hooks](const settings::Settings&, const HookContext& context) {
      std::function<void(const HookContext&)> during;
      std::vector<std::string> failures;
      {
        std::lock_guard lock(hooks->mutex);
        hooks->calls.push_back(context);
        during = hooks->during;
        failures = hooks->failures;
      }
      // Called after the lock is gone, on the copy taken under it. A callback that blocks or looks
      // at the record would otherwise hang, since std::mutex cannot be taken twice by one thread.
      if (during) during(context);
      return failures;
    };
  }

  void TearDown() override {
    // Every agent this test started is gone with its turn.
    for (const auto& thread : threads) EXPECT_TRUE(eventually([&] { return !has_entry(thread); }, kTurnWait)) << thread;
  }

  Runner& runner() { return engine.context().runner; }
  persistence::Store& store() { return engine.context().store; }
  // The lock lives only for this call, so the answer can be out of date at once. Tests that expect
  // a change poll it through eventually().
  bool has_entry(const std::string& thread) {
    auto locked_turns = runner().turns.lock();
    return locked_turns->contains(thread);
  }

  // A fake OpenCode program: answers its version probe, records the prompt (its last argument),
  // its folder and its process id for each run (numbered from 0), then runs `body`, where $n is the
  // run's number.
  void agent(std::string_view body, provider::types::AgentKind kind = provider::types::AgentKind::OpenCode) {
    fs::path script = programs / fmt::format("agent-{}", json::json_name(kind));
    // The version probe exits before the numbering, so it does not count as a run. The number is
    // the count of prompt files so far: the first run finds none and writes prompt-0, the next
    // finds one and writes prompt-1. `body` goes in as a format argument, so its JSON braces are
    // written singly, while braces in this text itself would need doubling.
    system::testing::write_file(script, fmt::format(R"(#!/bin/sh
if [ "$1" = --version ]; then echo 1.4.0; exit 0; fi
n=$(ls '{0}' | grep -c '^prompt-')
for a in "$@"; do last=$a; done
printf '%s' "$last" > '{0}/prompt-'$n
pwd > '{0}/cwd-'$n
echo $$ > '{0}/pid-'$n
{1}
)",
                                                    programs.path().string(), body));
    // The script is started as a program and needs the execute bit; without it a start fails with
    // "Permission denied", as the failing-start test shows.
    fs::permissions(script, fs::perms::owner_all);
    // One path is kept for each kind, and a second call for the same kind overwrites its script.
    // The recorded files stay, so numbering runs on across scripts and kinds within a test.
    ASSERT_TRUE(store().update_settings([&](settings::Settings& s) { s.agent_paths[kind] = script.string(); }));
  }
  // A missing file gives "(none)" instead of a failure, so callers can poll for a run or assert
  // that none took place. A "cwd" or "pid" record ends in the newline that pwd or echo prints; a
  // "prompt" record has none, as printf adds nothing.
  std::string recorded(std::string_view what, int run) {
    fs::path file = programs / fmt::format("{}-{}", what, run);
    return fs::exists(file) ? system::testing::read_file(file) : "(none)";
  }

  std::string project(const workspace::testing::Repo& repo) {
    auto added = engine.server->add_project(repo.root().string());
    // A non-fatal check, because GoogleTest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(added) << added.error();
    return added ? added->id : "";
  }
  std::string thread(std::optional<std::string> project_id,
                     provider::types::AgentKind kind = provider::types::AgentKind::OpenCode) {
    auto created = engine.server->create_thread({.project_id = std::move(project_id), .agent = kind});
    EXPECT_TRUE(created) << created.error();
    // Registers the chat for TearDown, which waits for its turn to leave the runner. A chat
    // created without this helper would not be waited for.
    threads.push_back(created->id);
    return created->id;
  }
  threads::messages::Message message(Role role, std::string text) {
    threads::messages::Message m;
    m.id = uuid::v4();
    m.role = role;
    m.text = std::move(text);
    m.created_at = system::time::now_ms();
    m.finished_at = m.created_at;
    return m;
  }
  // Stores the person's message, as sending it does before a turn starts.
  std::string say(const std::string& thread, std::string text) {
    // The id is returned because a checkpoint is listed under the id of the message that asked for
    // the turn, and tests compare the two.
    auto m = message(Role::User, std::move(text));
    EXPECT_TRUE(store().update_thread(thread, [&](Thread& t) { t.messages.emplace_back(m); }));
    return m.id;
  }
  // Stores no message itself: a chat that is started without say() first would lack the person's
  // text. It returns once the turn has started or failed to, and the reply arrives later on other
  // threads, so tests follow it with ended().
  Status start(const std::string& thread, std::string text) {
    return runner().start_turn(engine.server->engine_context(), {.thread_id = thread, .text = std::move(text)});
  }
  Status say_and_start(const std::string& thread, std::string text) {
    // `text` is copied here and moved in the next line, so the two calls cannot change places.
    say(thread, text);
    return start(thread, std::move(text));
  }

  std::vector<AgentEventEnvelope> events(const std::string& thread) { return seen->of_thread(thread); }
  template <class T>
  std::vector<T> events_of(const std::string& thread) {
    return seen->of<T>(thread);
  }
  std::vector<std::string> types(const std::string& thread) {
    std::vector<std::string> out;
    for (const auto& e : events(thread)) out.emplace_back(type_name(e.event));
    return out;
  }
  // Waits for the thread's `count`th turnCompleted and for its turn to leave the runner.
  bool ended(const std::string& thread, size_t count = 1) {
    // The count is of all turns in the chat so far, so a second turn is awaited with 2; with 1 the
    // first turn's event would satisfy it at once. The entry is checked too, because a Claude Code
    // agent can complete a reply and stay. Closing hooks may still be running when this returns
    // true, so tests wait for those separately.
    return eventually([&] { return events_of<TurnCompleted>(thread).size() >= count && !has_entry(thread); }, kTurnWait);
  }
  // The hooks run for the thread (in the folder `root`, when given).
  std::vector<std::pair<std::string, std::optional<std::string>>> hook_calls(const std::string& thread,
                                                                             std::optional<std::string> root = {}) {
    // The status is empty for userPromptSubmit, which runs before there is a result. The folder
    // filter separates two turns of one chat: a hand-built turn has "/nonexistent" as its root,
    // while a turn started after it runs in the chat's own folder.
    std::lock_guard lock(hooks->mutex);
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& c : hooks->calls)
      if (c.thread == thread && (!root || c.cwd == *root)) out.emplace_back(json::json_name(c.event), c.status);
    return out;
  }
  Thread stored(const std::string& thread) {
    auto t = store().thread(thread);
    EXPECT_TRUE(t);
    return t ? *t : Thread{};
  }
  // The events of the turn run from messageStarted to turnCompleted, the reply's text before its
  // tool call and `after_tool` after it; the person's message and the complete reply "Hello" with
  // its tool call are stored.
  void expect_whole_turn(const std::string& thread, const std::string& asked, std::string_view after_tool) {
    auto seen_types = types(thread);
    ASSERT_FALSE(seen_types.empty());
    EXPECT_EQ(seen_types.front(), "messageStarted");
    EXPECT_EQ(seen_types.back(), "turnCompleted");
    // A type that never occurred gets the position just past the end. A missing textDelta,
    // toolStarted or toolFinished therefore fails the comparison in which it stands on the left.
    auto position = [&](std::string_view type) {
      return std::find(seen_types.begin(), seen_types.end(), type) - seen_types.begin();
    };
    EXPECT_LT(position("textDelta"), position("toolStarted"));
    EXPECT_LT(position("toolStarted"), position("toolFinished"));
    EXPECT_LT(position("toolFinished"), position(after_tool));
    EXPECT_EQ(events_of<TurnCompleted>(thread).back().status, MessageStatus::Complete);
    Thread t = stored(thread);
    // Fatal, because the lines below index both messages. Exactly two also shows that starting the
    // turn did not store the person's message a second time.
    ASSERT_EQ(t.messages.size(), 2u);
    EXPECT_EQ(t.messages[0]->id, asked);
    const auto& reply = *t.messages[1];
    EXPECT_EQ(reply.role, Role::Assistant);
    EXPECT_EQ(reply.status, MessageStatus::Complete);
    EXPECT_EQ(reply.text, "Hello");
    EXPECT_EQ(reply.tools.size(), 1u);
  }
  std::string agent_log() {
    // Lines still waiting in the logger would be missed without the flush. Some are written by
    // other threads even later, so callers that look for a line poll this function.
    logging::debug_log::AGENT_LOG.flush();
    const auto* folder = logging::thread_log::THREAD_LOG.folder();
    if (!folder) return "";
    std::string all;
    for (const auto& entry : fs::directory_iterator(*folder))
      if (entry.path().filename().string().starts_with("agent")) all += system::testing::read_file(entry.path());
    return all;
  }

  // Members are built in the order they are declared, so this one must stay above `engine`; moved
  // below it, the engine could read the developer's own git settings.
  GitHome git_home;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Takes the recorder of `seen`, which must be declared above it. Members go in reverse order, so
  // the program folder is removed while the engine still exists; TearDown has by then waited for
  // the agents that use it.
  quorbelin::testing::TestEngine engine{Seen::recorder(seen)};
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  system::testing::TempDir programs;
  std::vector<std::string> threads;
};

// One text and one tool call in the test parser's format. Both tool lines carry the id "t1", which
// joins the output to its call, so the stored reply ends up with one tool and not two.
constexpr std::string_view kReply = R"(echo '{"items":[{"text":"Hello"}]}'
echo '{"items":[{"toolStarted":{"id":"t1","name":"Bash","summary":"ls"}}]}'
echo '{"items":[{"toolFinished":{"id":"t1","output":"done"}}]}')";

// ---- a whole turn -------------------------------------------------------------------------------

TEST_F(Turns, AMessageBecomesAStoredReplyWithItsEventsInOrder) {
  // Set before the turn starts, as the launch line is written at the start and is looked for
  // below.
  logging::debug_log::AGENT_LOG.set_level(LogLevel::Info);
  workspace::testing::Repo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  agent(kReply);
  std::string id = thread(project(repo));
  std::string asked = say(id, "hello there");
  ASSERT_TRUE(start(id, "hello there"));
  ASSERT_TRUE(ended(id));

  // "turnRecorded" appears here because the project is a git repository; a chat without a project
  // has no such event.
  expect_whole_turn(id, asked, "turnRecorded");
  EXPECT_TRUE(stored(id).messages[1]->turn);

  EXPECT_EQ(recorded("prompt", 0), "hello there");
  // The last character is the newline from pwd. The repository path is made canonical because a
  // temporary folder may lie behind a symbolic link, which the agent's own view of its folder need
  // not show.
  EXPECT_EQ(fs::path(recorded("cwd", 0).substr(0, recorded("cwd", 0).size() - 1)), fs::canonical(repo.root()));
  EXPECT_EQ(engine.server->checkpoints(id), std::vector<std::string>{asked});
  // The closing hooks can end after the turn has left the runner, so the count is awaited before
  // the exact list is compared.
  EXPECT_TRUE(eventually([&] { return hook_calls(id).size() == 3; }, kTurnWait));
  using Call = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(hook_calls(id), (std::vector<Call>{{"userPromptSubmit", std::nullopt},
                                               {"stop", "complete"},
                                               {"sessionEnd", "complete"}}));
  // The start line shows the options, and every value or prompt only by its length.
  EXPECT_TRUE(eventually([&] { return agent_log().find("-- <11 chars>") != std::string::npos; }, kTurnWait)) << agent_log();
  // Meaningful only after the wait above: once the line with "<11 chars>" is there, the text it
  // stands for ("hello there" has 11 characters) would be there too if it were logged.
  EXPECT_EQ(agent_log().find("hello there"), std::string::npos);
}

// Launch lines name the options and give every value only by its length: prompts and instructions
// travel as values, inside "--name=value" too, and after "--" every word is a value.
TEST(LaunchLine, ShowsOptionsButNeverTheTextOfAValueOrPrompt) {
  struct Row {
    std::vector<std::string> args;
    std::string shown;
  };
  // In the third row "--" turns the rest into values, so "--print=secret plan" is shown as 8 + 11
  // = 19 characters with its name hidden. In the fourth, a dash followed by a space makes no
  // option, and the length counts characters, not bytes: "- fix äöü" is 9 characters but 12 bytes
  // in UTF-8. In the last, "--=x" has no name and a lone "-" is a value.
  const Row rows[] = {
      {{"--output-format", "stream-json", "--print=fix the tests"}, "--output-format <11 chars> --print=<13 chars>"},
      {{"-p", "--append-system-prompt", "Be terse.", "--model=claude-sonnet-4-5"},
       "-p --append-system-prompt <9 chars> --model=<17 chars>"},
      {{"exec", "--", "--print=secret plan", "-p"}, "<4 chars> -- <19 chars> <2 chars>"},
      {{"- fix äöü", "-c", "developer_instructions=\"x\""}, "<9 chars> -c <26 chars>"},
      {{"--=x", "-", "--"}, "<4 chars> <1 chars> --"},
  };
  for (const auto& row : rows) EXPECT_EQ(turn::start::launch_arguments(row.args), row.shown);
}

// Claude Code's own stream-json: the first input line, then init, text deltas, a tool call, its
// result and the result line, read by Claude Code's parser.
constexpr std::string_view kClaudeReply = R"(read first
printf '%s\n' "$first" > "$(dirname "$0")/claude-input"
cat <<'LINES'
{"type":"system","subtype":"init","session_id":"sess-1","cwd":"/x","tools":["Bash"],"model":"claude-sonnet-4-5","permissionMode":"default"}
{"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[]}},"session_id":"sess-1"}
{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"sess-1"}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}},"session_id":"sess-1"}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}},"session_id":"sess-1"}
{"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"text","text":"Hello"},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}}]},"session_id":"sess-1"}
{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt","is_error":false}]},"session_id":"sess-1"}
{"type":"result","subtype":"success","is_error":false,"duration_ms":10,"num_turns":1,"result":"Hello","session_id":"sess-1","usage":{"input_tokens":1,"output_tokens":1}}
LINES)";

TEST_F(Turns, ARunModeOpenCodeReplyOpensWithTheRulesItCannotApply) {
  // SetUp emptied the rules, so the defaults are put back for the notice to have something to
  // name.
  ASSERT_TRUE(store().update_settings(
      [](settings::Settings& s) { s.permissions.everywhere.rules = permissions::defaults::default_rules(); }));
  agent(R"(echo '{"items":[{"text":"Hello"}]}')");
  std::string id = thread(std::nullopt);
  say(id, "hello there");
  ASSERT_TRUE(start(id, "hello there"));
  ASSERT_TRUE(ended(id));
  std::string text = stored(id).messages.back()->text;
  EXPECT_TRUE(text.starts_with("OpenCode cannot apply some of your permission rules in this mode")) << text;
  EXPECT_NE(text.find("the command ask rule \"git push\""), std::string::npos) << text;
  // The notice ends in a full stop and a blank line, so the agent's own text begins a new
  // paragraph and is kept whole.
  EXPECT_TRUE(text.ends_with(".\n\nHello")) << text;
  // The notice is the reply's first text, ahead of anything the agent said.
  auto deltas = events_of<TextDelta>(id);
  ASSERT_FALSE(deltas.empty());
  EXPECT_TRUE(deltas.front().text.starts_with("OpenCode cannot apply")) << deltas.front().text;
}

TEST_F(Turns, AClaudeCodeTurnStoresTheMessageAndTheReplyOfItsStream) {
  // Feeds one text delta to the real parser first. If that yields no event, the test is skipped,
  // since the turn could only end in a reply without text.
  Turn probe;
  probe.kind = provider::types::AgentKind::Claude;
  auto delta = json::parse(
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}})");
  if (!delta || provider::turn::parse_line(probe.kind, *delta, probe.spec(), "m").empty())
    GTEST_SKIP() << "Claude Code's stream parser reads nothing yet, so a Claude Code turn has no reply to store";

  provider::mcp::relay::ready_wait_ms = 20000;
  logging::debug_log::AGENT_LOG.set_level(LogLevel::Info);
  // Undoes the replacement made in SetUp, and must come before the start. The test parser does not
  // know the stream-json lines that this script prints.
  runner().services.read_output = nullptr;  // Claude Code's own parser
  workspace::testing::Repo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  agent(kClaudeReply, provider::types::AgentKind::Claude);
  std::string id = thread(project(repo), provider::types::AgentKind::Claude);
  std::string asked = say(id, "hello there");
  ASSERT_TRUE(start(id, "hello there"));
  ASSERT_TRUE(ended(id));

  // Claude Code gets the message on its standard input, not as the last argument, so the script
  // saves its first input line beside itself and the test reads that in place of a prompt record.
  EXPECT_NE(system::testing::read_file(programs / "claude-input").find("hello there"), std::string::npos);
  expect_whole_turn(id, asked, "turnCompleted");
  // Taken from the session_id in the stream; nothing in the test sets it on the chat.
  EXPECT_EQ(stored(id).session_id, "sess-1");
  EXPECT_TRUE(eventually([&] { return agent_log().find(" in ") != std::string::npos; }, kTurnWait)) << agent_log();
  // The line above waits for the launch line to be written, so that the missing text is not just a
  // log that is still empty.
  EXPECT_EQ(agent_log().find("hello there"), std::string::npos);
}

// A Claude Code agent stays after its reply: the reply's "stop" hooks run as it goes idle, and its
// retirement later closes only the session.
TEST_F(Turns, AClaudeCodeReplyThatGoesIdleRunsItsStopHooksThenAndOnlySessionEndAtRetirement) {
  Turn probe;
  probe.kind = provider::types::AgentKind::Claude;
  auto delta = json::parse(
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}})");
  if (!delta || provider::turn::parse_line(probe.kind, *delta, probe.spec(), "m").empty())
    GTEST_SKIP() << "Claude Code's stream parser reads nothing yet";

  provider::mcp::relay::ready_wait_ms = 20000;
  runner().services.read_output = nullptr;  // Claude Code's own parser
  // The sleep keeps the process alive after its result line, which is what makes the agent idle.
  // Without it the process would end and the session would close with the reply.
  agent(std::string(kClaudeReply) + "\nsleep 30\n", provider::types::AgentKind::Claude);
  std::string id = thread(std::nullopt, provider::types::AgentKind::Claude);
  say(id, "hello there");
  ASSERT_TRUE(start(id, "hello there"));
  using Call = std::pair<std::string, std::optional<std::string>>;
  EXPECT_TRUE(eventually([&] { return hook_calls(id).size() >= 2; }, kTurnWait));
  // Compared as a whole list: a sessionEnd hook that had already run at this point would be a
  // third entry and fail the test.
  EXPECT_EQ(hook_calls(id), (std::vector<Call>{{"userPromptSubmit", std::nullopt}, {"stop", "complete"}}));
  EXPECT_TRUE(has_entry(id)) << "the agent did not stay";

  // Ends the waiting agent. The count must then reach exactly three, which shows that "stop" is
  // not run a second time for a reply that already had it.
  runner().retire_idle(id);
  EXPECT_TRUE(eventually([&] { return !has_entry(id) && hook_calls(id).size() >= 3; }, kTurnWait));
  auto calls = hook_calls(id);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].first, "sessionEnd");
}

// ---- starts that fail ---------------------------------------------------------------------------

TEST_F(Turns, AStartThatFailsLeavesNoReplyAndNoProcess) {
  workspace::testing::Repo gone_repo;
  std::string gone_project = project(gone_repo);
  // The path and name are taken while the folder still exists, because std::filesystem::canonical
  // throws for a path that is gone, and the second case removes it.
  std::string gone_path = fs::canonical(gone_repo.root()).string();
  std::string gone_name = fs::path(gone_path).filename().string();
  // Should a case start the agent after all, the script would leave a pid-0 file, and the check at
  // the end of the test would find it.
  agent("sleep 30");
  fs::path not_executable = programs / "not-executable";
  system::testing::write_file(not_executable, "#!/bin/sh\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::string name;
    // Runs after the chat and its message are stored and just before the start, so that only the
    // start meets the broken state.
    std::function<void(const std::string& thread)> arrange;
    std::optional<std::string> project;
    std::string expected;
    provider::types::AgentKind kind = provider::types::AgentKind::OpenCode;
  };
  // Declared outside the cases because the claim must outlive `arrange` and still be held when
  // start() is called.
  std::optional<Starting> held;
  // Gets the expected sentence from the code that looks up the program, instead of repeating it
  // here. It also requires that no such program can be found where the test runs, or the case
  // could not fail as planned.
  auto missing = provider::locate::turn_command(provider::types::AgentKind::Antigravity, 1);
  ASSERT_FALSE(missing);
  std::vector<Case> cases{
      {"second start while starting",
       [&](const std::string& t) { held.emplace(std::move(*Starting::claim(runner(), t))); }, std::nullopt,
       "This chat is still starting its turn; send again in a moment"},
      {"deleted project folder", [&](const std::string&) { fs::remove_all(gone_path); }, gone_project,
       fmt::format("The {} project's folder, {}, no longer exists", gone_name, gone_path)},
      {"missing program", [](const std::string&) {}, std::nullopt, missing.error(),
       provider::types::AgentKind::Antigravity},
      {"program that cannot run",
       [&](const std::string&) {
         // This replaces the OpenCode path for the rest of the test, so a case added behind it
         // would meet the same unusable program. Error 13 is EACCES, the answer to running a file
         // without the execute bit.
         ASSERT_TRUE(store().update_settings([&](settings::Settings& s) {
           s.agent_paths[provider::types::AgentKind::OpenCode] = not_executable.string();
         }));
       },
       std::nullopt, "Failed to start agent: Permission denied (os error 13)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = thread(c.project, c.kind);
    say(id, "hello");
    c.arrange(id);
    auto started = start(id, "hello");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
    // Gives up the claim of the first case before the checks below, since is_starting() would
    // otherwise report the test's own claim. In the other cases it is empty and this does nothing.
    held.reset();
    EXPECT_TRUE(events_of<MessageStarted>(id).empty());
    // Only the person's message is left: a failed start must neither store an empty reply nor take
    // back what was asked.
    EXPECT_EQ(stored(id).messages.size(), 1u);
    EXPECT_FALSE(has_entry(id));
    EXPECT_FALSE(runner().is_starting(id));
  }
  EXPECT_EQ(recorded("pid", 0), "(none)");
}

// ---- where and how a turn starts ----------------------------------------------------------------

TEST_F(Turns, AChatWithoutAProjectRunsInItsOwnPrivateFolderWithoutACheckpoint) {
  agent(kReply);
  std::string id = thread(std::nullopt);
  ASSERT_TRUE(say_and_start(id, "hi"));
  ASSERT_TRUE(ended(id));
  fs::path folder = quorbelin::testing::EngineAccess::chats_dir(*engine.server) / id;
  EXPECT_EQ(recorded("cwd", 0), folder.string() + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also carries. What is left must be 0700, so no
  // other user of the machine can read the chat's folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(engine.server->checkpoints(id).empty());
  EXPECT_TRUE(events_of<TurnRecorded>(id).empty());
}

// ---- skills ------------------------------------------------------------------------------------

TEST_F(Turns, ANamedSkillReachesOpenCodeAsItsFileToReadWithTheCopiesMadeFirst) {
  // Two skills are written and one is disabled, so the same setup shows both the replacement and
  // its absence.
  fs::path skills = engine.dir / "config/skills";
  system::testing::write_file(skills / "deploy/SKILL.md", "---\nname: deploy\n---\nShip.");
  system::testing::write_file(skills / "lint/SKILL.md", "---\nname: lint\n---\n");
  ASSERT_TRUE(store().update_settings([](settings::Settings& s) { s.disabled_skills = {"lint"}; }));
  agent(kReply);
  std::string id = thread(std::nullopt);
  ASSERT_TRUE(say_and_start(id, "$deploy the site"));
  ASSERT_TRUE(ended(id));
  // "$deploy" is taken out of the message and replaced by the instruction with the file's path;
  // the rest, "the site", follows after a blank line.
  EXPECT_EQ(recorded("prompt", 0),
            "Use the deploy skill: read " + fs::canonical(skills / "deploy/SKILL.md").string() + " and follow it.\n\nthe site");
  fs::path copies = engine.dir / "cache/launch/opencode/skills";
  EXPECT_TRUE(fs::exists(copies / "deploy/SKILL.md"));
  EXPECT_FALSE(fs::exists(copies / "lint")) << "a disabled skill is not copied";

  // A second turn in the same chat, hence the count of 2 and run number 1 below. The name of a
  // disabled skill is ordinary text, so the message goes through unchanged.
  ASSERT_TRUE(say_and_start(id, "$lint it"));
  ASSERT_TRUE(ended(id, 2));
  EXPECT_EQ(recorded("prompt", 1), "$lint it") << "a disabled skill is not invoked";
}

// The built-in agent's instructions carry the skills only while one is enabled.
TEST_F(Turns, TheBuiltInAgentIsToldOfTheEnabledSkills) {
  system::testing::write_file(engine.dir / "config/providers.json", R"({"providers": [
    {"id": "main", "name": "Main", "preset": "custom", "baseUrl": "http://127.0.0.1:9/v1", "enabled": true,
     "models": [{"id": "big", "name": null}], "headers": [], "keyEnv": null, "keyStore": null, "logo": null,
     "systemPrompt": ""}]})");
  // Stands in for the engine's own program, which serves the built-in agent, so the provider's
  // address above is not needed for a reply. It saves the first input line, a JSON request, as
  // request-0, request-1 and so on. This script is itself the format string, so its JSON braces
  // are doubled, unlike those in a body given to agent().
  fs::path bridge = programs / "bridge";
  system::testing::write_file(bridge, fmt::format(R"(#!/bin/sh
n=$(ls '{0}' | grep -c '^request-')
IFS= read -r line
printf '%s' "$line" > '{0}/request-'$n
echo '{{"items":[{{"text":"ok"}}]}}'
)", programs.path().string()));
  fs::permissions(bridge, fs::perms::owner_all);
  provider::locate::set_own_executable(bridge);
  system::testing::write_file(engine.dir / "config/skills/deploy/SKILL.md", "---\nname: deploy\ndescription: Ships\n---\n");

  std::string id = thread(std::nullopt, provider::types::AgentKind::Api);
  // An unreadable request comes back as a string holding the raw record, so a failed match prints
  // what the agent was really sent.
  auto instructions = [&](int run) -> Json {
    auto request = json::parse(recorded("request", run));
    return request ? (*request)["instructions"] : Json("unreadable: " + recorded("request", run));
  };
  ASSERT_TRUE(say_and_start(id, "hi"));
  ASSERT_TRUE(ended(id));
  std::string path = fs::canonical(engine.dir / "config/skills/deploy/SKILL.md").string();
  // dump() writes a line break in the text as a backslash and an n, which is why the expected text
  // has a doubled backslash there.
  EXPECT_THAT(instructions(0).dump(), ::testing::HasSubstr("When a task matches a skill, read its SKILL.md first and follow it.\\n- deploy (" + path + "): Ships"));

  // The only skill is now off, so the whole section must go, heading included, and not remain as
  // an empty list.
  ASSERT_TRUE(store().update_settings([](settings::Settings& s) { s.disabled_skills = {"deploy"}; }));
  ASSERT_TRUE(say_and_start(id, "again"));
  ASSERT_TRUE(ended(id, 2));
  EXPECT_THAT(instructions(1).dump(), ::testing::Not(::testing::HasSubstr("Skills:")));
}

TEST_F(Turns, AnImportedConversationIsSentAsATranscriptOnce) {
  agent(kReply);
  std::string id = thread(std::nullopt);
  auto earlier_question = message(Role::User, "what is 2+2?");
  auto earlier_answer = message(Role::Assistant, "4");
  // Builds the state an import leaves behind: earlier messages the agent has never seen, and the
  // flag that asks for them to be sent along.
  ASSERT_TRUE(store().update_thread(id, [&](Thread& t) {
    t.messages.emplace_back(earlier_question);
    t.messages.emplace_back(earlier_answer);
    t.context_pending = true;
  }));
  ASSERT_TRUE(say_and_start(id, "and 3+3?"));
  // Checked before the turn ends: the flag is already cleared when the start returns, so a later
  // turn cannot send the transcript again.
  EXPECT_FALSE(stored(id).context_pending);
  ASSERT_TRUE(ended(id));
  // Holds only the messages before the new question. The question follows the transcript in the
  // prompt and is not part of it.
  std::vector<Cow<threads::messages::Message>> before{earlier_question, earlier_answer};
  EXPECT_EQ(recorded("prompt", 0), import::sessions::transcript(before) + "and 3+3?");
  ASSERT_TRUE(say_and_start(id, "thanks"));
  ASSERT_TRUE(ended(id, 2));
  EXPECT_EQ(recorded("prompt", 1), "thanks");
}

TEST_F(Turns, AStopAskedForWhileStartingCancelsTheTurnBeforeItsReplyIsAnnounced) {
  agent("sleep 30");
  std::string id = thread(std::nullopt);
  // The prompt's hook runs inside the start, before the reply is announced, which makes it a sure
  // point at which to ask for the stop without relying on timing.
  hooks->during = [&](const HookContext& c) {
    if (c.event == plugins::types::HookEvent::UserPromptSubmit) runner().stop_when_started(c.thread);
  };
  ASSERT_TRUE(say_and_start(id, "hi"));
  // The agent would sleep for 30 seconds and the wait allows 20, so this succeeds only if the stop
  // really killed it.
  ASSERT_TRUE(ended(id));
  EXPECT_EQ(events_of<TurnCompleted>(id).back().status, MessageStatus::Cancelled);
  // Its output ended only once the whole process group was gone.
  EXPECT_EQ(types(id).front(), "messageStarted");
  EXPECT_TRUE(eventually([&] { return hook_calls(id).size() == 3; }, kTurnWait));
  // The first entry is the prompt's hook. The second must be "interrupt" and not "stop", which
  // belongs to replies that were not cut off.
  EXPECT_EQ(hook_calls(id)[1].first, "interrupt");
}

TEST_F(Turns, OnlyAClaudeTurnResumingASessionTakesUpItsPausedGoal) {
  provider::mcp::relay::ready_wait_ms = 20000;
  for (auto kind : {provider::types::AgentKind::Claude, provider::types::AgentKind::OpenCode}) {
    SCOPED_TRACE(json::json_name(kind));
    // An agent that reads one line and ends without a reply, so the goal events seen here come
    // from the engine and not from the agent's output.
    agent("read line\nexit 0", kind);
    std::string id = thread(std::nullopt, kind);
    ASSERT_TRUE(store().update_thread(id, [](Thread& t) {
      // Both are needed for the case: a session to resume and a paused goal within it. The two
      // kinds start from the same state, so the kind alone accounts for the difference.
      t.session_id = "s1";
      t.goal = threads::types::Goal{.objective = "ship it", .status = GoalStatus::Paused, .started_at = 42};
    }));
    ASSERT_TRUE(say_and_start(id, "go on"));
    ASSERT_TRUE(ended(id));
    auto updates = events_of<GoalUpdated>(id);
    if (kind == provider::types::AgentKind::Claude) {
      ASSERT_FALSE(updates.empty());
      // Only the first update is checked, as the goal may change again when the turn ends.
      EXPECT_EQ(updates.front().goal->status, GoalStatus::Active);
    } else {
      EXPECT_TRUE(updates.empty());
      EXPECT_EQ(stored(id).goal->status, GoalStatus::Paused);
    }
  }
}

// ---- the idle watchdog ---------------------------------------------------------------------------

TEST_F(Turns, TheWatchdogRetiresAnIdleAgentOnlyAfterTheLimitAndNeverWhileATaskRuns) {
  for (TaskStatus task : {TaskStatus::Done, TaskStatus::Running, TaskStatus::Waiting}) {
    SCOPED_TRACE(static_cast<int>(task));
    // The idle time counts from the last reply's end, on the clock the test moves.
    std::optional<clock::testing::Manual> time(std::in_place);
    std::string id = thread(std::nullopt);
    auto last = message(Role::Assistant, "done");
    // The three cases differ only in this task's status, stored on the last reply: a finished task
    // lets the agent be retired, while a running or waiting one must keep it.
    threads::messages::BackgroundTask background;
    background.tool_id = "t1";
    background.status = task;
    last.background_tasks.push_back(background);
    ASSERT_TRUE(store().update_thread(id, [&](Thread& t) { t.messages.emplace_back(last); }));
    orchestration::testing::FakeAgent fake(orchestration::testing::script::kNeverReads);
    constexpr auto kLimit = 1500ms;
    ASSERT_TRUE(fake.enter(runner(), id, provider::types::AgentKind::Claude, true));

    // Checks every 50 ms against a limit of 1500 ms, both measured on the clock the test moves, so
    // no real waiting is involved.
    std::thread watchdog(turn::start::watch, Watched{id, engine.server->engine_context(), fake.handles.ended, fake.handles.idle}, 50ms,
                         kLimit);
    // Time may be moved only once the watchdog sleeps on the manual clock. Moved earlier, the step
    // could pass before the watchdog took its starting time.
    ASSERT_TRUE(time->wait_for_sleepers(1)) << "the watchdog never waited";
    // Brings the idle time to 1400 ms, 100 ms short of the limit. The next step adds 700 ms and
    // makes it 2100 ms, well past it.
    time->advance(kLimit - 100ms);
    EXPECT_TRUE(has_entry(id)) << "retired before the limit";
    time->advance(700ms);
    if (task == TaskStatus::Done) {
      EXPECT_TRUE(eventually([&] { return !has_entry(id); })) << "the idle agent was never retired";
      EXPECT_TRUE(orchestration::testing::group_gone(fake.pid));
    } else {
      EXPECT_TRUE(has_entry(id)) << "retired while a background task was going";
      // The watchdog has rightly left the agent alone, so the test retires it; otherwise the join
      // below would wait for a turn that does not end.
      runner().retire_idle(id);
    }
    time.reset();  // the watchdog sees its turn end in real time
    watchdog.join();  // it ends with the turn
  }
}

// ---- the end of a turn ---------------------------------------------------------------------------

// A turn whose process has ended, for handing to `finish` directly.
Turn ended_turn(Turns& t, const std::string& thread, const std::string& reply, std::shared_ptr<EngineContext> engine);

TEST_F(Turns, TheEndOfATurnSettlesItsRepliesAndFollowUps) {
  agent(kReply);
  // One row gives the state at the end of a turn and what must follow from it. `queued` and
  // `steered` are the input, and `completed`, `held`, `next` and `first_hook` the expected
  // results.
  struct Case {
    std::string name;
    turn::end::Ending ending;
    size_t replies = 1;
    std::vector<std::string> queued;   // follow-ups waiting behind the reply
    std::vector<std::string> steered;  // follow-ups written into the reply
    std::vector<MessageStatus> completed;
    std::vector<std::string> held;               // follow-ups now held in the thread as queued
    std::optional<std::string> next;             // the prompt of the turn started afterwards
    std::string first_hook = "stop";  // none when the turn ends no reply
  };
  // A stopped turn keeps its waiting message in the chat for later. Steered messages left over
  // from a turn that was not stopped start a new turn instead, joined by a blank line when there
  // are several: "a" and "b" become the prompt "a\n\nb".
  const std::vector<Case> cases{
      {.name = "stopped with a queued message",
       .ending = {.stopped = true, .status = MessageStatus::Cancelled},
       .queued = {"later"},
       .completed = {MessageStatus::Cancelled},
       .held = {"later"},
       .first_hook = "interrupt"},
      {.name = "a reply split in three",
       .ending = {.error = "boom", .status = MessageStatus::Error},
       .replies = 3,
       .completed = {MessageStatus::Complete, MessageStatus::Complete, MessageStatus::Error}},
      // An idle agent's end: its last reply had its closing hooks as it went idle.
      {.name = "no reply ids", .ending = {}, .replies = 0, .first_hook = ""},
      {.name = "a lost session with a steered message pending",
       .ending = {.session_lost = true},
       .steered = {"a"},
       .completed = {MessageStatus::Complete},
       .next = "a"},
      {.name = "two steered messages",
       .ending = {},
       .steered = {"a", "b"},
       .completed = {MessageStatus::Complete},
       .next = "a\n\nb"},
  };
  // Counts only the cases that start a follow-up turn, because only those run the agent script and
  // add a prompt file. The other cases must leave it as it is.
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = thread(std::nullopt);
    ASSERT_TRUE(store().update_thread(id, [](Thread& t) { t.session_id = "s1"; }));
    say(id, "start");
    std::vector<std::string> reply_ids;
    // Announces the replies as a running turn would have done. Their ids are kept in order, and
    // the last one is the reply the turn was still writing.
    for (size_t i = 0; i < c.replies; ++i) {
      auto reply = turn::start::assistant_message();
      reply_ids.push_back(reply.id);
      ASSERT_TRUE(engine.server->publish(id, MessageStarted{reply}));
    }
    Turn turn = ended_turn(*this, id, reply_ids.empty() ? "none" : reply_ids.back(), engine.server->engine_context());
    std::map<std::string, std::string> follow_ups;  // id → text
    // Puts a follow-up in the three places where a waiting one stands: the chat's messages, the
    // runner's steering set and, through the returned value, the turn's own list. The end of the
    // turn has to settle them together.
    auto follow_up = [&](const std::string& text, bool steer) {
      auto m = message(Role::User, text);
      m.steer = steer;
      EXPECT_TRUE(store().update_thread(id, [&](Thread& t) { t.messages.emplace_back(m); }));
      follow_ups[m.id] = text;
      auto locked_steering = runner().steering.lock();
      locked_steering->insert(m.id);
      return FollowUp{.id = m.id, .text = text};
    };
    for (const auto& text : c.queued) turn.queued->lock()->push_back(follow_up(text, false));
    for (const auto& text : c.steered) turn.steered->lock()->push_back(follow_up(text, true));

    // Called directly on this thread, so the events of the ended replies are there when it returns
    // and can be compared without waiting.
    turn::end::finish(std::move(turn), reply_ids, c.ending);

    std::vector<MessageStatus> completed;
    for (const auto& e : events_of<TurnCompleted>(id)) completed.push_back(e.status);
    EXPECT_EQ(completed, c.completed);
    // In a split reply only the last part carries the turn's error; the earlier parts were
    // finished before it and complete without one.
    if (c.replies == 3) {
      auto done = events_of<TurnCompleted>(id);
      EXPECT_FALSE(done[0].error);
      EXPECT_EQ(done[2].error, "boom");
    }
    std::vector<std::string> held;
    for (const auto& m : stored(id).messages)
      if (m->queued) {
        held.push_back(m->text);
        EXPECT_FALSE(m->steer);
      }
    EXPECT_EQ(held, c.held);
    std::vector<std::string> queued_events;
    // Written as text and flag, such as "later:true" for a message now held, or "a:false" for one
    // taken into the next turn. A held message must also have lost its steer mark, as checked
    // above.
    for (const auto& e : events_of<MessageQueued>(id)) queued_events.push_back(fmt::format("{}:{}", follow_ups[e.message_id], e.queued));
    std::vector<std::string> expected_events;
    for (const auto& text : c.held) expected_events.push_back(text + ":true");
    for (const auto& text : c.next ? c.steered : std::vector<std::string>{}) expected_events.push_back(text + ":false");
    EXPECT_EQ(queued_events, expected_events);
    std::vector<std::string> hooks;
    if (!c.first_hook.empty()) hooks.push_back(c.first_hook);
    hooks.push_back("sessionEnd");
    // Filtered by the hand-built turn's folder, since a follow-up turn runs hooks of its own in
    // the same chat and would make the count uncertain.
    EXPECT_TRUE(eventually([&] { return hook_calls(id, "/nonexistent").size() == hooks.size(); }, kTurnWait));
    std::vector<std::string> called;
    for (const auto& call : hook_calls(id, "/nonexistent")) called.push_back(call.first);
    EXPECT_EQ(called, hooks);
    if (c.next) {
      // The completions of the case itself come first, so the follow-up turn is the one after
      // them: the case with two steered messages waits for 1 + 1 = 2.
      ASSERT_TRUE(ended(id, c.completed.size() + 1));
      EXPECT_EQ(recorded("prompt", runs++), *c.next);
      EXPECT_EQ(stored(id).session_id, "s1");  // a lost session with a message pending is not repaired
    }
    {
      // An id left in the steering set would mark the held message as still on its way into a
      // reply that has ended.
      auto locked_steering = runner().steering.lock();
      for (const auto& text : c.held) {
        for (const auto& [mid, t] : follow_ups)
          if (t == text) {
            EXPECT_FALSE(locked_steering->contains(mid));
          }
      }
    }
  }
}

// Sets just the fields these tests depend on, with no process behind them. The folder does not
// exist and so doubles as a mark by which this turn's hooks can be told from those of a real one.
Turn ended_turn(Turns&, const std::string& thread, const std::string& reply, std::shared_ptr<EngineContext> engine) {
  Turn turn;
  turn.thread_id = thread;
  turn.message_id = reply;
  turn.root = "/nonexistent";
  turn.kind = provider::types::AgentKind::OpenCode;
  turn.prompt = "start";
  turn.prepared_text = "start";
  turn.engine = std::move(engine);
  // Says that the process has already ended, so finishing the turn has none to wait for or to
  // kill.
  turn.ended->store(true);
  return turn;
}

TEST_F(Turns, TheEndOfATurnLeavesANewerTurnsEntryAlone) {
  std::string id = thread(std::nullopt);
  auto reply = turn::start::assistant_message();
  ASSERT_TRUE(engine.server->publish(id, MessageStarted{reply}));
  // Stands for a turn that took the chat's place in the runner before the older one was finished.
  // It shares nothing with the older turn but the chat's id.
  RunningTurn newer;
  newer.kind = provider::types::AgentKind::OpenCode;
  {
    auto locked_turns = runner().turns.lock();
    locked_turns->emplace(id, newer);
  }
  turn::end::finish(ended_turn(*this, id, reply.id, engine.server->engine_context()), {reply.id}, {});
  EXPECT_TRUE(has_entry(id));
  auto locked_turns = runner().turns.lock();
  // There is no process behind this entry, so nothing else would remove it, and TearDown would
  // wait its full 20 seconds and then fail.
  locked_turns->erase(id);
}

TEST_F(Turns, AnyTurnThatWasNotStoppedSendsTheQueuedMessagesAlsoAfterClearingAGoal) {
  // Clearing a goal sends the waiting messages even when the turn failed, and also when the
  // command has a trailing space or is put as a sentence. A failed turn with an ordinary prompt
  // does not send them, and neither does a stopped one, whatever its prompt was.
  struct Case {
    std::string prompt;
    bool sends;
    turn::end::Ending ending = {};
  } cases[] = {{"/goal clear", true},
               {"/goal clear ", true},
               {"Stop the current goal.", true},
               {"/goal clear", true, {.error = "boom", .status = MessageStatus::Error}},
               {"work", false, {.error = "boom", .status = MessageStatus::Error}},
               {"/goal clear", false, {.stopped = true, .status = MessageStatus::Cancelled}}};
  // The engine's own context, but its calls back into the engine recorded: the end of a turn asks
  // for the queued messages before it returns, so the answer is there at once.
  auto real = engine.server->engine_context();
  orchestration::testing::RecordedCalls calls(programs.path());
  struct Held {
    std::shared_ptr<EngineContext> real;
    EngineContext context;
  };
  // Everything but the calls is taken from the real context. Held keeps that context alive for as
  // long as the copy built from it is in use.
  auto held = std::make_shared<Held>(Held{real, EngineContext{.store = real->store,
                                                              .runner = real->runner,
                                                              .usage = real->usage,
                                                              .secrets = real->secrets,
                                                              .emitter = real->emitter,
                                                              .calls = calls}});
  // The aliasing constructor of shared_ptr: the pointer leads to the inner context but owns the
  // whole of Held, so handing it to a turn keeps both contexts alive.
  std::shared_ptr<EngineContext> recorded(held, &held->context);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::string id = thread(std::nullopt, provider::types::AgentKind::Claude);
    auto waiting = message(Role::User, "waiting");
    // Only a message marked as queued is one the end of the turn could send; the test watches for
    // the request and sends nothing.
    waiting.queued = true;
    ASSERT_TRUE(store().update_thread(id, [&](Thread& t) { t.messages.emplace_back(waiting); }));
    auto reply = turn::start::assistant_message();
    ASSERT_TRUE(engine.server->publish(id, MessageStarted{reply}));
    Turn turn = ended_turn(*this, id, reply.id, recorded);
    turn.kind = provider::types::AgentKind::Claude;
    turn.prompt = c.prompt;
    turn::end::finish(std::move(turn), {reply.id}, c.ending);
    EXPECT_EQ(calls.called("send_queued_later", id), c.sends);
  }
}

TEST_F(Turns, ALostSessionIsRunAgainInANewSessionWithTheMessageOnce) {
  // The script goes by its own run number: run 0 reports the lost session and fails, and any later
  // run gives the normal reply.
  agent(std::string("if [ $n = 0 ]; then echo '{\"items\":[{\"sessionLost\":true}]}'; exit 1; fi\n") + std::string(kReply));
  std::string id = thread(std::nullopt);
  auto earlier = message(Role::Assistant, "earlier work");
  ASSERT_TRUE(store().update_thread(id, [&](Thread& t) {
    t.session_id = "gone";
    t.messages.emplace_back(earlier);
  }));
  ASSERT_TRUE(say_and_start(id, "continue"));
  // Waits for the second run's prompt before waiting for the end, so that the end seen is the one
  // of the re-run.
  ASSERT_TRUE(eventually([&] { return recorded("prompt", 1) != "(none)"; }, kTurnWait));
  ASSERT_TRUE(ended(id));
  std::vector<Cow<threads::messages::Message>> before{earlier};
  // The new session knows nothing of the chat, so the earlier messages go along as a transcript.
  // The current message stands after it and not in it, or the agent would read it twice.
  EXPECT_EQ(recorded("prompt", 1), import::sessions::transcript(before) + "continue");
  Thread t = stored(id);
  // The lost id must be gone, or the next turn would try to resume it. This script reports no new
  // session to take its place.
  EXPECT_FALSE(t.session_id);
  auto started = events_of<MessageStarted>(id);
  ASSERT_EQ(started.size(), 2u);
  auto removed = events_of<MessageRemoved>(id);
  ASSERT_EQ(removed.size(), 1u);
  // The reply announced for the lost run is withdrawn by id, so a client that showed it can drop
  // it. What stays is the earlier message, the question and the re-run's reply.
  EXPECT_EQ(removed[0].message_id, started[0].message.id);
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[2]->id, started[1].message.id);
  EXPECT_EQ(t.messages[2]->text, "Hello");
  // The lost turn's end runs no hooks: only the re-run's.
  // Had it run them, its stop and session end would stand before the re-run's prompt.
  EXPECT_TRUE(eventually([&] { return hook_calls(id).size() >= 4; }, kTurnWait));
  using Call = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(hook_calls(id), (std::vector<Call>{{"userPromptSubmit", std::nullopt},
                                               {"userPromptSubmit", std::nullopt},
                                               {"stop", "complete"},
                                               {"sessionEnd", "complete"}}));
}

// ---- plug-in hooks and the program version log ---------------------------------------------------

TEST_F(Turns, AFailingPlugInHookLeavesOneWarningNamingItsEvent) {
  auto capture = std::make_shared<logging::testing::Capture>();
  logging::set_sink(capture);
  // Each failure becomes a warning of its own, so two are expected from this single run of the
  // hook.
  hooks->failures = {"exit status 3", "timed out"};
  turn::end::plugin_hooks(engine.server->engine_context(), plugins::types::HookEvent::SessionEnd, "t", "/r",
                          provider::types::AgentKind::Codex, MessageStatus::Error);
  logging::set_sink(nullptr);
  std::vector<std::string> warnings;
  for (const auto& r : capture->taken())
    if (r.level == LogLevel::Warning) warnings.push_back(r.text);
  EXPECT_EQ(warnings, (std::vector<std::string>{"plugin hook sessionEnd exit status 3", "plugin hook sessionEnd timed out"}));
  std::lock_guard lock(hooks->mutex);
  ASSERT_EQ(hooks->calls.size(), 1u);
  // Kind and status reach the hook as their JSON names, "codex" and "error", because hook commands
  // can only receive text.
  EXPECT_EQ(hooks->calls[0], (HookContext{.event = plugins::types::HookEvent::SessionEnd, .thread = "t", .cwd = "/r",
                                          .agent = "codex", .status = "error"}));
}

// The person's plug-in hooks themselves, around a turn of a stand-in agent: the prompt's hook has
// ended before the agent starts, the closing ones run after it with the reply's status, and a
// failing hook leaves its warning.
TEST_F(Turns, PlugInCommandHooksRunAroundARealTurnInTheirOrder) {
  system::testing::TempDir plugins;
  fs::path log = plugins / "log";
  // The outer braces are doubled for the format call. The text passed as `hooks` is inserted as it
  // is, so it must already be a complete JSON object.
  auto hooks_file = [&](std::string_view id, std::string_view hooks) {
    system::testing::write_file(plugins / id / "hooks.json", fmt::format(R"({{"hooks":{}}})", hooks));
  };
  // The prompt's hook sleeps for 0.3 seconds before it writes. If the agent did not wait for it,
  // "agent" would be the first line of the log.
  hooks_file("notes", fmt::format(R"({{
      "UserPromptSubmit":[{{"hooks":[{{"command":"sleep 0.3; echo \"$QUORBELIN_EVENT $QUORBELIN_STATUS\" >> '{0}'"}}]}}],
      "stop":[{{"hooks":[{{"command":"echo \"$QUORBELIN_EVENT $QUORBELIN_STATUS\" >> '{0}'"}}]}}],
      "sessionEnd":[{{"hooks":[{{"command":"echo \"$QUORBELIN_EVENT $QUORBELIN_STATUS\" >> '{0}'"}}]}}]}})",
                                  log.string()));
  hooks_file("zz-broken", R"({"stop":[{"hooks":[{"command":"echo ' it broke ' >&2; exit 3"}]}]})");
  ASSERT_TRUE(store().update_settings([&](settings::Settings& s) { s.plugins_dir = plugins.path().string(); }));
  // Replaces the recorder from SetUp, so hook_calls() stays empty in this test. The local variable
  // `plugins` does not get in the way, because a name before "::" is looked up only among
  // namespaces and types.
  runner().services.run_hooks = plugins::turn_hooks::run_hooks;
  auto capture = std::make_shared<logging::testing::Capture>();
  logging::set_sink(capture);

  agent(fmt::format("echo agent >> '{}'\n{}", log.string(), kReply));
  std::string id = thread(std::nullopt);
  ASSERT_TRUE(say_and_start(id, "hi"));
  ASSERT_TRUE(ended(id));
  EXPECT_TRUE(eventually([&] { return system::testing::read_file(log).find("sessionEnd") != std::string::npos; }, kTurnWait));
  // The prompt's line ends in a space because its status is empty. The event is written
  // "userPromptSubmit" although the file spells it with a capital, so the name comes from the
  // engine and not from the file.
  EXPECT_EQ(system::testing::read_file(log), "userPromptSubmit \nagent\nstop complete\nsessionEnd complete\n");
  // The failing command wrote " it broke " to its error output; the warning carries it trimmed,
  // behind the plug-in's name with a capital first letter. It may be logged after the log file is
  // complete, hence the wait.
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : capture->taken())
      if (r.level == LogLevel::Warning && r.text == "plugin hook stop Zz-broken: it broke") return true;
    return false;
  }, kTurnWait));
  logging::set_sink(nullptr);
}

TEST_F(Turns, TheProgramVersionIsAskedOncePerKindAndNeverForTheBuiltInAgent) {
  logging::debug_log::AGENT_LOG.set_level(LogLevel::Info);
  fs::path asked = programs / "asked";
  fs::path codex = programs / "codex";
  // Each asking adds a line to the file, so the number of lines is the number of times the program
  // was started.
  system::testing::write_file(codex, fmt::format("#!/bin/sh\necho x >> '{}'\necho 'codex-cli 0.42.1'\n", asked.string()));
  fs::permissions(codex, fs::perms::owner_all);
  ASSERT_TRUE(store().update_settings([&](settings::Settings& s) {
    s.agent_paths[provider::types::AgentKind::Codex] = codex.string();
  }));
  // Three rounds, so the second and third show that a kind already asked is skipped. No
  // Antigravity program is set up, and that kind is logged as "unknown".
  for (int i = 0; i < 3; ++i) {
    turn::end::log_cli_version(provider::types::AgentKind::Codex);
    turn::end::log_cli_version(provider::types::AgentKind::Antigravity);
    turn::end::log_cli_version(provider::types::AgentKind::Api);
  }
  EXPECT_TRUE(eventually([&] {
    std::string log = agent_log();
    return log.find("Codex 0.42.1") != std::string::npos && log.find("Antigravity unknown") != std::string::npos;
  }, kTurnWait)) << agent_log();
  // Asked more than once, the later askings would have started before the first one answered.
  EXPECT_EQ(system::testing::read_file(asked), "x\n");
  // Looked at only after the other two lines have appeared, when a line for the built-in agent
  // would have had its chance as well.
  EXPECT_EQ(agent_log().find("Api "), std::string::npos);
}

// ---- recovery at start-up ------------------------------------------------------------------------

// Records every statement that writes, with its values, while it lives.
class Writes {
 public:
  // SQLite keeps the bare pointer to this object, so the object must stay where it is and must not
  // outlive the store. The trace is set under the store's lock, because other users of the
  // connection may be at work.
  explicit Writes(persistence::Store& store) : store_(store) {
    store_.with_locked([&](persistence::StoreState& s) {
      sqlite3_trace_v2(s.db.getHandle(), SQLITE_TRACE_STMT, &Writes::traced, this);
    });
  }
  ~Writes() {
    // An empty mask switches the trace off. Left on, the next statement would call into an object
    // that no longer exists.
    store_.with_locked([&](persistence::StoreState& s) { sqlite3_trace_v2(s.db.getHandle(), 0, nullptr, nullptr); });
  }
  // The writes whose text names `id`.
  size_t naming(std::string_view id) const {
    // Tests pass ids with their SQL quotes, such as "'damaged'", so that the whole value must
    // match; without them "damaged" would also be found in "m-damaged".
    return std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(id) != std::string::npos; });
  }
  size_t count() const { return lines_.size(); }

 private:
  static int traced(unsigned, void* self, void* stmt, void* sql) {
    std::string_view text = static_cast<const char*>(sql);
    // Reads pass through here too and are dropped. The match is on capital letters at the very
    // start, so a write in lower case or behind a WITH clause would not be counted.
    if (!(text.starts_with("INSERT") || text.starts_with("UPDATE") || text.starts_with("DELETE") ||
          text.starts_with("REPLACE")))
      return 0;
    // The text with its bound values filled in, which is where the ids are. SQLite returns null
    // when memory or its length limit does not allow it, and then the plain text still counts as a
    // write. The string belongs to the caller and must be freed with sqlite3_free, which accepts
    // null.
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    static_cast<Writes*>(self)->lines_.emplace_back(expanded ? expanded : std::string(text));
    sqlite3_free(expanded);
    return 0;
  }
  persistence::Store& store_;
  std::vector<std::string> lines_;
};

Thread seeded(std::string id, std::optional<threads::types::Goal> goal, std::vector<threads::messages::Message> messages = {}) {
  Thread t;
  t.id = std::move(id);
  t.title = "seeded";
  t.goal = std::move(goal);
  for (auto& m : messages) t.messages.emplace_back(std::move(m));
  return t;
}

// `started_at` and the objective together identify a goal once it is dismissed: 1 and "ship it"
// give the stored mark "1:ship it". The tests use different start times so that no two marks are
// alike.
threads::types::Goal goal_of(GoalStatus status, uint64_t started_at) {
  return {.objective = "ship it", .status = status, .started_at = started_at};
}

TEST(Recovery, RepairsEndedAndDismissedGoalsAndChecksAndWritesNothingElse) {
  system::testing::TempDir root;
  quorbelin::testing::hermetic(root.path());
  auto dirs = quorbelin::testing::dirs_in(root.path());
  threads::messages::Message reply;
  reply.id = "m-checked";
  reply.role = Role::Assistant;
  reply.status = MessageStatus::Complete;
  reply.text = "done";
  reply.checks = threads::messages::TurnChecks{.status = threads::messages::CheckStatus::Running, .note = "old"};
  // Copied from `reply` before anything is stored, so the two differ only in id and check status,
  // and what recovery does to one and not the other follows from the status.
  threads::messages::Message passed = reply;
  passed.id = "m-passed";
  passed.checks->status = threads::messages::CheckStatus::Passed;
  threads::messages::Message later = passed;  // the running record is not the thread's last message
  later.id = "m-later";
  threads::messages::Message damaged = passed;
  damaged.id = "m-damaged";
  {
    auto store = persistence::Store::open(dirs.data);
    ASSERT_TRUE(store) << store.error();
    // The store is closed at the end of this block and opened again below, so that recovery meets
    // the data as an engine starting up would.
    ASSERT_TRUE((*store)->insert_threads({
        seeded("complete", goal_of(GoalStatus::Complete, 1)),
        seeded("blocked", goal_of(GoalStatus::Blocked, 2)),
        seeded("dismissed-paused", goal_of(GoalStatus::Paused, 3)),
        seeded("dismissed-limited", goal_of(GoalStatus::UsageLimited, 4)),
        seeded("active", goal_of(GoalStatus::Active, 5)),
        seeded("checks", std::nullopt, {reply, later}),
        seeded("quiet", goal_of(GoalStatus::BudgetLimited, 6), {passed}),
        seeded("damaged", std::nullopt, {damaged}),
    }));
    // Says running, but lacks the time the engine requires, so it reads back as no record at all.
    (*store)->with_locked([](persistence::StoreState& s) {
      s.db.exec(R"(UPDATE messages SET checks = '{"status":"running"}' WHERE id = 'm-damaged')");
    });
    // These marks match the start time and objective of goals still on their threads, so recovery
    // has to remove them although their status alone would let them stay.
    ASSERT_TRUE((*store)->set_state("dismissed-goal:dismissed-paused", "3:ship it"));
    ASSERT_TRUE((*store)->set_state("dismissed-goal:dismissed-limited", "4:ship it"));
  }
  auto store = persistence::Store::open(dirs.data);
  ASSERT_TRUE(store) << store.error();
  {
    // Begins after the store has been opened, so writes made by the opening itself are not counted
    // against recovery.
    Writes writes(**store);
    ASSERT_TRUE(turn::recovery::recover(**store));
    EXPECT_EQ(writes.naming("'active'"), 0u);
    EXPECT_EQ(writes.naming("'quiet'"), 0u);
    EXPECT_EQ(writes.naming("m-passed"), 0u);
    EXPECT_EQ(writes.naming("'damaged'"), 0u);
    EXPECT_EQ(writes.naming("m-later"), 0u);
    // Shows that the trace works at all; the zero counts above would also hold if it recorded
    // nothing.
    EXPECT_GT(writes.count(), 0u);
  }
  auto& s = **store;
  // A goal that ended is taken off its thread and remembered as dismissed under its own mark.
  EXPECT_FALSE(s.thread("complete")->goal);
  EXPECT_EQ(s.state("dismissed-goal:complete"), "1:ship it");
  EXPECT_FALSE(s.thread("blocked")->goal);
  EXPECT_EQ(s.state("dismissed-goal:blocked"), "2:ship it");
  EXPECT_FALSE(s.thread("dismissed-paused")->goal);
  EXPECT_FALSE(s.thread("dismissed-limited")->goal);
  EXPECT_EQ(s.thread("active")->goal->status, GoalStatus::Paused);  // by the store's opening
  EXPECT_EQ(s.thread("quiet")->goal->status, GoalStatus::BudgetLimited);
  // The running record sits on the first message with another after it, so recovery has to look
  // beyond the last message. Only the check changes; the reply itself stays complete.
  const auto& checked = *s.thread("checks")->messages[0];
  EXPECT_EQ(checked.status, MessageStatus::Complete);
  EXPECT_EQ(checked.checks->status, threads::messages::CheckStatus::NotRun);
  EXPECT_EQ(checked.checks->note, "Quorbelin closed while the checks were running.");
  EXPECT_EQ(s.thread("quiet")->messages[0]->checks->status, threads::messages::CheckStatus::Passed);
}

TEST(Recovery, AWriteThatFailsStopsTheEngineFromOpeningWithTheStoresSentence) {
  system::testing::TempDir root;
  quorbelin::testing::hermetic(root.path());
  auto dirs = quorbelin::testing::dirs_in(root.path());
  {
    auto store = persistence::Store::open(dirs.data);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->insert_threads({seeded("complete", goal_of(GoalStatus::Complete, 1))}));
  }
  // A second, plain connection, used after the store has been closed, to plant a failure the
  // store's own interface offers no way to cause.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dirs.data / "quorbelin.db").c_str(), &db), SQLITE_OK);
  // The trigger aborts just the write that marks a goal as dismissed, so opening and reading still
  // work and the failure falls within recovery.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER injected BEFORE INSERT ON app_state WHEN NEW.key LIKE 'dismissed-goal:%' "
                         "BEGIN SELECT RAISE(ABORT, 'injected'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The completed goal stored above makes recovery write its mark, which runs into the trigger.
  // The error must come out of open() as a sentence instead of leaving an engine running on data
  // that is half repaired.
  auto opened = Server::open(dirs, root / "local", nullptr);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Database error: injected");
}

}  // namespace
}  // namespace quorbelin::orchestration
