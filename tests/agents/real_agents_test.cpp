// The pinned real agent programs each carry out a turn with one shell tool call against the fake
// model service, and the service receives the tool's output.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "agents/agent_run.h"

namespace quorbelin::agent_testing {
namespace {

using fake_model::Reply;
using fake_model::Service;
using namespace std::chrono_literals;

// Runs the Claude Code, Codex and OpenCode programs, where found, inside a sandbox against a
// scripted model service. The service answers the first request offering tools with a shell call,
// and the request carrying that call's result with a closing text. Each test then checks both
// ends: the result the service received, and the JSON lines the program printed. The rules must be
// in place before the program starts, because it asks the service as soon as it runs.
constexpr const char* kMarker = "quorbelin-tool-marker";
constexpr const char* kPrompt = "Print the marker with the shell.";

// Answers the first request that offers tools with `call`, and the request that carries its
// result with a closing text. Requests without tools (titles, topics) get the stand-in text.
void script_one_call(Service& service, const fake_model::ToolCall& call) {
  // The two pieces join to "The marker was printed.", which the Claude Code test compares whole
  // with the program's final result line.
  service.rule({.result_of = call.id}, Reply::say({"The marker ", "was printed."}));
  Reply first = Reply::say({"I will print it."});
  // Text and call travel in one reply, so the program must handle both kinds of content from a
  // single answer.
  first.tool_calls.push_back(call);
  service.rule({.has_tools = true}, first, true);
}

std::string all_requests(const Service& service) {
  std::string text;
  for (const auto& request : service.requests()) text += json::write(request.to_json()) + "\n";
  return text;
}

// A later request carried the output of call `id`, holding the marker the command printed.
void expect_marker_in_result(const Service& service, const std::string& id) {
  // Searches the tool result rather than the whole request: the command itself contains the
  // marker, so a match elsewhere would not show that it ran. The first request with a result for
  // `id` decides.
  for (const auto& request : service.requests())
    if (auto output = request.tool_result(id)) {
      EXPECT_NE(output->find(kMarker), std::string::npos) << *output;
      return;
    }
  // Reached when no request had a result for `id`. The failure is not fatal, so the checks on the
  // printed lines still run.
  ADD_FAILURE() << "no request carries the result of " << id << "\n" << all_requests(service);
}

bool has_line(const std::vector<Json>& lines, auto&& pred) { return std::any_of(lines.begin(), lines.end(), pred); }

// A macro because GTEST_SKIP returns from the function it stands in, and a helper function could
// not end the test. It expands to two statements and declares `var` in the test's own scope.
#define FIND_OR_SKIP(var, program)                 \
  auto var = find_program(program);                \
  if (!var) GTEST_SKIP() << var.error();

TEST(RealAgents, ClaudeCodeRunsOneBashCall) {
  FIND_OR_SKIP(claude, Program::Claude);
  Service service;
  script_one_call(service, {"toolu_fake_marker", "Bash", {{"command", std::string("echo ") + kMarker},
                                                         {"description", "Print the marker"}}});
  Sandbox sandbox;
  Finished run = agent_testing::run(
      command(Program::Claude, *claude, service, sandbox,
              {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "bypassPermissions", kPrompt}));
  auto lines = run.json_lines();
  // A fatal check, since the later ones mean little after a failed run; the message shows both
  // output streams and the traffic.
  ASSERT_EQ(run.status.code(), 0) << run.err << run.out << all_requests(service);
  expect_marker_in_result(service, "toolu_fake_marker");
  auto assistant_block = [&](std::string_view type, std::string_view key, std::string_view value) {
    return has_line(lines, [&](const Json& l) {
      // Missing keys fall back to empty values, so lines of other shapes count as no match.
      if (l.value("type", "") != "assistant") return false;
      for (const auto& block : l.value("message", Json::object()).value("content", Json::array()))
        if (block.value("type", "") == type && block.value(std::string(key), "") == value) return true;
      return false;
    });
  };
  EXPECT_TRUE(assistant_block("text", "text", "I will print it.")) << run.out;
  EXPECT_TRUE(assistant_block("tool_use", "name", "Bash")) << run.out;
  EXPECT_TRUE(has_line(lines, [](const Json& l) {
    return l.value("type", "") == "result" && l.value("subtype", "") == "success" &&
           l.value("result", "") == "The marker was printed.";
  })) << run.out;
}

TEST(RealAgents, CodexRunsOneExecCommand) {
  FIND_OR_SKIP(codex, Program::Codex);
  Service service;
  // The argument is named `cmd` here, where the other two programs' shell tools take `command`.
  script_one_call(service, {"call_fake_marker", "exec_command", {{"cmd", std::string("echo ") + kMarker}}});
  Sandbox sandbox;
  Finished run = agent_testing::run(
      command(Program::Codex, *codex, service, sandbox,
              {"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", kPrompt}));
  ASSERT_EQ(run.status.code(), 0) << run.err << run.out << all_requests(service);
  expect_marker_in_result(service, "call_fake_marker");
  auto lines = run.json_lines();
  EXPECT_TRUE(has_line(lines, [](const Json& l) { return l.value("type", "") == "turn.completed"; })) << run.out;
}

TEST(RealAgents, OpenCodeRunsOneBashCall) {
  FIND_OR_SKIP(opencode, Program::OpenCode);
  Service service;
  script_one_call(service, {"call_fake_marker", "bash", {{"command", std::string("echo ") + kMarker},
                                                        {"description", "Print the marker"}}});
  Sandbox sandbox;
  Finished run =
      agent_testing::run(command(Program::OpenCode, *opencode, service, sandbox, {"run", "--format", "json", kPrompt}));
  ASSERT_EQ(run.status.code(), 0) << run.err << run.out << all_requests(service);
  expect_marker_in_result(service, "call_fake_marker");
  auto lines = run.json_lines();
  // Each type needs at least one line with a session id starting "ses_"; their order is not
  // checked.
  for (const char* type : {"step_start", "text", "tool_use", "step_finish"})
    EXPECT_TRUE(has_line(lines, [&](const Json& l) {
      return l.value("type", "") == type && l.value("sessionID", "").starts_with("ses_");
    })) << type << "\n" << run.out;
}

}  // namespace
}  // namespace quorbelin::agent_testing
