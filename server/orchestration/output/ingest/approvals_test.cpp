// Approvals and tool calls that arrive in an agent's own output, as the output reader hands them
// over: parsed items built by hand, a real engine, and an echoing agent whose input shows every
// answer line.
#include "orchestration/output/ingest/approvals.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "orchestration/approvals/testing.h"

namespace quorbelin::orchestration::output::ingest::approvals {
namespace {

using namespace orchestration::approvals::testing;
using events::ApprovalRequested;
using permissions::decide::Target;
using threads::messages::Question;

class InStream : public Engine {
 protected:
  Turn turn_of(orchestration::testing::FakeAgent& agent, AgentKind kind,
               threads::types::AccessMode mode = threads::types::AccessMode::Supervised) {
    Turn turn;
    static_cast<TurnHandles&>(turn) = agent.handles;
    turn.thread_id = thread;
    turn.message_id = "r-" + thread;
    turn.root = root.path().string();
    turn.kind = kind;
    turn.access_mode = mode;
    turn.engine = engine.server->engine_context();
    return turn;
  }
  static Parsed::ApprovalRequest asking(std::string id, std::optional<Target> target,
                                        std::vector<Question> questions = {}) {
    return {"Run command", "detail", std::move(questions), std::move(target), Json{{"id", std::move(id)}}};
  }
  static std::string answer(std::string_view id, bool allow) {
    return fmt::format(R"({{"allow":{},"answers":{{}},"id":"{}","type":"reply"}})", allow, id);
  }
  size_t pending(const Turn& turn) { return turn.approvals->with([](auto& p) { return p.size(); }); }
  stream::StreamBuffers buffers;
};

TEST_F(InStream, AGrantAnswersOnceThenTheRulesOrThePersonDecide) {
  rules({rule("deny-rm", PermissionKind::Command, "rm -rf", Effect::Deny),
         rule("ask-deploy", PermissionKind::Command, "deploy", Effect::Ask)});
  auto& agent = run(thread, AgentKind::Api);
  Turn turn = turn_of(agent, AgentKind::Api);
  auto deploy = Target::of(PermissionKind::Command, "deploy now");
  runner().grants.with([&](auto& grants) { grants[thread].push_back(deploy); });

  // The permission hook allowed this call already: allowed at once, no card.
  request_approval(turn, buffers, asking("a1", deploy));
  EXPECT_TRUE(agent.saw(answer("a1", true)));
  EXPECT_TRUE(cards(thread).empty());
  EXPECT_EQ(pending(turn), 0u);

  // The same request again finds no grant: the ask rule asks the person.
  request_approval(turn, buffers, asking("a2", deploy));
  ASSERT_EQ(cards(thread).size(), 1u);
  EXPECT_EQ(cards(thread)[0].status, ApprovalStatus::Pending);
  EXPECT_EQ(cards(thread)[0].kind, PermissionKind::Command);
  EXPECT_EQ(pending(turn), 1u);

  // A rule's denial: answered at once, shown settled, nothing more pending.
  request_approval(turn, buffers, asking("a3", Target::of(PermissionKind::Command, "rm -rf build")));
  EXPECT_TRUE(agent.saw(answer("a3", false)));
  ASSERT_EQ(cards(thread).size(), 2u);
  const Approval denied = cards(thread)[1];
  EXPECT_EQ(denied.status, ApprovalStatus::Denied);
  EXPECT_TRUE(denied.auto_);
  ASSERT_TRUE(denied.rule);
  EXPECT_EQ(denied.rule->rule_id, "deny-rm");
  EXPECT_EQ(pending(turn), 1u);

  // A question is always the person's, whatever the rules and grants say.
  runner().grants.with([&](auto& grants) { grants[thread].push_back(deploy); });
  request_approval(turn, buffers, asking("a4", std::nullopt, {Question{.id = "q1", .question = "Which?"}}));
  ASSERT_EQ(cards(thread).size(), 3u);
  EXPECT_EQ(cards(thread)[2].status, ApprovalStatus::Pending);
  EXPECT_EQ(cards(thread)[2].questions.size(), 1u);
  EXPECT_EQ(pending(turn), 2u);

  // The person answers the pending ones through the runner, in the agent's own form.
  std::string second = cards(thread)[0].id;
  ASSERT_TRUE(server().respond_approval(thread, second, true, {}, std::nullopt));
  EXPECT_TRUE(agent.saw(answer("a2", true)));
  EXPECT_EQ(cards(thread)[0].status, ApprovalStatus::Allowed);
}

TEST_F(InStream, UnaskedRequestsPassSilentlyOrBecomeQuestionlessRequests) {
  rules({rule("ask-deploy", PermissionKind::Command, "deploy", Effect::Ask)});
  auto& agent = run(thread, AgentKind::Api);
  Turn turn = turn_of(agent, AgentKind::Api);
  auto unasked = [](std::string id, std::string command) {
    return Parsed{Parsed::UnaskedApproval{"Run command", command, Target::of(PermissionKind::Command, command),
                                          Json{{"id", std::move(id)}}}};
  };
  EXPECT_EQ(screen(turn, unasked("u1", "ls -la")), std::nullopt);
  EXPECT_TRUE(agent.saw(answer("u1", true)));
  EXPECT_EQ(screen(turn, unasked("u2", "make")), std::nullopt) << "no rule covers it";

  auto asked = screen(turn, unasked("u3", "deploy now"));
  ASSERT_TRUE(asked);
  auto* request = asked->get_if<Parsed::ApprovalRequest>();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->questions.empty());
  EXPECT_EQ(request->target, Target::of(PermissionKind::Command, "deploy now"));
  EXPECT_EQ(request->reply_context, (Json{{"id", "u3"}}));
  // Under full access an ask rule does not ask.
  EXPECT_EQ(screen(turn_of(agent, AgentKind::Api, threads::types::AccessMode::FullAccess), unasked("u4", "deploy")),
            std::nullopt);
  EXPECT_TRUE(agent.saw(answer("u4", true)));
  Parsed other{Parsed::SessionId{"s"}};
  EXPECT_EQ(screen(turn, other), other);
  EXPECT_TRUE(cards(thread).empty());
  EXPECT_TRUE(events<ApprovalRequested>(thread).empty());
}

// A request that names nothing it would touch (a file change whose files are not known) cannot be
// covered by a grant or an allowing default, but a denying one still refuses it.
TEST_F(InStream, ARequestNamingNothingIsAskedUnlessDenied) {
  auto defaults = [&](Effect effect) {
    auto settings = server().settings();
    settings.permissions.everywhere.defaults[PermissionKind::Edit] = effect;
    ASSERT_TRUE(server().save_settings(settings));
  };
  auto& agent = run(thread, AgentKind::Api);
  Turn turn = turn_of(agent, AgentKind::Api, threads::types::AccessMode::FullAccess);
  Target nothing{PermissionKind::Edit, {}};
  defaults(Effect::Allow);
  runner().grants.with([&](auto& grants) { grants[thread].push_back(nothing); });
  request_approval(turn, buffers, asking("n1", nothing));
  ASSERT_EQ(cards(thread).size(), 1u);
  EXPECT_EQ(cards(thread)[0].status, ApprovalStatus::Pending);
  EXPECT_EQ(pending(turn), 1u);
  // Rules saved while it waits do not allow it either...
  defaults(Effect::Allow);
  EXPECT_EQ(pending(turn), 1u);
  EXPECT_EQ(cards(thread)[0].status, ApprovalStatus::Pending);

  // ...but a denying default refuses it, and the next such request at once.
  defaults(Effect::Deny);
  EXPECT_TRUE(agent.saw(answer("n1", false)));
  EXPECT_EQ(pending(turn), 0u);
  request_approval(turn, buffers, asking("n2", nothing));
  EXPECT_TRUE(agent.saw(answer("n2", false)));
  ASSERT_EQ(cards(thread).size(), 2u);
  EXPECT_EQ(cards(thread)[1].status, ApprovalStatus::Denied);
  EXPECT_EQ(pending(turn), 0u);
}

TEST_F(InStream, AntigravityIsAnsweredWithAnEmptyLine) {
  rules({rule("deny-rm", PermissionKind::Command, "rm -rf", Effect::Deny)});
  auto& agent = run(thread, AgentKind::Antigravity);
  Turn turn = turn_of(agent, AgentKind::Antigravity);
  request_approval(turn, buffers, asking("g1", Target::of(PermissionKind::Command, "rm -rf x")));
  EXPECT_TRUE(eventually([&] {
    auto lines = agent.lines();
    return std::count(lines.begin(), lines.end(), "") == 1;
  }));
  EXPECT_EQ(cards(thread).at(0).status, ApprovalStatus::Denied);
}

TEST_F(InStream, ToolCallsAreRoutedAndEachAnsweredWithItsOwnId) {
  auto& api = run(thread, AgentKind::Api);
  Turn turn = turn_of(api, AgentKind::Api);
  struct Case {
    AgentKind kind;
    const char* server;
    const char* tool;
    Json id;
    std::string line;
  } cases[] = {
      // The built-in agent's shell tools go to the jobs tool.
      {AgentKind::Api, "quorbelin", "bash", 1, R"({"error":true,"id":1,"output":"command is required","type":"reply"})"},
      {AgentKind::Api, "quorbelin", "job_list", "c2", R"({"error":false,"id":"c2","output":"No background jobs","type":"reply"})"},
      // Any other agent, or another tool, reaches the application's own server.
      {AgentKind::Claude, "quorbelin", "bash", "c3",
       R"({"error":true,"id":"c3","output":"Quorbelin has no tool bash","type":"reply"})"},
      {AgentKind::Api, "quorbelin", "bashful", "c4",
       R"({"error":true,"id":"c4","output":"Quorbelin has no tool bashful","type":"reply"})"},
      // Every other server is one of the person's.
      {AgentKind::Api, "github", "bash", "c5",
       R"({"error":true,"id":"c5","output":"The MCP server github is not running","type":"reply"})"},
  };
  for (const auto& c : cases) {
    turn.kind = c.kind;
    call_tool(turn, c.id, c.server, c.tool, Json::object());
    EXPECT_TRUE(api.saw(c.line)) << c.line;
  }

  // Two calls of one line: the first waits for the person (a secret), the second is answered
  // meanwhile; each answer carries its own id.
  turn.kind = AgentKind::Api;
  call_tool(turn, "slow", "quorbelin", "request_secret", Json{{"label", "key"}});
  call_tool(turn, 7, "quorbelin", "nothing", Json::object());
  EXPECT_TRUE(api.saw(R"({"error":true,"id":7,"output":"Quorbelin has no tool nothing","type":"reply"})"));
  std::string card_id;
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : cards(thread))
      if (c.secret) card_id = c.id;
    return !card_id.empty();
  }));
  for (const auto& line : api.lines()) EXPECT_EQ(line.find(R"("id":"slow")"), std::string::npos) << line;
  ASSERT_TRUE(server().answer_secret(thread, card_id, std::nullopt));
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : api.lines())
      if (line.find(R"("id":"slow")") != std::string::npos && line.find("declined") != std::string::npos) return true;
    return false;
  }));
}

}  // namespace
}  // namespace quorbelin::orchestration::output::ingest::approvals
