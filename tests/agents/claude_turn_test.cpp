// Claude Code turns read by the engine's real output reader, the agent registered in the runner as
// a turn start registers it:
// - a stream recorded from the pinned Claude Code against the fake model service (fixtures/),
//   replayed by the scripted stand-in agent named `claude`; what the reader stored is checked, and
//   what it wrote back to the agent;
// - the pinned Claude Code itself, started with the turn's own arguments in supervised mode: its
//   Bash call arrives as a control request, becomes an approval, is allowed, runs, and the reply
//   ends with the agent kept alive and idle.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/agent_run.h"
#include "agents/agent_turn.h"
#include "base/uuid.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "orchestration/output/ingest/test_reading.h"
#include "orchestration/runner.h"
#include "orchestration/turn/process.h"
#include "persistence/store.h"
#include "provider/claude/input.h"
#include "provider/turn.h"
#include "system/test_env.h"
#include "system/test_support.h"
#include "usage/fetch/cache.h"

namespace quorbelin::agent_testing {
namespace {

using namespace std::chrono_literals;
using namespace orchestration::output::events;
using orchestration::Turn;
using orchestration::TurnHandles;
using provider::types::AgentKind;
using threads::messages::Message;
using threads::messages::MessageStatus;
using threads::types::AccessMode;
namespace sp = system::process;
namespace process = orchestration::turn::process;
namespace stdfs = std::filesystem;

using orchestration::output::ingest::testing::eventually;

// An engine with one thread whose reply "r1" a Claude Code process fills through the output reader.
class ClaudeTurn : public AgentTurn {
 protected:
  void start(sp::Command cmd, const Turn& setup) {
    Turn turn = setup;
    turn.message_id = "r1";
    turn.kind = AgentKind::Claude;
    AgentTurn::start(std::move(cmd), std::move(turn));
  }
  void finished() { AgentTurn::finished(120s); }
  // A recorded full-access turn replayed to its end.
  void replay_to_end(const Sandbox& sandbox, const stdfs::path& fixture);
  void start_supervised(const stdfs::path& claude, const fake_model::Service& service, const Sandbox& sandbox,
                        std::string prompt);
  const Message& reply(const threads::types::Thread& t) { return *t.messages.back(); }
};

// ---- a recorded stream, replayed --------------------------------------------------------------

// The stand-in's script for a recorded stream: every line printed; after a control request it
// waits for the answer on its input, as Claude Code does.
std::string replay_script(const stdfs::path& fixture, std::string_view before = "") {
  std::ifstream in(fixture);
  std::string script(before), line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    script += "print " + line + "\n";
    if (line.find(R"("type":"control_request")") != std::string::npos) script += "wait-input\n";
  }
  return script;
}

std::vector<std::string> lines_of(const stdfs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}


const stdfs::path kFixtures = QUORBELIN_CLAUDE_FIXTURES;
constexpr const char* kRecordedRoot = "/sandbox/project";

// The stand-in `claude` replaying `fixture` (after the steps `before`) for a turn in the recorded
// project folder; what it reads on its input is copied to the sandbox's "stdin".
sp::Command replay(const Sandbox& sandbox, const stdfs::path& fixture, std::string_view before = "") {
  system::testing::write_file(sandbox / "script", replay_script(fixture, before));
  provider::spec::TurnSpec spec;
  spec.root = kRecordedRoot;
  auto cmd = sandboxed(QUORBELIN_STAND_IN_CLAUDE, sandbox, provider::claude::input::turn_args(spec));
  cmd.set_env("FAKE_AGENT_SCRIPT", (sandbox / "script").string())
      .set_env("FAKE_AGENT_STDIN", (sandbox / "stdin").string());
  return cmd;
}

const threads::messages::ToolCall* tool_named(const threads::types::Thread& t, std::string_view name) {
  for (const auto& m : t.messages)
    for (const auto& call : m->tools)
      if (call.name == name) return &call;
  return nullptr;
}

std::string all_text(const threads::types::Thread& t) {
  std::string text;
  for (const auto& m : t.messages) text += m->text + "\n";
  return text;
}

void ClaudeTurn::replay_to_end(const Sandbox& sandbox, const stdfs::path& fixture) {
  Turn setup;
  setup.root = kRecordedRoot;
  setup.access_mode = AccessMode::FullAccess;
  start(replay(sandbox, fixture), setup);
  finished();
}

TEST_F(ClaudeTurn, ARecordedFullAccessTurnIsStoredWithItsToolsTaskListUsageAndBackgroundTask) {
  Sandbox sandbox;
  replay_to_end(sandbox, kFixtures / "claude_full_access.jsonl");

  auto t = stored();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->session_id, "83579d85-88f4-4cf1-8bdc-8a13b2927df7");
  const Message& first = *t->messages.at(0);
  ASSERT_EQ(first.id, "r1");
  EXPECT_EQ(first.text, "I will track the work and write the notes.\n\nThe notes are written; the check runs in the background.");
  EXPECT_NE(all_text(*t).find("This reply was not scripted."), std::string::npos) << "Claude Code's own next reply";

  // The parts in their order: the thinking, the text, the calls, the closing text.
  ASSERT_GE(first.parts.size(), 3u);
  auto* thinking = std::get_if<threads::messages::ThinkingPart>(&first.parts[0]);
  ASSERT_TRUE(thinking);
  EXPECT_EQ(thinking->text, "Let me plan this.");
  EXPECT_TRUE(std::holds_alternative<threads::messages::TextPart>(first.parts[1]));

  for (const char* name : {"TaskCreate", "Write", "Bash", "TaskUpdate"}) {
    auto* call = tool_named(*t, name);
    ASSERT_TRUE(call) << name;
    EXPECT_EQ(call->status, threads::messages::StepStatus::Done) << name;
  }
  EXPECT_EQ(tool_named(*t, "Write")->summary, "notes.txt");
  EXPECT_EQ(tool_named(*t, "Write")->lines, (threads::messages::EditLines{2, 0}));
  EXPECT_NE(tool_named(*t, "Write")->output.value_or("").find("File created successfully"), std::string::npos);
  EXPECT_EQ(first.files, std::vector<std::string>{"notes.txt"});

  // The task list, created and then completed.
  EXPECT_EQ(first.plan, (std::vector<threads::messages::PlanStep>{{"Write the notes", threads::messages::StepStatus::Done}}));

  ASSERT_TRUE(first.usage);
  EXPECT_GT(first.usage->output, 0u);
  EXPECT_EQ(first.usage->context, 200u);  // the last request's: input only

  ASSERT_EQ(first.background_tasks.size(), 1u);
  const auto& task = first.background_tasks[0];
  EXPECT_EQ(task.tool_id, "toolu_bash_bg");
  EXPECT_EQ(task.task_id, "b3591qawg");
  EXPECT_EQ(task.kind, "local_bash");
  EXPECT_EQ(task.status, threads::messages::TaskStatus::Done);
  EXPECT_TRUE(task.output.value_or("").ends_with("/tasks/b3591qawg.output")) << task.output.value_or("none");
  EXPECT_FALSE(events_of<BackgroundTaskStarted>().empty());
  EXPECT_FALSE(events_of<BackgroundTaskEnded>().empty());
  for (const auto& done : events_of<TurnCompleted>()) EXPECT_EQ(done.status, MessageStatus::Complete) << done.message_id;
}

// Claude Code reports the plan's windows in its stream while a turn runs; they reach the usage
// cache without a request, and the figures of the kinds not named stay as they were.
TEST_F(ClaudeTurn, ARateLimitEventInTheStreamRefreshesTheClaudeUsage) {
  Sandbox sandbox;
  system::testing::SavedEnv saved{"CLAUDE_CONFIG_DIR"};
  ::setenv("CLAUDE_CONFIG_DIR", (sandbox / "no-claude").c_str(), 1);
  system::testing::write_file(
      sandbox / "limits.jsonl",
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{)"
      R"("five_hour":{"utilization":0.42,"resetsAt":1893456000},"seven_day":{"utilization":0.1,"resetsAt":1893456000.5},)"
      R"("seven_day_opus":{"utilization":"high"}}},"uuid":"9b1c2d3e-0000-4000-8000-000000000001",)"
      R"("session_id":"83579d85-88f4-4cf1-8bdc-8a13b2927df7"})"
      "\n");
  Turn setup;
  setup.root = kRecordedRoot;
  start(replay(sandbox, sandbox / "limits.jsonl"), setup);
  finished();
  auto figures = engine.server->engine_context()->usage.get(AgentKind::Claude, false);
  EXPECT_EQ(figures.windows, (std::vector<usage::UsageWindow>{{"Session (5h)", 42, 1893456000000}, {"Weekly", 10, std::nullopt}}));
  EXPECT_EQ(figures.plan, std::nullopt) << "no credentials in the folder";
  EXPECT_EQ(figures.error, std::nullopt);
  EXPECT_TRUE(figures.updated_at);
}

TEST_F(ClaudeTurn, ARecordedPlanIsRefusedOnTheAgentsInputAndAnUnsupportedRequestIsAnswered) {
  Sandbox sandbox;
  Turn setup;
  setup.root = kRecordedRoot;
  setup.plan_mode = true;
  // A request the application does not support (not part of the recording), answered at once.
  std::string unsupported =
      R"(print {"type":"control_request","request_id":"ctl-1","request":{"subtype":"mcp_message","server_name":"x","message":{}}})"
      "\nwait-input\n";
  start(replay(sandbox, kFixtures / "claude_plan.jsonl", unsupported), setup);
  ASSERT_TRUE(eventually([&] { return handles.idle->load(); }, 120s)) << "the result leaves the agent idle";
  process::close_stdin_unless_steered(*handles.input, *handles.steered);
  finished();

  auto written = lines_of(sandbox / "stdin");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0],
            R"({"response":{"error":"Not supported by Quorbelin","request_id":"ctl-1","subtype":"error"},"type":"control_response"})");
  EXPECT_EQ(written[1],
            R"({"response":{"request_id":"1e2a09e1-66b5-41f4-84a8-3c5e28e348e8","response":{"behavior":"deny","message":)"
            R"("The client captured your proposed plan. Stop here and wait for the user's feedback or implementation request )"
            R"(in a later turn."},"subtype":"success"},"type":"control_response"})");

  auto t = stored();
  ASSERT_TRUE(t);
  const Message& reply = *t->messages.back();
  EXPECT_EQ(reply.text, "Here is my plan.\n\nI will wait for your feedback.");
  auto* exit = tool_named(*t, "ExitPlanMode");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, threads::messages::StepStatus::Error);
  EXPECT_TRUE(exit->output.value_or("").starts_with("The client captured your proposed plan.")) << exit->output.value_or("");
  EXPECT_TRUE(reply.approvals.empty()) << "a plan is answered without asking";
  EXPECT_EQ(events_of<TurnCompleted>().back().status, MessageStatus::Complete);
}

TEST_F(ClaudeTurn, ARecordedAbandonedAttemptLeavesOnlyTheTextOfTheAttemptThatCompleted) {
  Sandbox sandbox;
  replay_to_end(sandbox, kFixtures / "claude_abandoned.jsonl");

  auto t = stored();
  ASSERT_TRUE(t);
  const Message& reply = *t->messages.back();
  EXPECT_EQ(reply.status, MessageStatus::Complete);
  EXPECT_EQ(reply.text, "This reply will break off in the middle. Done.");
  EXPECT_EQ(threads::messages::parts_json(reply), R"([{"type":"text","text":"This reply will break off in the middle. Done."}])");
  // The interface, which showed the broken attempt as it streamed, is given the reply without it.
  auto edited = events_of<MessageEdited>();
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited[0].message.id, reply.id);
  EXPECT_EQ(edited[0].message.text, "");
}

// ---- the pinned Claude Code ---------------------------------------------------------------------

// A supervised turn of the pinned Claude Code in `root` with its first message; its spec() gives the
// arguments and the first input.
Turn supervised(std::string root, std::string prompt) {
  Turn setup;
  setup.root = std::move(root);
  setup.model = "claude-sonnet-4-5";
  setup.access_mode = AccessMode::Supervised;
  setup.prompt = std::move(prompt);
  return setup;
}

TEST_F(ClaudeTurn, PinnedClaudeCodeAsksForABashCallWhichIsAllowedAndTheAgentStaysIdle) {
  auto claude = find_program(Program::Claude);
  if (!claude) GTEST_SKIP() << claude.error();
  constexpr const char* kMarker = "quorbelin-claude-marker";
  fake_model::Service service;
  // The first request fails once: Claude Code retries it and says so.
  service.rule({.has_tools = true}, fake_model::Reply::error(500), true);
  fake_model::Reply first = fake_model::Reply::say({"I will print ", "the marker."});
  // A command that writes a file: Claude Code asks before running it (a plain echo it runs unasked).
  const std::string command_line = std::string("echo ") + kMarker + " | tee marker.txt";
  first.tool_calls.push_back({"toolu_marker", "Bash", {{"command", command_line}, {"description", "Print the marker"}}});
  service.rule({.has_tools = true, .contains = "Print the marker"}, first, true);
  service.rule({.result_of = "toolu_marker"}, fake_model::Reply::say({"The marker ", "was printed."}), true);

  Sandbox sandbox;
  std::string root = sandbox.project().string();
  Turn setup = supervised(root, "Print the marker with the shell.");
  auto spec = setup.spec();
  auto args = provider::claude::input::turn_args(spec);
  ASSERT_EQ(args[9], "manual");
  start(command(Program::Claude, *claude, service, sandbox, args), setup);
  for (const auto& line : provider::turn::turn_input(AgentKind::Claude, spec)) process::write_line(*handles.input, line);

  ASSERT_TRUE(eventually([&] { return !events_of<ApprovalRequested>().empty() || handles.idle->load(); }, 120s));
  ASSERT_FALSE(events_of<ApprovalRequested>().empty()) << "the reply ended without asking";
  auto asked = events_of<ApprovalRequested>().front();
  EXPECT_EQ(asked.approval.title, "Run command");
  EXPECT_EQ(asked.approval.detail, command_line);
  std::optional<orchestration::PendingApproval> pending;
  handles.approvals->with([&](auto& all) {
    if (auto it = all.find(asked.approval.id); it != all.end()) pending = it->second;
  });
  ASSERT_TRUE(pending);
  // The person allows it as the interface does: the answer line goes to Claude Code and the card is
  // stored answered.
  ASSERT_TRUE(engine.server->respond_approval(thread, asked.approval.id, true, {}, std::nullopt));

  ASSERT_TRUE(eventually([&] { return handles.idle->load(); }, 120s)) << "the reply did not end";
  EXPECT_FALSE(handles.ended->load()) << "the agent stays alive after its reply";
  EXPECT_EQ(::kill(-static_cast<pid_t>(pid), 0), 0);

  auto retries = events_of<Retrying>();
  ASSERT_FALSE(retries.empty());
  EXPECT_EQ(retries[0].reason, "API error 500");
  EXPECT_EQ(retries[0].attempt, 1u);
  EXPECT_EQ(retries[0].max_attempts, 10u);

  auto t = stored();
  ASSERT_TRUE(t);
  const Message& reply = *t->messages.back();
  EXPECT_EQ(reply.id, "r1");
  EXPECT_EQ(reply.status, MessageStatus::Complete);
  EXPECT_EQ(reply.text, "I will print the marker.\n\nThe marker was printed.");
  auto* bash = tool_named(*t, "Bash");
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->status, threads::messages::StepStatus::Done);
  EXPECT_EQ(bash->output, kMarker);
  ASSERT_EQ(reply.approvals.size(), 1u);
  EXPECT_EQ(reply.approvals[0].status, threads::messages::ApprovalStatus::Allowed);
  EXPECT_EQ(reply.approvals[0].kind, permissions::types::PermissionKind::Command);
  ASSERT_TRUE(reply.usage);
  EXPECT_GT(reply.usage->output, 0u);
  ASSERT_TRUE(t->session_id);
  EXPECT_TRUE(uuid::is_uuid(*t->session_id)) << *t->session_id;
  std::optional<std::string> result;
  for (const auto& request : service.requests())
    if (auto r = request.tool_result("toolu_marker")) result = r;
  ASSERT_TRUE(result) << "the model service never received the tool's result";
  EXPECT_NE(result->find(kMarker), std::string::npos) << *result;
  EXPECT_TRUE(stdfs::exists(sandbox.project() / "marker.txt"));
}

// Starts the pinned Claude Code (at `claude`) on a supervised turn in the sandbox's project against
// `service`, with `prompt` as its first message.
void ClaudeTurn::start_supervised(const stdfs::path& claude, const fake_model::Service& service,
                                  const Sandbox& sandbox, std::string prompt) {
  Turn setup = supervised(sandbox.project().string(), std::move(prompt));
  auto spec = setup.spec();
  start(command(Program::Claude, claude, service, sandbox, provider::claude::input::turn_args(spec)), setup);
  for (const auto& line : provider::turn::turn_input(AgentKind::Claude, spec)) process::write_line(*handles.input, line);
}

TEST_F(ClaudeTurn, PinnedClaudeCodeTakesTheNextMessageInTheSameProcessWithTheFirstExchange) {
  auto claude = find_program(Program::Claude);
  if (!claude) GTEST_SKIP() << claude.error();
  fake_model::Service service;
  service.rule({.has_tools = true, .contains = "Second question"}, fake_model::Reply::say({"Second ", "answer."}));
  service.rule({.has_tools = true}, fake_model::Reply::say({"First ", "answer."}));

  Sandbox sandbox;
  start_supervised(*claude, service, sandbox, "First question.");
  ASSERT_TRUE(eventually([&] { return handles.idle->load(); }, 120s)) << "the first reply did not end";

  // The person's next message goes to the agent kept alive, which answers it knowing the first
  // exchange.
  auto sent = engine.server->send_message(thread, "Second question.", {}, false);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(sent->steer);
  EXPECT_FALSE(sent->queued);
  ASSERT_TRUE(eventually([&] { return handles.idle->load() && stored()->messages.back()->text == "Second answer."; }, 120s))
      << "the second reply did not end";
  EXPECT_FALSE(handles.ended->load()) << "one process took both messages";
  std::optional<fake_model::Request> second;
  for (const auto& request : service.requests())
    if (request.has_tools() && request.body.dump().find("Second question.") != std::string::npos) second = request;
  ASSERT_TRUE(second) << "the model service never received the second message";
  std::string body = second->body.dump();
  EXPECT_NE(body.find("First question."), std::string::npos);
  EXPECT_NE(body.find("First answer."), std::string::npos);
  auto t = stored();
  ASSERT_TRUE(t);
  std::vector<std::string> texts;
  for (const auto& m : t->messages) texts.push_back(m->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"First answer.", "Second question.", "Second answer."}));
}

TEST_F(ClaudeTurn, PinnedClaudeCodeRetryingABrokenStreamStoresOnlyTheAttemptThatCompleted) {
  auto claude = find_program(Program::Claude);
  if (!claude) GTEST_SKIP() << claude.error();
  fake_model::Service service;
  // The first answer breaks off mid-sentence: the connection closes after its second text piece.
  fake_model::Reply broken = fake_model::Reply::say({"This reply will ", "break off in the", " middle."});
  broken.cut_after = 4;  // message_start, content_block_start and two pieces
  service.rule({.has_tools = true}, broken, true);
  service.rule({.has_tools = true}, fake_model::Reply::say({"This reply will ", "break off in the", " middle. Done."}));

  Sandbox sandbox;
  start_supervised(*claude, service, sandbox, "Say something.");
  ASSERT_TRUE(eventually([&] { return handles.idle->load(); }, 120s)) << "the reply did not end";

  EXPECT_FALSE(events_of<Retrying>().empty()) << "Claude Code asked again";
  auto t = stored();
  ASSERT_TRUE(t);
  const Message& reply = *t->messages.back();
  EXPECT_EQ(reply.status, MessageStatus::Complete);
  EXPECT_EQ(reply.text, "This reply will break off in the middle. Done.");
  ASSERT_EQ(reply.parts.size(), 1u);
  EXPECT_EQ(threads::messages::parts_json(reply), R"([{"type":"text","text":"This reply will break off in the middle. Done."}])");
}

TEST_F(ClaudeTurn, PinnedClaudeCodesApiErrorIsTheRepliesErrorAndNotItsText) {
  auto claude = find_program(Program::Claude);
  if (!claude) GTEST_SKIP() << claude.error();
  fake_model::Service service;
  service.rule({.has_tools = true}, fake_model::Reply::error(400, "The prompt is not allowed here."));

  Sandbox sandbox;
  start_supervised(*claude, service, sandbox, "Say something.");
  ASSERT_TRUE(eventually([&] { return handles.idle->load() || handles.ended->load(); }, 120s)) << "the reply did not end";
  ASSERT_TRUE(eventually([&] { return stored() && stored()->messages.back()->error.has_value(); }, 60s))
      << "the reply never got its error";

  const Message& reply = *stored()->messages.back();
  EXPECT_EQ(reply.status, MessageStatus::Error);
  EXPECT_EQ(reply.error, "API Error: 400 The prompt is not allowed here.");
  EXPECT_EQ(reply.text, "") << "the error is shown once, as the reply's error";
}

}  // namespace
}  // namespace quorbelin::agent_testing
