// Codex turns end to end: the pinned `codex app-server` against the fake model service, registered
// in the engine's runner as a turn start registers it and read by the engine's real output reader.
// A supervised command is asked for and allowed through the runner, a later turn resumes the same
// Codex thread, a thread Codex no longer has is replaced by a fresh one, and a "/goal" turn runs
// until Codex's own goal tool completes it.
//
// The opening lines and the turn's first requests are also written here as golden lines, as the
// app server expects them: the opening lines go out as written, and the turn's first requests are
// added only if the parser's own answer to the thread start brings none.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/agent_run.h"
#include "agents/agent_turn.h"
#include "orchestration/runner.h"
#include "orchestration/turn/process.h"
#include "provider/codex/input.h"
#include "provider/members.h"
#include "provider/turn.h"
#include "server.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

using namespace std::chrono_literals;
using namespace orchestration::output::events;
using provider::types::AgentKind;
using threads::messages::Message;
using threads::messages::MessageStatus;
using threads::types::AccessMode;
namespace process = orchestration::turn::process;
namespace stdfs = std::filesystem;
namespace members = provider::members;

using orchestration::output::ingest::testing::eventually;

constexpr const char* kModel = "gpt-5";

std::string line(const Json& value) { return members::write_sorted(value); }

// The four opening lines: initialize, initialized, the skills roots, the thread start or resume.
std::vector<std::string> opening(const provider::spec::TurnSpec& spec) {
  Json thread = spec.session ? Json{{"id", 2}, {"method", "thread/resume"}} : Json{{"id", 2}, {"method", "thread/start"}};
  thread["params"] = provider::codex::input::thread_params(spec, spec.session);
  return {line({{"id", 1},
                {"method", "initialize"},
                {"params",
                 {{"clientInfo", {{"name", "quorbelin"}, {"title", "Quorbelin"}, {"version", "26.11.10"}}},
                  {"capabilities", {{"experimentalApi", true}}}}}}),
          line({{"method", "initialized"}}),
          line({{"id", 12}, {"method", "skills/extraRoots/set"}, {"params", {{"extraRoots", Json::array()}}}}),
          line(thread)};
}

// The turn start of a supervised turn with the text `text`.
std::string turn_start(const provider::spec::TurnSpec& spec, std::string_view thread, std::string_view text) {
  return line({{"id", 3},
               {"method", "turn/start"},
               {"params",
                {{"threadId", thread},
                 {"cwd", spec.root},
                 {"input", Json::array({{{"type", "text"}, {"text", text}}})},
                 {"approvalPolicy", "untrusted"},
                 {"approvalsReviewer", "user"},
                 {"sandboxPolicy", {{"type", "readOnly"}}},
                 {"collaborationMode",
                  {{"mode", "default"},
                   {"settings", {{"model", kModel}, {"reasoning_effort", nullptr}, {"developer_instructions", nullptr}}}}}}}});
}

// What follows the thread start's answer for the turn's message.
std::vector<std::string> first_requests(const provider::spec::TurnSpec& spec, std::string_view thread) {
  auto goal = provider::turn::goal_command(spec.prompt);
  if (goal && goal->kind == provider::turn::GoalCommand::SetGoal)
    return {line({{"id", 11}, {"method", "thread/goal/clear"}, {"params", {{"threadId", thread}}}}),
            line({{"id", 11},
                  {"method", "thread/goal/set"},
                  {"params", {{"threadId", thread}, {"objective", goal->argument}, {"status", "paused"}}}}),
            turn_start(spec, thread, goal->argument)};
  return {turn_start(spec, thread, spec.prompt)};
}

// An engine with one thread whose replies Codex processes fill through the output reader.
class CodexTurn : public AgentTurn {
 protected:
  // Starts `codex app-server` for the reply `message_id` with the turn's message `prompt`, resuming
  // `session` when given, and writes its opening lines.
  void start(const stdfs::path& codex, std::string message_id, std::string prompt,
             std::optional<std::string> session) {
    Turn setup;
    setup.root = sandbox.project().string();
    setup.access_mode = AccessMode::Supervised;
    setup.prompt = std::move(prompt);
    setup.session_id = std::move(session);
    setup.message_id = std::move(message_id);
    setup.kind = AgentKind::Codex;
    // Each start opens with the same lines whatever the reader does meanwhile.
    auto lines = opening(setup.spec());
    orchestration::output::ingest::read::Options options;
    options.parse = [](AgentKind kind, const Json& value, const provider::spec::TurnSpec& spec,
                       std::string_view reply) {
      auto items = provider::turn::parse_line(kind, value, spec, reply);
      const std::string* started = members::text_at(members::member(members::member(value, "result"), "thread"), "id");
      bool begun = std::any_of(items.begin(), items.end(), [](const auto& i) { return i.template get_if<Parsed::Reply>(); });
      if (members::member(value, "id") == Json(2) && started && !begun)
        for (auto& request : first_requests(spec, *started)) items.push_back({Parsed::Reply{std::move(request)}});
      return items;
    };
    AgentTurn::start(command(Program::Codex, codex, service, sandbox, provider::codex::input::turn_args()),
                     std::move(setup), std::move(options));
    for (const auto& each : lines) process::write_line(*handles.input, each);
  }

  // The output ended: Codex exited once its input was closed.
  void finished() { AgentTurn::finished(120s); }

  void new_reply(const std::string& id) {
    Message reply;
    reply.id = id;
    reply.role = threads::messages::Role::Assistant;
    reply.status = MessageStatus::Streaming;
    ASSERT_TRUE(engine.server->publish(thread, MessageStarted{std::move(reply)}));
  }

  const Message* message(const threads::types::Thread& t, std::string_view id) {
    for (const auto& m : t.messages)
      if (m->id == id) return &*m;
    return nullptr;
  }

  using Parsed = provider::parsed::Parsed;
  fake_model::Service service;
  Sandbox sandbox;
};

constexpr const char* kMarker = "quorbelin-codex-marker";

TEST_F(CodexTurn, ASupervisedCommandIsAllowedAndTheThreadIsResumedOrStartedAfresh) {
  auto codex = find_program(Program::Codex);
  if (!codex) GTEST_SKIP() << codex.error();
  fake_model::Reply first = fake_model::Reply::say({"I will print the marker."});
  // A command the built-in rules do not allow by themselves, which runs in Codex's read-only sandbox.
  const std::string command_line = std::string("basename /x/") + kMarker;
  first.tool_calls.push_back({"call_marker", "exec_command", {{"cmd", command_line}}});
  service.rule({.has_tools = true, .contains = "Print the marker"}, first, true);
  service.rule({.result_of = "call_marker"}, fake_model::Reply::say({"The marker ", "was printed."}), true);
  service.rule({.has_tools = true, .contains = "Say hello again"}, fake_model::Reply::say({"Hello again."}), true);
  service.rule({.has_tools = true, .contains = "Start over"}, fake_model::Reply::say({"Started over."}), true);

  start(*codex, "r1", "Print the marker with the shell.", std::nullopt);
  ASSERT_TRUE(eventually([&] { return !events_of<ApprovalRequested>().empty() || handles.ended->load(); }, 120s));
  ASSERT_FALSE(events_of<ApprovalRequested>().empty()) << "the reply ended without asking";
  auto asked = events_of<ApprovalRequested>().front();
  EXPECT_EQ(asked.approval.title, "Run command");
  EXPECT_NE(asked.approval.detail.find(kMarker), std::string::npos) << asked.approval.detail;
  EXPECT_EQ(asked.approval.status, threads::messages::ApprovalStatus::Pending);
  bool pending = handles.approvals->with([&](auto& all) { return all.contains(asked.approval.id); });
  ASSERT_TRUE(pending);
  // The person allows it: the runner writes Codex's accept line.
  ASSERT_TRUE(engine.server->respond_approval(thread, asked.approval.id, true, {}, std::nullopt));
  finished();

  auto t = stored();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->session_id);
  std::string codex_thread = *t->session_id;
  const Message* reply = message(*t, "r1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, MessageStatus::Complete);
  EXPECT_EQ(reply->text, "I will print the marker.\n\nThe marker was printed.");
  ASSERT_EQ(reply->tools.size(), 1u);
  const auto& shell = reply->tools[0];
  EXPECT_EQ(shell.id, "call_marker");
  EXPECT_EQ(shell.name, "Shell");
  EXPECT_EQ(shell.summary, command_line);
  EXPECT_EQ(shell.status, threads::messages::StepStatus::Done);
  EXPECT_EQ(shell.output, kMarker);
  ASSERT_EQ(reply->approvals.size(), 1u);
  EXPECT_EQ(reply->approvals[0].status, threads::messages::ApprovalStatus::Allowed);
  std::optional<std::string> result;
  for (const auto& request : service.requests())
    if (auto r = request.tool_result("call_marker")) result = r;
  ASSERT_TRUE(result) << "the model service never received the command's output";
  EXPECT_NE(result->find(kMarker), std::string::npos) << *result;

  // A second turn resumes the same Codex thread: the model sees the first turn's conversation.
  new_reply("r2");
  start(*codex, "r2", "Say hello again.", codex_thread);
  finished();
  t = stored();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->session_id, codex_thread);
  reply = message(*t, "r2");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, MessageStatus::Complete);
  EXPECT_EQ(reply->text, "Hello again.");
  auto last = service.requests().back();
  EXPECT_NE(json::write(last.body).find("Print the marker"), std::string::npos) << "the resumed thread lost its history";

  // A stored thread Codex does not know is answered with a fresh thread.
  const std::string bogus = "0199a5f1-0000-7000-8000-000000000000";
  new_reply("r3");
  start(*codex, "r3", "Start over.", bogus);
  finished();
  t = stored();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->session_id);
  EXPECT_NE(*t->session_id, bogus);
  EXPECT_NE(*t->session_id, codex_thread);
  reply = message(*t, "r3");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, MessageStatus::Complete) << reply->error.value_or("");
  EXPECT_EQ(reply->text, "Started over.");
}


TEST_F(CodexTurn, AGoalRunsUntilCodexCompletesIt) {
  auto codex = find_program(Program::Codex);
  if (!codex) GTEST_SKIP() << codex.error();
  service.rule({.result_of = "call_goal"}, fake_model::Reply::say({"The goal is met."}), true);
  service.rule({.has_tools = true, .contains = "Greet the team"}, fake_model::Reply::say({"Working on it."}), true);
  service.rule({.has_tools = true, .contains = "update_goal"},
               fake_model::Reply::call({"call_goal", "update_goal", {{"status", "complete"}}}), true);

  start(*codex, "r1", "/goal Greet the team", std::nullopt);
  finished();

  auto t = stored();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->goal) << "no goal stored";
  EXPECT_EQ(t->goal->objective, "Greet the team");
  EXPECT_EQ(t->goal->status, threads::types::GoalStatus::Complete);
  EXPECT_GT(t->goal->started_at, 1000000000000u) << "startedAt in milliseconds";
  auto updates = events_of<GoalUpdated>();
  ASSERT_FALSE(updates.empty());
  bool was_active = std::any_of(updates.begin(), updates.end(), [](const GoalUpdated& u) {
    return u.goal && u.goal->status == threads::types::GoalStatus::Active;
  });
  EXPECT_TRUE(was_active) << "the goal never became active";
  std::string text;
  for (const auto& m : t->messages) text += m->text + "\n";
  EXPECT_NE(text.find("Working on it."), std::string::npos) << text;
}

}  // namespace
}  // namespace quorbelin::agent_testing
